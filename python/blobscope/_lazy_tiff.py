"""One 2-D TIFF image as a lazy dask array, read tile by tile or strip by strip.

Each block's task opens the file itself, reads the stored bytes of the tiles or strips that
overlap the block (`os.pread`, so threads never share a file position) and decodes them with
tifffile's own per-segment decoder. Nothing goes through a zarr store, so no partial-read
support of a store is needed. The layout is checked once, before any task runs: every
segment must lie inside the file and be no larger than its decoded size allows, so that a
header that lies is refused before a byte of pixel data is read.
"""

from __future__ import annotations

import functools
import math
import os
import stat
from dataclasses import dataclass
from typing import Any

import numpy as np

# dask.array's Array and normalize_chunks are unannotated: the calls to them carry an ignore.

# A stored segment may exceed its decoded size a little (incompressible data under LZW, say),
# never by more than this.
STORED_SLACK_FACTOR = 2
STORED_SLACK_BYTES = 4096
# Strips are grouped into blocks of about this many bytes when no chunks are given.
STRIP_GROUP_BYTES = 16 * 2**20


class ReadError(ValueError):
    """An input that cannot be read; the message starts "cannot read FILE:"."""


@dataclass(frozen=True)
class _Source:
    """What a task needs to find the image again: picklable, so tasks travel to workers."""

    path: str
    series: int
    size: int
    mtime_ns: int


@dataclass(frozen=True)
class _Layout:
    rows: int
    cols: int
    dtype: np.dtype[Any]
    tiled: bool
    seg_rows: int  # rows of a tile or strip
    seg_cols: int  # columns of a tile (the width for strips)
    per_row: int  # segments across the image
    offsets: np.ndarray
    counts: np.ndarray
    fill: Any


def _fail(path: str, reason: str) -> ReadError:
    return ReadError(f"cannot read {os.path.basename(path)}: {' '.join(reason.split())}")


def _page(tif: Any, path: str, series: int | None) -> tuple[Any, int]:
    if not tif.series:
        raise _fail(path, "the TIFF file holds no image")
    if series is None:
        if len(tif.series) > 1:
            raise _fail(path, f"the TIFF file holds {len(tif.series)} images; "
                              "choose one with series=K")
        series = 0
    if not 0 <= series < len(tif.series):
        raise _fail(path, f"the TIFF file holds {len(tif.series)} images, no image {series}")
    chosen = tif.series[series]
    if len(chosen.shape) != 2 or len(chosen.pages) != 1:
        shape = " x ".join(str(n) for n in chosen.shape)
        raise _fail(path, f"a {len(chosen.shape)}-D TIFF image ({shape}, axes {chosen.axes}): "
                          "read_tiff reads 2-D grey images")
    page = chosen.pages[0]
    if hasattr(page, "aspage"):
        page = page.aspage()
    if page.samplesperpixel != 1 or page.imagedepth != 1:
        raise _fail(path, f"a TIFF image of {page.samplesperpixel} samples per pixel: "
                          "read_tiff reads 2-D grey images")
    if page.dtype is None:
        raise _fail(path, f"tifffile: unsupported pixel type ({page.bitspersample}-bit, "
                          f"sample format {page.sampleformat})")
    return page, series


