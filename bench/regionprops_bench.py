"""blobscope.regionprops_table against skimage.measure.regionprops_table and np.bincount on a
2048² map of about 8,000 Voronoi cells with an intensity image, and blobscope.dask's table of
a 16384² map in 2048² chunks against the call in memory. Every job is timed in rounds
(timing.py) and each target judged on its per-round ratios (judge.py); the section
"Measuring like scikit-image" of bench/results.md is written anew (`make bench` runs this
after bench/run.py).

    .venv/bin/python bench/regionprops_bench.py [--quick]
"""
from __future__ import annotations

import argparse
import os
import sys
import warnings

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(__file__))
import blobscope  # noqa: E402
import sections  # noqa: E402
from blobscope.measure import OBJECT_PROPERTIES, PROPERTIES  # noqa: E402
from judge import Verdict, judge  # noqa: E402
from timing import Job, measure_all  # noqa: E402

TITLE = "Measuring like scikit-image"
ONE_PASS = ("label", "area", "bbox", "centroid", "moments_central", "orientation",
            "axis_major_length", "axis_minor_length", "eccentricity", "perimeter",
            "euler_number", "intensity_mean", "intensity_max")
SCALARS = tuple(p for p in PROPERTIES if p not in OBJECT_PROPERTIES)
BASIC = ("label", "area", "bbox", "centroid")
ROUNDS = 9
PEER_ROUNDS = 3  # scikit-image's calls take seconds each


def voronoi(size: int, cells: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    tree = cKDTree(rng.random((cells, 2)) * size)
    rows, cols = np.mgrid[:size, :size]
    _, nearest = tree.query(np.column_stack([rows.ravel(), cols.ravel()]))
    return (nearest + 1).reshape(size, size).astype(np.int32)


def in_memory_jobs(labels: np.ndarray, intensity: np.ndarray) -> list[Job]:
    from skimage.measure import regionprops_table as skimage_table

    return [
        Job.simple("one-pass group", lambda: blobscope.regionprops_table(labels, intensity,
                                                                         ONE_PASS)),
        Job.simple("skimage one-pass group", lambda: skimage_table(labels, intensity, ONE_PASS),
                   reps=PEER_ROUNDS),
        Job.simple("every scalar", lambda: blobscope.regionprops_table(labels, intensity,
                                                                       SCALARS)),
        Job.simple("skimage every scalar", lambda: skimage_table(labels, intensity, SCALARS),
                   reps=PEER_ROUNDS),
        Job.simple("label, area, bbox, centroid",
                   lambda: blobscope.regionprops_table(labels, None, BASIC)),
        Job.simple("np.bincount", lambda: np.bincount(labels.ravel())),
    ]


def dask_jobs(labels: np.ndarray, intensity: np.ndarray, side: int, chunk: int) -> list[Job]:
    import dask
    import dask.array as da

    import blobscope.dask as bd

    tiles = side // labels.shape[0]
    cells = int(labels.max())
    big = np.kron(np.arange(tiles * tiles, dtype=np.int32).reshape(tiles, tiles) * cells,
                  np.ones(labels.shape, np.int32)) + np.tile(labels, (tiles, tiles))
    light = np.tile(intensity.astype(np.float32), (tiles, tiles))
    lazy_labels, lazy_light = da.from_array(big, chunks=chunk), da.from_array(light, chunks=chunk)

    def on_dask():
        with dask.config.set(scheduler="threads"):
            return bd.regionprops_table(lazy_labels, lazy_light, ONE_PASS).compute()

    return [Job.simple("on Dask", on_dask, reps=3),
            Job.simple("in memory", lambda: blobscope.regionprops_table(big, light, ONE_PASS),
                       reps=3)]


def per_round(times: dict, job: str, peer: str) -> list[float]:
    return [a / b for a, b in zip(times[job].samples, times[peer].samples)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 512² map: a smoke run")
    args = parser.parse_args()
    warnings.simplefilter("ignore")  # scikit-image's own divisions by zero on one-pixel cells
    side, cells, dask_side, chunk = (512, 500, 2048, 512) if args.quick else (2048, 8000, 16384,
                                                                             2048)
    labels = voronoi(side, cells)
    intensity = np.random.default_rng(2).random(labels.shape)
    times = measure_all(in_memory_jobs(labels, intensity), ROUNDS)
    times.update(measure_all(dask_jobs(labels, intensity, dask_side, chunk), 3))
    speedup = lambda job, peer: [b / a for a, b in zip(times[job].samples,  # noqa: E731
                                                       times[peer].samples)]
    verdicts = [
        Verdict("skimage regionprops_table / blobscope.regionprops_table, one-pass group",
                judge(speedup("one-pass group", "skimage one-pass group"), 50, at_least=True)),
        Verdict("skimage regionprops_table / blobscope.regionprops_table, every scalar property",
                judge(speedup("every scalar", "skimage every scalar"), 10, at_least=True)),
        Verdict("blobscope.regionprops_table(label, area, bbox, centroid) / np.bincount",
                judge(per_round(times, "label, area, bbox, centroid", "np.bincount"), 2.0)),
        Verdict(f"bd.regionprops_table, one-pass group, {dask_side}² in {chunk}² chunks, threads "
                "/ in memory", judge(per_round(times, "on Dask", "in memory"), 2.0)),
    ]
    lines = [
        f"A {side}² map of {cells} Voronoi cells with a float64 intensity image (tiled to "
        f"{dask_side}² for Dask). Each job is timed in rounds after a warm-up ({ROUNDS} rounds; "
        f"scikit-image's and the Dask comparison's {PEER_ROUNDS}); a ratio is taken within "
        "each round and judged on the rounds' median and interquartile range.",
        "",
        "| job | median seconds |",
        "|---|---|",
        *[f"| {name} | {timing.median:.4g} |" for name, timing in times.items()],
    ]
    return sections.publish_section(TITLE, lines, verdicts, args.quick)


if __name__ == "__main__":
    sys.exit(main())
