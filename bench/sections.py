"""Sections of the results files that separate benchmark runs fill in: each run replaces its
own `## title` section and leaves the others, so that rerunning one bench keeps the figures
of the rest."""
import os
import re

# Written by bench/dask_run.py, bench/command_run.py, bench/regionprops_bench.py and
# bench/connectivity_bench.py, carried over by bench/run.py.
OWN_SECTIONS = ("Larger than memory (blobscope.dask)", "The blobscope command",
                "Measuring like scikit-image", "Labelling like the field")


def _pattern(title: str) -> re.Pattern:
    return re.compile(rf"^## {re.escape(title)}\n.*?(?=^## |\Z)", re.S | re.M)


def write_section(path: str, title: str, lines: list[str], heading: str) -> None:
    """Replaces (or appends) the section `## title` of a markdown file."""
    text = open(path).read() if os.path.exists(path) else f"# {heading}\n"
    section = f"## {title}\n\n" + "\n".join(lines) + "\n"
    pattern = _pattern(title)
    text = pattern.sub(lambda _: section + "\n", text) if pattern.search(text) \
        else text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as out:
        out.write(text.rstrip("\n") + "\n")


def carried_over(path: str) -> str:
    """The other benches' sections of the results file at `path`, to append to its new text."""
    if not os.path.exists(path):
        return ""
    text = open(path).read()
    found = [m.group(0).rstrip("\n") for title in OWN_SECTIONS
             for m in [_pattern(title).search(text)] if m]
    return "".join("\n" + part + "\n" for part in found)


def publish_section(title: str, lines: list[str], verdicts: list, quick: bool) -> int:
    """Writes a bench's section, its judged targets last, into bench/results.md (or the quick
    run's file) and prints it; returns the exit status."""
    from judge import summary

    lines = lines + ["", summary(verdicts) + ".", "", "```", *[v.line() for v in verdicts],
                     "```"]
    here = os.path.dirname(os.path.abspath(__file__))
    results = os.path.join(here, "results-quick.md" if quick else "results.md")
    write_section(results, title, lines, "Benchmark")
    print("\n".join(lines))
    print(summary(verdicts))
    return 0
