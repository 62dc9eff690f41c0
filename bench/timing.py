"""Wall times of calls in rounds, after one warm-up of each that is not counted.

The jobs of one image are timed in rounds, each job once a round, so that a job and the peer
it is compared with see the same machine: on a shared machine the speed drifts over seconds,
and timing all repetitions of one job before the next would put that drift into the ratios.
Each round's times are kept in order, so that a ratio is taken within a round (judge.py)."""
import gc
import statistics
import time
from dataclasses import dataclass
from typing import Callable


@dataclass
class Job:
    """`prepare()` does the untimed set-up of one repetition and returns the call to time."""
    name: str
    prepare: Callable[[], Callable[[], object]]
    reps: int | None = None  # overrides the image's repetition count
    warmup: Callable[[], object] | None = None  # a cheaper warm-up than a full call

    @staticmethod
    def simple(name: str, call: Callable[[], object], **options) -> "Job":
        return Job(name, lambda: call, **options)


@dataclass
class Timing:
    samples: list[float]  # seconds, one a round, in the order of the rounds

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    @property
    def reps(self) -> int:
        return len(self.samples)


def _timed(call: Callable[[], object]) -> float:
    gc.collect()
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    del result  # freeing the result is not part of the call
    return elapsed


def _warm_up(job: Job) -> None:
    if job.warmup is not None:
        job.warmup()
    else:
        _timed(job.prepare())


def measure_all(jobs: list[Job], reps: int,
                progress: Callable[[str], None] = lambda _: None) -> dict[str, Timing]:
    """Every job warmed up once, then `reps` rounds (a job's own `reps` where it has one)
    of one timed call of each job in turn. A job of fewer rounds runs in the first ones, so
    that its round i is the others' round i."""
    counts = {job.name: job.reps or reps for job in jobs}
    for job in jobs:
        progress(job.name)
        _warm_up(job)
    samples: dict[str, list[float]] = {job.name: [] for job in jobs}
    for round_ in range(max(counts.values(), default=0)):
        for job in jobs:
            if round_ < counts[job.name]:
                samples[job.name].append(_timed(job.prepare()))
    return {name: Timing(times) for name, times in samples.items()}
