"""Benchmark of blobscope.dask: against dask-image's ndmeasure.label on a local cluster, against
labelling in memory on one machine, and one run beyond the engine's side limit.

    python bench/dask_run.py                  # the two comparisons (a few minutes)
    python bench/dask_run.py --quick          # small images: a smoke run
    python bench/dask_run.py --scale [SIDE]   # the run of SIDE x SIDE pixels (default 70000)

The comparisons are timed in rounds, one call of every job a round (timing.py), and each
target is judged on its per-round ratios (judge.py: PASS, MISS or NOISE). Writes
bench/dask_results.md (the comparisons and the scale run keep their own sections) and a short
pointer section at the end of bench/results.md.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import uuid

import dask
import dask.array as da
import distributed
import numpy as np
import psutil

sys.path.insert(0, os.path.dirname(__file__))
import blobscope.dask as bd  # noqa: E402
import sections  # noqa: E402
from judge import Verdict, judge, summary  # noqa: E402
from lazy_blobs import lazy_blobs  # noqa: E402
from timing import Job, measure_all  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "dask_results.md")
MAIN_RESULTS = os.path.join(HERE, "results.md")
ROUNDS = 5  # on the cluster
IN_MEMORY_ROUNDS = 9  # a fraction of a second each
PEER = "dask-image label"


def per_round(times, job, peer):
    """The job's time over the peer's, round by round (the rounds both were timed in)."""
    return [a / b for a, b in zip(times[job].samples, times[peer].samples)]


class WorkerMemory:
    """Polls the resident size of every worker process and keeps each one's peak."""

    def __init__(self, client, every=0.25):
        self.client, self.every, self.peaks = client, every, {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self):
        while not self._stop.is_set():
            try:
                sizes = self.client.run(lambda: psutil.Process().memory_info().rss)
            except Exception:  # a worker restarting; try again
                sizes = {}
            for worker, rss in sizes.items():
                self.peaks[worker] = max(self.peaks.get(worker, 0), rss)
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def against_dask_image(client, side, chunk, peer_rounds):
    from dask_image import ndmeasure

    image = lazy_blobs((side, side), chunk).astype(bool).persist()
    distributed.wait(image)

    def run(make):
        def once():
            # A fresh name for the input each time: the results of a repetition may still be
            # held on the cluster when the next one asks for the same keys.
            fresh = image.map_blocks(lambda block: block, dtype=image.dtype,
                                     name=f"input-{uuid.uuid4().hex}")
            result = make(fresh)
            result = client.persist(result)
            distributed.wait(result)
            del result
        return once

    # The peer takes minutes at full size: no warm-up, and only the first rounds.
    return measure_all([
        Job.simple(PEER, run(lambda fresh: ndmeasure.label(fresh)[0]), reps=peer_rounds,
                   warmup=lambda: None),
        Job.simple("bd.label", run(lambda fresh: bd.label(fresh))),
        Job.simple("bd.label + bd.regions",
                   run(lambda fresh: list(dask.persist(bd.label(fresh), bd.regions(fresh))))),
    ], ROUNDS)


def against_in_memory(side, chunk):
    """The in-memory baseline is blobscope.label + blobscope.regions where that package has
    them; otherwise the engine module's regionGeneration() + writeJSON() (no label image)."""
    import blobscope
    image = lazy_blobs((side, side), chunk).compute(scheduler="threads")
    if hasattr(blobscope, "regions"):
        baseline = "blobscope.label + blobscope.regions"

        def in_memory():
            blobscope.label(image), blobscope.regions(image)
    else:
        import Blobscope
        baseline = ("Blobscope: RegionManagement(array) + regionGeneration() + writeJSON(); "
                    "blobscope.label and blobscope.regions are not installed, so this pass makes "
                    "no label image while the Dask path makes one")

        def in_memory():
            engine = Blobscope.RegionManagement(image)
            engine.regionGeneration()
            engine.writeJSON()
    array = da.from_array(image, chunks=chunk)

    def on_dask():
        dask.compute(bd.label(array), bd.regions(array), scheduler="threads")

    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the engine's progress lines
    try:
        times = measure_all([Job.simple("in memory", in_memory), Job.simple("on Dask", on_dask)],
                            IN_MEMORY_ROUNDS)
    finally:
        os.dup2(saved, 1)
    return baseline, times


def scale_run(side, chunk, folder):
    image = lazy_blobs((side, side), chunk)
    target = os.path.join(folder, "labels.zarr")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="6GiB", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client, WorkerMemory(client) as memory:
        start = time.perf_counter()
        stored = bd.label(image).to_zarr(target, compute=False)
        _, table = dask.compute(stored, bd.regions(image))
        wall = time.perf_counter() - start
    # Labelling the corner alone may split a region that joins outside it, never merge two.
    corner = np.asarray(da.from_zarr(target)[:4096, :4096])
    alone = bd.label(image[:4096, :4096]).compute(scheduler="threads")
    pairs = np.unique(np.stack([corner.ravel(), alone.ravel()]), axis=1)
    refines = len(np.unique(pairs[1])) == pairs.shape[1] and ((corner > 0) == (alone > 0)).all()
    disk = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(target) for f in fs)
    return {"wall": wall, "peaks": sorted(memory.peaks.values()), "regions": len(table),
            "largest": int(table["pixel_area"].max()), "table_bytes": int(table.memory_usage().sum()),
            "disk": disk, "corner_refines": bool(refines),
            "ids": bool((table["ID"].to_numpy() == np.arange(1, len(table) + 1)).all())}


