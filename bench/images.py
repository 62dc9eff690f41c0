"""The benchmark's test images, generated from fixed seeds so every run sees the same pixels."""
from dataclasses import dataclass

import numpy as np
import scipy.ndimage


@dataclass(frozen=True)
class BenchImage:
    kind: str  # "blobs", "noise", "multilabel", "field" or "voronoi"
    side: int

    @property
    def name(self) -> str:
        return f"{self.kind} {self.side}²"

    @property
    def binary(self) -> bool:
        return self.kind in ("blobs", "noise")

    def make(self) -> np.ndarray:
        return MAKERS[self.kind](self.side)


def blobs(side: int) -> np.ndarray:
    """Random discs and ellipses (value 1) on 0, at the same density at every size, so time
    per pixel can be compared across sizes."""
    rng = np.random.default_rng(1000 + side)
    img = np.zeros((side, side), dtype=np.uint8)
    for _ in range(side * side // 4096):
        cy, cx = rng.uniform(0, side, 2)
        a, b = rng.uniform(3, 40, 2)
        if rng.random() < 0.5:
            b = a  # a disc
        theta = rng.uniform(0, np.pi)
        reach = int(max(a, b)) + 1
        r0, r1 = max(0, int(cy) - reach), min(side, int(cy) + reach + 1)
        c0, c1 = max(0, int(cx) - reach), min(side, int(cx) + reach + 1)
        y, x = np.ogrid[r0:r1, c0:c1]
        dy, dx = y - cy, x - cx
        u = dx * np.cos(theta) + dy * np.sin(theta)
        v = -dx * np.sin(theta) + dy * np.cos(theta)
        img[r0:r1, c0:c1][(u / a) ** 2 + (v / b) ** 2 <= 1] = 1
    return img


def noise(side: int) -> np.ndarray:
    """Uniform random 0/1 at 50%: hundreds of thousands of tiny regions."""
    rng = np.random.default_rng(2000 + side)
    return rng.integers(0, 2, size=(side, side), dtype=np.uint8)


def multilabel(side: int) -> np.ndarray:
    """Eight values (0 to 7) in random overlapping rectangles, like a segmentation map."""
    rng = np.random.default_rng(3000 + side)
    img = np.zeros((side, side), dtype=np.uint8)
    for _ in range(side * side // 8192):
        h, w = rng.integers(8, side // 8, 2)
        r, c = rng.integers(0, side - h), rng.integers(0, side - w)
        img[r:r + h, c:c + w] = rng.integers(0, 8)
    return img


def field(side: int) -> np.ndarray:
    """A smooth random field (Gaussian-filtered noise) cut into 16 equally common values
    0 to 15: many regions of many values, with long shared borders."""
    rng = np.random.default_rng(4000 + side)
    smooth = scipy.ndimage.gaussian_filter(rng.standard_normal((side, side)), sigma=8,
                                           mode="wrap")
    edges = np.quantile(smooth, np.linspace(0, 1, 17)[1:-1])
    return np.digitize(smooth, edges).astype(np.uint8)


def voronoi(side: int) -> np.ndarray:
    """A segmentation-like map: the Voronoi cells of about 20,000 random points at 2048²
    (the same density at other sizes), each cell holding its point's number."""
    rng = np.random.default_rng(5000 + side)
    count = max(2, side * side * 20000 // 2048 ** 2)
    points = rng.integers(0, side, size=(count, 2))
    seeds = np.zeros((side, side), dtype=bool)
    seeds[points[:, 0], points[:, 1]] = True
    number = np.zeros((side, side), dtype=np.uint16)
    number[points[:, 0], points[:, 1]] = np.arange(count, dtype=np.uint16)
    nearest = scipy.ndimage.distance_transform_edt(~seeds, return_distances=False,
                                                   return_indices=True)
    return number[nearest[0], nearest[1]]


MAKERS = {"blobs": blobs, "noise": noise, "multilabel": multilabel, "field": field,
          "voronoi": voronoi}