def _layout(page: Any, path: str, file_size: int) -> _Layout:
    rows, cols = int(page.imagelength), int(page.imagewidth)
    tiled = bool(page.is_tiled)
    if tiled:
        seg_rows, seg_cols = int(page.tilelength), int(page.tilewidth)
    else:
        seg_rows, seg_cols = min(int(page.rowsperstrip), rows), cols
    if rows < 1 or cols < 1 or seg_rows < 1 or seg_cols < 1:
        raise _fail(path, f"the TIFF header declares {rows} x {cols} pixels in segments of "
                          f"{seg_rows} x {seg_cols}")
    per_row = math.ceil(cols / seg_cols) if tiled else 1
    expected = math.ceil(rows / seg_rows) * per_row
    offsets = np.asarray(page.dataoffsets, dtype=np.int64)
    counts = np.asarray(page.databytecounts, dtype=np.int64)
    if len(offsets) != expected or len(counts) != expected:
        raise _fail(path, f"the TIFF header lists {len(offsets)} segments where its size "
                          f"({rows} x {cols} in {seg_rows} x {seg_cols}) needs {expected}")
    bits = page.bitspersample
    bits = int(bits) if isinstance(bits, int) else 8 * page.dtype.itemsize  # packed RGB: tuples
    decoded = seg_rows * math.ceil(seg_cols * bits / 8)
    largest = STORED_SLACK_FACTOR * decoded + STORED_SLACK_BYTES
    if (counts > largest).any():
        k = int(np.flatnonzero(counts > largest)[0])
        raise _fail(path, f"segment {k} stores {counts[k]} bytes, more than a {seg_rows} x "
                          f"{seg_cols} segment of {page.dtype} can hold")
    outside = (counts < 0) | (offsets < 0) | ((counts > 0) & (offsets + counts > file_size))
    if outside.any():
        k = int(np.flatnonzero(outside)[0])
        raise _fail(path, f"segment {k} ({counts[k]} bytes at {offsets[k]}) lies beyond the "
                          f"end of the file ({file_size} bytes): the file is truncated or "
                          "its header damaged")
    fill = page.nodata if page.nodata is not None else 0
    return _Layout(rows, cols, np.dtype(page.dtype), tiled, seg_rows, seg_cols, per_row,
                   offsets, counts, fill)


@functools.lru_cache(maxsize=16)
def _decoder(source: _Source) -> tuple[Any, dict[str, Any]]:
    """tifffile's decoder of the image's segments, made once per process and file."""
    import tifffile

    with tifffile.TiffFile(source.path) as tif:
        page, _ = _page(tif, source.path, source.series)
        extra: dict[str, Any] = {}
        if page.compression in (6, 7, 34892, 33007):  # JPEG: the tables live in the header
            extra = {"jpegtables": page.jpegtables, "jpegheader": page.jpegheader}
        return page.decode, extra


