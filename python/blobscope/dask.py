"""Blobscope on Dask: label and measure 2-D images larger than one machine's memory.

    import dask, dask.array as da, blobscope.dask as bd
    image = da.from_zarr("scan.zarr")       # 2-D, bool or integer, any chunking
    image = bd.read_tiff("scan.tif")        # or a TIFF, read tile by tile
    labels = bd.label(image)                # lazy int64 object ids, 0 elsewhere, same chunks
    labels = bd.label(image, connectivity=2)  # 8-connected objects, as skimage.measure.label
    table = bd.regions(image)               # lazy; .compute() gives a pandas DataFrame
    labels, table = dask.compute(bd.label(image), bd.regions(image))  # chunks labelled once

The results are those of labelling the whole image at once: object regions (4-connected
pixels of one non-zero value, or 8-connected with connectivity=2) get ids 1..N in the order
of their first pixel in row-major order, and every feature is computed from the region's
exact sums by the engine's own feature code, so it is bit-identical to measuring the whole
image in memory. Beyond the engine's 65536 pixels a side the same definitions hold, with
64-bit ids, coordinates and counts (the sums are added in 128 bits).

How: every chunk is labelled by the engine with a one-pixel halo, so that it knows which of
its own pixels are boundary pixels. A region that does not touch a face shared with another
chunk is measured in its chunk. The regions along the faces travel to one merge task with
their exact sums; the labels on facing pixels pair them up, a union-find over these face
regions joins the pairs into regions, whose sums are added and measured there (with
connectivity=2 facing pixels pair with their diagonal neighbours across the face too, and
the corner pixels of chunks that meet only at a corner with each other). Ids follow the
global seed order, counted per row of every chunk, and each chunk is painted with its ids.
Pixels never leave the chunk's task.

Any integer values; `value` keeps the image's dtype. A chunk side must stay within 65534
pixels (so that a chunk with its halo fits the engine's 16-bit coordinates); larger chunks
are split.
"""

from __future__ import annotations

try:
    import dask
    import dask.array as da
    import pandas as pd
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "blobscope.dask needs dask[array], distributed and pandas: install the 'dask' extra "
        "(pip install 'blobscope[dask]')"
    ) from error

from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Final, Literal, TypeAlias, TypedDict, cast

# dask.array's Array, from_array, overlap and rechunk and dask's Delayed are unannotated: the
# calls to them carry an ignore for that alone.
import numpy as np
import numpy.typing as npt
from dask.base import tokenize
from dask.delayed import Delayed, delayed
from dask.highlevelgraph import HighLevelGraph
from dask.typing import Graph, Key

from blobscope import _chunks, _native
from blobscope._lazy_tiff import read_tiff
from blobscope._validation import connectivity_order
from blobscope._values import coded
from blobscope.dask_regionprops import regionprops_table as regionprops_table

if TYPE_CHECKING:
    from blobscope._chunks import ChunkLabels

__all__ = ["label", "regions", "read_tiff", "COLUMNS", "MAX_CHUNK"]

MAX_CHUNK: int = _chunks.MAX_CHUNK

FEATURES = _native.INTEGER_FEATURES + _native.FLOAT_FEATURES
PLACEMENT = _native.PLACEMENT
COLUMNS = FEATURES + PLACEMENT
Box: TypeAlias = Literal["row_min", "col_min", "row_max", "col_max"]
Placed: TypeAlias = Literal["seed_row", "seed_col", "row_min", "col_min", "row_max", "col_max"]
Face: TypeAlias = Literal["top", "bottom", "left", "right"]
_BOX: Final[tuple[Box, ...]] = ("row_min", "col_min", "row_max", "col_max")
_FACES: Final[tuple[Face, ...]] = ("top", "bottom", "left", "right")

