"""blobscope: the connected regions of equal value in a 2-D image, their shape features
and small-object removal, over NumPy arrays.

Every function takes a 2-D array of bool or any integer dtype, of any values, in any memory
layout and returns NumPy arrays. Pixels of value 0 are background, every other value
is an object; a region is a maximal connected set of pixels of one value. Objects are
4-connected unless a call asks for ``connectivity=2`` (8-connected, scikit-image's default);
background regions are always 4-connected. Each call works
on an engine of its own with the interpreter lock released, so threads may call in parallel.
Nothing is printed.

`regionprops_table` and `regionprops` measure a label image as it is given, in
scikit-image's names and definitions: a region is every pixel of one positive label, of any
integer dtype and value.
"""
from __future__ import annotations

import warnings
from typing import Literal, overload

import numpy as np
import numpy.typing as npt

from . import _native
from ._keep_values import remove_small_keeping_values
from ._values import coded, in_place, values_of
from ._validation import (connectivity_order, flag, image_array, thread_count, tile_counts,
                          whole_number)
from .measure import regionprops, regionprops_table

__all__ = ["label", "regions", "boundaries", "boundary_pixels", "remove_small",
           "regionprops_table", "regionprops"]
__version__: str = _native.__version__

TilesArg = tuple[int, int] | None


@overload
def label(image: npt.ArrayLike, return_num: Literal[False] = ..., *, tiles: TilesArg = ...,
          n_threads: int | None = ..., connectivity: int = ...) -> npt.NDArray[np.int32]: ...
@overload
def label(image: npt.ArrayLike, return_num: Literal[True], *, tiles: TilesArg = ...,
          n_threads: int | None = ..., connectivity: int = ...
          ) -> tuple[npt.NDArray[np.int32], int]: ...
@overload
def label(image: npt.ArrayLike, return_num: bool, *, tiles: TilesArg = ...,
          n_threads: int | None = ..., connectivity: int = ...
          ) -> npt.NDArray[np.int32] | tuple[npt.NDArray[np.int32], int]: ...


def label(image: npt.ArrayLike, return_num: bool = False, *, tiles: TilesArg = None,
          n_threads: int | None = None, connectivity: int = 1
          ) -> npt.NDArray[np.int32] | tuple[npt.NDArray[np.int32], int]:
    """Label the object regions of an image.

    Parameters
    ----------
    image : (M, N) array of bool or integer dtype
        The image, of any values. Pixels of value 0 are background.
    return_num : bool, optional
        Also return the number of object regions.
    tiles : tuple of 2 ints, optional
        ``(down, across)``: label tile by tile, ``down`` tiles down and ``across`` across,
        each ``M // down`` by ``N // across`` pixels. No region crosses a tile's edge, and
        rows or columns beyond the last whole tile are not labelled.
    n_threads : int, optional
        The most threads the call may use; by default the usable cores,
        ``len(os.sched_getaffinity(0))``.
    connectivity : {1, 2}, optional
        Which neighbours join object pixels of one value: 1, the four edge neighbours (the
        default, as in the ``Blobscope`` module), or 2, all eight. Note that scikit-image's
        ``measure.label`` (and OpenCV's ``connectedComponents``) default to 8 neighbours:
        pass ``connectivity=2`` to get their regions. Background regions are 4-connected
        either way, so a diagonal chain of object pixels closes a hole.

    Returns
    -------
    labels : (M, N) ndarray of int32
        The object regions numbered 1 to the number of objects in the order of their first
        pixel in row-major order, 0 on background and on pixels that are not labelled.
    num : int
        The number of object regions, if `return_num` is True.

    Raises
    ------
    TypeError
        If the image's dtype is not bool or integer.
    ValueError
        If the image is not 2-D or exceeds 65536 pixels a side or 2**31 - 1 pixels; if a
        tile count is below 1, or `connectivity` is neither 1 nor 2.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> mask = np.array([[1, 1, 0, 0],
    ...                  [0, 0, 0, 1],
    ...                  [2, 0, 1, 1]])
    >>> blobscope.label(mask)
    array([[1, 1, 0, 0],
           [0, 0, 0, 2],
           [3, 0, 2, 2]], dtype=int32)
    >>> labels, num = blobscope.label(mask, return_num=True)
    >>> num
    3
    >>> blobscope.label(mask, connectivity=2)
    array([[1, 1, 0, 0],
           [0, 0, 0, 2],
           [3, 0, 2, 2]], dtype=int32)
    >>> blobscope.label(np.eye(3, dtype=bool), connectivity=2)
    array([[1, 0, 0],
           [0, 1, 0],
           [0, 0, 1]], dtype=int32)
    """
    array = image_array(image)
    if tiles is None:
        array = in_place(array)
    else:
        array, _ = coded(array, connectivity_order(connectivity))
    labels, num = _native.label(array, tile_counts(tiles), thread_count(n_threads),
                                connectivity_order(connectivity))
    return (labels, num) if flag(return_num, "return_num") else labels


