"""What is timed of the blobscope package on one image, and the peers of its removal and
of its threads."""
import threading

import numpy as np
import skimage.morphology

import blobscope
from timing import Job

LABEL = "blobscope.label(img)"
REGIONS = "blobscope.regions(img)"
REMOVE = "blobscope.remove_small(img, 50, 50)"
SKIMAGE_REMOVE = "skimage remove_small_objects + remove_small_holes"
TWO_THREADS = "blobscope.label on two images in two threads"
ONE_AFTER_OTHER = "blobscope.label on two images one after the other"


def skimage_removal(mask: np.ndarray) -> np.ndarray:
    # max_size is inclusive: 49 removes what has fewer than 50 pixels.
    kept = skimage.morphology.remove_small_objects(mask, max_size=49, connectivity=1)
    return skimage.morphology.remove_small_holes(kept, max_size=49, connectivity=1)


def in_two_threads(images: list[np.ndarray]) -> None:
    threads = [threading.Thread(target=blobscope.label, args=(image,)) for image in images]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def array_face_jobs(img: np.ndarray, threads: bool) -> list[Job]:
    """`threads`: also time two images at once (the second is the first upside down)."""
    mask = img != 0
    jobs = [
        Job.simple(LABEL, lambda: blobscope.label(img)),
        Job.simple(REGIONS, lambda: blobscope.regions(img)),
        Job.simple(REMOVE, lambda: blobscope.remove_small(img, 50, 50)),
        Job.simple(SKIMAGE_REMOVE, lambda: skimage_removal(mask)),
    ]
    if threads:
        pair = [img, np.ascontiguousarray(img[::-1])]
        jobs += [
            Job.simple(TWO_THREADS, lambda: in_two_threads(pair)),
            Job.simple(ONE_AFTER_OTHER, lambda: [blobscope.label(image) for image in pair]),
        ]
    return jobs
