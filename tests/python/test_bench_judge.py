"""The benchmark's judge (per-round figures and a bound in, PASS, MISS or NOISE out) and the
rounds it judges."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from judge import MISS, NOISE, PASS, Verdict, judge, summary  # noqa: E402
from timing import Job, measure_all  # noqa: E402

# Eight rounds 0.125 apart (exact in binary, so the edges are exact): median 0.9375, spread
# (the interquartile range) 0.71875 to 1.15625.
EIGHT = [0.5, 0.625, 0.75, 0.875, 1.0, 1.125, 1.25, 1.375]


@pytest.mark.parametrize("figures, bound, at_least, expected", [
    # at most the bound
    (EIGHT, 1.2, False, PASS),
    (EIGHT, 0.9375, False, PASS),  # the median exactly on the bound is within it
    (EIGHT, 0.9, False, NOISE),  # median beyond, bound inside the spread
    (EIGHT, 0.71875, False, NOISE),  # the bound exactly on the lower quartile is inside it
    (EIGHT, 0.7, False, MISS),  # the whole spread beyond
    (EIGHT, 0.55, False, MISS),  # the whole spread beyond, though the fastest round is within
    ([1.0, 1.0, 9.0, 1.0, 1.0], 1.0, False, PASS),  # one slow round moves neither median nor spread
    # all rounds equal: no spread, a plain judgement either way
    ([0.5] * 7, 0.5, False, PASS),
    ([0.5] * 7, 0.4999, False, MISS),
    # too few rounds for a spread to mean much, still judged
    ([1.2], 1.0, False, MISS),
    ([0.8], 1.0, False, PASS),
    ([0.75, 1.75], 1.0, False, NOISE),  # median 1.25, spread 1.0 to 1.5: the bound on its edge
    ([0.75, 2.0], 1.0, False, MISS),  # median 1.375, spread 1.0625 to 1.6875
    # at least the bound (a speed-up)
    (EIGHT, 0.9375, True, PASS),
    (EIGHT, 1.0, True, NOISE),
    (EIGHT, 1.15625, True, NOISE),  # the bound exactly on the upper quartile
    (EIGHT, 1.16, True, MISS),
    ([30.0], 20.0, True, PASS),
])
def test_verdicts(figures, bound, at_least, expected):
    assert judge(figures, bound, at_least).verdict == expected
    # the order of the rounds does not matter
    assert judge(figures[::-1], bound, at_least).verdict == expected


@pytest.mark.parametrize("figures", [EIGHT, [3.0, 1.0, 2.0], [5.0], [0.1, 0.4], list(range(11))])
def test_median_and_spread_are_numpy_quantiles(figures):
    found = judge(figures, 1.0)
    low, median, high = np.quantile(figures, [0.25, 0.5, 0.75])
    assert (found.low, found.median, found.high) == pytest.approx((low, median, high))
    assert found.rounds == len(figures)


@pytest.mark.parametrize("figures, bound", [([], 1.0), ([1.0, float("nan")], 1.0),
                                            ([1.0, float("inf")], 1.0), ([1.0], float("nan"))])
def test_refuses_what_cannot_be_judged(figures, bound):
    with pytest.raises(ValueError):
        judge(figures, bound)


@pytest.mark.parametrize("verdict, line", [
    (Verdict("1: a / b on img", judge([0.78, 0.83, 0.88], 1.0)),
     "PASS  1: a / b on img: 0.83× (spread 0.805–0.855, 3 rounds) ≤ 1×"),
    (Verdict("2: b faster than a", judge([2854.3], 100, at_least=True)),
     "PASS  2: b faster than a: 2854× (1 round, no spread) ≥ 100×"),
    (Verdict("8: two threads", judge([0.56, 0.62, 0.66], 0.6)),
     "NOISE 8: two threads: 0.62× (spread 0.59–0.64, 3 rounds) ≤ 0.6×"),
    # an edge that would round to the bound gets the digits that tell them apart
    (Verdict("8: two threads", judge([0.6004, 0.6004, 0.64], 0.6)),
     "MISS  8: two threads: 0.6004× (spread 0.6004–0.62, 3 rounds) ≤ 0.6×"),
    (Verdict("8: two threads", judge([0.59, 0.6, 0.61], 0.6)),
     "PASS  8: two threads: 0.6× (spread 0.595–0.605, 3 rounds) ≤ 0.6×"),
    (Verdict("4: memory", judge([10.5], 10), unit=" bytes per pixel", plain=True),
     "MISS  4: memory: 10.5 bytes per pixel ≤ 10 bytes per pixel"),
])
def test_lines(verdict, line):
    assert verdict.line() == line


def test_summary_counts_each_verdict():
    verdicts = [Verdict(str(i), judge(figures, 1.0))
                for i, figures in enumerate([[0.5], [0.9], [2.0], [0.75, 1.75]])]
    assert summary(verdicts) == "4 targets: 2 PASS, 1 MISS, 1 NOISE"


def test_rounds_interleave_the_jobs_and_a_shorter_job_takes_the_first_rounds():
    """Round i of every job is timed together, so that a ratio pairs the same moments."""
    calls = []

    def job(name, **options):
        return Job(name, lambda: lambda: calls.append(name), **options)

    jobs = [job("mine"), job("peer", reps=2), job("cheap", warmup=lambda: calls.append("w"))]
    times = measure_all(jobs, 3)
    assert calls == ["mine", "peer", "w"] + ["mine", "peer", "cheap"] * 2 + ["mine", "cheap"]
    assert {name: t.reps for name, t in times.items()} == {"mine": 3, "peer": 2, "cheap": 3}
