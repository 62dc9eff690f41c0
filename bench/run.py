"""Benchmark of the Blobscope engine against scikit-image, SciPy, OpenCV and cc3d.

Every image is first checked against skimage's labelling; then each job is timed (one
warm-up, then rounds of one call of every job of the image), the peak memory of each engine
phase is measured in child processes, every target is judged on its per-round figures
(judge.py: PASS, MISS or NOISE), and the results are written to results.md and results.png.
"""
import argparse
import datetime
import functools
import json
import os
import platform
import re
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
from judge import SPREAD, summary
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
THREAD_REPS = 41  # alternations of 1 and 2 threads in the engine's own timing tool
# What the results files hold: a run that changed only these is a rerun of the same code.
RESULTS_FILES = ("bench/results.md", "bench/results.png", "bench/command_results.md",
                 "bench/dask_results.md", "README.md")


@dataclass
class Case:
    image: BenchImage
    reps: int  # rounds: enough for the interquartile range of a ratio to mean something
    regionprops_reps: int | None  # None: skimage's regionprops is not run
    lists: bool = True  # the list conversions and their floors
    # the thread jobs: the engine's generation on 1 and 2 threads, and blobscope on two
    # images in two threads
    threads: bool = False


# skimage's regionprops takes most of the run (seconds to minutes a call): it gets fewer
# rounds, the first ones of its image, and its targets pass by wide margins.
FULL = [
    Case(BenchImage("blobs", 1024), 21, 9),
    Case(BenchImage("blobs", 2048), 15, 7),
    Case(BenchImage("blobs", 4096), 11, 5, threads=True),
    Case(BenchImage("blobs", 8192), 7, 2, lists=False),
    # skimage's regionprops takes minutes here
    Case(BenchImage("noise", 2048), 11, 1, threads=True),
    Case(BenchImage("multilabel", 2048), 15, 7),
    Case(BenchImage("field", 2048), 11, None, lists=False),
    Case(BenchImage("voronoi", 2048), 11, None, lists=False),
]
QUICK = [
    Case(BenchImage("blobs", 256), 5, 2),
    Case(BenchImage("blobs", 512), 5, 2, threads=True),
    Case(BenchImage("noise", 256), 5, 2, threads=True),
    Case(BenchImage("multilabel", 256), 5, 2),
    Case(BenchImage("field", 256), 5, None, lists=False),
    Case(BenchImage("voronoi", 256), 5, None, lists=False),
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
        "Rounds per image: " + ", ".join(f"{c.image.name} {c.reps}" for c in cases) +
        "; one warm-up before each job, not counted, then the jobs of an image in turn, one "
        "call each a round. A ratio is taken within each round; a target's figure is the "
        f"median of its rounds and its spread their {SPREAD} (25th to 75th percentile). "
        "PASS: the median within the bound; MISS: the whole spread beyond it; NOISE: the "
        "bound inside the spread (the machine's noise, reported, not chased)",
    ]


def rerun_notice(path: str) -> str | None:
    """A warning when the results file already holds a run of the code checked out now:
    results are committed once per change of code, never as reruns of the same commit."""
    if not os.path.exists(path) or "uncommitted" in commit():
        return None
    found = re.search(r"at commit (\w+)( with uncommitted changes)?", open(path).read())
    if found is None or found.group(2):
        return None
    unchanged = subprocess.run(["git", "diff", "--quiet", found.group(1), "HEAD", "--", "."] +
                               [f":(exclude){name}" for name in RESULTS_FILES],
                               cwd=os.path.join(HERE, ".."), capture_output=True)
    if unchanged.returncode != 0:
        return None
    return (f"note: {os.path.relpath(path)} already holds a run of this code (commit "
            f"{found.group(1)}); this run is for reading, not for committing")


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
    rounds = json.loads(done.stdout)
    return {THREADS_1: Timing(rounds["1"]), THREADS_2: Timing(rounds["2"])}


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
                        help="small images and 5 rounds: a smoke run")
    args = parser.parse_args()
    cases = QUICK if args.quick else FULL
    stem = "results-quick" if args.quick else "results"
    notice = None if args.quick else rerun_notice(os.path.join(HERE, stem + ".md"))
    if notice:
        progress(notice)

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
    print(summary(found))
    if notice:
        progress(notice)
    return 0


if __name__ == "__main__":
    sys.exit(main())
