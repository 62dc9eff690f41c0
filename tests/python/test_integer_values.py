"""Images of every integer dtype and bool, of any values: regions of one equal value, 0 the
background, as scikit-image labels them; `value` in the image's dtype; values whose runs
keep equal digests (1 and 2**16, say) still apart."""
import numpy as np
import pytest
import skimage.measure

import blobscope
from blobscope import _native
from blobscope._values import coded

DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


def value_pool(dtype, rng):
    """Extremes, values far beyond int16 and values whose 16-bit folds collide."""
    info = np.iinfo(dtype)
    pool = [info.min, info.max, info.max - 1, info.min + 1, 1, 2]
    if info.bits > 16:
        pool += [2**16, 2**16 + 1, 2**16 * 3 + 2, 2**20 + 17]
    if info.bits > 32:
        pool += [2**32, 2**32 + 1, 2**32 + 2**16, 2**48 + 1]
    if info.min < 0 and info.bits > 16:
        pool += [-2**16, -2**16 - 1, -2**31 + 5]
    pool += rng.integers(info.min, info.max, 4, dtype=dtype, endpoint=True).tolist()
    return np.array([v for v in pool if info.min <= v <= info.max], dtype=dtype)


def random_images(dtype, seed, count=40):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        h, w = (int(x) for x in rng.integers(1, 40, 2))
        if dtype is bool:
            yield rng.random((h, w)) < rng.random()
            continue
        pool = value_pool(dtype, rng)[: int(rng.integers(1, 8))]
        image = pool[rng.integers(0, len(pool), (h, w))]
        image[rng.random((h, w)) < rng.random()] = 0
        yield image


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("dtype", DTYPES + [bool])
def test_every_dtype_is_labelled_as_scikit_image_labels_it(dtype, connectivity):
    for image in random_images(dtype, seed=len(str(dtype)) + connectivity):
        expected = skimage.measure.label(image, connectivity=connectivity, background=0)
        for tiles in (None, (1, 1)):
            labels = blobscope.label(image, tiles=tiles, connectivity=connectivity)
            np.testing.assert_array_equal(labels, expected)
            assert labels.dtype == np.int32
        table = blobscope.regions(image, connectivity=connectivity)
        assert table["value"].dtype == image.dtype
        np.testing.assert_array_equal(table["ID"], np.arange(1, expected.max() + 1))
        np.testing.assert_array_equal(table["value"], image[table["seed_row"], table["seed_col"]])
        np.testing.assert_array_equal(table["pixel_area"], np.bincount(expected.ravel())[1:])


@pytest.mark.parametrize("dtype", DTYPES[2:])
@pytest.mark.parametrize("layout", ["C", "Fortran", "strided", "big-endian"])
def test_large_images_of_wide_values_on_threads_and_in_any_layout(dtype, layout):
    rng = np.random.default_rng(3)
    pool = value_pool(dtype, rng)
    image = pool[rng.integers(0, len(pool), (1400, 1000))]
    image[rng.random(image.shape) < 0.5] = 0
    expected = skimage.measure.label(image, connectivity=2, background=0)
    view = {"C": image, "Fortran": np.asfortranarray(image),
            "strided": np.repeat(image, 2, axis=1)[:, ::2],
            "big-endian": image.astype(np.dtype(dtype).newbyteorder(">"))}[layout]
    for threads in (1, 4):
        np.testing.assert_array_equal(blobscope.label(view, n_threads=threads, connectivity=2),
                                      expected)


