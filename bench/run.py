"""Benchmark of the Blobscope engine against scikit-image, SciPy, OpenCV and cc3d.

Every image is first checked against skimage's labelling; then each job is timed (one
warm-up, then the median of several repetitions), the peak memory of each engine phase is
measured in child processes, and the results are written to results.md and results.png.
"""
import argparse
import datetime
import functools
import json
import os
import platform
import subprocess
import sys
import tempfile
from dataclasses import dataclass

from importlib.metadata import version

import numpy as np

import Blobscope as bs
import memory
import report
from engine_output import silenced
from array_face_jobs import array_face_jobs
from array_face_targets import array_face_verdicts
from images import BenchImage
from jobs import blobscope_jobs, peer_jobs
from sections import carried_over
from partition_check import PartitionMismatch, check_partition
from targets import THREADS_1, THREADS_2, Run, verdicts
from timing import Timing, measure_all

PEER_PACKAGES = ("numpy", "scikit-image", "scipy", "opencv-python-headless",
                 "connected-components-3d")
HERE = os.path.dirname(os.path.abspath(__file__))
THREAD_REPS = 25  # alternations of 1 and 2 threads in the engine's own timing tool


@dataclass
class Case:
    image: BenchImage
    reps: int
    regionprops_reps: int | None  # None: skimage's regionprops is not run
    lists: bool = True  # the list conversions and their floors
    # the thread jobs: the engine's generation on 1 and 2 threads, and blobscope on two
    # images in two threads
    threads: bool = False


FULL = [
    Case(BenchImage("blobs", 1024), 7, 5),
    Case(BenchImage("blobs", 2048), 7, 5),
    Case(BenchImage("blobs", 4096), 5, 3, threads=True),
    Case(BenchImage("blobs", 8192), 3, 2, lists=False),
    # skimage's regionprops takes minutes here
    Case(BenchImage("noise", 2048), 5, 1, threads=True),
    Case(BenchImage("multilabel", 2048), 7, 5),
    Case(BenchImage("field", 2048), 5, None, lists=False),
    Case(BenchImage("voronoi", 2048), 5, None, lists=False),
]
QUICK = [
    Case(BenchImage("blobs", 256), 2, 1),
    Case(BenchImage("blobs", 512), 2, 1, threads=True),
    Case(BenchImage("noise", 256), 2, 1, threads=True),
    Case(BenchImage("multilabel", 256), 2, 1),
    Case(BenchImage("field", 256), 2, None, lists=False),
    Case(BenchImage("voronoi", 256), 2, None, lists=False),
]


def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def cpu_model() -> str:
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def commit() -> str:
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, text=True,
                              capture_output=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                               cwd=HERE, text=True, capture_output=True).stdout.strip()
        return head + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine_lines(cases: list[Case]) -> list[str]:
    return [
        f"CPU: {cpu_model()}, {os.cpu_count()} logical cores",
        f"Date: {datetime.date.today().isoformat()}; Blobscope {bs.__version__} at commit "
        f"{commit()}",
        f"Python {platform.python_version()}, " + ", ".join(
            f"{name} {version(name)}" for name in PEER_PACKAGES),
        "Repetitions per image: " + ", ".join(f"{c.image.name} {c.reps}" for c in cases) +
        "; one warm-up before each job, not counted, then the jobs of an image in turn, one "
        "call each a round; the median is quoted",
    ]


def time_image(case: Case, img: np.ndarray) -> dict:
    progress(f"checking {case.image.name} against skimage")
    with silenced():
        label_rows = check_partition(img, case.image.name)
        if not case.lists:
            label_rows = None
        jobs = blobscope_jobs(img, label_rows) + peer_jobs(img, case.image.binary, label_rows,
                                                           case.regionprops_reps)
        jobs += array_face_jobs(img, case.threads)
        progress(f"  {case.image.name}: {len(jobs)} jobs, warm-up, then {case.reps} rounds")
        times = measure_all(jobs, case.reps, lambda name: progress(f"  {case.image.name}: {name}"))
    return times


def time_threads(case: Case, img: np.ndarray, folder: str) -> dict:
    """The engine's whole-image generation on 1 and 2 threads, timed by the engine's own
    tool: the module labels on the calling thread only."""
    path = os.path.join(folder, "image.raw")
    np.ascontiguousarray(img, dtype=np.int16).tofile(path)
    progress(f"  {case.image.name}: {THREADS_1} and {THREADS_2}")
    # A generation takes milliseconds: many alternations are cheap, and the second core of
    # a shared machine is taken away now and then for longer than a few of them.
    reps = max(case.reps, THREAD_REPS)
    done = subprocess.run([threads_tool(), path, str(img.shape[0]), str(img.shape[1]),
                           str(reps)], check=True, capture_output=True, text=True)
    medians = json.loads(done.stdout)
    return {THREADS_1: Timing(medians["1"], reps), THREADS_2: Timing(medians["2"], reps)}


@functools.lru_cache(maxsize=None)
def threads_tool() -> str:
    """Builds the thread timing tool (bench/engine_threads.cpp) once and returns its path."""
    build = os.path.join(HERE, "..", "build", "bench")
    subprocess.run(["cmake", "-S", os.path.join(HERE, ".."), "-B", build, "-DBLOBSCOPE_PYTHON=OFF",
                    "-DBLOBSCOPE_BENCH=ON"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build, "-j", "2", "--target", "engine_threads"],
                   check=True, capture_output=True)
    return os.path.join(build, "engine_threads")


def measure_memory(case: Case, img: np.ndarray, folder: str) -> dict:
    path = os.path.join(folder, "image.npy")
    np.save(path, img)
    phases = [p for p in memory.PHASES if case.lists or p not in memory.LIST_PHASES]
    progress(f"peak memory on {case.image.name}")
    return {p: memory.peak_bytes_per_pixel(path, p, img.size) for p in phases}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small images and 2 repetitions: a smoke run")
    args = parser.parse_args()
    cases = QUICK if args.quick else FULL
    stem = "results-quick" if args.quick else "results"

    times, peaks = {}, {}
    with tempfile.TemporaryDirectory() as folder:
        for case in cases:
            img = case.image.make()
            try:
                times[case.image.name] = time_image(case, img)
            except PartitionMismatch as mismatch:
                print(f"BENCHMARK FAILED: wrong partition on {mismatch}", file=sys.stderr)
                return 1
            if case.threads:
                times[case.image.name].update(time_threads(case, img, folder))
            peaks[case.image.name] = measure_memory(case, img, folder)

    run = Run([c.image for c in cases], times, peaks)
    found = verdicts(run) + array_face_verdicts(run)
    text = report.markdown(run, machine_lines(cases), found)
    text += carried_over(os.path.join(HERE, stem + ".md"))
    with open(os.path.join(HERE, stem + ".md"), "w") as out:
        out.write(text)
    report.plot(run, os.path.join(HERE, stem + ".png"))
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
