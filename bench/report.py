"""The results table (markdown) and the plot of time per pixel against image size."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import array_face_jobs as face  # noqa: E402
from jobs import (CONSTRUCT_GENERATE_REPORT, LABEL_REGIONPROPS, REMOVAL,  # noqa: E402
                  SKIMAGE_REMOVAL)
from judge import SPREAD, summary  # noqa: E402
from targets import GEN, THREADS_1, THREADS_2, Run  # noqa: E402

# (Blobscope job, peer job): the ratio is the median of Blobscope's time over the peer's,
# taken round by round.
RATIOS = [
    (GEN, "skimage label"),
    (GEN, "cc3d label"),
    (GEN, "scipy.ndimage.label"),
    (GEN, "cv2.connectedComponentsWithStats"),
    (CONSTRUCT_GENERATE_REPORT, LABEL_REGIONPROPS),
    (REMOVAL, SKIMAGE_REMOVAL),
    ("writeJSON()", GEN),
    (THREADS_2, THREADS_1),
    ("RegionManagement(rows)", "np.array(rows, dtype=np.int16)"),
    ("Create2DArrayFromNumpy", "a.tolist()"),
    ("writeImage()", "labels.tolist()"),
    ("imageToPyArray", "np.array(label rows, dtype=np.int32)"),
    ("RegionManagement(array)", "np.ascontiguousarray(a, dtype=np.int16)"),
    (face.LABEL, GEN),
    (face.LABEL, "skimage label"),
    (face.LABEL, "cc3d label"),
    (face.LABEL, "cv2.connectedComponentsWithStats"),
    (face.REGIONS, LABEL_REGIONPROPS),
    (face.REMOVE, face.SKIMAGE_REMOVE),
    (face.TWO_THREADS, face.ONE_AFTER_OTHER),
]
PLOTTED = [GEN, CONSTRUCT_GENERATE_REPORT, "skimage label", "cc3d label", "scipy.ndimage.label",
           "cv2.connectedComponentsWithStats", LABEL_REGIONPROPS]
NOTES = [
    "Medians in milliseconds; a ratio is Blobscope's time divided by the peer's in the same "
    "round, and the tables quote the median of the rounds, so below 1 Blobscope is faster.",
    f"Targets: the median of the per-round figures with their spread, the {SPREAD} (25th to "
    "75th percentile, interpolated). PASS: the median within the bound; MISS: the whole spread "
    "beyond it; NOISE: the bound inside the spread, the machine's noise larger than the "
    "distance to the bound (reported, not chased by rerunning). A job of fewer rounds (the "
    "count beside its median) pairs with the first rounds of its peer. The time per pixel "
    "of two sizes pairs every round of one with every round of the other, as they are timed "
    "minutes apart. Peak memory does not vary between runs and is judged plainly.",
    "`cc3d label` is `cc3d.connected_components(img + 1, connectivity=4)` with `img + 1` "
    "computed beforehand; `scipy.ndimage.label` and `cv2.connectedComponentsWithStats` use "
    "4-connectivity and run on the binary images only.",
    "`labels.tolist()` is the int32 array of the engine's label image turned into lists: the "
    "same Python ints that `writeImage()` builds. `np.array(label rows, dtype=np.int32)` "
    "reads those lists back, the floor for `imageToPyArray`.",
    "`imageToPyArray` takes 16-bit ids, so it is timed only where every id is at most 32767; "
    "elsewhere `writeImage()` is timed alone.",
    "The list phases and their floors are not run on the largest image, whose lists alone "
    "would take gigabytes.",
    "`removeSmallObjs(50, 50)` runs on a fresh engine after a generation in every repetition; "
    "only the removal is timed. Its peer is `remove_small_objects` then `remove_small_holes` "
    "(`max_size=49`, `connectivity=1`) on the mask `img != 0`.",
    "`engine regionGeneration(), 1 thread` and `2 threads` are timed by the engine's own tool "
    "(bench/engine_threads.cpp, alternating the two in rounds, each on an engine of its own): "
    "the module "
    "labels on the calling thread only, and the NumPy face's threads run the same engine code.",
    "field: a Gaussian-filtered random field cut into 16 equally common values; voronoi: the "
    "Voronoi cells of about 20,000 random points. skimage's regionprops is not run on them.",
    "The blobscope jobs include reading the array into the engine and building the results; "
    "the two images of the thread jobs are the image and its upside-down copy.",
    "Memory: the peak resident size of a fresh child process during the phase, minus its "
    "resident size just before it (image loaded, engine and the phase's inputs built).",
]


def _cell(value, fmt: str) -> str:
    return "—" if value is None else fmt.format(value)


def _median_cell(run: Run, image, job: str) -> str:
    timing = run.times.get(image.name, {}).get(job)
    if timing is None:
        return "—"
    usual = run.times[image.name][GEN].reps
    return f"{timing.median * 1e3:.3g}" + ("" if timing.reps == usual else f" ({timing.reps}×)")


def _table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def _jobs_in_order(run: Run) -> list[str]:
    seen = {}
    for image in run.images:
        for job in run.times.get(image.name, {}):
            seen.setdefault(job, None)
    return list(seen)


def markdown(run: Run, machine: list[str], verdicts: list) -> str:
    names = [s.name for s in run.images]
    out = ["# Benchmark results", ""] + [f"- {line}" for line in machine] + [""]
    out += ["## Targets", "", summary(verdicts) + ".", "", "```"] + [v.line() for v in verdicts]
    out += ["```", ""]
    out += ["## Ratios against the peers", ""]
    ratio_rows = [[f"{job} / {peer}"] + [_cell(run.ratio(s, job, peer), "{:.3g}×")
                                         for s in run.images] for job, peer in RATIOS]
    out += _table(["Blobscope / peer"] + names, ratio_rows) + [""]
    out += ["## Medians (ms)", ""]
    rows = [[f"rounds ({GEN})"] + [_cell(run.times[s.name][GEN].reps, "{}")
                                         for s in run.images]]
    rows += [[job] + [_median_cell(run, s, job) for s in run.images]
             for job in _jobs_in_order(run)]
    rows += [[f"{GEN}, ns per pixel"] + [_cell(run.time(s, GEN) * 1e9 / s.side ** 2, "{:.2f}")
                                          for s in run.images]]
    out += _table(["job"] + names, rows) + [""]
    out += ["## Peak memory of the engine's phases (bytes per pixel)", ""]
    phases = list(dict.fromkeys(p for m in run.memory.values() for p in m))
    out += _table(["phase"] + names,
                  [[p] + [_cell(run.memory.get(s.name, {}).get(p), "{:.2f}") for s in run.images]
                   for p in phases]) + [""]
    out += ["## Notes", ""] + [f"- {note}" for note in NOTES] + [""]
    return "\n".join(out)


def plot(run: Run, path: str) -> None:
    fig, ax = plt.subplots(figsize=(9, 6))
    markers = {"noise": "x", "multilabel": "s", "field": "^", "voronoi": "D"}
    for colour, job in zip(plt.rcParams["axes.prop_cycle"].by_key()["color"] * 2, PLOTTED):
        blobs = [(s.side ** 2, run.time(s, job)) for s in run.of_kind("blobs")
                 if run.time(s, job)]
        if blobs:
            ax.plot(*zip(*[(n, t * 1e9 / n) for n, t in blobs]), "o-", color=colour, label=job)
        for kind, marker in markers.items():
            for s in run.of_kind(kind):
                if run.time(s, job):
                    ax.plot(s.side ** 2, run.time(s, job) * 1e9 / s.side ** 2, marker,
                            color=colour, markersize=8)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("image size (pixels); lines: blobs, x: noise, square: multilabel, "
                  "triangle: field, diamond: voronoi")
    ax.set_ylabel("median time per pixel (ns)")
    ax.set_title("Time per pixel against image size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
