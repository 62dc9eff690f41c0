"""Median wall time of a call over several repetitions, after one warm-up that is not counted."""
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
    median: float  # seconds
    reps: int


def _timed(call: Callable[[], object]) -> float:
    gc.collect()
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    del result  # freeing the result is not part of the call
    return elapsed


def measure(job: Job, reps: int) -> Timing:
    reps = job.reps or reps
    if job.warmup is not None:
        job.warmup()
    else:
        _timed(job.prepare())
    samples = [_timed(job.prepare()) for _ in range(reps)]
    return Timing(statistics.median(samples), reps)
