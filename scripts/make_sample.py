"""Makes the sample image that `make demo` labels: data/sample_blobs.png.

A 96 x 128 mask (0 background, 255 object, 8-bit grey PNG) of a dozen blobs, seeded so the
same file comes out every time: ellipses at random angles, some of them with a hole (a small
one that --min-hole fills, larger ones that stay), and specks of one to four pixels that
--min-object removes.

    .venv/bin/python scripts/make_sample.py [OUTPUT.png]
"""
import sys
from pathlib import Path

import imageio.v3 as iio
import numpy as np

ROWS, COLS = 96, 128
SEED = 20261215


def ellipse(yy, xx, cy, cx, ry, rx, angle):
    c, s = np.cos(angle), np.sin(angle)
    dy, dx = yy - cy, xx - cx
    u, v = c * dx + s * dy, -s * dx + c * dy
    return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0


def make_sample(rng: np.random.Generator) -> np.ndarray:
    yy, xx = np.mgrid[:ROWS, :COLS].astype(np.float64)
    mask = np.zeros((ROWS, COLS), dtype=bool)
    # Blob centres on a jittered 3 x 4 grid, so blobs are spread out and mostly apart.
    for gy in range(3):
        for gx in range(4):
            cy = 16 + gy * 32 + rng.uniform(-4, 4)
            cx = 16 + gx * 32 + rng.uniform(-4, 4)
            ry, rx = rng.uniform(6, 13), rng.uniform(6, 13)
            angle = rng.uniform(0, np.pi)
            mask |= ellipse(yy, xx, cy, cx, ry, rx, angle)
            kind = rng.integers(0, 3)  # 0: solid, 1: small hole, 2: large hole
            if kind and min(ry, rx) > 7:
                r = 1.6 if kind == 1 else 0.45 * min(ry, rx)
                mask &= ~ellipse(yy, xx, cy + rng.uniform(-1, 1), cx + rng.uniform(-1, 1),
                                 r, r * rng.uniform(1.0, 1.4), angle)
    # Specks: one to four pixels, away from the blobs.
    placed = 0
    while placed < 14:
        y, x = rng.integers(1, ROWS - 3), rng.integers(1, COLS - 3)
        h, w = rng.integers(1, 3), rng.integers(1, 3)
        if mask[max(y - 2, 0):y + h + 2, max(x - 2, 0):x + w + 2].any():
            continue
        mask[y:y + h, x:x + w] = True
        placed += 1
    return np.where(mask, 255, 0).astype(np.uint8)


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent.parent / "data" / "sample_blobs.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    iio.imwrite(out, make_sample(np.random.default_rng(SEED)), optimize=True)
    print(f"wrote {out} ({out.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
