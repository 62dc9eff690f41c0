"""Running the engine on one image, with its progress lines kept off the terminal.

The engine writes its progress lines to the process's file descriptor 1, not to
`sys.stdout`; `engine_output` points descriptor 1 at a temporary file while the engine
works, so the command can show the lines with --verbose and read the background count
from them.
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

import Blobscope

from blobscope.cli.reading import ImageError

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

_BACKGROUND_LINE = re.compile(rb"^Number of background regions created: (\d+)$", re.M)

try:
    _libc = ctypes.CDLL(None)
except OSError:  # no C library to flush (the lines are flushed by the engine anyway)
    _libc = None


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
    features_json: str  # engine.writeJSON()
    boundaries_json: str  # engine.extractAllBnd()
    objects: int
    backgrounds: int | None  # from the engine's count line; None if it was not found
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


def label_array(table: list, rows: int, cols: int) -> np.ndarray:
    """The label image as a (rows, cols) int32 array: object ids, 0 elsewhere, from the
    engine's writeImage() rows. The rows are dropped from `table` as they are copied, so
    the list and the array are not both whole at once."""
    labels = np.empty((rows, cols), np.int32)
    for r in range(rows):
        labels[r] = table[r]
        table[r] = None
    return labels


def features_report(engine) -> str:
    """The engine's feature table, object id -> the eighteen features, as JSON text."""
    return engine.writeJSON()


def label_image(image: np.ndarray, tiles: tuple[int, int] | None = None,
                min_object: int | None = None, min_hole: int | None = None) -> LabelResult:
    """Label a 2-D integer image (values in -32768..32767) with the engine; see
    `label_handed_over`."""
    return label_handed_over([image], tiles, min_object, min_hole)


def label_handed_over(box: list, tiles: tuple[int, int] | None = None,
                      min_object: int | None = None,
                      min_hole: int | None = None) -> LabelResult:
    """Label the 2-D integer image (values in -32768..32767) in the one-element list
    `box` with the engine; `box` is emptied, so the image is freed once the engine holds
    its own copy.

    `tiles` (down, across) labels tile by tile; `min_object` / `min_hole` run small-object
    removal (object regions with fewer pixels are erased, background regions with fewer
    pixels filled; the other threshold is 0 when only one is given). Removal paints the
    kept pixels 1, so touching objects of different values merge.
    """
    image = box.pop()
    if image.ndim != 2:
        raise ImageError(f"a {image.ndim}-D array: blobscope labels 2-D images only")
    rows, cols = image.shape
    notes = check_tiles(tiles, rows, cols)
    _check_int32("--min-object", min_object)
    _check_int32("--min-hole", min_hole)
    image = np.ascontiguousarray(image, dtype=np.int16)
    removal = min_object is not None or min_hole is not None
    before = None
    with tempfile.TemporaryFile() as sink:
        try:
            with warnings.catch_warnings(record=True) as caught, engine_output(sink):
                warnings.simplefilter("always")
                engine = Blobscope.RegionManagement(image)
                del image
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
                objects = engine.numRegions()
                features = features_report(engine)
                boundaries = engine.extractAllBnd()
                table = engine.writeImage()
                del engine  # its buffers go before the label rows are copied
                labels = label_array(table, rows, cols)
                del table
        except MemoryError:
            raise ImageError("not enough memory to label the image") from None
        except (ValueError, TypeError, RuntimeError) as e:
            raise ImageError(f"the engine refused the image: {e}") from None
        sink.seek(0)
        printed = sink.read()
    counts = _BACKGROUND_LINE.findall(printed)
    notes += [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    return LabelResult(
        labels=labels, features_json=features, boundaries_json=boundaries, objects=objects,
        backgrounds=int(counts[-1]) if counts else None, objects_before_removal=before,
        engine_output=printed.decode("ascii", "replace"), notes=notes)
