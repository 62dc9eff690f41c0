"""scikit-image's region measurements of a Dask label image: `regionprops_table`.

Every chunk is measured by the compiled core with a margin of two pixels of its neighbours
(what decides which of its pixels lie on a region's border), and gives, for each label it
holds, the exact sums of its pixels, the codes of the 2 x 2 windows whose bottom-right pixel
it holds, and the vertices of the hull of its pixels. One merge task adds the sums of every
label (moments moved to one reference point first), counts each window once, and takes the
hull of the chunks' hulls; the table is computed from those as in memory. Pixels never leave
a chunk's task except the margins, a region's runs for ``area_filled`` and its intensity
values for ``intensity_median``.
"""
from __future__ import annotations

from functools import partial
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
import pandas as pd
from dask.array.overlap import ensure_minimum_chunksize
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _native
from .measure import (OBJECT_PROPERTIES, _Measures, _shift, checked_names, native_needs,
                      spacing_array, table_columns)

__all__ = ["regionprops_table"]

Array = npt.NDArray[Any]
MARGIN = 2  # a border pixel's class depends on labels two pixels away

# What a chunk computes instead of what needs a whole region's pixels.
_CHUNK_NEEDS = {"convex_area": "hull_points", "feret": "hull_points", "filled_area": "runs",
                "median": "values"}


def regionprops_table(labels: Any, intensity_image: Any = None,
                      properties: tuple[str, ...] | list[str] = ("label", "bbox"), *,
                      separator: str = "-", spacing: object = None) -> Delayed:
    """Measure every labelled region of a Dask label image, lazily.

    Parameters
    ----------
    labels : (M, N) dask or NumPy array of integer dtype
        The label image, any chunking; a region is every pixel of one positive label, across
        chunks.
    intensity_image : (M, N) or (M, N, C) dask or NumPy array of real dtype, optional
        Rechunked to the labels' chunks (the channels in one chunk).
    properties : tuple of str, optional
        Any scalar property of `blobscope.regionprops_table`; the array properties
        (``coords``, ``image``, ``image_convex``, ``image_filled``, ``image_intensity``,
        ``slice``) are refused.
    separator : str, optional
        As for `blobscope.regionprops_table`.
    spacing : float or tuple of 2 floats, optional
        As for `blobscope.regionprops_table`.

    Returns
    -------
    table : dask.delayed.Delayed
        ``.compute()`` gives a pandas DataFrame equal to
        ``pandas.DataFrame(blobscope.regionprops_table(...))`` of the whole image.

    Notes
    -----
    Per chunk, only sums per label, hull vertices and a two-pixel margin travel. Two
    properties cost more: ``area_filled`` sends every row run of every region to the merge
    (12 bytes a run), and ``intensity_median`` every intensity value of every region (8 bytes
    a pixel and channel), so the merge then holds the whole intensity image.

    Raises
    ------
    ValueError
        For an array property, or as `blobscope.regionprops_table` does.
    TypeError, AttributeError, NotImplementedError
        As `blobscope.regionprops_table` does.

    Examples
    --------
    >>> import numpy as np, dask.array as da
    >>> import blobscope.dask as bd
    >>> labels = da.from_array(np.array([[1, 1, 0, 2],
    ...                                  [1, 1, 0, 2]]), chunks=1)
    >>> bd.regionprops_table(labels, properties=("label", "area", "perimeter")).compute()
       label  area  perimeter
    0      1   4.0        4.0
    1      2   2.0        0.0
    """
    image = labels if isinstance(labels, da.Array) \
        else da.from_array(np.asarray(labels))  # type: ignore[no-untyped-call]
    if image.ndim != 2:
        raise TypeError(f"Only 2-D label images are supported, got {image.ndim} dimensions")
    if not np.issubdtype(image.dtype, np.integer):
        raise TypeError(f"Non-integer label_image types are ambiguous, got dtype {image.dtype}")
    intensity = _intensity(intensity_image, image)
    scale = spacing_array(spacing)
    names = checked_names(properties, None if intensity is None else np.empty((0, 0)))
    refused = [given for given, name in names if name in OBJECT_PROPERTIES]
    if refused:
        raise ValueError(f"array properties are not measured on Dask: {refused}; measure them "
                         "with blobscope.regionprops_table on the image in memory")
    wanted = {_CHUNK_NEEDS.get(need, need) for need in native_needs(n for _, n in names)}
    channels = 0 if intensity is None else int(intensity.shape[2])
    multichannel = intensity is not None and intensity_image is not None \
        and np.ndim(intensity_image) == 3
    return _lazy_table(image, intensity, wanted, scale, names, separator, multichannel,
                       channels)


