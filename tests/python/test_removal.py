import time
import warnings

import numpy as np
import pytest
import skimage.measure

import Blobscope
from conftest import thresholded_samples


def region_sizes(image):
    """Sizes of the object regions and of the background regions of a 0/1 image."""
    labels = skimage.measure.label(image, background=-1, connectivity=1)
    sizes = np.bincount(labels.ravel())
    objects = np.unique(labels[image != 0])
    background = np.unique(labels[image == 0])
    return sizes[objects], sizes[background]


def test_oscillating_removal_stops_with_a_warning(generated):
    engine = generated([[1, 1, 1, 0]])
    # The warning counts the cycles run: three, not an endless alternation.
    with pytest.warns(RuntimeWarning, match=r"removeSmallObjs stopped after 3 cycles"):
        engine.removeSmallObjs(4, 4)
    # Image and maps agree: the label image is the last painted one, labelled afresh.
    assert engine.writeImage() == [[0, 0, 0, 1]]
    assert engine.numRegions() == 1


def test_warning_as_error_reaches_the_caller(generated):
    engine = generated([[1, 1, 1, 0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            engine.removeSmallObjs2(4, 4, 1, 1)
    assert engine.numRegions() == 1  # still usable and consistent
    assert engine.extractBoundary(1) == '{"0":{"col":3,"row":0}}'


@pytest.mark.parametrize("threshold, kept", [(3, 1), (4, 0)])
def test_object_threshold_is_strict(threshold, kept, generated):
    engine = generated([[1, 1, 1, 0, 0, 0, 0, 0]])
    engine.removeSmallObjs(threshold, 0)
    assert engine.numRegions() == kept


def test_small_hole_is_filled_into_its_object(generated):
    image = np.zeros((7, 7), np.int16)
    image[1:6, 1:6] = 2
    image[3, 3] = 0
    engine = generated(image)
    engine.removeSmallObjs(0, 2)
    labels = np.array(engine.writeImage())
    assert engine.numRegions() == 1 and labels[3, 3] == 1 and (labels == 1).sum() == 25


def test_removal_before_generation_leaves_zeros(capfd):
    engine = Blobscope.RegionManagement([[3, 3], [0, 3]])
    engine.removeSmallObjs(0, 0)
    assert engine.writeImage() == [[0, 0], [0, 0]] and engine.numRegions() == 0


def test_zero_thresholds_merge_values_in_one_cycle(generated, capfd):
    engine = generated([[1, 2, 0], [0, 3, 0]])
    engine.removeSmallObjs(0, 0)
    out = capfd.readouterr().out
    assert out.count("Scanning for foreground objects") == 1
    assert engine.numRegions() == 1


@pytest.mark.parametrize("tf, tb", [(50, 50), (200, 10), (5, 400)])
def test_whole_and_one_tile_removal_agree(tf, tb, capfd):
    image = thresholded_samples()["coins>100"]
    a, b = Blobscope.RegionManagement(image), Blobscope.RegionManagement(image)
    a.regionGeneration()
    b.regionGeneration()
    capfd.readouterr()
    a.removeSmallObjs(tf, tb)
    out_a = capfd.readouterr().out
    b.removeSmallObjs2(tf, tb, 1, 1)
    assert capfd.readouterr().out == out_a
    assert a.writeImage() == b.writeImage() and a.writeJSON() == b.writeJSON()


@pytest.mark.parametrize("name", sorted(thresholded_samples()))
@pytest.mark.parametrize("tf, tb", [(30, 30), (500, 20), (10, 2000)])
def test_removal_leaves_no_small_regions(name, tf, tb, generated):
    image = thresholded_samples()[name]
    engine = generated(image)
    before = np.array(engine.writeImage())
    sizes_before = np.bincount(before.ravel())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        engine.removeSmallObjs(tf, tb)
    after = np.array(engine.writeImage())
    objects, holes = region_sizes((after != 0).astype(np.uint8))
    assert (objects >= tf).all() and (holes >= tb).all()
    kept = (before != 0) & (sizes_before[before] >= tf)
    assert (after[kept] != 0).all()
    assert engine.numRegions() == len(objects)


def test_tiled_removal_refuses_zero_counts_untouched(generated, capfd):
    engine = generated([[1, 0], [0, 1]])
    before = engine.writeImage(), engine.writeJSON()
    with pytest.raises(ValueError, match="tile counts must not be 0"):
        engine.removeSmallObjs2(5, 5, 0, 1)
    assert capfd.readouterr().out == ""
    assert (engine.writeImage(), engine.writeJSON()) == before


def test_uninitialised_engine_fails_in_relabelling(capfd):
    engine = Blobscope.RegionManagement()
    with pytest.raises(RuntimeError, match="^Unknown exception$"):
        engine.removeSmallObjs2(1, 1, 2, 2)
    assert "The class is not initialized properly" in capfd.readouterr().out
