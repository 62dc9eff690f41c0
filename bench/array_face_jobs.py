"""What is timed of the blobscope package on one image, and the peer of its threads (the
peer of its removal is the engine's, in jobs.py)."""
import threading

import numpy as np

import blobscope
from jobs import SKIMAGE_REMOVAL as SKIMAGE_REMOVE  # noqa: F401 (the targets' name for it)
from timing import Job

LABEL = "blobscope.label(img)"
REGIONS = "blobscope.regions(img)"
REMOVE = "blobscope.remove_small(img, 50, 50)"
# Each call on one thread of its own (n_threads=1): what is timed is whether two Python
# threads label at once, with the interpreter lock released, not the strips within a call.
TWO_THREADS = "blobscope.label(n_threads=1) on two images in two threads"
# The pair of thread jobs takes about 40 ms a round, and on a shared machine whether the
# second core is free varies from second to second: they get more rounds than the image.
THREAD_JOB_REPS = 21
ONE_AFTER_OTHER = "blobscope.label(n_threads=1) on two images one after the other"


def in_two_threads(images: list[np.ndarray]) -> None:
    threads = [threading.Thread(target=blobscope.label, args=(image,), kwargs={"n_threads": 1})
               for image in images]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def array_face_jobs(img: np.ndarray, threads: bool) -> list[Job]:
    """`threads`: also time two images at once (the second is the first upside down)."""
    jobs = [
        Job.simple(LABEL, lambda: blobscope.label(img)),
        Job.simple(REGIONS, lambda: blobscope.regions(img)),
        Job.simple(REMOVE, lambda: blobscope.remove_small(img, 50, 50)),
    ]
    if threads:
        pair = [img, np.ascontiguousarray(img[::-1])]
        jobs += [
            Job.simple(TWO_THREADS, lambda: in_two_threads(pair), reps=THREAD_JOB_REPS),
            Job.simple(ONE_AFTER_OTHER, lambda: [blobscope.label(image, n_threads=1) for image in pair],
                       reps=THREAD_JOB_REPS),
        ]
    return jobs