def _lazy_table(image: da.Array, intensity: da.Array | None, wanted: set[str], scale: Array,
                names: list[tuple[str, str]], separator: str, multichannel: bool,
                channels: int) -> Delayed:
    """The table as one task over a task per chunk, each reading its chunk with a margin of
    MARGIN pixels. The tasks are written as plain layers of one graph: a slice of the array
    per chunk, wrapped by `delayed`, costs milliseconds a chunk to build."""
    # Chunks of fewer pixels than the margin are joined first, so that a chunk's margin lies
    # in its neighbours alone; the table does not depend on the chunking.
    image = image.rechunk(tuple(sizes if len(sizes) == 1 else
                                ensure_minimum_chunksize(MARGIN, sizes)
                                for sizes in image.chunks))
    # An axis of one chunk has no neighbours to read a margin from (and may be shorter than it).
    depth = {axis: 0 if len(sizes) == 1 else MARGIN for axis, sizes in enumerate(image.chunks)}
    haloed = da.overlap.overlap(image, depth=depth, boundary="none")  # type: ignore[no-untyped-call]
    sources: list[da.Array] = [haloed]
    values = None
    if intensity is not None:
        values = da.overlap.overlap(  # type: ignore[no-untyped-call]
            intensity.rechunk(image.chunks + (intensity.shape[2],)), depth={**depth, 2: 0},
            boundary="none")
        sources.append(values)
    token = tokenize(haloed.name, None if values is None else values.name, sorted(wanted),
                     names, separator, scale.tolist(), multichannel)
    chunk_name, table_name = f"blobscope-regionprops-chunk-{token}", f"blobscope-regionprops-{token}"
    measure = partial(_chunk_sums, wanted=wanted, spacing=(float(scale[0]), float(scale[1])))
    row_starts = np.cumsum((0,) + image.chunks[0])
    col_starts = np.cumsum((0,) + image.chunks[1])
    layer = {}
    for i in range(len(image.chunks[0])):
        for j in range(len(image.chunks[1])):
            r0, r1 = int(row_starts[i]), int(row_starts[i + 1])
            c0, c1 = int(col_starts[j]), int(col_starts[j + 1])
            top, left = max(r0 - MARGIN, 0), max(c0 - MARGIN, 0)
            core = (r0 - top, r1 - top, c0 - left, c1 - left)
            layer[(chunk_name, i, j)] = (measure, (haloed.name, i, j),
                                         None if values is None else (values.name, i, j, 0),
                                         core, (top, left))
    graph = HighLevelGraph.from_collections(chunk_name, layer, dependencies=sources)
    table = partial(_table, names=names, separator=separator, spacing=scale,
                    multichannel=multichannel, channels=channels)
    graph = HighLevelGraph({**graph.layers, table_name: {table_name: (table, list(layer))}},
                           {**graph.dependencies, table_name: {chunk_name}})
    return Delayed(table_name, graph)  # type: ignore[no-untyped-call]