def regions(image: npt.ArrayLike, background: bool = False, *, tiles: TilesArg = None,
            n_threads: int | None = None, connectivity: int = 1
            ) -> dict[str, npt.NDArray[np.int32] | npt.NDArray[np.float32] | npt.NDArray[np.generic]]:
    """Measure every region of an image: its shape features, value, first pixel and box.

    Parameters
    ----------
    image : (M, N) array of bool or integer dtype
        The image, of any values. Pixels of value 0 are background.
    background : bool, optional
        Measure the background regions (the holes and the outer background) instead of the
        object regions. Their ids follow the objects'.
    tiles : tuple of 2 ints, optional
        ``(down, across)``: label tile by tile, as in `label`.
    n_threads : int, optional
        The most threads the call may use; by default the usable cores,
        ``len(os.sched_getaffinity(0))``.
    connectivity : {1, 2}, optional
        1 (the default), the four edge neighbours, or 2, all eight, as in `label`. Note that
        scikit-image's default is 2.

    Returns
    -------
    table : dict of str to 1-D ndarray
        Equal-length columns, one row per region in ascending id, in this order:
        ``ID``, ``pixel_area``, ``area``, ``centroid_X``, ``centroid_Y``, ``perimeter``
        (int32); ``thickness``, ``length``, ``width``, ``shapeIndex``, ``compactness``,
        ``elongatedness``, ``asymmetry``, ``orientation``, ``fractal``,
        ``rectangularity``, ``ellipticity``, ``triangularity`` (float32, as the engine
        computes them; ``thickness`` and ``fractal`` are not measured and hold 0); then
        ``value``, ``seed_row``, ``seed_col`` (the region's first pixel in row-major order)
        and the inclusive bounding box ``row_min``, ``col_min``, ``row_max``, ``col_max``
        (int32; ``value`` in the image's dtype, so that uint64 values above 2**63 come
        back intact). ``centroid_X`` and ``centroid_Y`` are the mean column and row of the
        boundary pixels, fraction dropped; ``perimeter`` counts the boundary pixels.
        ``pandas.DataFrame(table)`` makes it a data frame.

    Raises
    ------
    TypeError, ValueError
        As for `label`.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> mask = np.zeros((5, 6), dtype=bool)
    >>> mask[1:4, 1:3] = True
    >>> mask[0, 5] = True
    >>> table = blobscope.regions(mask)
    >>> table["ID"], table["pixel_area"], table["perimeter"]
    (array([1, 2], dtype=int32), array([1, 6], dtype=int32), array([1, 6], dtype=int32))
    >>> table["row_min"], table["col_max"]
    (array([0, 1], dtype=int32), array([5, 2], dtype=int32))
    >>> blobscope.regions(mask, background=True)["ID"]
    array([3], dtype=int32)
    """
    array = image_array(image)
    order = connectivity_order(connectivity)
    engine_image, changed = coded(array, order)
    columns = _native.regions(engine_image, flag(background, "background"), tile_counts(tiles),
                              thread_count(n_threads), order)
    columns["value"] = values_of(columns["value"], array, changed, columns["seed_row"],
                                 columns["seed_col"])
    return columns


