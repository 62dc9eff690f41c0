"""Byte masks (0 and one other value) go by bits, 64 columns a word, on one thread and in
bands on several: scikit-image's partition and id order at every density, for widths on
both sides of a word, single rows and columns; byte images of several values keep them
apart."""
import numpy as np
import pytest
import skimage.measure

import blobscope

SHAPES = [(1, 1), (1, 200), (200, 1), (7, 63), (9, 64), (11, 65), (5, 129), (40, 300)]


def assert_partition(mask, connectivity, threads, what):
    """blobscope's labels and count of `mask` are scikit-image's."""
    expected = skimage.measure.label(mask, connectivity=connectivity, background=0)
    labels, num = blobscope.label(mask, return_num=True, connectivity=connectivity,
                                  n_threads=threads)
    np.testing.assert_array_equal(labels, expected, err_msg=what)
    assert num == expected.max(), what


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("dtype, value", [(np.uint8, 1), (np.uint8, 255), (np.int8, -3),
                                          (bool, True)])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_a_mask_is_scikit_images_partition(shape, dtype, value, connectivity):
    rng = np.random.default_rng(hash((shape, connectivity)) % 2**32)
    for fill in (0.0, 0.1, 0.45, 0.6, 0.9, 1.0):
        mask = np.where(rng.random(shape) < fill, value, 0).astype(dtype)
        assert_partition(mask, connectivity, 1, f"fill {fill}")


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("shape", [(4200, 127), (520, 1025), (300, 4097)],
                         ids=lambda s: f"{s[0]}x{s[1]}")
def test_a_mask_in_bands_is_scikit_images_partition(shape, connectivity):
    # Large enough for the call to cut it into bands on several threads.
    rng = np.random.default_rng(shape[1])
    for fill in (0.3, 0.55):
        mask = (rng.random(shape) < fill).astype(np.uint8)
        assert_partition(mask, connectivity, 8, f"fill {fill}")


@pytest.mark.parametrize("connectivity", [1, 2])
def test_a_strided_mask_is_labelled_as_its_copy(connectivity):
    rng = np.random.default_rng(5)
    wide = (rng.random((60, 301)) < 0.5).astype(np.uint8)
    view = wide[::2, 3:290:2]
    expected = skimage.measure.label(np.ascontiguousarray(view), connectivity=connectivity)
    np.testing.assert_array_equal(blobscope.label(view, connectivity=connectivity, n_threads=1),
                                  expected)


@pytest.mark.parametrize("connectivity", [1, 2])
def test_byte_images_of_several_values_keep_them_apart(connectivity):
    # Touching pixels of 1 and 2 are two regions, also where a third value comes late.
    rng = np.random.default_rng(8)
    image = (rng.random((50, 130)) < 0.6).astype(np.uint8)
    image[-1, -1] = 2
    image[:10, :] *= 2
    expected = skimage.measure.label(image, connectivity=connectivity, background=0)
    np.testing.assert_array_equal(blobscope.label(image, connectivity=connectivity, n_threads=1),
                                  expected)
