"""The speed targets of the engine, judged on one run's medians: each gives PASS or MISS
with the measured figure."""
from dataclasses import dataclass

from images import BenchImage
from jobs import CONSTRUCT_GENERATE_REPORT, LABEL_REGIONPROPS, REMOVAL, SKIMAGE_REMOVAL

GEN = "regionGeneration()"
THREADS_1 = "engine regionGeneration(), 1 thread"
THREADS_2 = "engine regionGeneration(), 2 threads"


@dataclass
class Verdict:
    passed: bool
    text: str

    def line(self) -> str:
        return f"{'PASS' if self.passed else 'MISS'}  {self.text}"


class Run:
    """Medians (seconds) and peak memory (bytes per pixel) of one benchmark run."""

    def __init__(self, images: list[BenchImage], times: dict, memory: dict):
        self.images, self.times, self.memory = images, times, memory

    def time(self, image: BenchImage, job: str) -> float | None:
        timing = self.times.get(image.name, {}).get(job)
        return timing.median if timing else None

    def ratio(self, image: BenchImage, job: str, peer: str) -> float | None:
        mine, theirs = self.time(image, job), self.time(image, peer)
        return None if mine is None or theirs is None else mine / theirs

    def of_kind(self, kind: str) -> list[BenchImage]:
        return sorted((s for s in self.images if s.kind == kind), key=lambda s: s.side)


def at_most(run: Run, image: BenchImage, job: str, peer: str, limit: float, label: str):
    ratio = run.ratio(image, job, peer)
    if ratio is not None:
        yield Verdict(ratio <= limit, f"{label}: {job} ≤ {limit:g}× {peer} on {image.name}: "
                                      f"{ratio:.2f}×")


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
        ratio = run.ratio(image, CONSTRUCT_GENERATE_REPORT, LABEL_REGIONPROPS)
        if ratio is not None:
            yield Verdict(1 / ratio >= needed,
                          f"2: {CONSTRUCT_GENERATE_REPORT} at least {needed}× faster than "
                          f"{LABEL_REGIONPROPS} on {image.name}: {1 / ratio:.1f}× faster")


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
        if used is not None:
            yield Verdict(used <= 10, f"4: peak memory of {GEN} on {image.name} ≤ 10 bytes per "
                                      f"pixel above the engine's image: {used:.2f} bytes per pixel")


def scaling(run: Run):
    blobs = run.of_kind("blobs")
    small, large = blobs[0], blobs[-1]
    t_small, t_large = run.time(small, GEN), run.time(large, GEN)
    if small is not large and t_small and t_large:
        ratio = (t_large / large.side ** 2) / (t_small / small.side ** 2)
        yield Verdict(ratio <= 1.3, f"5: time per pixel of {GEN} on {large.name} within 1.3× of "
                                    f"{small.name}: {ratio:.2f}×")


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