def _open_unchanged(source: _Source) -> int:
    try:
        fd = os.open(source.path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        raise _fail(source.path, e.strerror or str(e)) from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or (info.st_size, info.st_mtime_ns) != (source.size,
                                                                              source.mtime_ns):
        os.close(fd)
        raise _fail(source.path, "the file changed while it was being read")
    return fd


def _read_block(source: _Source, pixel: tuple[np.dtype[Any], Any],
                box: tuple[int, int, int, int], segments: np.ndarray) -> np.ndarray:
    """The pixels of rows r0..r1 and columns c0..c1, from the segments that overlap them
    (rows of index, file offset and byte count)."""
    r0, r1, c0, c1 = box
    dtype, fill = pixel
    out = np.full((r1 - r0, c1 - c0), fill, dtype=dtype)
    decode, extra = _decoder(source)
    fd = _open_unchanged(source)
    try:
        for index, offset, count in segments.tolist():
            data = None
            if offset > 0 and count > 0:
                try:
                    data = os.pread(fd, count, offset)
                except OSError as e:
                    raise _fail(source.path, f"segment {index}: {e.strerror or e}") from None
                if len(data) != count:
                    raise _fail(source.path, f"segment {index} is cut short")
            try:
                pixels, where, _ = decode(data, index, **extra)
            except Exception as e:  # codecs fail in many ways
                raise _fail(source.path, f"tifffile could not decode segment {index} "
                                         f"({type(e).__name__}: {e})") from None
            if pixels is None:
                continue  # an empty segment: the fill value
            pixels = pixels.reshape(pixels.shape[1], pixels.shape[2])
            top, left = int(where[2]), int(where[3])
            y0, y1 = max(r0, top), min(r1, top + pixels.shape[0])
            x0, x1 = max(c0, left), min(c1, left + pixels.shape[1])
            if y0 < y1 and x0 < x1:
                out[y0 - r0:y1 - r0, x0 - c0:x1 - c0] = pixels[y0 - top:y1 - top,
                                                               x0 - left:x1 - left]
    finally:
        os.close(fd)
    return out


def _segments(layout: _Layout, index: Any) -> np.ndarray:
    index = np.asarray(index, dtype=np.int64)
    return np.stack([index, layout.offsets[index], layout.counts[index]], axis=1)


def read_tiff(path: str | os.PathLike[str], chunks: Any = None, *,
              series: int | None = None) -> Any:
    """Lazy 2-D dask array of a TIFF image, read tile by tile (or strip by strip).

    Parameters
    ----------
    path : str or path-like
        A TIFF file holding one 2-D grey image (or several, with `series`).
    chunks : int, tuple or None, optional
        The blocks of the array, in dask's notation. None (the default) gives the file's own
        tiles, or groups of whole strips of about 16 MiB. A block reads only the tiles or
        strips that overlap it; blocks that are multiples of the tiles read each tile once.
    series : int or None, optional
        Which image of a file of several images to read. None refuses such files.

    Returns
    -------
    dask.array.Array
        The image with the file's pixel type (bool for bilevel images). Each block's task
        opens the file again, so the array can be computed on any worker that sees the file.

    Raises
    ------
    ValueError
        When the file is not a TIFF of one 2-D grey image, or its header lists tiles or
        strips that cannot be there (beyond the end of the file, or larger than their
        decoded size allows). Errors while reading blocks are ValueErrors too, starting
        "cannot read FILE:".

    Examples
    --------
    >>> import dask, blobscope.dask as bd                      # doctest: +SKIP
    >>> image = bd.read_tiff("scan.tif")                       # doctest: +SKIP
    >>> labels, table = dask.compute(bd.label(image), bd.regions(image))  # doctest: +SKIP
    """
    import dask.array as da
    import tifffile
    from dask.array.core import normalize_chunks
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    path = os.fspath(path)
    try:
        info = os.stat(path)
    except OSError as e:
        raise _fail(path, e.strerror or str(e)) from None
    if not stat.S_ISREG(info.st_mode):
        raise _fail(path, "not a regular file, which cannot be read in pieces")
    try:
        with tifffile.TiffFile(path) as tif:
            page, chosen = _page(tif, path, series)
            layout = _layout(page, path, info.st_size)
    except ReadError:
        raise
    except Exception as e:  # tifffile refuses damaged headers in many ways
        raise _fail(path, f"tifffile: {e}") from None
    source = _Source(path, chosen, info.st_size, info.st_mtime_ns)
    pixel = (layout.dtype, layout.fill)

    if chunks is None:
        if layout.tiled:
            chunks = (layout.seg_rows, layout.seg_cols)
        else:
            row_bytes = max(1, layout.cols * layout.dtype.itemsize)
            strips = max(1, STRIP_GROUP_BYTES // (row_bytes * layout.seg_rows))
            chunks = (strips * layout.seg_rows, layout.cols)
    row_chunks, col_chunks = normalize_chunks(  # type: ignore[no-untyped-call]
        chunks, (layout.rows, layout.cols), dtype=layout.dtype)
    name = "read-tiff-" + tokenize(path, chosen, info.st_size, info.st_mtime_ns, row_chunks,
                                   col_chunks)
    row_edges = np.r_[0, np.cumsum(row_chunks)].tolist()
    col_edges = np.r_[0, np.cumsum(col_chunks)].tolist()
    layer: dict[Any, Any] = {}
    for i in range(len(row_chunks)):
        r0, r1 = row_edges[i], row_edges[i + 1]
        seg_down = np.arange(r0 // layout.seg_rows, max(r0, r1 - 1) // layout.seg_rows + 1)
        for j in range(len(col_chunks)):
            c0, c1 = col_edges[j], col_edges[j + 1]
            seg_across = np.arange(c0 // layout.seg_cols, max(c0, c1 - 1) // layout.seg_cols + 1)
            index = (seg_down[:, None] * layout.per_row + seg_across[None, :]).ravel()
            if r0 == r1 or c0 == c1:
                index = index[:0]
            layer[(name, i, j)] = (_read_block, source, pixel, (r0, r1, c0, c1),
                                   _segments(layout, index))
    # A first segment decoded now: a codec that is missing fails here, in one line.
    _read_block(source, pixel, (0, min(layout.rows, layout.seg_rows), 0,
                                min(layout.cols, layout.seg_cols)), _segments(layout, [0]))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return da.Array(graph, name, chunks=(row_chunks, col_chunks),  # type: ignore[no-untyped-call]
                    dtype=layout.dtype, meta=np.empty((0, 0), layout.dtype))
