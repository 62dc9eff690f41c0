"""Images of any integer values for the engine, which holds -32768..32767: the distinct
non-zero values of a wider image are numbered in ascending order into the engine's values
(0 stays 0, the only background), and the tables' values are turned back."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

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


def coded(image: np.ndarray) -> tuple[np.ndarray, npt.NDArray[np.generic] | None]:
    """The image in the engine's values, and the table from an engine value (as uint16) to
    the image's value, or None where the image's values are the engine's already."""
    if (image.ndim != 2 or image.dtype.kind not in "iu" or image.size == 0
            or image.dtype in (np.int8, np.uint8, np.int16)):
        return image, None
    if -2**15 <= image.min() and image.max() < 2**15:
        return image, None
    values, inverse = np.unique(image, return_inverse=True)
    zero = int(np.searchsorted(values, 0))
    has_zero = zero < len(values) and values[zero] == 0
    count = len(values) - has_zero
    if count > MAX_CODED_VALUES:
        raise ValueError(f"image holds {count} different non-zero values; this function takes "
                         f"at most {MAX_CODED_VALUES} (label() takes any number)")
    # Values below 0 take 1..zero, those above the numbers after them.
    numbers = np.arange(1, len(values) + 1, dtype=np.int64)
    if has_zero:
        numbers[zero] = 0
        numbers[zero + 1:] -= 1
    table = np.zeros(2**16, dtype=image.dtype)
    table[numbers.astype(np.uint16)] = values
    engine_values = numbers.astype(np.uint16).view(np.int16)
    return engine_values[inverse.reshape(image.shape)], table


def values_of(engine_values: npt.NDArray[np.generic], image: np.ndarray,
              table: npt.NDArray[np.generic] | None) -> npt.NDArray[np.generic]:
    """The `value` column in the image's dtype."""
    if table is None:
        return engine_values.astype(image.dtype)
    return table[engine_values.astype(np.uint16)]
