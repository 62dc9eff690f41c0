"""blobscope.regionprops_table against skimage.measure.regionprops_table and np.bincount on a
2048² map of about 8,000 Voronoi cells with an intensity image, and blobscope.dask's table of
a 16384² map in 2048² chunks against the call in memory. Prints a Markdown table; with
--out FILE writes it there too.

    .venv/bin/python bench/regionprops_bench.py [--repeats 5] [--dask-size 16384] [--out F]
"""
from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

import blobscope
from blobscope.measure import OBJECT_PROPERTIES, PROPERTIES

ONE_PASS = ("label", "area", "bbox", "centroid", "moments_central", "orientation",
            "axis_major_length", "axis_minor_length", "eccentricity", "perimeter",
            "euler_number", "intensity_mean", "intensity_max")
SCALARS = tuple(p for p in PROPERTIES if p not in OBJECT_PROPERTIES)
BASIC = ("label", "area", "bbox", "centroid")


def voronoi(size: int, cells: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    tree = cKDTree(rng.random((cells, 2)) * size)
    rows, cols = np.mgrid[:size, :size]
    _, nearest = tree.query(np.column_stack([rows.ravel(), cols.ravel()]))
    return (nearest + 1).reshape(size, size).astype(np.int32)


def best(call: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--dask-size", type=int, default=16384, help="0 skips the Dask run")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    from skimage.measure import regionprops_table as skimage_table

    warnings.simplefilter("ignore")
    labels = voronoi(2048, 8000)
    intensity = np.random.default_rng(2).random(labels.shape)
    lines = ["| measurement | blobscope | reference | ratio | target |", "|---|---|---|---|---|"]

    def row(what: str, ours: float, theirs: float, target: str) -> None:
        lines.append(f"| {what} | {ours * 1e3:.1f} ms | {theirs * 1e3:.1f} ms | "
                     f"{theirs / ours:.1f}× | {target} |")
        print(lines[-1], flush=True)

    print("\n".join(lines), flush=True)
    ours = best(lambda: blobscope.regionprops_table(labels, intensity, ONE_PASS), args.repeats)
    theirs = best(lambda: skimage_table(labels, intensity, ONE_PASS), 1)
    row("one-pass group vs scikit-image", ours, theirs, "≥ 50×")
    ours = best(lambda: blobscope.regionprops_table(labels, intensity, SCALARS), args.repeats)
    theirs = best(lambda: skimage_table(labels, intensity, SCALARS), 1)
    row("every scalar property vs scikit-image", ours, theirs, "≥ 10×")
    ours = best(lambda: blobscope.regionprops_table(labels, None, BASIC), args.repeats)
    theirs = best(lambda: np.bincount(labels.ravel()), args.repeats)
    row("label, area, bbox, centroid vs np.bincount", ours, theirs, "≥ 0.5×")

    if args.dask_size:
        import dask
        import dask.array as da

        import blobscope.dask as bd

        tiles = args.dask_size // 2048
        big = np.kron(np.arange(tiles * tiles, dtype=np.int32).reshape(tiles, tiles) * 8000,
                      np.ones((2048, 2048), np.int32)) + np.tile(labels, (tiles, tiles))
        light = np.tile(intensity.astype(np.float32), (tiles, tiles))
        lazy_labels = da.from_array(big, chunks=2048)
        lazy_light = da.from_array(light, chunks=2048)
        ours = best(lambda: bd.regionprops_table(lazy_labels, lazy_light, ONE_PASS).compute(
            scheduler="threads"), 1)
        with dask.config.set(scheduler="threads"):
            theirs = best(lambda: blobscope.regionprops_table(big, light, ONE_PASS), 1)
        row(f"Dask one-pass group, {args.dask_size}² in 2048² chunks, vs in memory", ours,
            theirs, "≥ 0.5×")
    if args.out:
        args.out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