def boundaries(image: npt.ArrayLike, *, tiles: TilesArg = None,
               n_threads: int | None = None, connectivity: int = 1) -> npt.NDArray[np.bool_]:
    """Mark the boundary pixels of every object region.

    A pixel of a region is a boundary pixel when one of its four edge neighbours has another
    value or lies outside the image (in tiled mode, outside its tile), whatever the
    connectivity: the image does not depend on it.

    Parameters
    ----------
    image : (M, N) array of bool or integer dtype
        The image, of any values. Pixels of value 0 are background.
    tiles : tuple of 2 ints, optional
        ``(down, across)``: label tile by tile, as in `label`.
    n_threads : int, optional
        The most threads the call may use; by default the usable cores,
        ``len(os.sched_getaffinity(0))``.
    connectivity : {1, 2}, optional
        1 (the default), the four edge neighbours, or 2, all eight, as in `label`. Note that
        scikit-image's default is 2.

    Returns
    -------
    edges : (M, N) ndarray of bool
        True on the boundary pixels of object regions.

    Raises
    ------
    TypeError, ValueError
        As for `label`.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> mask = np.zeros((5, 5), dtype=np.uint8)
    >>> mask[1:4, 1:4] = 1
    >>> blobscope.boundaries(mask).astype(int)
    array([[0, 0, 0, 0, 0],
           [0, 1, 1, 1, 0],
           [0, 1, 0, 1, 0],
           [0, 1, 1, 1, 0],
           [0, 0, 0, 0, 0]])
    """
    order = connectivity_order(connectivity)
    return _native.boundaries(coded(image_array(image), order)[0], tile_counts(tiles),
                              thread_count(n_threads), order)


def boundary_pixels(image: npt.ArrayLike, *, tiles: TilesArg = None, n_threads: int | None = None,
                    connectivity: int = 1) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]:
    """List the boundary pixels of every object region, region by region.

    Parameters
    ----------
    image : (M, N) array of bool or integer dtype
        The image, of any values. Pixels of value 0 are background.
    tiles : tuple of 2 ints, optional
        ``(down, across)``: label tile by tile, as in `label`.
    n_threads : int, optional
        The most threads the call may use; by default the usable cores,
        ``len(os.sched_getaffinity(0))``.
    connectivity : {1, 2}, optional
        1 (the default), the four edge neighbours, or 2, all eight, as in `label`. Note that
        scikit-image's default is 2.

    Returns
    -------
    coords : (K, 2) ndarray of int32
        Row and column of every boundary pixel: the regions in ascending id, each region's
        pixels in the order a breadth-first flood fill from its first pixel meets them
        (neighbours up, down, left, right; with ``connectivity=2`` then up-left, up-right,
        down-left, down-right). A boundary pixel is one with an edge neighbour of another
        value or outside the image, whatever the connectivity.
    starts : (R + 1,) ndarray of int64
        Offsets into `coords`: the boundary of object region ``i`` (id ``i + 1``) is
        ``coords[starts[i]:starts[i + 1]]``; ``starts[-1]`` is K.

    Raises
    ------
    TypeError, ValueError
        As for `label`.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> mask = np.array([[1, 1, 0],
    ...                  [0, 0, 1]], dtype=bool)
    >>> coords, starts = blobscope.boundary_pixels(mask)
    >>> coords.tolist(), starts.tolist()
    ([[0, 0], [0, 1], [1, 2]], [0, 2, 3])
    """
    order = connectivity_order(connectivity)
    return _native.boundary_pixels(coded(image_array(image), order)[0], tile_counts(tiles),
                                   thread_count(n_threads), order)


