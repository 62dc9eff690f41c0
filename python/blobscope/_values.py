"""Images of any integer values for the engine, which holds -32768..32767: the distinct
non-zero values of a wider image are numbered into the engine's values (0 stays 0, the only
background), or coloured where there are more than it holds, and the tables' values are
read back from the image."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _native

# Non-zero int16 values: 1..32767 and -32768..-1, as the numbers 1..65535 wrap into int16.
MAX_CODED_VALUES = 2**16 - 1


def in_place(image: np.ndarray) -> np.ndarray:
    """The image as `label` reads it without a copy: wider than a byte, its rows contiguous,
    aligned and in this machine's byte order; a copy of it in that form otherwise."""
    if image.ndim != 2 or image.dtype.kind not in "iu" or image.dtype.itemsize == 1:
        return image
    item = image.dtype.itemsize
    rows_apart = image.shape[0] < 2 or image.strides[0] >= image.shape[1] * item
    columns_next = image.strides[1] == item or image.shape[1] == 1
    if image.dtype.isnative and image.flags.aligned and rows_apart and columns_next:
        return image
    return np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("="))


def coded(image: np.ndarray, connectivity: int = 1) -> tuple[np.ndarray, bool]:
    """The image in the engine's values, and whether they differ from the image's. Up to
    65535 different non-zero values are numbered in ascending order (compiled:
    `_native.number_values`, one look-up a change of value); more are coloured so
    that no two different values that touch (with `connectivity`) share an engine value,
    so the engine finds the same regions: greedily in ascending order, each the smallest
    colour that none of the values it touches has (compiled: `_native.value_colours`), a
    ValueError where a value touches so many others that no colour is left. Either way a
    region's value is read from the image at its seed (`values_of`)."""
    if (image.ndim != 2 or image.dtype.kind not in "iu" or image.size == 0
            or image.dtype in (np.int8, np.uint8, np.int16)):
        return image, False
    if -2**15 <= image.min() and image.max() < 2**15:
        return image, False
    numbers, count = _native.number_values(
        np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("=")), MAX_CODED_VALUES)
    if count <= MAX_CODED_VALUES:
        return numbers, True
    colour, crowded = _native.value_colours(numbers, count + 1, connectivity, MAX_CODED_VALUES)
    if crowded >= 0:
        raise ValueError(f"a value of the image touches {crowded} others; at most "
                         f"{MAX_CODED_VALUES - 1} can be told apart")
    return colour.astype(np.uint16).view(np.int16)[numbers], True


def values_of(engine_values: npt.NDArray[np.generic], image: np.ndarray, changed: bool,
              seed_row: npt.NDArray[np.generic], seed_col: npt.NDArray[np.generic]
              ) -> npt.NDArray[np.generic]:
    """The `value` column in the image's dtype."""
    if not changed:
        return engine_values.astype(image.dtype)
    return image[seed_row, seed_col]
