"""The benchmark's test images, generated from fixed seeds so every run sees the same pixels."""
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class BenchImage:
    kind: str  # "blobs", "noise" or "multilabel"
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


MAKERS = {"blobs": blobs, "noise": noise, "multilabel": multilabel}