# What label() takes: a dask array, or an array that one is made of with its own chunks.
Image: TypeAlias = "da.Array | npt.ArrayLike"
Ints: TypeAlias = npt.NDArray[np.int64]
Columns: TypeAlias = dict[str, npt.NDArray[np.generic]]
Chunks: TypeAlias = tuple[tuple[int, ...], tuple[int, ...]]  # a dask array's chunks
Layer: TypeAlias = dict[Key, Any]  # task tuples, as in dask's own Graph


def label(image: Image, connectivity: int = 1) -> da.Array:
    """Label the object regions of a chunked image, lazily.

    The result is that of `blobscope.label` on the whole image, whatever the chunking: each
    chunk is labelled by the engine, and the regions that cross chunk faces are joined by
    one merge task, to which only face labels and region sums travel.

    Parameters
    ----------
    image : (M, N) dask array (or array-like) of bool or integer dtype
        The image; any chunking. 0 is background, every other value an object; a region is
        a maximal connected set of pixels of one value.
    connectivity : {1, 2}, optional
        1 (the default) joins object pixels through their four edge neighbours, 2 through
        all eight (scikit-image's default); background is 4-connected either way.

    Returns
    -------
    labels : (M, N) dask array of int64
        Object ids 1..N in the order of each region's first pixel in row-major order, 0
        elsewhere, in the chunks of `image`.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import blobscope.dask as bd
    >>> image = da.from_array(np.array([[1, 1, 0, 1],
    ...                                 [0, 0, 0, 1],
    ...                                 [1, 0, 1, 1]], dtype=np.uint8), chunks=2)
    >>> bd.label(image).compute()
    array([[1, 1, 0, 2],
           [0, 0, 0, 2],
           [3, 0, 2, 2]])
    >>> int(bd.label(image, connectivity=2).max())
    3
    """
    order = connectivity_order(connectivity)
    image = _as_image(image)
    if image.size == 0:
        zeros: da.Array = da.zeros(image.shape, dtype=np.int64, chunks=image.chunks)
        return zeros
    plan = _Plan(image, order)
    name = "blobscope-label-" + plan.token
    layer: Layer = {(name, i, j): (_paint, (plan.encoded, i, j), (plan.ids, i, j))
                    for i, j in plan.blocks}
    graph = plan.graph(name, layer, [plan.encoded, plan.ids])
    return da.Array(graph, name, chunks=image.chunks,  # type: ignore[no-untyped-call]
                    dtype=np.int64, meta=np.empty((0, 0), np.int64))


def regions(image: Image, connectivity: int = 1) -> Delayed:
    """Measure the object regions of a chunked image, lazily.

    The table is that of `blobscope.regions` on the whole image, whatever the chunking:
    regions within one chunk are measured there, those that cross chunk faces from their
    exact integer sums, added at one merge task.

    Parameters
    ----------
    image : (M, N) dask array (or array-like) of bool or integer dtype
        The image, as for `label`.
    connectivity : {1, 2}, optional
        As for `label` (scikit-image's default is 2).

    Returns
    -------
    table : dask Delayed
        ``.compute()`` gives a pandas DataFrame with one row per object region in ascending
        ``ID``, columns `COLUMNS`: the eighteen features, the region's value (in the image's
        dtype), its seed (first pixel in row-major order) and its inclusive bounding box.
        Counts, centroids and coordinates are int64, the other features float32.
        ``dask.compute(label(image), regions(image))`` labels every chunk once for both.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import blobscope.dask as bd
    >>> image = da.from_array(np.array([[1, 1, 0, 1],
    ...                                 [0, 0, 0, 1],
    ...                                 [1, 0, 1, 1]], dtype=np.uint8), chunks=2)
    >>> table = bd.regions(image).compute()
    >>> table[["ID", "pixel_area", "row_min", "col_min", "row_max", "col_max"]]
       ID  pixel_area  row_min  col_min  row_max  col_max
    0   1           2        0        0        0        1
    1   2           4        0        2        2        3
    2   3           1        2        0        2        0
    """
    order = connectivity_order(connectivity)
    image = _as_image(image)
    if image.size == 0:
        empty: Delayed = delayed(_table, pure=True)(_empty_columns(image.dtype), [])
        return empty
    plan = _Plan(image, order)
    rows, name = "blobscope-rows-" + plan.token, "blobscope-table-" + plan.token
    pieces: Layer = {(rows, i, j): (_interior_rows, (plan.interior, i, j), (plan.ids, i, j))
                     for i, j in plan.blocks}
    graph = plan.graph(rows, pieces, [plan.interior, plan.ids])
    table: Layer = {name: (_table, (_pick, plan.merged, 1), list(pieces))}
    graph = HighLevelGraph({**graph.layers, name: table},
                           {**graph.dependencies, name: {rows, plan.merged}})
    return Delayed(name, graph)  # type: ignore[no-untyped-call]


