"""The speed targets of the blobscope package, judged on one run's rounds (see targets.py)."""
from array_face_jobs import (LABEL, ONE_AFTER_OTHER, REGIONS, REMOVE, SKIMAGE_REMOVE,
                             TWO_THREADS)
from jobs import LABEL_REGIONPROPS
from judge import Verdict
from targets import GEN, Run, at_most, faster, main_blobs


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
        yield from faster(run, image, REGIONS, LABEL_REGIONPROPS, 30, "6")


def removal(run: Run):
    for image in run.images:
        yield from at_most(run, image, REMOVE, SKIMAGE_REMOVE, 1.0, "6")


def threads(run: Run):
    yield from at_most(run, main_blobs(run), TWO_THREADS, ONE_AFTER_OTHER, 0.6, "6")


def array_face_verdicts(run: Run) -> list[Verdict]:
    return [v for target in (labelling, table, removal, threads) for v in target(run)]
