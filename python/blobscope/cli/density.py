"""What a decoded image holds that its labelling's memory grows with: its runs (maximal
horizontal runs of equal value, the engine's unit of work) and upper bounds on its regions,
its object regions and their boundary pixels.

Counted band by band so that the count holds a few bytes per pixel of one band only.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

_BAND_PIXELS = 2**20  # a band's run starts take at most 8 MB


@dataclass(frozen=True)
class Density:
    pixels: int
    runs: int
    regions: int  # at most: runs with no equal pixel right above them (each region's top run)
    objects: int  # the same among the runs of non-zero value
    boundary: int  # object pixels with a 4-neighbour of another value or on the image edge


def count(values: np.ndarray, boundary: bool = False) -> Density:
    """The runs of the 2-D array `values` and the bounds on its regions; `boundary`: count
    the boundary pixels too (else 0)."""
    rows, cols = values.shape
    runs = regions = objects = edges = 0
    if values.size == 0:
        return Density(0, 0, 0, 0, 0)
    step = max(1, _BAND_PIXELS // max(cols, 1))
    for top in range(0, rows, step):
        band = values[top:top + step]
        starts = np.ones(band.shape, bool)
        np.not_equal(band[:, 1:], band[:, :-1], out=starts[:, 1:])
        above = np.zeros(band.shape, bool)
        if top:
            np.equal(band[0], values[top - 1], out=above[0])
        np.equal(band[1:], band[:-1], out=above[1:])
        first = np.flatnonzero(starts)
        # A run whose pixels all differ from the row above starts a region there or joins
        # one only below: counting these counts every region at least once.
        root = ~np.logical_or.reduceat(above.ravel(), first)
        runs += first.size
        regions += int(np.count_nonzero(root))
        objects += int(np.count_nonzero(root & (band.ravel()[first] != 0)))
        if boundary:
            edges += _boundary_pixels(values, band, top, starts, above)
    return Density(rows * cols, runs, regions, objects, edges)


def _boundary_pixels(values, band, top, starts, above) -> int:
    rows = values.shape[0]
    edge = ~above
    if top == 0:
        edge[0] = True
    below = np.zeros(band.shape, bool)
    bottom = top + band.shape[0]
    if bottom < rows:
        np.not_equal(band[-1], values[bottom], out=below[-1])
    else:
        below[-1] = True
    np.not_equal(band[:-1], band[1:], out=below[:-1])
    edge |= below
    edge |= starts  # differs from the left (or is in the first column)
    edge[:, :-1] |= starts[:, 1:]  # differs from the right
    edge[:, -1] = True
    edge &= band != 0
    return int(np.count_nonzero(edge))