# --- the graph ------------------------------------------------------------------------------


class _Plan:
    """The layers that label() and regions() share, as plain tasks in one graph. Their names
    derive from the image's name and chunks, so that both computed together label every
    chunk once. (Built with map_blocks, dask fuses a layer into each of the layers that read
    it, which repeats the labelling in each, and runs every fused task as a graph of its own,
    a few milliseconds a chunk.)"""

    def __init__(self, image: da.Array, connectivity: int) -> None:
        self.token = tokenize(image.name, image.chunks, connectivity)
        down, across = (len(sizes) for sizes in image.chunks)
        self.blocks = [(i, j) for i in range(down) for j in range(across)]
        haloed: da.Array = da.overlap.overlap(  # type: ignore[no-untyped-call]
            image, depth={0: 1, 1: 1}, boundary="none")

        names = {stage: f"blobscope-{stage}-{self.token}"
                 for stage in ("chunk", "encoded", "interior", "faces", "merged", "merged-part",
                               "ids")}
        chunk, self.encoded, self.interior, faces, self.merged, part, self.ids = names.values()
        grid = [[(faces, i, j) for j in range(across)] for i in range(down)]
        layers: dict[str, Layer] = {
            chunk: {(chunk, i, j): (_label_block, (haloed.name, i, j), image.chunks,
                                    connectivity, (i, j))
                    for i, j in self.blocks},
            # Picked on the chunk's worker: only the face part goes on to the merge.
            self.encoded: {(self.encoded, i, j): (_pick, (chunk, i, j), 0) for i, j in self.blocks},
            self.interior: {(self.interior, i, j): (_pick, (chunk, i, j), 1)
                            for i, j in self.blocks},
            faces: {(faces, i, j): (_pick, (chunk, i, j), 2) for i, j in self.blocks},
            self.merged: {self.merged: (_merge, image.chunks, grid, connectivity,
                                        image.dtype.str)},
            # Picked on the merge's worker: each chunk receives only its own numbering.
            part: {(part, i, j): (_chunk_numbering, self.merged, (i, j)) for i, j in self.blocks},
            self.ids: {(self.ids, i, j): (_chunk_ids, (self.interior, i, j), (part, i, j))
                       for i, j in self.blocks},
        }
        dependencies = {chunk: {haloed.name}, self.encoded: {chunk}, self.interior: {chunk},
                        faces: {chunk}, self.merged: {faces}, part: {self.merged},
                        self.ids: {self.interior, part}}
        base: HighLevelGraph = haloed.dask  # what __dask_graph__() returns
        self._layers: dict[str, Graph] = {**base.layers, **layers}
        self._dependencies: dict[str, set[str]] = {**base.dependencies, **dependencies}

    def graph(self, name: str, layer: Layer, needs: Sequence[str]) -> HighLevelGraph:
        return HighLevelGraph({**self._layers, name: layer},
                              {**self._dependencies, name: set(needs)})


