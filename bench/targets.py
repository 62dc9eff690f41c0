"""The speed targets of the engine, judged on one run's rounds (judge.py): each gives PASS,
MISS or NOISE with the median figure and its spread.

A new target is a line in one of the functions below (or a new function added to the tuple
in `verdicts`), for instance `yield from at_most(run, image, JOB, PEER, 1.0, "9")` for "JOB
takes at most 1.0× PEER's time, round by round", or `faster(...)` for "at least N× faster".
JOB and PEER are the names of jobs timed on the image (jobs.py, array_face_jobs.py): a new
job is one `Job.simple(NAME, call)` line in those lists; it is then timed in every round of
the image, beside the others.
"""
import statistics
from itertools import product

from images import BenchImage
from judge import Verdict, judge
from jobs import CONSTRUCT_GENERATE_REPORT, LABEL_REGIONPROPS, REMOVAL, SKIMAGE_REMOVAL

GEN = "regionGeneration()"
THREADS_1 = "engine regionGeneration(), 1 thread"
THREADS_2 = "engine regionGeneration(), 2 threads"


class Run:
    """The timings (seconds, one a round) and peak memory (bytes per pixel) of one run."""

    def __init__(self, images: list[BenchImage], times: dict, memory: dict):
        self.images, self.times, self.memory = images, times, memory

    def samples(self, image: BenchImage, job: str) -> list[float] | None:
        timing = self.times.get(image.name, {}).get(job)
        return timing.samples if timing else None

    def time(self, image: BenchImage, job: str) -> float | None:
        timing = self.times.get(image.name, {}).get(job)
        return timing.median if timing else None

    def ratios(self, image: BenchImage, job: str, peer: str) -> list[float] | None:
        """The job's time over the peer's, round by round (the rounds both were timed in)."""
        mine, theirs = self.samples(image, job), self.samples(image, peer)
        if not mine or not theirs:
            return None
        return [a / b for a, b in zip(mine, theirs)]

    def ratio(self, image: BenchImage, job: str, peer: str) -> float | None:
        """The median of the per-round ratios."""
        ratios = self.ratios(image, job, peer)
        return None if ratios is None else statistics.median(ratios)

    def of_kind(self, kind: str) -> list[BenchImage]:
        return sorted((s for s in self.images if s.kind == kind), key=lambda s: s.side)


def at_most(run: Run, image: BenchImage, job: str, peer: str, limit: float, label: str):
    """The job takes at most `limit` times the peer's time."""
    ratios = run.ratios(image, job, peer)
    if ratios is not None:
        yield Verdict(f"{label}: {job} / {peer} on {image.name}", judge(ratios, limit))


def faster(run: Run, image: BenchImage, job: str, peer: str, needed: float, label: str):
    """The job is at least `needed` times faster than the peer."""
    ratios = run.ratios(image, peer, job)
    if ratios is not None:
        yield Verdict(f"{label}: {job} faster than {peer} on {image.name}",
                      judge(ratios, needed, at_least=True))


def main_blobs(run: Run) -> BenchImage:
    blobs = run.of_kind("blobs")
    return next((s for s in blobs if s.side == 4096), blobs[-1])


def labelling(run: Run):
    for image in run.images:
        limit = 1.5 if image.kind == "noise" else 1.0
        yield from at_most(run, image, GEN, "skimage label", limit, "1")
        yield from at_most(run, image, GEN, "cc3d label", 1.0, "1")


def whole_job(run: Run):
    for image, needed in [(main_blobs(run), 20)] + [(s, 100) for s in run.of_kind("noise")]:
        yield from faster(run, image, CONSTRUCT_GENERATE_REPORT, LABEL_REGIONPROPS, needed, "2")


def conversions(run: Run):
    for image in run.images:
        yield from at_most(run, image, "RegionManagement(rows)", "np.array(rows, dtype=np.int16)",
                            1.5, "3")
        yield from at_most(run, image, "Create2DArrayFromNumpy", "a.tolist()", 1.5, "3")
        yield from at_most(run, image, "writeImage()", "labels.tolist()", 1.5, "3")
        yield from at_most(run, image, "RegionManagement(array)",
                            "np.ascontiguousarray(a, dtype=np.int16)", 3.0, "3")


def memory(run: Run):
    for image in [main_blobs(run)] + run.of_kind("noise"):
        used = run.memory.get(image.name, {}).get(GEN)
        if used is not None:  # the same in every run: judged plainly
            yield Verdict(f"4: peak memory of {GEN} on {image.name} above the engine's image",
                          judge([used], 10), unit=" bytes per pixel", plain=True)


def scaling(run: Run):
    blobs = run.of_kind("blobs")
    small, large = blobs[0], blobs[-1]
    t_small, t_large = run.samples(small, GEN), run.samples(large, GEN)
    if small is not large and t_small and t_large:
        # The two images are timed minutes apart, so no round of one belongs with a round of
        # the other: every pair of their rounds is a figure.
        pixels = large.side ** 2 / small.side ** 2
        ratios = [a / b / pixels for a, b in product(t_large, t_small)]
        yield Verdict(f"5: time per pixel of {GEN} on {large.name} / on {small.name}",
                      judge(ratios, 1.3))


def removal(run: Run):
    for image in run.images:
        yield from at_most(run, image, REMOVAL, SKIMAGE_REMOVAL, 1.0, "6")


def report(run: Run):
    for image in run.of_kind("noise"):
        yield from at_most(run, image, "writeJSON()", GEN, 1.0, "7")


def threads(run: Run):
    for image in run.images:
        yield from at_most(run, image, THREADS_2, THREADS_1, 0.6, "8")


def verdicts(run: Run) -> list[Verdict]:
    return [v for target in (labelling, whole_job, conversions, memory, scaling, removal, report,
                             threads)
            for v in target(run)]
