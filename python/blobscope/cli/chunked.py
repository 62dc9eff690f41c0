"""--dask: one image labelled chunk by chunk with blobscope.dask, for images too large for
one engine (beyond 65536 pixels a side, or the memory of one labelling).

TIFF files (tile by tile, without zarr) and .zarr folders are read lazily, a chunk at a
time; .npy files are mapped, and PNG files (which cannot be read in pieces) are decoded
whole. Before anything is decoded the input's layout is checked: a zarr folder may hold only
regular files (no pipes, no links to devices), each chunk file no larger than its chunk's
decoded size allows, and the memory that the run will hold is estimated from the header
(`estimate`). The label image is written to labels.zarr (int64 object ids, 0 elsewhere, in
the chunks of the run) and the table of object regions to features.csv, with the in-memory
run's columns and number text; both are computed in one pass over the chunks, and only
what --outputs asks for is built. The overlay and the JSON reports are pictures and texts of
the whole image at once and are not made here.
"""

from __future__ import annotations

import errno
import math
import os
import stat
from pathlib import Path

import numpy as np

from blobscope._lazy_tiff import STORED_SLACK_BYTES, STORED_SLACK_FACTOR, ReadError
from blobscope.cli import memory
from blobscope.cli.options import Options
from blobscope.cli.outputs import features_csv
from blobscope.cli.reading import (VALUE_MAX, VALUE_MIN, Header, ImageError, load_image,
                                   read_header, tiff_series, to_engine_image)

MISSING_EXTRA = ("--dask needs the dask extra (dask, distributed, pandas and zarr): "
                 "pip install 'blobscope[dask]'")
LABELS = "labels.zarr"
# zarr's own metadata files; every other file of an array's folder is a chunk (or a shard).
METADATA = ("zarr.json", ".zarray", ".zgroup", ".zattrs", ".zmetadata")
METADATA_LIMIT = 64 * 2**20


def missing_extra() -> str | None:
    """None when blobscope.dask and zarr can be imported, else the line that says how."""
    try:
        import blobscope.dask  # noqa: F401
        import zarr  # noqa: F401
    except ImportError:
        return MISSING_EXTRA
    return None


def workers() -> int:
    """The threads that label chunks at once: the cores this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# --- zarr folders, checked before zarr reads them -------------------------------------------


def _cannot(path: str, reason: str) -> ImageError:
    return ImageError(f"cannot read {Path(path).name}: {' '.join(reason.split())}")


def _store_files(path: str) -> list[tuple[str, int]]:
    """(name relative to the folder, size) of every file of the zarr folder `path` (links
    followed, each folder once). Anything that is not a folder or a regular file (a pipe, a
    device or a link to one) is refused before zarr opens a file, as are metadata files
    beyond METADATA_LIMIT."""
    seen: set[tuple[int, int]] = set()
    found = []
    for top, dirs, files in os.walk(path, followlinks=True):
        here = os.stat(top)
        if (here.st_dev, here.st_ino) in seen:
            dirs[:] = []
            continue
        seen.add((here.st_dev, here.st_ino))
        for name in files:
            full = os.path.join(top, name)
            shown = os.path.relpath(full, path)
            try:
                info = os.stat(full)
            except OSError as e:
                raise _cannot(path, f"{shown}: {e.strerror or e}") from None
            if not stat.S_ISREG(info.st_mode):
                raise _cannot(path, f"{shown} is not a regular file (a pipe, a device or a "
                                    "link to one)")
            if name in METADATA and info.st_size > METADATA_LIMIT:
                raise _cannot(path, f"{shown} holds {info.st_size} bytes, too many for zarr "
                                    "metadata")
            found.append((shown, info.st_size))
    return found


def _open_zarr(path: str):
    """The zarr array at `path` (a group's first array, as a multi-resolution image's
    full-size level) and the files of the folder, which were checked before zarr opened any."""
    import zarr

    files = _store_files(path)
    try:
        found = zarr.open(path, mode="r")
        if isinstance(found, zarr.Group):
            keys = sorted(found.array_keys())
            if not keys:
                raise ImageError("the zarr group holds no array")
            found = found[keys[0]]
    except ImageError:
        raise
    except Exception as e:
        raise _cannot(path, f"zarr: {type(e).__name__}: {e}") from None
    return found, files


def _check_chunk_sizes(array, files: list[tuple[str, int]], path: str) -> None:
    """Every stored chunk (or shard) of `array` is no larger than its decoded size allows,
    checked before zarr decodes any of them."""
    stored = getattr(array, "shards", None) or array.chunks
    raw = math.prod(stored) * array.dtype.itemsize
    largest = STORED_SLACK_FACTOR * raw + STORED_SLACK_BYTES
    shape = " x ".join(str(n) for n in stored)
    prefix = os.path.join(*array.path.split("/")) + os.sep if array.path else ""
    for shown, size in files:
        name = os.path.basename(shown)
        if shown.startswith(prefix) and name not in METADATA and size > largest:
            raise _cannot(path, f"chunk {shown} stores {size} bytes, more than a {shape} "
                                f"chunk of {array.dtype} can hold")


class _GuardedGetter:
    """dask's getter, with a failure to read a chunk told as the reader's, naming the file."""

    def __init__(self, path: str):
        self.path = path

    def __call__(self, a, b, asarray=True, lock=None):
        from dask.array.core import getter

        try:
            return getter(a, b, asarray=asarray, lock=lock)
        except (MemoryError, KeyboardInterrupt):
            raise
        except Exception as e:  # codecs and stores fail in many ways
            reason = " ".join(str(e).split())  # one line, whatever the codec said
            raise ReadError(f"cannot read {Path(self.path).name}: zarr: "
                            f"{type(e).__name__}: {reason}") from None

    def __dask_tokenize__(self):
        return ("blobscope-guarded-getter", self.path)


def _lazy_zarr(path: str):
    import dask.array as da

    array, files = _open_zarr(path)
    _check_chunk_sizes(array, files, path)
    return da.from_array(array, chunks=array.chunks, getitem=_GuardedGetter(path),
                         asarray=True, inline_array=True)


# --- TIFF files -----------------------------------------------------------------------------


def _tiff_layout(path: str):
    """(tiled, series) of the TIFF's one 2-D grey image, refused as the in-memory run does."""
    import tifffile

    try:
        tif = tifffile.TiffFile(path)
    except Exception as e:  # tifffile refuses damaged headers in many ways
        raise _cannot(path, f"tifffile: {e}") from None
    with tif:
        series = tiff_series(tif)
        if "S" in series.axes:
            shape = " x ".join(str(n) for n in series.shape)
            raise ImageError(f"a TIFF of several samples per pixel ({shape}, axes "
                             f"{series.axes}): --dask labels 2-D grey images")
        return bool(series.keyframe.is_tiled), series


