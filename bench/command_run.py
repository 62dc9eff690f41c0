"""Benchmark of the `blobscope` command as a whole process, against its targets.

For each blob mask (a PNG of 0 and 255, made by images.blobs; 4096², 8192² and 20000²): the
wall time and peak resident size of `blobscope MASK` with the default outputs (features.csv,
labels.png, overlay.png, blobscope.json), beside those of `blobscope --version`
(the start-up) and the in-process work the command cannot avoid, timed here: reading
nothing, `blobscope.label` + `blobscope.regions` of the decoded mask and encoding the two
PNGs (the 16-bit label image and the overlay the command wrote). The three are timed in
rounds, one of each a round, so that a round's figure, the command's time over the start-up
plus 3 x that work, sees one state of the machine; the target (at most 1) is judged on the
rounds by judge.py. The peak of the command is judged plainly: within the start-up's plus
the decoded input plus 8 bytes a pixel. Writes command_results.md and its section of
results.md.
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import blobscope
from judge import Verdict, judge, summary
from sections import write_section

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = os.path.join(os.path.dirname(sys.executable), "blobscope")
TIME_FACTOR, BYTES_PER_PIXEL = 3, 8
Image.MAX_IMAGE_PIXELS = None  # the 20000² mask and its overlay are ours, not a bomb
SIDES, ROUNDS = (4096, 8192, 20000), 9
LARGE, LARGE_ROUNDS = 20000, 3  # about a minute a round: fewer rounds
QUICK_SIDES, QUICK_ROUNDS = (512, 1024), 3
TITLE = "The blobscope command"


def run_child(args, cwd) -> tuple[float, int]:
    """Wall seconds and peak resident bytes of one process (its own rusage, via wait4)."""
    start = time.perf_counter()
    child = subprocess.Popen([COMMAND, *args], cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"blobscope {' '.join(args)} failed: {child.stderr.read().decode()}")
    return seconds, usage.ru_maxrss * 1024


def png(image: Image.Image, level: int) -> bytes:
    out = io.BytesIO()
    image.save(out, format="PNG", compress_level=level)
    return out.getvalue()


def unavoidable_seconds(mask: np.ndarray, overlay: Image.Image) -> float:
    """label + regions of the decoded mask and encoding the two PNGs, timed once."""
    start = time.perf_counter()
    labels = blobscope.label(mask)
    blobscope.regions(mask)
    png(Image.fromarray(labels.astype(np.uint16)), 6)
    png(overlay, 1)
    seconds = time.perf_counter() - start
    del labels
    return seconds


def command_args(side: int, folder: str) -> list[str]:
    return [os.path.join(folder, f"blobs{side}.png"), "--out", os.path.join(folder, "out"),
            "--overwrite"]


def write_mask(side: int, folder: str) -> None:
    """blobs(side) as a PNG of 0 and 255, made in a child process: the peak the kernel
    reports for a child includes this process's own peak at the child's start, and making
    a 20000² mask here would lift it by more than a gigabyte."""
    subprocess.run([sys.executable, "-c", (
        "import sys; import numpy as np; from PIL import Image; from images import blobs; "
        "side, path = int(sys.argv[1]), sys.argv[2]; "
        "Image.fromarray(blobs(side) * np.uint8(255)).save(path)"),
        str(side), os.path.join(folder, f"blobs{side}.png")], cwd=HERE, check=True)


def first_run(side: int, folder: str) -> int:
    """Writes the mask and runs the command once: the warm-up, which also writes the overlay
    re-encoded later, and the peak. Every size's is taken before this process does any of
    the work itself (see write_mask)."""
    write_mask(side, folder)
    return run_child(command_args(side, folder), folder)[1]


def measure(side: int, folder: str, rounds: int) -> dict:
    """The command, the start-up and the work in `rounds` rounds, one of each a round."""
    args = command_args(side, folder)
    mask = np.asarray(Image.open(args[0]))
    overlay = Image.open(os.path.join(folder, "out", f"blobs{side}", "overlay.png"))
    overlay.load()
    unavoidable_seconds(mask, overlay)  # warm-up
    found: dict[str, list] = {"command": [], "start": [], "work": []}
    for _ in range(rounds):
        found["command"].append(run_child(args, folder)[0])
        found["start"].append(run_child(["--version"], folder)[0])
        found["work"].append(unavoidable_seconds(mask, overlay))
    return {"side": side, **found, "decoded": mask.nbytes, "pixels": mask.size}


def lines_for(results, start_peak, reps) -> list[str]:
    start = statistics.median(t for r in results for t in r["start"])
    out = [
        "`make bench-command` runs the whole `blobscope` command (its default outputs: "
        "features.csv, labels.png, overlay.png, blobscope.json) on blob masks "
        "saved as 8-bit PNGs of 0 and 255, as separate processes, and measures each one's wall "
        "time and peak resident size (its own rusage), after one warm-up, in "
        f"{reps} rounds ({LARGE_ROUNDS} for {LARGE}²) of the command, the start-up "
        f"(`blobscope --version`, "
        f"{start * 1000:.0f} ms and {start_peak / 2**20:.0f} MiB) and the unavoidable work "
        "(`blobscope.label` + `blobscope.regions` of the decoded mask and encoding the two "
        "PNGs, timed in this process). The time target is judged on the rounds' figures, the "
        "command's time over start-up + 3 × work in the same round: their median and spread "
        "(interquartile range); PASS: the median within the bound, MISS: the whole spread "
        "beyond it, NOISE: the bound inside the spread. Medians in the table; the peak is "
        "that of the warm-up run, made before this process does any of the work, judged plainly.",
        "",
        "| image | command (s) | start-up + 3 × work (s) | time | peak (MiB) | "
        "start-up + input + 8 B/px (MiB) | memory | peak beyond start-up (B/px) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    verdicts = []
    for r in results:
        limits = [s + TIME_FACTOR * w for s, w in zip(r["start"], r["work"])]
        peak = r["peak"]
        memory_limit = start_peak + r["decoded"] + BYTES_PER_PIXEL * r["pixels"]
        name = f"blobs {r['side']}²"
        on_time = Verdict(f"command {name}: time / (start-up + 3 × work)",
                          judge([c / limit for c, limit in zip(r["command"], limits)], 1.0))
        in_memory = Verdict(f"command {name}: peak within start-up + input + 8 B/px",
                            judge([peak / 2**20], memory_limit / 2**20), unit=" MiB",
                            plain=True)
        out.append(f"| {name} | {statistics.median(r['command']):.2f} | "
                   f"{statistics.median(limits):.2f} | {on_time.verdict} | {peak / 2**20:.0f} | "
                   f"{memory_limit / 2**20:.0f} | {in_memory.verdict} | "
                   f"{(peak - start_peak) / r['pixels']:.2f} |")
        verdicts += [on_time, in_memory]
    return out + ["", summary(verdicts) + ".", "", "```"] + [v.line() for v in verdicts] + \
        ["```"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images: a smoke run")
    args = parser.parse_args()
    sides, rounds = (QUICK_SIDES, QUICK_ROUNDS) if args.quick else (SIDES, ROUNDS)
    with tempfile.TemporaryDirectory() as folder:
        run_child(["--version"], folder)
        start_peak = max(run_child(["--version"], folder)[1] for _ in range(5))
        peaks = {side: first_run(side, folder) for side in sides}
        results = []
        for side in sides:
            print(f"blobscope on blobs {side}²", file=sys.stderr, flush=True)
            reps = LARGE_ROUNDS if side >= LARGE else rounds
            results.append({**measure(side, folder, reps), "peak": peaks[side]})
    lines = lines_for(results, start_peak, rounds)
    name = "command_results-quick.md" if args.quick else "command_results.md"
    with open(os.path.join(HERE, name), "w") as out:
        out.write(f"# Benchmark of the blobscope command\n\n## {TITLE}\n\n" + "\n".join(lines)
                  + "\n")
    if not args.quick:
        write_section(os.path.join(HERE, "results.md"), TITLE, lines, "Benchmark results")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
