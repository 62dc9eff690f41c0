"""The one judge of every benchmark target: the figures of a target's rounds and its bound in,
PASS, MISS or NOISE out.

A timed target's figure is taken once per round (a job and its peer timed in the same round,
so both see the same machine), and the judge looks at the median of the rounds and at their
spread, the interquartile range (the 25th to the 75th percentile, interpolated linearly
between the sorted figures as NumPy's default does):

- PASS: the median is within the bound;
- MISS: the whole spread is beyond the bound;
- NOISE: otherwise, the median beyond the bound and the bound inside the spread. The machine's
  noise is larger than the distance to the bound: reported, not chased by rerunning.

With one round the spread is that round's figure alone, so the judgement is plain; figures
that do not vary between runs (peak memory) are judged that way and printed without a spread.
"""
import math
from dataclasses import dataclass
from typing import Iterable, Sequence

PASS, MISS, NOISE = "PASS", "MISS", "NOISE"
SPREAD = "interquartile range"
LOW, HIGH = 0.25, 0.75  # the quantiles that bound the spread


def quantile(ordered: Sequence[float], q: float) -> float:
    """The `q` quantile of sorted figures, interpolated linearly between the closest ranks."""
    at = q * (len(ordered) - 1)
    below = math.floor(at)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (at - below)


@dataclass(frozen=True)
class Judgement:
    verdict: str  # PASS, MISS or NOISE
    median: float
    low: float  # the spread
    high: float
    rounds: int
    bound: float
    at_least: bool  # the figure must reach the bound (a speed-up) rather than stay below it


def judge(figures: Iterable[float], bound: float, at_least: bool = False) -> Judgement:
    """Judges per-round figures against `bound`: at most `bound`, or at least it."""
    ordered = sorted(figures)
    if not ordered:
        raise ValueError("no rounds to judge")
    if not all(math.isfinite(f) for f in ordered) or not math.isfinite(bound):
        raise ValueError(f"figures and bound must be finite numbers: {ordered} against {bound}")
    median, low, high = (quantile(ordered, q) for q in (0.5, LOW, HIGH))
    within = median >= bound if at_least else median <= bound
    beyond = high < bound if at_least else low > bound
    return Judgement(PASS if within else MISS if beyond else NOISE, median, low, high,
                     len(ordered), bound, at_least)


def number(x: float, digits: int = 3) -> str:
    """`digits` significant digits, without an exponent for the large speed-ups."""
    return f"{x:.0f}" if abs(x) >= 10 ** digits else f"{x:.{digits}g}"


def edge(x: float, bound: float) -> str:
    """A median or an edge of the spread, with the digits that tell it from the bound: a
    spread that reads 0.6–0.64 beside a bound of 0.6 would hide whether the bound is inside."""
    for digits in range(3, 7):
        text = number(x, digits)
        if x == bound or text != number(bound, digits):
            return text
    return text


@dataclass(frozen=True)
class Verdict:
    """A judged target and what its line names: `label: figure (spread) bound`."""
    label: str
    judgement: Judgement
    unit: str = "×"
    plain: bool = False  # a figure that does not vary between runs: no spread is printed

    @property
    def verdict(self) -> str:
        return self.judgement.verdict

    def line(self) -> str:
        j = self.judgement
        figure = f"{edge(j.median, j.bound)}{self.unit}"
        if not self.plain and j.rounds == 1:
            figure += " (1 round, no spread)"
        elif not self.plain:
            spread = f"{edge(j.low, j.bound)}–{edge(j.high, j.bound)}"
            figure += f" (spread {spread}, {j.rounds} rounds)"
        return (f"{j.verdict:<5} {self.label}: {figure} {'≥' if j.at_least else '≤'} "
                f"{number(j.bound)}{self.unit}")


def summary(verdicts: Sequence[Verdict]) -> str:
    counts = {state: sum(v.verdict == state for v in verdicts) for state in (PASS, MISS, NOISE)}
    return f"{len(verdicts)} targets: " + ", ".join(f"{n} {state}" for state, n in counts.items())
