"""--threshold otsu: the threshold that scikit-image's `threshold_otsu` gives, by the same
steps (one histogram bin per integer value, or 256 bins over the range of a float image), so
that the command separates an image where the user's scikit-image code would."""

from __future__ import annotations

import numpy as np

FLOAT_BINS = 256
# Integer images of a wider range get the float image's bins: one bin per value would need
# more memory than the image (where scikit-image runs out of memory).
MAX_INTEGER_BINS = 1 << 24


def _histogram(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    low, high = values.min(), values.max()
    if values.dtype.kind in "iu" and int(high) - int(low) < MAX_INTEGER_BINS:
        low, high = int(low), int(high)
        # Offset into a type that holds the whole range, so that no value wraps around.
        shifted = values.astype(np.int64, copy=False) - low if low < 0 else values
        counts = np.bincount(shifted.ravel(), minlength=high - min(low, 0) + 1)
        return counts[max(low, 0):], np.arange(low, high + 1)
    low, high = float(low), float(high)
    if not (np.isfinite(low) and np.isfinite(high)):
        raise ValueError(f"--threshold otsu: the values run from {low} to {high}, not finite")
    counts, edges = np.histogram(values.ravel(), bins=FLOAT_BINS, range=(low, high))
    return counts, (edges[:-1] + edges[1:]) / 2


def otsu(values: np.ndarray) -> float:
    """The threshold that best separates `values` (grey levels) into two classes: the bin
    centre that maximises the variance between the pixels at or below it and those above."""
    if values.dtype.kind == "b":
        values = values.view(np.uint8)
    first = values.reshape(-1)[0]
    if np.all(values == first):
        return float(first)
    counts, centres = _histogram(values)
    counts = counts.astype(np.float32, copy=False)
    weight1 = np.cumsum(counts)
    weight2 = np.cumsum(counts[::-1])[::-1]
    mean1 = np.cumsum(counts * centres) / weight1
    mean2 = (np.cumsum((counts * centres)[::-1]) / weight2[::-1])[::-1]
    between = weight1[:-1] * weight2[1:] * (mean1[:-1] - mean2[1:]) ** 2
    return float(centres[int(np.argmax(between))])
