"""Benchmark of the `blobscope` command as a whole process, against its targets.

For each blob mask (a PNG of 0 and 255, made by images.blobs): the wall time and peak
resident size of `blobscope MASK` with every output, beside those of `blobscope --version`
(the start-up) and the in-process work the command cannot avoid, timed here: reading
nothing, `blobscope.label` + `blobscope.regions` of the decoded mask and encoding the two
PNGs (the 16-bit label image and the overlay the command wrote). Targets: the command within
the start-up plus 3 x that work, and its peak within the start-up's plus the decoded input
plus 8 bytes a pixel. Writes command_results.md and its section of results.md.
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
from images import blobs
from sections import write_section

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = os.path.join(os.path.dirname(sys.executable), "blobscope")
TIME_FACTOR, BYTES_PER_PIXEL = 3, 8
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


def median_run(args, cwd, reps) -> tuple[float, int]:
    runs = [run_child(args, cwd) for _ in range(reps)]
    return statistics.median(t for t, _ in runs), max(m for _, m in runs)


def png(image: Image.Image, level: int) -> bytes:
    out = io.BytesIO()
    image.save(out, format="PNG", compress_level=level)
    return out.getvalue()


def unavoidable_seconds(mask: np.ndarray, overlay_path: str, reps: int) -> float:
    """label + regions of the decoded mask and encoding the two PNGs, median of `reps`."""
    overlay = Image.open(overlay_path)
    overlay.load()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        labels = blobscope.label(mask)
        blobscope.regions(mask)
        png(Image.fromarray(labels.astype(np.uint16)), 6)
        png(overlay, 1)
        times.append(time.perf_counter() - start)
        del labels
    return statistics.median(times)


def measure(side: int, folder: str, reps: int) -> dict:
    mask = blobs(side) * np.uint8(255)
    path = os.path.join(folder, f"blobs{side}.png")
    Image.fromarray(mask).save(path)
    args = [path, "--out", os.path.join(folder, "out"), "--overwrite"]
    run_child(args, folder)  # warm-up (and the overlay that is re-encoded below)
    command, command_peak = median_run(args, folder, reps)
    overlay = os.path.join(folder, "out", f"blobs{side}", "overlay.png")
    work = unavoidable_seconds(mask, overlay, reps)
    return {"side": side, "command": command, "peak": command_peak, "work": work,
            "decoded": mask.nbytes, "pixels": mask.size}


def verdict(ok: bool) -> str:
    return "PASS" if ok else "MISS"


def lines_for(results, start, start_peak, reps) -> list[str]:
    out = [
        "`make bench-command` runs the whole `blobscope` command (every output: features.json, "
        "features.csv, boundaries.json, labels.png, overlay.png, blobscope.json) on blob masks "
        "saved as 8-bit PNGs of 0 and 255, as separate processes, and measures each one's wall "
        "time (median of "
        f"{reps}, after one warm-up) and peak resident size (its own rusage). "
        f"Start-up: `blobscope --version` takes {start * 1000:.0f} ms and "
        f"{start_peak / 2**20:.0f} MiB. The unavoidable work is `blobscope.label` + "
        "`blobscope.regions` of the decoded mask and encoding the two PNGs, timed in one "
        "process.",
        "",
        "| image | command (s) | start-up + 3 × work (s) | time | peak (MiB) | "
        "start-up + input + 8 B/px (MiB) | memory | peak beyond start-up (B/px) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    verdicts = []
    for r in results:
        time_limit = start + TIME_FACTOR * r["work"]
        memory_limit = start_peak + r["decoded"] + BYTES_PER_PIXEL * r["pixels"]
        beyond = (r["peak"] - start_peak) / r["pixels"]
        name = f"blobs {r['side']}²"
        out.append(f"| {name} | {r['command']:.2f} | {time_limit:.2f} | "
                   f"{verdict(r['command'] <= time_limit)} | {r['peak'] / 2**20:.0f} | "
                   f"{memory_limit / 2**20:.0f} | {verdict(r['peak'] <= memory_limit)} | "
                   f"{beyond:.2f} |")
        verdicts.append(f"{verdict(r['command'] <= time_limit)} command {name}: "
                        f"{r['command']:.2f} s within start-up + 3 × work = {time_limit:.2f} s")
        verdicts.append(f"{verdict(r['peak'] <= memory_limit)} command {name}: peak "
                        f"{r['peak'] / 2**20:.0f} MiB within start-up + input + 8 B/px = "
                        f"{memory_limit / 2**20:.0f} MiB")
    return out + ["", "```"] + verdicts + ["```"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images: a smoke run")
    args = parser.parse_args()
    sides, reps = ((512, 1024), 2) if args.quick else ((4096, 8192), 3)
    with tempfile.TemporaryDirectory() as folder:
        run_child(["--version"], folder)
        start, start_peak = median_run(["--version"], folder, 5)
        results = []
        for side in sides:
            print(f"blobscope on blobs {side}²", file=sys.stderr, flush=True)
            results.append(measure(side, folder, reps))
    lines = lines_for(results, start, start_peak, reps)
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
