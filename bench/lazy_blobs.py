"""Blobs images of any size, made chunk by chunk: random discs and ellipses (value 1) on 0 at
the density of bench/images.py's blobs, seeded per 256 x 256 cell, so that any chunk can be
drawn alone and neighbouring chunks agree along their edges."""
import dask.array as da
import numpy as np

CELL = 256
REACH = 41  # beyond the largest semi-axis (40) and its rounding
SHAPES_PER_CELL = CELL * CELL // 4096


def draw(rows: tuple[int, int], cols: tuple[int, int], seed: int) -> np.ndarray:
    """Pixels [rows[0], rows[1]) x [cols[0], cols[1]) of the image."""
    (r0, r1), (c0, c1) = rows, cols
    out = np.zeros((r1 - r0, c1 - c0), dtype=np.uint8)
    for ci in range(max(0, (r0 - REACH) // CELL), (r1 + REACH) // CELL + 1):
        for cj in range(max(0, (c0 - REACH) // CELL), (c1 + REACH) // CELL + 1):
            rng = np.random.default_rng((seed, ci, cj))
            centres = rng.uniform(0, CELL, (SHAPES_PER_CELL, 2)) + (ci * CELL, cj * CELL)
            axes = rng.uniform(3, 40, (SHAPES_PER_CELL, 2))
            disc = rng.random(SHAPES_PER_CELL) < 0.5
            theta = rng.uniform(0, np.pi, SHAPES_PER_CELL)
            for (cy, cx), (a, b), round_, t in zip(centres, axes, disc, theta):
                b = a if round_ else b
                reach = int(max(a, b)) + 1
                y0, y1 = max(r0, int(cy) - reach), min(r1, int(cy) + reach + 1)
                x0, x1 = max(c0, int(cx) - reach), min(c1, int(cx) + reach + 1)
                if y0 >= y1 or x0 >= x1:
                    continue
                y, x = np.ogrid[y0:y1, x0:x1]
                dy, dx = y - cy, x - cx
                u = dx * np.cos(t) + dy * np.sin(t)
                v = -dx * np.sin(t) + dy * np.cos(t)
                out[y0 - r0:y1 - r0, x0 - c0:x1 - c0][(u / a) ** 2 + (v / b) ** 2 <= 1] = 1
    return out


def _block(block_info=None, seed=0):
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    return draw((r0, r1), (c0, c1), seed)


def lazy_blobs(shape: tuple[int, int], chunk: int, seed: int = 0) -> da.Array:
    """The image as a dask array, each chunk drawn by its own task."""
    chunks = da.core.normalize_chunks(chunk, shape)
    return da.map_blocks(_block, chunks=chunks, dtype=np.uint8, seed=seed,
                         name=f"blobs-{shape[0]}x{shape[1]}-{chunk}-{seed}")