def remove_small(image: npt.ArrayLike, min_object: int = 0, min_hole: int = 0, *,
                 tiles: TilesArg = None, n_threads: int | None = None,
                 connectivity: int = 1, keep_values: bool = False) -> npt.NDArray[np.generic]:
    """Erase small objects and fill small holes, until nothing changes.

    Each cycle erases the object regions of fewer than `min_object` pixels and fills the
    background regions of fewer than `min_hole` pixels; every kept pixel becomes 1, so
    touching objects of different values merge, and the image is labelled again. When a
    cycle paints an image that an earlier cycle painted, the cycles would never settle:
    the removal stops there with a RuntimeWarning. A signal (Ctrl-C, say) stops it right
    after the cycle during which it arrived, raising its handler's exception
    (KeyboardInterrupt).

    With `keep_values`, a label map stays a label map: each round sets the object regions of
    fewer than `min_object` pixels to 0, then gives each background region of fewer than
    `min_hole` pixels that borders (through its pixels' edges) exactly one value that
    value. A small hole that borders several values, between two cells say, is left as it
    is. Rounds repeat until one changes nothing.

    On a 0/1 mask, ``remove_small(mask, min_object=k, connectivity=c)`` equals
    scikit-image's ``morphology.remove_small_objects(mask, max_size=k - 1,
    connectivity=c)``.

    Parameters
    ----------
    image : (M, N) array of bool or integer dtype
        The image, of any values. Pixels of value 0 are background.
    min_object : int, optional
        Object regions smaller than this are erased (0 erases none).
    min_hole : int, optional
        Background regions smaller than this are filled (0 fills none); the outer
        background is a background region too.
    keep_values : bool, optional
        Keep the values of the image (see above) instead of painting 0 and 1; `tiles` is
        then refused.
    tiles : tuple of 2 ints, optional
        ``(down, across)``: label tile by tile, as in `label`; pixels beyond the last whole
        tile become 0.
    n_threads : int, optional
        The most threads the call may use; by default the usable cores,
        ``len(os.sched_getaffinity(0))``.
    connectivity : {1, 2}, optional
        1 (the default), the four edge neighbours, or 2, all eight, as in `label`. Note that
        scikit-image's default is 2.

    Returns
    -------
    cleaned : (M, N) ndarray of uint8, or of the image's dtype with `keep_values`
        1 on the kept objects and filled holes, 0 elsewhere; with `keep_values` the image's
        values on the kept objects, the bordering value on the filled holes, 0 elsewhere.

    Raises
    ------
    TypeError, ValueError
        As for `label`, and for a negative threshold, or `tiles` with `keep_values`.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> mask = np.zeros((6, 7), dtype=bool)
    >>> mask[1:5, 1:5] = True
    >>> mask[2, 2] = False
    >>> mask[0, 6] = True
    >>> blobscope.remove_small(mask, min_object=2, min_hole=2)
    array([[0, 0, 0, 0, 0, 0, 0],
           [0, 1, 1, 1, 1, 0, 0],
           [0, 1, 1, 1, 1, 0, 0],
           [0, 1, 1, 1, 1, 0, 0],
           [0, 1, 1, 1, 1, 0, 0],
           [0, 0, 0, 0, 0, 0, 0]], dtype=uint8)
    >>> cells = np.array([[5, 5, 5, 0, 7],
    ...                   [5, 0, 5, 0, 7],
    ...                   [5, 5, 5, 0, 7]], dtype=np.uint16)
    >>> blobscope.remove_small(cells, min_object=4, min_hole=2, keep_values=True)
    array([[5, 5, 5, 0, 0],
           [5, 5, 5, 0, 0],
           [5, 5, 5, 0, 0]], dtype=uint16)
    """
    if flag(keep_values, "keep_values"):
        if tiles is not None:
            raise ValueError("remove_small takes no tiles with keep_values=True")
        threads, order = thread_count(n_threads), connectivity_order(connectivity)
        return remove_small_keeping_values(
            image_array(image), whole_number(min_object, "min_object", 0),
            whole_number(min_hole, "min_hole", 0),
            lambda objects: label(objects, n_threads=threads, connectivity=order),
            lambda mask: label(mask, n_threads=threads))
    order = connectivity_order(connectivity)
    cleaned, cycles, repeated = _native.remove_small(
        coded(image_array(image), order)[0], whole_number(min_object, "min_object", 0),
        whole_number(min_hole, "min_hole", 0), tile_counts(tiles), thread_count(n_threads),
        order)
    if repeated:
        warnings.warn(f"remove_small stopped after {cycles} cycles: the last cycle painted an "
                      "image that an earlier cycle had painted, so the cycles would never settle",
                      RuntimeWarning, stacklevel=2)
    return cleaned