@pytest.mark.parametrize("dtype", DTYPES[4:])
@pytest.mark.parametrize("width", [1, 2, 7, 16, 33, 1000])
@pytest.mark.parametrize("connectivity", [1, 2])
def test_rows_of_a_run_in_every_column_with_colliding_values_stay_apart(dtype, width, connectivity):
    # A checkerboard of 1 and 2**16 (+ 2**32 where it fits): every row has a run in every
    # column, and each pixel's upper neighbour keeps the same 16-bit fold, so only the full
    # values of both rows tell the regions apart.
    high = 2**16 + (2**32 if np.iinfo(dtype).bits > 32 else 0)
    rows, cols = np.indices((9, width))
    image = np.where((rows + cols) % 2 == 0, 1, high).astype(dtype)
    image[4, width // 2] = 0
    expected = skimage.measure.label(image, connectivity=connectivity, background=0)
    for threads in (1, 3):
        labels = blobscope.label(image, n_threads=threads, connectivity=connectivity)
        np.testing.assert_array_equal(labels, expected)


def test_uint64_values_above_two_to_the_63_come_back_intact():
    image = np.zeros((3, 5), np.uint64)
    image[0, 0] = 2**64 - 1
    image[2, 4] = 2**63 + 1
    image[1, 2] = 2**63
    table = blobscope.regions(image)
    assert table["value"].tolist() == [2**64 - 1, 2**63, 2**63 + 1]


def test_a_zero_and_65535_mask_is_one_region_of_its_value():
    mask = np.zeros((4, 4), np.uint16)
    mask[1:3, 1:3] = 65535
    labels, num = blobscope.label(mask, return_num=True)
    assert num == 1 and labels[1:3, 1:3].all() and labels.sum() == 4
    assert blobscope.regions(mask)["value"].tolist() == [65535]
    np.testing.assert_array_equal(blobscope.remove_small(mask, min_object=5), np.zeros((4, 4)))


def edge_pixels(image):
    """Object pixels with a 4-neighbour of another value or on the image's edge (its values
    are not negative)."""
    padded = np.pad(image, 1, constant_values=-1)
    centre = padded[1:-1, 1:-1]
    differs = ((padded[:-2, 1:-1] != centre) | (padded[2:, 1:-1] != centre)
               | (padded[1:-1, :-2] != centre) | (padded[1:-1, 2:] != centre))
    return differs & (image != 0)


@pytest.mark.parametrize("connectivity", [1, 2])
def test_more_values_than_the_engine_holds_give_the_same_regions(connectivity):
    # 80,000 different values in cells of two pixels that touch at edges and corners, a
    # few of them repeated far apart.
    rng = np.random.default_rng(connectivity)
    cells = (rng.permutation(80_000).astype(np.int64) + 1).reshape(400, 200) * 1000
    image = np.repeat(cells, 2, axis=1)
    image[1::2] = np.roll(image[1::2], 1, axis=1)  # odd rows shifted: corners meet
    image[rng.random(image.shape) < 0.1] = 0
    image[0, 0] = image[-1, -1] = image[150, 250]
    assert len(np.unique(image)) > 70_000
    expected = skimage.measure.label(image, connectivity=connectivity, background=0)
    np.testing.assert_array_equal(blobscope.label(image, connectivity=connectivity), expected)
    np.testing.assert_array_equal(blobscope.label(image, tiles=(1, 1), connectivity=connectivity),
                                  expected)
    table = blobscope.regions(image, connectivity=connectivity)
    assert table["value"].dtype == image.dtype
    np.testing.assert_array_equal(table["value"], image[table["seed_row"], table["seed_col"]])
    np.testing.assert_array_equal(table["pixel_area"], np.bincount(expected.ravel())[1:])
    np.testing.assert_array_equal(blobscope.boundaries(image, connectivity=connectivity),
                                  edge_pixels(image))


def greedy_colours(numbers, connectivity):
    """The colouring as it was first written, one number at a time: each number > 0 in
    ascending order takes the smallest colour that no number it touches has yet."""
    rows, cols = numbers.shape
    steps = [(0, 1), (1, 0)] + ([(1, 1), (1, -1)] if connectivity == 2 else [])
    touching = {n: set() for n in range(int(numbers.max()) + 1)}
    for r in range(rows):
        for c in range(cols):
            for dr, dc in steps:
                if 0 <= r + dr < rows and 0 <= c + dc < cols:
                    a, b = int(numbers[r, c]), int(numbers[r + dr, c + dc])
                    if a != b and a and b:
                        touching[a].add(b)
                        touching[b].add(a)
    colour = [0] * len(touching)
    for n in range(1, len(touching)):
        used = {colour[m] for m in touching[n]}
        colour[n] = next(k for k in range(1, len(used) + 2) if k not in used)
    return colour


@pytest.mark.parametrize("connectivity", [1, 2])
def test_values_are_coloured_greedily_so_that_touching_values_differ(connectivity):
    rng = np.random.default_rng(11 + connectivity)
    for _ in range(30):
        shape = tuple(int(x) for x in rng.integers(1, 25, 2))
        numbers = rng.integers(0, int(rng.integers(2, 60)), shape).astype(np.int64)
        count = int(numbers.max()) + 1
        colours, crowded = _native.value_colours(numbers, count, connectivity, 2**16 - 1)
        assert crowded == -1
        assert colours.tolist() == greedy_colours(numbers, connectivity)


def test_a_value_touching_more_values_than_there_are_colours_is_named():
    # 1 and 2 touch, so they take colours 1 and 2, and 3 touches both (1 twice): with two
    # colours none is left for it, and it touches two different values.
    numbers = np.array([[1, 2, 1], [3, 3, 3]], dtype=np.int64)
    assert _native.value_colours(numbers, 4, 1, 2)[1] == 2
    colours, crowded = _native.value_colours(numbers, 4, 1, 3)
    assert crowded == -1 and colours.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("dtype", DTYPES[3:])
def test_wide_values_are_numbered_in_ascending_order(dtype):
    for image in random_images(dtype, seed=9, count=20):
        image[0, 0] = np.iinfo(dtype).max  # beyond int16, so that the values are numbered
        values, inverse = np.unique(image, return_inverse=True)
        ranks = np.cumsum(values != 0) * (values != 0)
        expected = ranks.astype(np.uint16).view(np.int16)[inverse.reshape(image.shape)]
        for layout in (image, np.asfortranarray(image), image.astype(image.dtype.newbyteorder(">"))):
            numbers, changed = coded(layout)
            assert changed and numbers.dtype == np.int16
            np.testing.assert_array_equal(numbers, expected)
