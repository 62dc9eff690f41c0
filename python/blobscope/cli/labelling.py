"""Labelling one image: the label image, the region table and the boundary pixels from the
`blobscope` package, and the engine's own reports and progress lines from the `Blobscope`
module when they are wanted.

The module writes its progress lines to the process's file descriptor 1, not to
`sys.stdout`; `engine_output` points descriptor 1 at a temporary file while the module
works, so the command can show the lines with --verbose.
"""

from __future__ import annotations

import ctypes
import os
import re
import sys
import tempfile
import warnings
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

import blobscope

from blobscope.cli.reading import ImageError

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT16_MIN, INT16_MAX = -(2**15), 2**15 - 1

_BACKGROUND_LINE = re.compile(rb"^Number of background regions created: (\d+)$", re.M)

try:
    _libc = ctypes.CDLL(None)
except OSError:  # no C library to flush (the lines are flushed by the engine anyway)
    _libc = None


# The outputs that only the Blobscope module makes (its progress lines, for --verbose, too).
MODULE_OUTPUTS = ("features.json", "boundaries.json")


def engine_module():
    """The Blobscope module. Without it (it is built for CPython 3.12 alone) ImportError,
    whose message ends "the Blobscope module, which ..." with the reason."""
    try:
        import Blobscope
    except ImportError as e:
        version = f"{sys.version_info.major}.{sys.version_info.minor}"
        if version != "3.12":
            raise ImportError(f"is built for Python 3.12 only (this is Python {version})") \
                from None
        raise ImportError(f"cannot be imported ({e})") from None
    return Blobscope


