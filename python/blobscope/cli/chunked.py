"""--dask: one image labelled chunk by chunk with blobscope.dask, for images too large for
one engine (beyond 65536 pixels a side, or the memory of one labelling).

TIFF files (tile by tile, without zarr) and .zarr folders are read lazily, a chunk at a time; .npy files are mapped, and
PNG files (which cannot be read in pieces) are decoded whole. The label image is written
to labels.zarr (int64 object ids, 0 elsewhere, in the chunks of the run) and the table of
object regions to features.csv, with the in-memory run's columns and number text; both are
computed in one pass over the chunks. The overlay and the JSON reports are pictures and
texts of the whole image at once and are not made here.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from blobscope.cli.options import Options
from blobscope.cli.outputs import features_csv
from blobscope._lazy_tiff import ReadError
from blobscope.cli.reading import (VALUE_MAX, VALUE_MIN, ImageError, load_image, tiff_series,
                                   to_engine_image)

MISSING_EXTRA = ("--dask needs the dask extra (dask, distributed, pandas and zarr): "
                 "pip install 'blobscope[dask]'")
LABELS = "labels.zarr"


def missing_extra() -> str | None:
    """None when blobscope.dask and zarr can be imported, else the line that says how."""
    try:
        import blobscope.dask  # noqa: F401
        import zarr  # noqa: F401
    except ImportError:
        return MISSING_EXTRA
    return None


def _zarr_array(store):
    import zarr

    found = zarr.open(store, mode="r")
    if isinstance(found, zarr.Group):  # a multi-resolution TIFF: its full-size level
        keys = sorted(found.array_keys())
        if not keys:
            raise ImageError("the zarr group holds no array")
        found = found[keys[0]]
    return found


def _lazy_tiff(path: str, chunks: int):
    """The TIFF read tile by tile: blocks of whole tiles, or of whole strips cut into
    chunks (a strip spans the width of the image)."""
    import tifffile

    from blobscope.dask import read_tiff

    try:
        tif = tifffile.TiffFile(path)
    except Exception as e:  # tifffile refuses damaged headers in many ways
        raise ImageError(f"cannot read {Path(path).name}: tifffile: {e}") from None
    with tif:
        series = tiff_series(tif)
        if "S" in series.axes:
            shape = " x ".join(str(n) for n in series.shape)
            raise ImageError(f"a TIFF of several samples per pixel ({shape}, axes "
                             f"{series.axes}): --dask labels 2-D grey images")
        tiled = bool(series.keyframe.is_tiled)
    try:
        if tiled:
            return read_tiff(path, (chunks, chunks))
        return read_tiff(path, (chunks, -1)).rechunk((chunks, chunks))
    except ReadError as e:
        raise ImageError(str(e)) from None


def lazy_image(path: str, threshold: float | None, chunks: int):
    """The image as a 2-D dask array of bool or integer values, chunked chunks x chunks."""
    import dask.array as da

    source = Path(path)
    suffix = source.suffix.lower()
    if not source.exists():
        raise ImageError("no such file")
    if suffix == ".zarr" or source.is_dir():
        try:
            image = da.from_zarr(_zarr_array(str(source)))
        except ImageError:
            raise
        except Exception as e:
            raise ImageError(f"not a readable zarr array ({e})") from None
    elif suffix in (".tif", ".tiff"):
        image = _lazy_tiff(path, chunks)
    else:
        # PNG and .npy: the checks of the in-memory run, then chunked.
        values = to_engine_image(load_image(path), threshold)
        return da.from_array(values, chunks=(chunks, chunks))
    if image.ndim != 2:
        shape = " x ".join(str(n) for n in image.shape)
        raise ImageError(f"a {image.ndim}-D array ({shape}): --dask labels 2-D grey images")
    image = image.rechunk((chunks, chunks))
    if threshold is not None:
        return image > threshold
    if image.dtype.kind not in "biu":
        raise ImageError(f"holds values of type {image.dtype}: give --threshold T to label "
                         "the pixels above T")
    if image.dtype.kind == "b" or image.dtype.itemsize == 1:
        return image
    lo, hi = (int(v) for v in da.compute(image.min(), image.max()))
    if image.dtype == np.uint16 and hi > VALUE_MAX:
        if bool(((image == 0) | (image == hi)).all().compute()):
            return image != 0  # a 16-bit mask (0 and 65535, say)
    if lo < VALUE_MIN or hi > VALUE_MAX:
        raise ImageError(f"values run from {lo} to {hi}, outside the engine's "
                         f"{VALUE_MIN}..{VALUE_MAX}: give --threshold T to label the pixels "
                         "above T")
    return image


class ChunkedResult:
    """What the summary and the run record need, as `labelling.LabelResult` has it."""

    def __init__(self, table, objects: int):
        self.table = table
        self.objects = objects
        self.backgrounds = None  # blobscope.dask measures the object regions only
        self.objects_before_removal = None
        self.notes: list[str] = []


def label_chunked(path: str, staging: Path | None, options: Options):
    """Label the image at `path`; write its labels into the folder `staging` (if given) and
    return (features.csv bytes or None, ChunkedResult)."""
    import dask

    import blobscope.dask as bd

    image = lazy_image(path, options.threshold, options.chunks)
    table = bd.regions(image)
    work = [table]
    if staging is not None:
        work.append(bd.label(image).to_zarr(str(staging), overwrite=True, compute=False))
    try:
        frame = dask.compute(*work)[0]
    except MemoryError:
        raise ImageError("not enough memory to label the image in chunks") from None
    except ReadError as e:  # a tile or chunk that the reader could not decode
        raise ImageError(str(e)) from None
    except (ValueError, TypeError, RuntimeError) as e:
        raise ImageError(f"the engine refused the image: {e}") from None
    columns = {name: frame[name].to_numpy() for name in frame.columns}
    data = features_csv(columns) if "features.csv" in options.outputs else None
    return data, ChunkedResult(columns, len(frame))


