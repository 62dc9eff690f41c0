"""What is timed on one image: the engine's phases and the peers' equivalent jobs."""
import cc3d
import cv2
import numpy as np
import scipy.ndimage
import skimage.measure
import skimage.morphology

import Blobscope as bs
from timing import Job

CONSTRUCT_GENERATE_REPORT = "RegionManagement(array) + regionGeneration() + writeJSON()"
LABEL_REGIONPROPS = "skimage label + regionprops_table"
REMOVAL = "removeSmallObjs(50, 50)"
SKIMAGE_REMOVAL = "skimage remove_small_objects + remove_small_holes"
REGIONPROPS = ("area", "centroid", "perimeter", "axis_major_length", "axis_minor_length",
               "orientation")
INT16_MAX = 32767


def generated_engine(img: np.ndarray) -> bs.RegionManagement:
    engine = bs.RegionManagement(img)
    engine.regionGeneration()
    return engine


def construct_generate_report(img: np.ndarray) -> str:
    engine = bs.RegionManagement(img)
    engine.regionGeneration()
    return engine.writeJSON()


def removal_on_fresh_engine(img: np.ndarray):
    engine = generated_engine(img)
    return lambda: engine.removeSmallObjs(50, 50)


def blobscope_jobs(img: np.ndarray, label_rows: list | None) -> list[Job]:
    """`label_rows` is the engine's writeImage() result, or None to skip the list phases."""
    generating = bs.RegionManagement(img)
    generated = generated_engine(img)
    jobs = [
        Job.simple("RegionManagement(array)", lambda: bs.RegionManagement(img)),
        Job.simple("regionGeneration()", generating.regionGeneration),
        Job.simple("regionGeneration2(4, 4)", lambda: generating.regionGeneration2(4, 4)),
        Job.simple("writeJSON()", generated.writeJSON),
        Job(REMOVAL, lambda: removal_on_fresh_engine(img)),
        Job.simple(CONSTRUCT_GENERATE_REPORT, lambda: construct_generate_report(img)),
    ]
    if label_rows is not None:
        rows = img.tolist()
        jobs += [
            Job.simple("Create2DArrayFromNumpy", lambda: bs.Create2DArrayFromNumpy(img)),
            Job.simple("RegionManagement(rows)", lambda: bs.RegionManagement(rows)),
            Job.simple("writeImage()", generated.writeImage),
        ]
        if generated.numRegions() <= INT16_MAX:  # imageToPyArray takes 16-bit ids only
            jobs.append(Job.simple("imageToPyArray", lambda: bs.imageToPyArray(label_rows)))
    return jobs


def label_and_regionprops(img: np.ndarray) -> dict:
    labels = skimage.measure.label(img, background=-1, connectivity=1)
    return skimage.measure.regionprops_table(labels, properties=REGIONPROPS)


def skimage_removal(mask: np.ndarray) -> np.ndarray:
    """The removal's peer: objects, then holes, of fewer than 50 pixels, 4-connected."""
    kept = skimage.morphology.remove_small_objects(mask, max_size=49, connectivity=1)
    return skimage.morphology.remove_small_holes(kept, max_size=49, connectivity=1)


def peer_jobs(img: np.ndarray, binary: bool, label_rows: list | None,
              regionprops_reps: int | None) -> list[Job]:
    """`regionprops_reps` None skips skimage's regionprops, which takes minutes on images
    of hundreds of thousands of regions."""
    shifted = img + 1  # cc3d leaves 0 unlabelled; shifted, the zeros are labelled too
    mask = img != 0
    four = scipy.ndimage.generate_binary_structure(2, 1)
    jobs = [
        Job.simple("skimage label", lambda: skimage.measure.label(img, background=-1,
                                                                  connectivity=1)),
        Job.simple("cc3d label", lambda: cc3d.connected_components(shifted, connectivity=4)),
        Job.simple("np.ascontiguousarray(a, dtype=np.int16)",
                   lambda: np.ascontiguousarray(img, dtype=np.int16)),
        Job.simple(SKIMAGE_REMOVAL, lambda: skimage_removal(mask)),
    ]
    if regionprops_reps is not None:
        # Its cost is per region in Python, so a corner of the image pays every one-time cost.
        jobs.append(Job.simple(LABEL_REGIONPROPS, lambda: label_and_regionprops(img),
                               reps=regionprops_reps,
                               warmup=lambda: label_and_regionprops(img[:256, :256])))
    if binary:
        jobs += [
            Job.simple("scipy.ndimage.label", lambda: scipy.ndimage.label(img, structure=four)),
            Job.simple("cv2.connectedComponentsWithStats",
                       lambda: cv2.connectedComponentsWithStats(img, connectivity=4)),
        ]
    if label_rows is not None:
        rows = img.tolist()
        labels = np.array(label_rows, dtype=np.int32)
        jobs += [
            Job.simple("a.tolist()", img.tolist),
            Job.simple("labels.tolist()", labels.tolist),
            Job.simple("np.array(rows, dtype=np.int16)", lambda: np.array(rows, dtype=np.int16)),
            Job.simple("np.array(label rows, dtype=np.int32)",
                       lambda: np.array(label_rows, dtype=np.int32)),
        ]
    return jobs