def write_section(path, title, lines):
    sections.write_section(path, title, lines, "Benchmark of blobscope.dask")


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), "unknown CPU")
    return f"{os.cpu_count()} cores ({model}), {psutil.virtual_memory().total / 2**30:.0f} GiB"


def comparisons(quick):
    side, chunk, memory_side = (4096, 1024, 2048) if quick else (16384, 2048, 8192)
    peer_rounds = ROUNDS if quick else 1
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        cluster_times = against_dask_image(distributed.get_client(), side, chunk, peer_rounds)
    baseline, memory_times = against_in_memory(memory_side, chunk)
    verdicts = [
        Verdict("bd.label / dask-image label", judge(per_round(cluster_times, "bd.label", PEER),
                                                     0.5)),
        Verdict("(bd.label + bd.regions) / dask-image label",
                judge(per_round(cluster_times, "bd.label + bd.regions", PEER), 1.0)),
        Verdict("Dask path / in memory",
                judge(per_round(memory_times, "on Dask", "in memory"), 2.0)),
    ]
    peer_runs = "one run" if peer_rounds == 1 else f"the first {peer_rounds}"
    lines = [
        f"One run on {machine()}, timed in rounds, one call of each job a round: Blobscope's "
        f"jobs in {ROUNDS} rounds on the cluster and {IN_MEMORY_ROUNDS} in memory after a "
        f"warm-up, dask-image's in {peer_runs} without one. Seconds are medians; a ratio is "
        "taken within each round and judged on the rounds' median and spread (interquartile "
        "range): PASS, the median within the bound; MISS, the whole spread beyond it; NOISE, "
        "the bound inside the spread.",
        "",
        f"Blobs {side}² (binary), chunks {chunk}², LocalCluster of 2 worker processes with 1 "
        "thread each, input persisted on the cluster, results persisted there:",
        "",
        "| run | seconds | / dask-image label |",
        "|---|---|---|",
    ] + [f"| {name} | {t.median:.2f} | "
         f"{statistics.median(per_round(cluster_times, name, PEER)):.3g}× |"
         for name, t in cluster_times.items()] + [
        "",
        f"Blobs {memory_side}², chunks {chunk}², threaded scheduler against one in-memory pass "
        f"({baseline}):",
        "",
        "| run | seconds |",
        "|---|---|",
        f"| in memory | {memory_times['in memory'].median:.2f} |",
        f"| bd.label + bd.regions, computed together | {memory_times['on Dask'].median:.2f} |",
        "",
        summary(verdicts) + ".",
        "",
    ] + [f"- {v.line()}" for v in verdicts]
    title = "Comparisons (smoke run)" if quick else "Comparisons"
    write_section(RESULTS, title, lines)
    print("\n".join(lines))


def scale(side, quick):
    chunk = 2048
    folder = tempfile.mkdtemp(prefix="blobscope-scale-", dir=os.environ.get("TMPDIR"))
    try:
        result = scale_run(side, chunk, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    gib = 2**30
    lines = [
        f"One run on {machine()}: blobs {side} × {side} ({side * side / 1e9:.2f} × 10⁹ pixels), "
        f"generated lazily chunk by chunk ({chunk}² chunks), bd.label written to zarr on disk and "
        "bd.regions computed in the same pass, on a LocalCluster of 2 worker processes with 1 "
        "thread each.",
        "",
        f"- wall time: {result['wall']:.0f} s ({result['wall'] / (side * side) * 1e9:.1f} ns per pixel)",
        "- peak resident memory per worker: "
        + ", ".join(f"{p / gib:.2f} GiB" for p in result["peaks"]),
        f"- object regions: {result['regions']:,} (ids 1..N in order: {result['ids']}); "
        f"largest {result['largest']:,} pixels",
        f"- the table in the client: {result['table_bytes'] / gib:.2f} GiB; labels on disk "
        f"(zarr, compressed): {result['disk'] / gib:.2f} GiB",
        "- the first 4096² of the written labels against labelling that corner alone (which "
        f"may split a region joined outside it, never merge two): consistent {result['corner_refines']}",
    ]
    write_section(RESULTS, "Smoke scale run" if quick else f"Scale: {side}²", lines)
    print("\n".join(lines))


def point_from_main_results():
    """Copies the figures of dask_results.md, the comparisons and the scale run, into their
    section of bench/results.md."""
    if not os.path.exists(MAIN_RESULTS) or not os.path.exists(RESULTS):
        return
    figures = [line.replace("## ", "### ", 1) if line.startswith("## ") else line
               for line in open(RESULTS).read().splitlines() if not line.startswith("# ")]
    sections.write_section(MAIN_RESULTS, "Larger than memory (blobscope.dask)", [
        "`make bench-dask` times blobscope.dask against dask-image's `ndmeasure.label` and "
        "against labelling in memory, and `make bench-dask BENCH_ARGS=--scale` runs one image "
        "beyond the engine's side limit; the figures of the last runs, from "
        "[dask_results.md](dask_results.md):",
    ] + figures, "Benchmark results")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images: a smoke run")
    parser.add_argument("--scale", nargs="?", type=int, const=70000, metavar="SIDE",
                        help="only the scale run, of SIDE x SIDE pixels (default 70000)")
    args = parser.parse_args()
    if args.scale:
        scale(args.scale, args.quick)
    else:
        comparisons(args.quick)
    point_from_main_results()
    return 0


if __name__ == "__main__":
    sys.exit(main())