def release_freed_memory() -> None:
    """Hand freed memory back to the system: the image buffers that the blobscope package
    keeps for its next call, and the C heap's freed pages (the module's many small region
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
    features_json: bytes | None = None  # engine.writeJSON(), when the reports were wanted
    boundaries_json: bytes | None = None  # engine.extractAllBnd(), likewise
    objects_before_removal: int | None = None  # set when removal ran
    engine_output: str = ""
    notes: list[str] = field(default_factory=list)


def check_tiles(tiles: tuple[int, int] | None, rows: int, cols: int) -> list[str]:
    """Refuse tile counts that give no tile; return notes on rows/columns left out."""
    if tiles is None:
        return []
    down, across = tiles
    if down < 1 or across < 1:
        raise ImageError(f"--tiles {down} {across}: tile counts must be at least 1")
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


def _check_int32(name: str, value: int | None) -> None:
    if value is not None and not INT32_MIN <= value <= INT32_MAX:
        raise ImageError(f"{name} {value}: the engine takes {INT32_MIN}..{INT32_MAX}")


@dataclass
class _Reports:
    features_json: bytes
    boundaries_json: bytes
    objects_before_removal: int | None
    backgrounds: int | None
    printed: str
    notes: list[str]


def engine_reports(image: np.ndarray, tiles, min_object, min_hole) -> _Reports:
    """The module's feature and boundary reports and its printed lines, after the same
    labelling and removal as the label image."""
    Blobscope = engine_module()
    removal = min_object is not None or min_hole is not None
    before = None
    with tempfile.TemporaryFile() as sink:
        with warnings.catch_warnings(record=True) as caught, engine_output(sink):
            warnings.simplefilter("always")
            engine = Blobscope.RegionManagement(image)
            if tiles is None:
                engine.regionGeneration()
            else:
                engine.regionGeneration2(*tiles)
            if removal:
                before = engine.numRegions()
                tf, tb = min_object or 0, min_hole or 0
                if tiles is None:
                    engine.removeSmallObjs(tf, tb)
                else:
                    engine.removeSmallObjs2(tf, tb, *tiles)
            features = engine.writeJSON().encode("ascii")
            boundaries = engine.extractAllBnd().encode("ascii")
            del engine
        release_freed_memory()
        sink.seek(0)
        printed = sink.read()
    counts = _BACKGROUND_LINE.findall(printed)
    return _Reports(features, boundaries, before, int(counts[-1]) if counts else None,
                    printed.decode("ascii", "replace"),
                    [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)])


def _module_takes(image: np.ndarray, connectivity: int) -> bool:
    """Whether the Blobscope module labels the image as blobscope does: 4-connected, values
    in -32768..32767."""
    if connectivity != 1:
        return False
    if image.dtype.kind == "b" or image.dtype.itemsize == 1 or image.dtype == np.int16:
        return True
    return image.size == 0 or (INT16_MIN <= image.min() and image.max() <= INT16_MAX)


def label_image(image: np.ndarray, tiles: tuple[int, int] | None = None,
                min_object: int | None = None, min_hole: int | None = None,
                reports: bool = False, boundary: bool = False, stash=None,
                connectivity: int = 1) -> LabelResult:
    """Label a 2-D image of bool or integer values, object regions with `connectivity`.

    `tiles` (down, across) labels tile by tile; `min_object` / `min_hole` run small-object
    removal first (object regions with fewer pixels are erased, background regions with
    fewer pixels filled; the other threshold is 0 when only one is given). Removal paints
    the kept pixels 1, so touching objects of different values merge. `reports` also makes
    the module's feature and boundary reports (and its printed lines), `boundary` the
    boundary pixels that the overlay outlines. `stash(name, data)`, if given, takes the
    reports as soon as they are made (features.json, boundaries.json), so that they need
    not stay in memory; the result then holds None for them. The module's reports cover
    4-connected regions of values in -32768..32767 only: for other images they are not made,
    and a note says so.
    """
    if image.ndim != 2:
        raise ImageError(f"a {image.ndim}-D array: blobscope labels 2-D images only")
    rows, cols = image.shape
    notes = check_tiles(tiles, rows, cols)
    _check_int32("--min-object", min_object)
    _check_int32("--min-hole", min_hole)
    removal = min_object is not None or min_hole is not None
    skipped = []
    if reports and not _module_takes(image, connectivity):
        reports = False
        skipped.append("features.json and boundaries.json are not written: the Blobscope "
                       "module reports 4-connected regions of values in -32768..32767")
    try:
        # The module first, while nothing else of this image's size is held.
        made = (engine_reports(np.asarray(image, dtype=np.int16) if image.dtype.itemsize > 2
                               else image, tiles, min_object, min_hole) if reports else None)
        if made is not None and stash is not None:
            stash("features.json", made.features_json)
            stash("boundaries.json", made.boundaries_json)
            made.features_json = made.boundaries_json = None
        before = made.objects_before_removal if made else None
        removal_notes = made.notes if made else []
        if removal:
            if before is None:
                before = int(blobscope.regions(image, tiles=tiles,
                                               connectivity=connectivity)["ID"].size)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                # Fewer than a negative count of pixels is fewer than none.
                image = blobscope.remove_small(image, max(0, min_object or 0),
                                               max(0, min_hole or 0), tiles=tiles,
                                               connectivity=connectivity)
            if made is None:
                removal_notes = [str(w.message) for w in caught
                                 if issubclass(w.category, RuntimeWarning)]
        # The tables first, so that their scratch never adds to the label image's.
        table = blobscope.regions(image, tiles=tiles, connectivity=connectivity)
        backgrounds = made.backgrounds if made else None
        if backgrounds is None:
            backgrounds = int(blobscope.regions(image, background=True, tiles=tiles,
                                                connectivity=connectivity)["ID"].size)
        edges = (blobscope.boundary_pixels(image, tiles=tiles, connectivity=connectivity)
                 if boundary else None)
        release_freed_memory()
        labels, objects = blobscope.label(image, return_num=True, tiles=tiles,
                                          connectivity=connectivity)
        release_freed_memory()
    except MemoryError:
        raise ImageError("not enough memory to label the image") from None
    except (ValueError, TypeError, RuntimeError) as e:
        raise ImageError(f"the engine refused the image: {e}") from None
    return LabelResult(
        labels=labels, table=table, objects=objects, backgrounds=backgrounds, boundary=edges,
        features_json=made.features_json if made else None,
        boundaries_json=made.boundaries_json if made else None,
        objects_before_removal=before, engine_output=made.printed if made else "",
        notes=notes + skipped + removal_notes)
