"""remove_small(..., keep_values=True) against a plain removal written with scikit-image's
labelling: small objects become 0, small holes bordering one value take it, holes between
values stay, rounds until nothing changes; the image's dtype and values kept."""
import numpy as np
import pytest
import scipy.ndimage
import skimage.measure
import skimage.morphology

import blobscope

CROSS = scipy.ndimage.generate_binary_structure(2, 1)


def expected_removal(image, min_object, min_hole, connectivity):
    image = image.copy()
    while True:
        changed = False
        objects = skimage.measure.label(image, connectivity=connectivity, background=0)
        for region in skimage.measure.regionprops(objects):
            if region.area < min_object:
                image[objects == region.label] = 0
                changed = True
        holes = skimage.measure.label(image == 0, connectivity=1, background=0)
        fills = []
        for region in skimage.measure.regionprops(holes):
            if region.area >= min_hole:
                continue
            hole = holes == region.label
            around = scipy.ndimage.binary_dilation(hole, CROSS) & ~hole
            values = np.unique(image[around])
            if len(values) == 1:
                fills.append((hole, values[0]))
        for hole, value in fills:
            image[hole] = value
            changed = True
        if not changed:
            return image


def label_map(rng, shape, dtype):
    """Cells of a few values far apart, with specks and pin-holes."""
    info = np.iinfo(dtype)
    values = rng.integers(max(info.min, -2**40), min(info.max, 2**40), 4, endpoint=True).astype(dtype)
    values[values == 0] = 1
    coarse = values[rng.integers(0, 4, (shape[0] // 4 + 1, shape[1] // 4 + 1))]
    image = np.kron(coarse, np.ones((4, 4), dtype=dtype))[: shape[0], : shape[1]]
    image[rng.random(shape) < 0.15] = 0
    specks = rng.random(shape) < 0.05
    image[specks] = values[rng.integers(0, 4, int(specks.sum()))]
    return image


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.int32, np.uint64, np.int64])
@pytest.mark.parametrize("connectivity", [1, 2])
def test_keep_values_is_the_plain_removal(dtype, connectivity):
    rng = np.random.default_rng(np.dtype(dtype).itemsize + connectivity)
    for trial in range(6):
        image = label_map(rng, tuple(int(x) for x in rng.integers(4, 30, 2)), dtype)
        min_object, min_hole = (int(x) for x in rng.integers(0, 8, 2))
        cleaned = blobscope.remove_small(image, min_object, min_hole, connectivity=connectivity,
                                         keep_values=True)
        assert cleaned.dtype == image.dtype
        np.testing.assert_array_equal(
            cleaned, expected_removal(image, min_object, min_hole, connectivity))


def test_a_hole_between_two_values_is_left_and_one_inside_a_value_filled():
    image = np.array([[3, 3, 3, 9, 9],
                      [3, 0, 3, 0, 9],
                      [3, 3, 3, 9, 9]], dtype=np.int32) * 10**6
    cleaned = blobscope.remove_small(image, min_hole=5, keep_values=True)
    expected = image.copy()
    expected[1, 1] = 3 * 10**6
    np.testing.assert_array_equal(cleaned, expected)


def test_an_erased_island_inside_a_cell_is_filled_by_the_cell():
    image = np.full((5, 5), 70000, np.uint32)
    image[2, 2] = 5
    cleaned = blobscope.remove_small(image, min_object=2, min_hole=2, keep_values=True)
    np.testing.assert_array_equal(cleaned, np.full((5, 5), 70000, np.uint32))


@pytest.mark.parametrize("connectivity", [1, 2])
def test_keep_values_on_a_mask_is_remove_small_objects(connectivity):
    mask = np.random.default_rng(4).random((40, 50)) < 0.45
    cleaned = blobscope.remove_small(mask, min_object=4, connectivity=connectivity,
                                     keep_values=True)
    assert cleaned.dtype == bool
    np.testing.assert_array_equal(cleaned, skimage.morphology.remove_small_objects(
        mask, max_size=3, connectivity=connectivity))


def test_keep_values_leaves_the_input_alone_and_takes_no_tiles():
    image = np.array([[1, 0], [0, 0]], np.int16)
    before = image.copy()
    assert not blobscope.remove_small(image, min_object=2, keep_values=True).any()
    np.testing.assert_array_equal(image, before)
    with pytest.raises(ValueError, match="tiles"):
        blobscope.remove_small(image, 1, 1, tiles=(1, 1), keep_values=True)
    with pytest.raises(TypeError, match="keep_values"):
        blobscope.remove_small(image, keep_values=1)