def _lazy_tiff(path: str, chunks: int):
    """The TIFF read tile by tile: blocks of whole tiles, or of whole strips cut into
    chunks (a strip spans the width of the image)."""
    from blobscope.dask import read_tiff

    tiled, _ = _tiff_layout(path)
    try:
        if tiled:
            return read_tiff(path, (chunks, chunks))
        return read_tiff(path, (chunks, -1)).rechunk((chunks, chunks))
    except ReadError as e:
        raise ImageError(str(e)) from None


# --- the image, its size and its memory -----------------------------------------------------


class _Mapped:
    """A .npy file's map as dask sees an array stored elsewhere: its chunks are read from the
    map by their tasks (dask copies the chunks of a NumPy array, map or not, when the graph
    is made)."""

    def __init__(self, mapped: np.ndarray):
        self.mapped = mapped
        self.shape, self.dtype, self.ndim = mapped.shape, mapped.dtype, mapped.ndim

    def __getitem__(self, key):
        return np.array(self.mapped[key])


def _file_token(path: str) -> str:
    from dask.base import tokenize

    info = os.stat(path)
    return tokenize(os.path.abspath(path), info.st_size, info.st_mtime_ns)


def _is_zarr(source: Path) -> bool:
    return source.suffix.lower() == ".zarr" or source.is_dir()


def header(path: str) -> Header | None:
    """The image's size as its header (or zarr metadata) tells it, or None when it cannot
    be read (reading the image will then say why)."""
    source = Path(path)
    try:
        if _is_zarr(source):
            array, _ = _open_zarr(path)
            if array.ndim != 2:
                return None
            return Header(int(array.shape[0]), int(array.shape[1]), array.dtype.itemsize)
    except (ImageError, OSError):
        return None
    return read_header(path)


def estimate(path: str, chunks: int, threads: int) -> tuple[Header | None, int]:
    """The image's header and the memory that labelling it in chunks of `chunks` holds."""
    found = header(path)
    if found is None:
        return None, 0
    suffix = Path(path).suffix.lower()
    whole = suffix == ".png"  # decoded whole, then cut into chunks
    band = 0
    if suffix in (".tif", ".tiff"):
        try:
            tiled, _ = _tiff_layout(path)
        except ImageError:
            tiled = True
        if not tiled:  # a band of whole strips is read, then cut into chunks
            band = min(chunks, found.rows) * found.cols * found.bytes_per_pixel
    return found, memory.chunked_estimate(found, chunks, threads, whole, band)


