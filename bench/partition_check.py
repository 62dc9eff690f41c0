"""Checks that the engine labels an image exactly as skimage does, up to renumbering, so a
fast wrong answer stops the benchmark."""
import re

import numpy as np
import skimage.measure

import Blobscope as bs
from engine_output import captured


class PartitionMismatch(AssertionError):
    pass


def _require(condition: bool, image: str, what: str) -> None:
    if not condition:
        raise PartitionMismatch(f"{image}: {what}")


def _printed_count(output: str, kind: str) -> int:
    match = re.search(rf"Number of {kind} regions created: (\d+)", output)
    return int(match.group(1)) if match else -1


def same_partition(a: np.ndarray, b: np.ndarray) -> bool:
    """True when the labels of `a` and `b` correspond one to one."""
    a, b = a.ravel(), b.ravel()
    a_to_b = np.zeros(int(a.max()) + 1, dtype=b.dtype)
    b_to_a = np.zeros(int(b.max()) + 1, dtype=a.dtype)
    a_to_b[a] = b
    b_to_a[b] = a
    return bool(np.array_equal(a_to_b[a], b) and np.array_equal(b_to_a[b], a))


def generate(img: np.ndarray) -> tuple[bs.RegionManagement, str]:
    engine = bs.RegionManagement(img)
    return engine, captured(engine.regionGeneration)


def check_partition(img: np.ndarray, image: str) -> list:
    """Returns the engine's label image rows after checking objects and background."""
    reference = skimage.measure.label(img, background=-1, connectivity=1)
    objects = img != 0
    expected_objects = len(np.unique(reference[objects]))
    expected_background = len(np.unique(reference[~objects]))

    engine, output = generate(img)
    label_rows = engine.writeImage()
    labels = np.array(label_rows, dtype=np.int64)
    _require(labels.shape == img.shape, image, f"label image of shape {labels.shape}")
    _require(np.array_equal(labels != 0, objects), image, "labels cover other pixels than objects")
    n = engine.numRegions()
    _require(n == expected_objects == _printed_count(output, "object"), image,
             f"{n} object regions, skimage finds {expected_objects}")
    _require(np.array_equal(np.unique(labels[objects]), np.arange(1, n + 1)), image,
             "object ids are not 1 to N")
    _require(_printed_count(output, "background") == expected_background, image,
             f"{_printed_count(output, 'background')} background regions, skimage finds "
             f"{expected_background}")

    # The background regions are not in the label image; labelling the zeros as objects of
    # a second engine shows them.
    background_engine, _ = generate(objects.view(np.uint8) ^ 1)
    background = np.array(background_engine.writeImage(), dtype=np.int64)
    _require(background_engine.numRegions() == expected_background, image,
             "background regions differ from skimage's")
    whole = np.where(objects, labels, background + n)
    _require(same_partition(whole, reference), image,
             "partition differs from skimage.measure.label(img, background=-1, connectivity=1)")
    return label_rows