def _intensity(intensity_image: Any, labels: Any) -> Any:
    if intensity_image is None:
        return None
    image = intensity_image if isinstance(intensity_image, da.Array) \
        else da.from_array(np.asarray(intensity_image))  # type: ignore[no-untyped-call]
    if image.shape[:2] != labels.shape or image.ndim not in (2, 3):
        raise ValueError("Label and intensity image shapes must match, except for channel "
                         f"(last) axis: label image {labels.shape}, intensity image "
                         f"{image.shape}")
    if image.dtype != np.bool_ and not np.issubdtype(image.dtype, np.integer) \
            and not np.issubdtype(image.dtype, np.floating):
        raise TypeError(f"intensity_image must be of a real dtype, got {image.dtype}")
    if image.ndim == 2:
        image = image[:, :, None]
    return image


def _chunk_sums(block: Array, values: Array | None, core: tuple[int, int, int, int],
                origin: tuple[int, int], *, wanted: set[str],
                spacing: tuple[float, float]) -> dict[str, Array]:
    """A chunk's sums with its margin, in the image's coordinates."""
    labels = np.ascontiguousarray(block, dtype=block.dtype.newbyteorder("="))
    intensity = None if values is None else np.ascontiguousarray(values, dtype=np.float64)
    raw = _native.measure_regions(labels, intensity, wanted, spacing, core, 1)
    top, left = origin
    raw["box"] = raw["box"].astype(np.int64) + [top, left, top, left]
    raw["reference"] = raw["reference"].astype(np.int64) + [top, left]
    if "hull_points" in raw:
        raw["hull_points"] = raw["hull_points"] + [2 * top, 2 * left]
    if "runs" in raw:
        raw["runs"] = raw["runs"].astype(np.int64) + [top, left, left]
    return dict(raw)


def _grouped(pieces: list[Array], starts: list[Array], regions: int,
             inverse: Array) -> tuple[Array, Array]:
    """Rows of per-entry slices regrouped by region: (rows, offsets)."""
    lengths = np.concatenate([np.diff(s) for s in starts]) if starts else np.empty(0, np.int64)
    rows = np.concatenate(pieces) if pieces else np.empty((0,))
    entry_of_row = np.repeat(np.arange(len(lengths)), lengths)
    by_region = np.argsort(inverse[entry_of_row], kind="stable")
    counts = np.bincount(inverse, weights=lengths, minlength=regions).astype(np.int64)
    return rows[by_region], np.concatenate([[0], np.cumsum(counts)])


def _table(parts: list[dict[str, Array]], *, names: list[tuple[str, str]], separator: str,
           spacing: Array, multichannel: bool, channels: int) -> pd.DataFrame:
    raw = _merge(parts, channels, spacing)
    measures = _Measures(raw, spacing, multichannel)
    return pd.DataFrame(table_columns(measures, names, separator))


