"""8-connected labelling and label maps of wide integers against the peers: OpenCV's
connectedComponents (one thread and its default threads) and cc3d, on the benchmark's blobs
4096² and noise 2048², and a 2048² int32 map of 20,000 cells with ids up to 2·10^7 against
cc3d and against the same map as int16. Every job is timed in rounds (timing.py) and each
target judged on its per-round ratios (judge.py); the section "Labelling like the field" of
bench/results.md is written anew (`make bench` runs this after bench/run.py).

    .venv/bin/python bench/connectivity_bench.py [--quick]
"""
import argparse
import os
import sys

import cc3d
import cv2
import numpy as np
import scipy.spatial

sys.path.insert(0, os.path.dirname(__file__))
import blobscope  # noqa: E402
import images  # noqa: E402
import sections  # noqa: E402
from judge import Verdict, judge  # noqa: E402
from timing import Job, measure_all  # noqa: E402

TITLE = "Labelling like the field"
ROUNDS = 21


def on_threads(count: int, call):
    """`call` with OpenCV on `count` threads (-1: its default), set in every round."""
    def run():
        cv2.setNumThreads(count)
        return call()
    return run


def mask_jobs(m: np.ndarray, noise: bool) -> list[Job]:
    jobs = [
        Job.simple("label c2, 1 thread", lambda: blobscope.label(m, connectivity=2, n_threads=1)),
        Job.simple("cv2 8, 1 thread", on_threads(1, lambda: cv2.connectedComponents(
            m, connectivity=8, ltype=cv2.CV_32S))),
        Job.simple("cc3d 8", lambda: cc3d.connected_components(m, connectivity=8)),
        Job.simple("label c2", lambda: blobscope.label(m, connectivity=2)),
        Job.simple("cv2 8", on_threads(-1, lambda: cv2.connectedComponents(
            m, connectivity=8, ltype=cv2.CV_32S))),
    ]
    if noise:
        jobs += [
            Job.simple("label c1, 1 thread", lambda: blobscope.label(m, n_threads=1)),
            Job.simple("cv2 4, 1 thread", on_threads(1, lambda: cv2.connectedComponents(
                m, connectivity=4, ltype=cv2.CV_32S))),
            Job.simple("regions, 1 thread", lambda: blobscope.regions(m, n_threads=1)),
            Job.simple("cv2 stats 4, 1 thread", on_threads(1, lambda: cv2.connectedComponentsWithStats(
                m, connectivity=4, ltype=cv2.CV_32S))),
            Job.simple("regions", lambda: blobscope.regions(m)),
            Job.simple("cv2 stats 4", on_threads(-1, lambda: cv2.connectedComponentsWithStats(
                m, connectivity=4, ltype=cv2.CV_32S))),
        ]
    return jobs


def cell_map(side: int, cells: int) -> np.ndarray:
    """A label map of Voronoi cells with ids up to 2·10^7, 1 % of the pixels 0."""
    rng = np.random.default_rng(0)
    points = rng.integers(0, side, (cells, 2))
    rows, cols = np.mgrid[0:side, 0:side]
    _, nearest = scipy.spatial.cKDTree(points).query(np.c_[rows.ravel(), cols.ravel()])
    ids = rng.choice(20_000_000, cells, replace=False).astype(np.int32) + 1
    labels = ids[nearest].reshape(side, side)
    labels[rng.random(labels.shape) < 0.01] = 0
    return labels


def map_jobs(m32: np.ndarray) -> list[Job]:
    m16 = np.unique(m32, return_inverse=True)[1].reshape(m32.shape).astype(np.int16)
    return [
        Job.simple("int32 map, label, 1 thread", lambda: blobscope.label(m32, n_threads=1)),
        Job.simple("int16 map, label, 1 thread", lambda: blobscope.label(m16, n_threads=1)),
        Job.simple("int32 map, cc3d 4", lambda: cc3d.connected_components(m32, connectivity=4)),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images: a smoke run")
    args = parser.parse_args()
    blobs_side, noise_side, map_side, cells = (512, 256, 256, 300) if args.quick else \
        (4096, 2048, 2048, 20000)
    rounds = 5 if args.quick else ROUNDS
    times = {}
    for name, image, noise in ((f"blobs {blobs_side}²", images.blobs(blobs_side), False),
                               (f"noise {noise_side}²", images.noise(noise_side), True)):
        mask = np.ascontiguousarray(image, dtype=np.uint8)
        times[name] = measure_all(mask_jobs(mask, noise), rounds)
    map_name = f"int32 map {map_side}²"
    times[map_name] = measure_all(map_jobs(cell_map(map_side, cells)), rounds)
    cv2.setNumThreads(-1)

    def ratio(image, job, peer):
        mine, theirs = times[image][job].samples, times[image][peer].samples
        return [a / b for a, b in zip(mine, theirs)]

    verdicts = []
    for image in list(times)[:2]:
        verdicts += [
            Verdict(f"blobscope.label(connectivity=2, n_threads=1) / cv2.connectedComponents(8), "
                    f"one thread, {image}", judge(ratio(image, "label c2, 1 thread",
                                                        "cv2 8, 1 thread"), 1.0)),
            Verdict(f"blobscope.label(connectivity=2, n_threads=1) / cc3d 8-connected, {image}",
                    judge(ratio(image, "label c2, 1 thread", "cc3d 8"), 0.5)),
            Verdict(f"blobscope.label(connectivity=2) / cv2.connectedComponents(8), default "
                    f"threads, {image}", judge(ratio(image, "label c2", "cv2 8"), 1.0)),
        ]
    noise = list(times)[1]
    verdicts += [
        Verdict(f"blobscope.label(n_threads=1) / cv2.connectedComponents(4), one thread, {noise}",
                judge(ratio(noise, "label c1, 1 thread", "cv2 4, 1 thread"), 1.0)),
        Verdict(f"blobscope.regions(n_threads=1) / cv2.connectedComponentsWithStats(4), one "
                f"thread, {noise}", judge(ratio(noise, "regions, 1 thread",
                                                "cv2 stats 4, 1 thread"), 1.0)),
        Verdict(f"blobscope.regions / cv2.connectedComponentsWithStats(4), default threads, "
                f"{noise}", judge(ratio(noise, "regions", "cv2 stats 4"), 1.0)),
        Verdict(f"blobscope.label(n_threads=1) / cc3d 4-connected, {map_name}",
                judge(ratio(map_name, "int32 map, label, 1 thread", "int32 map, cc3d 4"), 0.5)),
        Verdict(f"blobscope.label(n_threads=1), {map_name} / the same map as int16",
                judge(ratio(map_name, "int32 map, label, 1 thread", "int16 map, label, 1 thread"),
                      1.2)),
    ]
    lines = [
        f"Binary masks (uint8) and a {map_side}² int32 map of {cells} cells with ids up to "
        f"2·10^7; {rounds} rounds of every job after a warm-up, OpenCV's thread count set in "
        "each of its calls; a ratio is taken within each round and judged on the rounds' "
        "median and interquartile range.",
        "",
        "| image | job | median ms |",
        "|---|---|---|",
        *[f"| {image} | {job} | {timing.median * 1e3:.2f} |"
          for image, jobs in times.items() for job, timing in jobs.items()],
    ]
    return sections.publish_section(TITLE, lines, verdicts, args.quick)


if __name__ == "__main__":
    sys.exit(main())