def _as_image(image: Image) -> da.Array:
    array: da.Array
    if isinstance(image, da.Array):
        array = image
    else:
        own = getattr(image, "chunks", None)
        array = da.from_array(  # type: ignore[no-untyped-call]
            image, chunks=own if own is not None else "auto")
    if array.ndim != 2:
        raise ValueError(f"blobscope.dask: the image must be 2-D, not {array.ndim}-D")
    if not (array.dtype == np.bool_ or np.issubdtype(array.dtype, np.integer)):
        raise TypeError(f"blobscope.dask: the image must be bool or integer, not {array.dtype}")
    if any(size != size for axis in array.chunks for size in axis):  # NaN: not known yet
        raise ValueError("blobscope.dask: the image's chunk sizes are unknown (NaN): call "
                         "image.compute_chunk_sizes() first")
    chunks = tuple(_split(axis) for axis in array.chunks)
    if chunks == array.chunks:
        return array
    rechunked: da.Array = array.rechunk(chunks)  # type: ignore[no-untyped-call]
    return rechunked


def _split(sizes: tuple[int, ...]) -> tuple[int, ...]:
    """Cuts chunks longer than MAX_CHUNK into near-equal pieces, and drops empty chunks
    (which have no pixels to label, and no face to share)."""
    out: list[int] = []
    for size in sizes:
        if size == 0 and len(sizes) > 1:
            continue
        pieces = max(1, -(-size // MAX_CHUNK))
        out.extend(size // pieces + (k < size % pieces) for k in range(pieces))
    return tuple(out)


def _pick(result: Sequence[object], index: int) -> object:
    return result[index]


# --- tasks ----------------------------------------------------------------------------------


class Encoded(TypedDict):
    """A chunk's object runs, which paint its labels."""
    row_start: npt.NDArray[np.int32]
    col_first: npt.NDArray[np.uint16]
    col_last: npt.NDArray[np.uint16]
    run_object: npt.NDArray[np.int32]
    shape: tuple[int, int]


class Interior(TypedDict):
    """The regions of a chunk that touch none of its shared faces, measured there."""
    objects: int
    inner: Ints
    inner_row: Ints
    inner_keys: Ints
    cols: int
    outer: Ints
    columns: Columns


class FacePart(TypedDict):
    """The regions of a chunk along its shared faces, as the merge needs them."""
    faces: dict[str, Ints]
    value: npt.NDArray[np.generic]
    seed_row: Ints
    seed_col: Ints
    sums: Ints
    row_min: Ints
    col_min: Ints
    row_max: Ints
    col_max: Ints
    inner_before: Ints
    inner_per_row: Ints


class ChunkIds(TypedDict):
    """What the merge hands back to one chunk for numbering its regions."""
    first_id: Ints
    owned_keys: Ints
    face_ids: Ints


Merged: TypeAlias = tuple[list[list[ChunkIds]], Columns]  # the chunks' numbering, row by row


def _as_int16(block: np.ndarray) -> npt.NDArray[np.int16]:
    if block.dtype == np.bool_:
        # Any non-zero byte is True: a bool array's bytes need not be 0 and 1.
        return np.ascontiguousarray(block.view(np.uint8) != 0, dtype=np.int16)
    return np.ascontiguousarray(block, dtype=np.int16)


def _label_block(block: npt.ArrayLike, grid: Chunks, connectivity: int,
                 block_id: tuple[int, int]) -> tuple[Encoded, Interior, FacePart]:
    """Labels chunk `block_id` of an image chunked as `grid`, read with its halo. Returns what
    painting needs, the regions measured inside the chunk, and the face regions for the
    merge."""
    i, j = block_id
    row_chunks, col_chunks = grid
    # A halo row or column on every face shared with another chunk.
    halo = (int(i > 0), int(i < len(row_chunks) - 1), int(j > 0), int(j < len(col_chunks) - 1))
    origin = (sum(row_chunks[:i]), sum(col_chunks[:j]))
    top, bottom, left, right = halo
    pixels = np.asarray(block)
    try:
        engine_values, _ = coded(pixels, connectivity)
    except ValueError as error:
        raise ValueError(f"blobscope.dask: a chunk {error}") from None
    buffer = _as_int16(engine_values)
    rows, cols = buffer.shape
    window = (top, rows - bottom, left, cols - right)
    found = _chunks.label_chunk(buffer, window, (0, rows, 0, cols), connectivity)
    del buffer, engine_values
    # The regions' true values, read at their seeds; True as the byte 1, whatever the byte.
    value = pixels[found["seed_row"] + top, found["seed_col"] + left]
    if value.dtype == np.bool_:
        value = value.view(np.uint8) != 0
    rows, cols = found["rows"], found["cols"]
    encoded: Encoded = {"row_start": found["row_start"], "col_first": found["col_first"],
                        "col_last": found["col_last"], "run_object": found["run_object"],
                        "shape": (rows, cols)}

    count = len(found["value"])
    on_face = np.zeros(count, dtype=bool)
    face_objects: dict[str, npt.NDArray[np.int32]] = {}
    for name, shared in zip(_FACES, halo):
        if shared:
            objects = found[name]
            on_face[objects[objects >= 0]] = True
            face_objects[name] = objects
    inner = np.flatnonzero(~on_face)
    outer = np.flatnonzero(on_face)
    renumber = np.full(count + 1, -1, dtype=np.int64)  # index -1 stays background
    renumber[outer] = np.arange(len(outer))
    faces = {name: renumber[objects] for name, objects in face_objects.items()}

    seed_row, seed_col = found["seed_row"].astype(np.int64), found["seed_col"].astype(np.int64)
    keys = seed_row * cols + seed_col
    inner_keys = keys[inner]
    y0, x0 = origin
    interior: Interior = {
        "objects": count,
        "inner": inner.astype(np.int64),
        "inner_row": seed_row[inner],
        "inner_keys": inner_keys,
        "cols": cols,
        "outer": outer.astype(np.int64),
        "columns": _measured(found, value, inner, y0, x0),
    }
    face_part: FacePart = {
        "faces": faces,
        "value": value[outer],
        "seed_row": seed_row[outer],
        "seed_col": seed_col[outer],
        "sums": found["sums"][outer],
        "row_min": found["row_min"][outer].astype(np.int64),
        "col_min": found["col_min"][outer].astype(np.int64),
        "row_max": found["row_max"][outer].astype(np.int64),
        "col_max": found["col_max"][outer].astype(np.int64),
        # Interior seeds before each face region's seed in its row.
        "inner_before": np.searchsorted(inner_keys, keys[outer])
        - np.searchsorted(inner_keys, seed_row[outer] * cols),
        "inner_per_row": np.bincount(seed_row[inner], minlength=rows),
    }
    return encoded, interior, face_part


def _measured(found: ChunkLabels, value: npt.NDArray[np.generic], inner: npt.NDArray[np.intp],
              y0: int, x0: int) -> Columns:
    """Feature and placement columns of the regions that lie inside the chunk."""
    n = len(inner)
    columns: Columns = dict(_chunks.measure_groups(
        found["sums"][inner], np.full(n, y0, np.int64), np.full(n, x0, np.int64),
        np.arange(n, dtype=np.int64), n,
    ))
    columns["value"] = value[inner]
    placement: tuple[tuple[Placed, int], ...] = (
        ("seed_row", y0), ("seed_col", x0), ("row_min", y0), ("col_min", x0), ("row_max", y0),
        ("col_max", x0))
    for name, offset in placement:
        columns[name] = found[name][inner].astype(np.int64) + offset
    return columns


def _merge(chunks: Chunks, faces: list[list[FacePart]], connectivity: int = 1,
           dtype: str = "<i4") -> Merged:
    """Joins face regions across chunk faces and numbers every region of the image.

    `faces` holds the face part of every chunk, in the grid of chunks. Returns what numbers
    the regions of every chunk (`_chunk_ids`), in the same grid, and the table of the joined
    regions."""
    parts = _FaceRegions(chunks, faces, np.dtype(dtype))
    joined = _Joined(parts, _chunks.components(parts.count, *_facing_pairs(parts, faces,
                                                                           connectivity)))
    columns = _joined_columns(parts, joined)
    first_id = _first_ids(parts, joined)
    columns["ID"] = ids = _joined_ids(parts, joined, first_id)
    numbering = [_numbering(parts, joined, first_id, ids, k) for k in range(parts.chunks)]
    grid = [numbering[k:k + parts.across] for k in range(0, parts.chunks, parts.across)]
    return grid, columns


class _FaceRegions:
    """The face regions of every chunk in one numbering, chunk by chunk in row-major order:
    chunk k's are base[k] to base[k + 1]."""

    def __init__(self, chunks: Chunks, faces: list[list[FacePart]], dtype: np.dtype[Any]
                 ) -> None:
        row_chunks, col_chunks = chunks
        flat = [part for row in faces for part in row]
        self.flat, self.chunks, self.across = flat, len(flat), len(col_chunks)
        self.cols = np.tile(np.asarray(col_chunks, np.int64), len(row_chunks))
        sizes = np.array([len(part["value"]) for part in flat], dtype=np.int64)
        self.base = np.r_[0, np.cumsum(sizes)].astype(np.int64)
        self.count = int(self.base[-1])
        self.chunk = np.repeat(np.arange(self.chunks), sizes)
        self.value = np.concatenate([np.asarray(part["value"]) for part in flat]).astype(
            dtype, copy=False)
        chunk_row = np.repeat(_origins(row_chunks), len(col_chunks))
        chunk_col = np.tile(_origins(col_chunks), len(row_chunks))
        self.origin_row, self.origin_col = chunk_row[self.chunk], chunk_col[self.chunk]
        self.local_row = _cat([part["seed_row"] for part in flat], np.int64)
        self.local_col = _cat([part["seed_col"] for part in flat], np.int64)
        self.seed_row = self.local_row + self.origin_row
        self.seed_col = self.local_col + self.origin_col

    def of(self, name: Literal["sums", "inner_before"] | Box) -> Ints:
        """A field of every face region, in the one numbering."""
        return _cat([cast("Mapping[str, Ints]", part)[name] for part in self.flat], np.int64)


def _origins(sizes: Sequence[int]) -> Ints:
    return np.r_[0, np.cumsum(sizes)[:-1]].astype(np.int64)


def _facing_pairs(parts: _FaceRegions, faces: list[list[FacePart]], connectivity: int
                  ) -> tuple[Ints, Ints]:
    """The pairs of face regions of one value on touching pixels, by their indices."""
    pairs_a: list[Ints] = []
    pairs_b: list[Ints] = []
    for k, a, other, b in _touching_rows(faces, connectivity):
        both = (a >= 0) & (b >= 0)
        a, b = a[both] + parts.base[k], b[both] + parts.base[other]
        same = parts.value[a] == parts.value[b]
        pairs_a.append(a[same])
        pairs_b.append(b[same])
    return _cat(pairs_a, np.int64), _cat(pairs_b, np.int64)


def _touching_rows(faces: list[list[FacePart]], connectivity: int
                   ) -> Iterator[tuple[int, Ints, int, Ints]]:
    """Face pixels that touch across chunk faces, as (chunk, its regions' indices on them,
    other chunk, its regions' indices), chunks numbered in row-major order: facing pixels,
    and with connectivity 2 each pixel's diagonal neighbours across the face, and the corner
    pixels of chunks that meet only at a corner."""
    down, across = len(faces), len(faces[0])
    for i in range(down):
        for j in range(across):
            k, mine = i * across + j, faces[i][j]["faces"]
            if "right" in mine:
                yield from _touching(k, mine["right"], k + 1, faces[i][j + 1]["faces"]["left"],
                                     connectivity)
            if "bottom" not in mine:
                continue
            below = [part["faces"]["top"] for part in faces[i + 1]]
            yield from _touching(k, mine["bottom"], k + across, below[j], connectivity)
            if connectivity == 2 and j + 1 < across:
                yield k, mine["bottom"][-1:], k + across + 1, below[j + 1][:1]
            if connectivity == 2 and j > 0:
                yield k, mine["bottom"][:1], k + across - 1, below[j - 1][-1:]


def _touching(k: int, a: Ints, other: int, b: Ints, connectivity: int
              ) -> Iterator[tuple[int, Ints, int, Ints]]:
    yield k, a, other, b
    if connectivity == 2:
        yield k, a[:-1], other, b[1:]
        yield k, a[1:], other, b[:-1]


class _Joined:
    """The regions that the face regions join into (`group`: each face region's), with the
    face region that holds each one's seed, the first of their seeds in row-major order."""

    def __init__(self, parts: _FaceRegions, group: Ints) -> None:
        self.group = group
        self.count = int(group.max()) + 1 if parts.count else 0
        self.order = np.lexsort((parts.seed_col, parts.seed_row, group))
        grouped = group[self.order]
        self.starts = np.flatnonzero(np.r_[True, grouped[1:] != grouped[:-1]]) \
            if parts.count else self.order
        self.owner = self.order[self.starts]
        # The seed's place: chunk, and row and column in it; the regions in that order.
        self.chunk = parts.chunk[self.owner]
        self.row, self.col = parts.local_row[self.owner], parts.local_col[self.owner]
        self.by_place = np.lexsort((self.col, self.row, self.chunk))
        self._chunk_start = np.searchsorted(self.chunk[self.by_place],
                                            np.arange(parts.chunks + 1))

    def owned_by(self, k: int) -> Ints:
        """The regions whose seed lies in chunk k, in the order of their seeds."""
        owned: Ints = self.by_place[self._chunk_start[k]:self._chunk_start[k + 1]]
        return owned


def _joined_columns(parts: _FaceRegions, joined: _Joined) -> Columns:
    """The table of the joined regions, without their ids: features from the exact sums of
    their face regions, value and seed at the seed, box from the face regions' boxes."""
    columns: Columns = dict(_chunks.measure_groups(
        parts.of("sums").reshape(parts.count, 9), parts.origin_row, parts.origin_col,
        joined.group, joined.count))
    columns["value"] = parts.value[joined.owner]
    columns["seed_row"] = parts.seed_row[joined.owner]
    columns["seed_col"] = parts.seed_col[joined.owner]
    extents: tuple[tuple[Box, Ints, np.ufunc], ...] = (
        ("row_min", parts.origin_row, np.minimum), ("col_min", parts.origin_col, np.minimum),
        ("row_max", parts.origin_row, np.maximum), ("col_max", parts.origin_col, np.maximum))
    for name, offset, reduce in extents:
        extent = (parts.of(name) + offset)[joined.order]
        columns[name] = reduce.reduceat(extent, joined.starts) if parts.count else extent
    return columns


def _first_ids(parts: _FaceRegions, joined: _Joined) -> list[Ints]:
    """The id of the first seed of every row of every chunk. Seeds per row of a chunk: those
    inside it and those of the joined regions it owns; ids are counted row by row of the
    image, and along a row chunk by chunk."""
    per_row = [part["inner_per_row"].astype(np.int64)
               + np.bincount(joined.row[joined.owned_by(k)], minlength=len(part["inner_per_row"]))
               for k, part in enumerate(parts.flat)]
    across = parts.across
    first_id: list[Ints] = []
    counted = 0
    for k in range(0, parts.chunks, across):
        band = np.stack(per_row[k:k + across], axis=1)  # rows x chunks
        before = (np.cumsum(band.ravel()) - band.ravel() + counted + 1).reshape(band.shape)
        counted += int(band.sum())
        first_id.extend(before[:, j] for j in range(across))
    return first_id


def _joined_ids(parts: _FaceRegions, joined: _Joined, first_id: list[Ints]) -> Ints:
    """A joined region's id: the first id of its seed's row in its chunk, plus the seeds
    before it there (inside the chunk, and of other joined regions owned by the chunk)."""
    by_place = joined.by_place
    place = np.stack([joined.chunk[by_place], joined.row[by_place]])
    run_start = np.flatnonzero(np.r_[True, (place[:, 1:] != place[:, :-1]).any(axis=0)])
    rank = np.empty(joined.count, np.int64)
    rank[by_place] = np.arange(joined.count) - np.repeat(
        run_start, np.diff(np.r_[run_start, joined.count]))
    ids: Ints = parts.of("inner_before")[joined.owner] + rank
    for k in range(parts.chunks):
        mine = joined.owned_by(k)
        ids[mine] += first_id[k][joined.row[mine]]
    return ids


def _numbering(parts: _FaceRegions, joined: _Joined, first_id: list[Ints], ids: Ints, k: int
               ) -> ChunkIds:
    """What numbers the regions of chunk k: its rows' first ids, the places of the seeds of
    the joined regions it owns, and the ids of its face regions."""
    mine = joined.owned_by(k)
    return {"first_id": first_id[k],
            "owned_keys": joined.row[mine] * parts.cols[k] + joined.col[mine],
            "face_ids": ids[joined.group[parts.base[k]:parts.base[k + 1]]]}


def _chunk_numbering(merged: Merged, block_id: tuple[int, int]) -> ChunkIds:
    i, j = block_id
    return merged[0][i][j]


def _chunk_ids(interior: Interior, merged: ChunkIds) -> Ints:
    """The global id of every object region of one chunk, by its local index: the first id
    of its seed's row, plus the seeds before it in that row (inside the chunk, and of joined
    regions that the chunk owns)."""
    row, keys = interior["inner_row"], interior["inner_keys"]
    ids = np.empty(interior["objects"], np.int64)
    owned = merged["owned_keys"]
    owned_before = np.searchsorted(owned, keys) - np.searchsorted(owned, row * interior["cols"])
    inner_before = np.arange(len(row)) - np.searchsorted(row, row)
    ids[interior["inner"]] = merged["first_id"][row] + inner_before + owned_before
    ids[interior["outer"]] = merged["face_ids"]
    return ids


def _paint(encoded: Encoded, ids: Ints) -> Ints:
    rows, cols = encoded["shape"]
    return _chunks.paint_chunk(encoded["row_start"], encoded["col_first"], encoded["col_last"],
                               encoded["run_object"], ids, rows, cols)


def _interior_rows(interior: Interior, ids: Ints) -> Columns:
    columns = dict(interior["columns"])
    columns["ID"] = ids[interior["inner"]]
    return columns


def _table(face_columns: Columns, pieces: list[Columns]) -> pd.DataFrame:
    """The whole table, from the joined regions' rows and each chunk's, in order of their
    ids."""
    columns = {name: np.concatenate([face_columns[name]] + [p[name] for p in pieces])
               for name in COLUMNS}
    order = np.argsort(columns["ID"], kind="stable")
    return pd.DataFrame({name: columns[name][order] for name in COLUMNS})


def _empty_columns(dtype: np.dtype[Any]) -> Columns:
    ints = _native.INTEGER_FEATURES + PLACEMENT[1:]
    return {name: np.empty(0, np.int64 if name in ints else
                           dtype if name == "value" else np.float32) for name in COLUMNS}


def _cat[T: np.generic](arrays: Sequence[npt.NDArray[np.generic]],
                        dtype: type[T]) -> npt.NDArray[T]:
    return np.concatenate(arrays).astype(dtype, copy=False) if arrays else np.empty(0, dtype)
