"""Argument checks of the blobscope functions: TypeError for the wrong kind of value,
ValueError for a value of the right kind out of range, each naming the argument. The
image itself is checked by the compiled core (dtype, dimensions, size, values) while it
is read."""
from __future__ import annotations

import numbers
from collections.abc import Collection
import operator
import os

import numpy as np
import numpy.typing as npt

INT32_MAX = 2**31 - 1


def image_array(image: npt.ArrayLike) -> np.ndarray:
    """The image as an ndarray, without a copy when it is one already."""
    return np.asarray(image)


def whole_number(value: object, name: str, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {value!r} of type {type(value).__name__}")
    number = operator.index(value)
    if not minimum <= number <= INT32_MAX:
        raise ValueError(f"{name} must lie in {minimum}..{INT32_MAX}, got {number}")
    return number


def flag(value: object, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def tile_counts(tiles: object) -> tuple[int, int] | None:
    """None for the whole image, else (down, across), each at least 1."""
    if tiles is None:
        return None
    if isinstance(tiles, (str, bytes)) or not isinstance(tiles, Collection) or len(tiles) != 2:
        raise TypeError(f"tiles must be a pair (down, across) of integers, got {tiles!r}")
    down, across = (whole_number(count, "tiles", 1) for count in tiles)
    return down, across


def usable_cores() -> int:
    """The cores this process may run on (its affinity mask where the system has one)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity masks on this system
        return os.cpu_count() or 1


def connectivity_order(connectivity: object) -> int:
    """1 (the four edge neighbours) or 2 (all eight); ValueError for anything else."""
    if (isinstance(connectivity, (bool, np.bool_)) or not isinstance(connectivity, numbers.Integral)
            or operator.index(connectivity) not in (1, 2)):
        raise ValueError(f"connectivity must be 1 (4 neighbours) or 2 (8 neighbours), "
                         f"got {connectivity!r}")
    return operator.index(connectivity)


def thread_count(n_threads: object) -> int:
    if n_threads is None:
        return usable_cores()
    return whole_number(n_threads, "n_threads", 1)
