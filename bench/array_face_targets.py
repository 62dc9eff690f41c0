"""The speed targets of the blobscope package, judged on one run's medians."""
from array_face_jobs import (LABEL, ONE_AFTER_OTHER, REGIONS, REMOVE, SKIMAGE_REMOVE,
                             TWO_THREADS)
from jobs import LABEL_REGIONPROPS
from targets import GEN, Run, Verdict, at_most, main_blobs


def labelling(run: Run):
    for image in run.images:
        yield from at_most(run, image, LABEL, GEN, 1.1, "6")
    yield from at_most(run, main_blobs(run), LABEL, "skimage label", 0.3, "6")
    # With the machine's cores, against the peers' labelling (cv2's uses the cores too; it
    # runs on the binary images only).
    for image in run.images:
        yield from at_most(run, image, LABEL, "cc3d label", 0.5, "8")
        yield from at_most(run, image, LABEL, "cv2.connectedComponentsWithStats", 1.0, "8")


def table(run: Run):
    for image in [main_blobs(run)] + run.of_kind("noise"):
        ratio = run.ratio(image, REGIONS, LABEL_REGIONPROPS)
        if ratio is not None:
            yield Verdict(1 / ratio >= 30, f"6: {REGIONS} at least 30× faster than "
                                           f"{LABEL_REGIONPROPS} on {image.name}: "
                                           f"{1 / ratio:.1f}× faster")


def removal(run: Run):
    for image in run.images:
        yield from at_most(run, image, REMOVE, SKIMAGE_REMOVE, 1.0, "6")


def threads(run: Run):
    yield from at_most(run, main_blobs(run), TWO_THREADS, ONE_AFTER_OTHER, 0.6, "6")


def array_face_verdicts(run: Run) -> list[Verdict]:
    return [v for target in (labelling, table, removal, threads) for v in target(run)]