def lazy_image(path: str, threshold: float | None, chunks: int):
    """The image as a 2-D dask array of bool or integer values, chunked chunks x chunks."""
    import dask.array as da

    source = Path(path)
    suffix = source.suffix.lower()
    if not source.exists():
        raise ImageError("no such file")
    if _is_zarr(source):
        image = _lazy_zarr(path)
    elif suffix in (".tif", ".tiff"):
        image = _lazy_tiff(path, chunks)
    else:
        loaded = load_image(path, in_chunks=True)
        if loaded.channels is not None or suffix == ".png":
            # Colour needs its brightness, a PNG is decoded whole: the checks of the
            # in-memory run, without its size limits, then chunked.
            values = to_engine_image(loaded, threshold)
            return da.from_array(values, chunks=(chunks, chunks))
        image = da.from_array(_Mapped(loaded.pixels), chunks=(chunks, chunks),
                              name=f"npy-{_file_token(path)}")
    if image.ndim != 2:
        shape = " x ".join(str(n) for n in image.shape)
        raise ImageError(f"a {image.ndim}-D array ({shape}): --dask labels 2-D grey images")
    image = image.rechunk((chunks, chunks))
    if threshold is not None:
        return image > threshold
    return _engine_values(image)


def _engine_values(image):
    """The values as blobscope.dask takes them, checked a chunk at a time: bool and integers
    of any values as they are (a label map of any ids), a 16-bit mask (0 and one other
    value) as bool, whole-numbered floats as int16 or, beyond it, int64."""
    import dask.array as da

    if image.dtype.kind not in "biuf":
        raise ImageError(f"holds values of type {image.dtype}, not numbers of an image")
    if image.dtype.kind == "b" or image.dtype.itemsize == 1:
        return image
    if image.dtype.kind == "f":
        whole = da.isfinite(image) & (image == da.round(image))
        if not bool(whole.all().compute()):
            raise ImageError("holds fractional or non-finite values: give --threshold T "
                             "to label the pixels above T")
    elif image.dtype != np.uint16:
        return image  # any integer values are labelled as they are
    lo, hi = (v.item() for v in da.compute(image.min(), image.max()))
    if image.dtype == np.uint16:
        if hi > VALUE_MAX and bool(((image == 0) | (image == hi)).all().compute()):
            return image != 0  # a 16-bit mask (0 and 65535, say)
        return image
    if VALUE_MIN <= lo and hi <= VALUE_MAX:
        return image.astype(np.int16)
    if not -(2.0**63) <= lo or not hi < 2.0**63:
        raise ImageError(f"values run from {lo:g} to {hi:g}, beyond 64-bit integers: give "
                         "--threshold T to label the pixels above T")
    return image.astype(np.int64)


# --- the run --------------------------------------------------------------------------------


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
    return (features.csv bytes or None, ChunkedResult). Only the table builds the whole
    table in one process: with --outputs labels alone the objects are counted from the
    labels."""
    import dask

    import blobscope.dask as bd

    image = lazy_image(path, options.threshold, options.chunks)
    want_table = "features.csv" in options.outputs
    work = []
    if want_table:
        work.append(bd.regions(image, connectivity=options.connectivity))
    if staging is not None:
        labels = bd.label(image, connectivity=options.connectivity)
        work.append(labels.to_zarr(str(staging), overwrite=True, compute=False))
        if not want_table:
            work.append(labels.max() if labels.size else 0)
    try:
        done = dask.compute(*work, scheduler="threads", num_workers=workers())
    except MemoryError:
        raise ImageError("not enough memory to label the image in chunks") from None
    except ReadError as e:  # a tile or chunk that the reader could not decode
        raise ImageError(str(e)) from None
    except OSError as e:
        if e.errno == errno.ENOSPC:
            raise ImageError(f"no space left on device: {staging.parent if staging else path}"
                             ) from None
        raise ImageError(f"cannot write the labels: {e.strerror or e}") from None
    except (ValueError, TypeError, RuntimeError) as e:
        raise ImageError(f"the engine refused the image: {e}") from None
    if not want_table:
        empty = {"pixel_area": np.empty(0, np.int64)}
        return None, ChunkedResult(empty, int(done[-1]))
    frame = done[0]
    columns = {name: frame[name].to_numpy() for name in frame.columns}
    return features_csv(columns), ChunkedResult(columns, len(frame))