def _merge(parts: list[dict[str, Array]], channels: int, spacing: Array) -> dict[str, Array]:
    """The sums of every label over the chunks, as the compiled core gives them for the whole
    image (moments about the corner of the region's box)."""
    cat = {key: np.concatenate([p[key] for p in parts]) for key in parts[0]
           if key in ("label", "count", "box", "reference", "moments", "border", "windows",
                      "intensity_mean", "intensity_spread", "intensity_min", "intensity_max",
                      "intensity_nan", "weighted")}
    labels, inverse = np.unique(cat["label"], return_inverse=True)
    regions = len(labels)
    inverse = inverse.ravel()
    # Entries grouped by label: sums by reduceat over each label's run of entries.
    order = np.argsort(inverse, kind="stable")
    firsts = np.searchsorted(inverse[order], np.arange(regions))

    def add(values: Array) -> Array:
        if regions == 0:
            return np.zeros((0,) + values.shape[1:], values.dtype)
        return np.add.reduceat(values[order], firsts, axis=0)

    def extreme(values: Array, ufunc: np.ufunc) -> Array:
        if regions == 0:
            return values[:0]
        return ufunc.reduceat(values[order], firsts, axis=0)

    count = cat["count"]
    has = count > 0
    out: dict[str, Array] = {"label": labels}
    total = add(count)
    out["count"] = total
    keep = total > 0  # labels seen only in margins or windows
    big = np.iinfo(np.int64).max
    box = cat["box"].copy()
    box[~has, :2] = big
    box[~has, 2:] = 0
    box = np.column_stack([extreme(box[:, :2], np.minimum), extreme(box[:, 2:], np.maximum)]) \
        if regions else np.zeros((0, 4), np.int64)
    out["box"] = box
    # The moments of a region in one chunk stay about its first pixel there; those of a
    # region in several are moved to its box's corner and added.
    spanning = (np.bincount(inverse, weights=has, minlength=regions) > 1)[inverse]
    reference = np.zeros((regions, 2), np.int64)
    reference[inverse[has]] = cat["reference"][has]
    reference[inverse[spanning]] = box[inverse[spanning], :2]
    out["reference"] = reference
    offset = (cat["reference"][spanning] - box[inverse[spanning], :2]).astype(np.float64)
    for key in ("moments", "weighted"):
        if key not in cat:
            continue
        moments = np.where(has.reshape((-1,) + (1,) * (cat[key].ndim - 1)), cat[key], 0.0)
        if key == "weighted":
            moments[spanning] = _shift(moments[spanning], offset[:, None, 0], offset[:, None, 1])
        else:
            moments[spanning] = _shift(moments[spanning], offset[:, 0], offset[:, 1])
        out[key] = add(moments)
    for key in ("border", "windows"):
        if key in cat:
            out[key] = add(cat[key])
    if "intensity_mean" in cat:
        n = count[:, None].astype(np.float64)
        means = np.where(has[:, None], cat["intensity_mean"], 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = add(means * n) / total[:, None]
        deviation = np.where(has[:, None], means - mean[inverse], 0.0)
        spread = add(np.where(has[:, None], cat["intensity_spread"], 0.0) + n * deviation ** 2)
        low = extreme(np.where(has[:, None], cat["intensity_min"], np.inf), np.minimum)
        high = extreme(np.where(has[:, None], cat["intensity_max"], -np.inf), np.maximum)
        nan = extreme(cat["intensity_nan"], np.maximum)
        out.update(intensity_mean=mean, intensity_spread=spread, intensity_min=low,
                   intensity_max=high, intensity_nan=nan)
    if "hull_points" in parts[0]:
        points, starts = _grouped([p["hull_points"] for p in parts],
                                  [p["hull_starts"] for p in parts], regions,
                                  inverse)
        if points.size == 0:
            points = np.empty((0, 2), np.int64)
        area, feret = _native.measure_hulls(np.ascontiguousarray(points, np.int64),
                                            starts.astype(np.int64),
                                            (float(spacing[0]), float(spacing[1])), 1)
        out["convex_area"], out["feret"] = area, feret
    if "runs" in parts[0]:
        runs, starts = _grouped([p["runs"] for p in parts], [p["run_starts"] for p in parts],
                                regions, inverse)
        if runs.size == 0:
            runs = np.empty((0, 3), np.int64)
        local = runs - np.column_stack([box[:, 0], box[:, 1], box[:, 1]]).repeat(
            np.diff(starts), axis=0)
        boxes = np.column_stack([np.zeros((regions, 2), np.int64), box[:, 2:] - box[:, :2]])
        boxes = np.where(keep[:, None], boxes, 0)
        out["filled_area"] = _native.filled_areas(np.ascontiguousarray(local, np.int32),
                                                  starts.astype(np.int64),
                                                  np.ascontiguousarray(boxes, np.int32), 1)
    if "values" in parts[0]:
        value_starts = [np.concatenate([[0], np.cumsum(p["count"])]) for p in parts]
        values, starts = _grouped([p["values"] for p in parts], value_starts, regions,
                                  inverse)
        median = np.full((regions, channels), np.nan)
        for k in np.flatnonzero(keep):
            median[k] = np.median(values[starts[k]:starts[k + 1]], axis=0)
        out["median"] = median
    return {key: value[keep] for key, value in out.items()}
