"""Labelling one image: one engine of the blobscope package's compiled core labels it
once (and runs the removal once), and gives the label image, the region tables, the
boundary pixels and both JSON reports of that one labelling.

With --verbose the engine prints its progress lines, the lines the Blobscope module's
engine prints, to the process's file descriptor 1, not to `sys.stdout`; `engine_output`
points descriptor 1 at a temporary file while the engine works, so the command can show
them in their place.
"""

from __future__ import annotations

import ctypes
import os
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

import blobscope
from blobscope._validation import usable_cores
from blobscope._values import coded, values_of

from blobscope.cli.reading import ImageError

INT16_MIN, INT16_MAX = -(2**15), 2**15 - 1

try:
    _libc = ctypes.CDLL(None)
except OSError:  # no C library to flush (the lines are flushed by the engine anyway)
    _libc = None


def release_freed_memory() -> None:
    """Hand freed memory back to the system: the image buffers that the blobscope package
    keeps for its next call, and the C heap's freed pages (an engine's many small region
    records leave tens of megabytes free but resident after a large image). Either would
    otherwise add to the peak of everything after them."""
    blobscope._native.release_buffers()
    trim = getattr(_libc, "malloc_trim", None) if _libc is not None else None
    if trim is not None:
        trim(0)


def _flush_c_stdout() -> None:
    if _libc is not None and hasattr(_libc, "fflush"):
        _libc.fflush(None)


@contextmanager
def engine_output(sink):
    """While the block runs, whatever is written to descriptor 1 goes to `sink`, an open
    binary file; the descriptor is restored afterwards, also after an exception."""
    sys.stdout.flush()
    _flush_c_stdout()
    saved = os.dup(1)
    try:
        os.dup2(sink.fileno(), 1)
        try:
            yield
        finally:
            _flush_c_stdout()
            os.dup2(saved, 1)
    finally:
        os.close(saved)


@dataclass
class LabelResult:
    labels: np.ndarray  # int32, object ids, 0 elsewhere
    table: dict  # blobscope.regions() of the labelled image
    objects: int
    backgrounds: int
    boundary: tuple[np.ndarray, np.ndarray] | None = None  # blobscope.boundary_pixels()
    features_json: bytes | None = None  # the feature report, when the reports were wanted
    boundaries_json: bytes | None = None  # the boundary report, likewise
    objects_before_removal: int | None = None  # set when removal ran
    engine_output: str = ""
    notes: list[str] = field(default_factory=list)


def check_tiles(tiles: tuple[int, int] | None, rows: int, cols: int) -> list[str]:
    """Refuse more tiles than the image has rows or columns; return notes on the rows and
    columns left out. (The counts themselves are checked with the options.)"""
    if tiles is None:
        return []
    down, across = tiles
    if down > rows:
        raise ImageError(f"--tiles {down} {across}: more tiles down than the image has rows "
                         f"({rows})")
    if across > cols:
        raise ImageError(f"--tiles {down} {across}: more tiles across than the image has "
                         f"columns ({cols})")
    notes = []
    left_rows, left_cols = rows % down, cols % across
    if left_rows or left_cols:
        parts = []
        if left_rows:
            parts.append(f"the last {left_rows} row{'s' * (left_rows > 1)}")
        if left_cols:
            parts.append(f"the last {left_cols} column{'s' * (left_cols > 1)}")
        notes.append(f"{' and '.join(parts)} lie in no tile and are not labelled "
                     f"({rows} x {cols} pixels in {down} x {across} tiles)")
    return notes


# The engine's JSON reports, written only when asked for.
REPORTS = ("features.json", "boundaries.json")

# Why the JSON reports are not made for some images: they are the Blobscope module's reports.
REPORTS_SKIPPED = ("features.json and boundaries.json are not written: the Blobscope module "
                   "reports 4-connected regions of values in -32768..32767")


def reports_cover(image: np.ndarray, connectivity: int) -> bool:
    """Whether the JSON reports cover the image's regions: 4-connected, values in
    -32768..32767, as the Blobscope module labels them."""
    if connectivity != 1:
        return False
    if image.dtype.kind == "b" or image.dtype.itemsize == 1 or image.dtype == np.int16:
        return True
    return image.size == 0 or (INT16_MIN <= image.min() and image.max() <= INT16_MAX)


