"""remove_small(..., keep_values=True): the removal of a label map that stays a label map.
Each round erases the object regions that are too small, then fills each hole of the image
left that is too small and borders exactly one value with that value; rounds repeat until
one changes nothing. Erasing first means a hole is only ever filled with the value of an
object that stays, which grows that object, so no round makes a new small object and the
rounds end after at most a few."""
from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt

Labeller = Callable[[np.ndarray], npt.NDArray[np.int32]]


def small_regions(labels: npt.NDArray[np.int32], minimum: int) -> npt.NDArray[np.bool_]:
    """Per id, whether its region has fewer than `minimum` pixels (id 0 never)."""
    small = np.bincount(labels.ravel()) < minimum
    small[0] = False
    return small


def edge_pairs(holes: npt.NDArray[np.int32], image: np.ndarray, chosen: npt.NDArray[np.bool_]
               ) -> tuple[npt.NDArray[np.int32], np.ndarray]:
    """(hole id, value) of every pair of edge neighbours of which one lies in a chosen hole and
    the other on an object."""
    ids, values = [], []
    for here, there, near in [
            (holes[:, :-1], holes[:, 1:], image[:, 1:]), (holes[:, 1:], holes[:, :-1], image[:, :-1]),
            (holes[:-1], holes[1:], image[1:]), (holes[1:], holes[:-1], image[:-1])]:
        meets = chosen[here] & (there == 0)
        ids.append(here[meets])
        values.append(near[meets])
    return np.concatenate(ids), np.concatenate(values)


def fill_small_holes(image: np.ndarray, holes: npt.NDArray[np.int32],
                     small: npt.NDArray[np.bool_]) -> bool:
    """Fills, in place, each small hole that borders exactly one value; whether any was."""
    ids, values = edge_pairs(holes, image, small)
    if len(ids) == 0:
        return False
    order = np.lexsort((values, ids))
    ids, values = ids[order], values[order]
    first = np.ones(len(ids), dtype=bool)
    first[1:] = (ids[1:] != ids[:-1]) | (values[1:] != values[:-1])
    ids, values = ids[first], values[first]
    single = np.bincount(ids, minlength=len(small)) == 1
    if not single.any():
        return False
    fill = np.zeros(len(small), dtype=image.dtype)
    fill[ids[single[ids]]] = values[single[ids]]
    filled = single[holes]
    image[filled] = fill[holes[filled]]
    return True


def remove_small_keeping_values(image: np.ndarray, min_object: int, min_hole: int,
                                label_objects: Labeller, label_holes: Labeller) -> np.ndarray:
    """The cleaned copy of `image`; label_objects(image) numbers its object regions,
    label_holes(mask) the 4-connected regions of a 0/1 mask."""
    cleaned = np.array(image, order="C", copy=True)
    while True:
        changed = False
        if min_object > 0 and cleaned.size:
            labels = label_objects(cleaned)
            small = small_regions(labels, min_object)
            if small.any():
                cleaned[small[labels]] = 0
                changed = True
        if min_hole > 0 and cleaned.size:
            holes = label_holes((cleaned == 0).view(np.uint8))
            small = small_regions(holes, min_hole)
            if small.any():
                changed |= fill_small_holes(cleaned, holes, small)
        if not changed:
            return cleaned