def _repeat_note(cycles: int) -> str:
    return (f"remove_small stopped after {cycles} cycles: the last cycle painted an image "
            "that an earlier cycle had painted, so the cycles would never settle")


@contextmanager
def _printed(verbose: bool, lines: list):
    """While the block runs with `verbose`, the engine's lines on descriptor 1 are kept, then
    appended to `lines` as text."""
    if not verbose:
        yield
        return
    with tempfile.TemporaryFile() as sink:
        try:
            with engine_output(sink):
                yield
        finally:
            sink.seek(0)
            lines.append(sink.read().decode("ascii", "replace"))


def label_image(image: np.ndarray, tiles: tuple[int, int] | None = None,
                min_object: int | None = None, min_hole: int | None = None,
                reports: bool = False, boundary: bool = False, stash=None,
                connectivity: int = 1, verbose: bool = False) -> LabelResult:
    """Label a 2-D image of bool or integer values, object regions with `connectivity`, in
    one engine that makes every result.

    `tiles` (down, across) labels tile by tile; `min_object` / `min_hole` (at least 0) run
    small-object removal first (object regions with fewer pixels are erased, background
    regions with fewer pixels filled; the other threshold is 0 when only one is given).
    Removal paints the kept pixels 1, so touching objects of different values merge.
    `reports` also makes the feature and boundary reports, `boundary` every object region's
    boundary pixels (`blobscope.boundary_pixels`), `verbose` the engine's printed lines (`engine_output`).
    `stash(name, data)`, if given, takes the reports as soon as each is made
    (features.json, boundaries.json), so that they need not stay in memory; the result then
    holds None for them. The reports cover 4-connected regions of values in -32768..32767
    only: for other images they are not made, and a note says so.
    """
    if image.ndim != 2:
        raise ImageError(f"a {image.ndim}-D array: blobscope labels 2-D images only")
    rows, cols = image.shape
    notes = check_tiles(tiles, rows, cols)
    removal = min_object is not None or min_hole is not None
    if reports and not reports_cover(image, connectivity):
        reports = False
        notes.append(REPORTS_SKIPPED)
    made = {}
    printed: list[str] = []
    before = None
    try:
        engine_image, changed = coded(image, connectivity)
        with _printed(verbose, printed):
            engine = blobscope._native.Labelling(engine_image, tiles, usable_cores(),
                                                 connectivity, verbose)
            del engine_image
            if removal:
                before = engine.objects()
                cycles, repeated = engine.remove_small(min_object or 0, min_hole or 0)
                if repeated:
                    notes.append(_repeat_note(cycles))
        if reports:
            # One report at a time, each handed on before the next is made.
            for name, make in (("features.json", engine.features_json),
                               ("boundaries.json", engine.boundaries_json)):
                made[name] = make()
                if stash is not None:
                    stash(name, made.pop(name))
            release_freed_memory()
        # The tables first, so that their scratch never adds to the label image's.
        table = engine.regions(False)
        if removal:  # the removal's image: 1 on every kept pixel
            table["value"] = table["value"].astype(np.uint8)
        else:
            table["value"] = values_of(table["value"], image, changed, table["seed_row"],
                                       table["seed_col"])
        backgrounds = engine.backgrounds()
        edges = engine.boundary_pixels() if boundary else None
        release_freed_memory()
        objects = engine.objects()
        labels = engine.take_labels()  # the engine lets its image go first, and the rest after
        del engine
        release_freed_memory()
    except MemoryError:
        raise ImageError("not enough memory to label the image") from None
    except (ValueError, TypeError, RuntimeError) as e:
        raise ImageError(f"the engine refused the image: {e}") from None
    return LabelResult(
        labels=labels, table=table, objects=objects, backgrounds=backgrounds, boundary=edges,
        features_json=made.get("features.json"), boundaries_json=made.get("boundaries.json"),
        objects_before_removal=before, engine_output="".join(printed), notes=notes)
