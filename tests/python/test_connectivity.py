"""Object regions joined through corners (connectivity=2): scikit-image's partition and id
order, background regions still 4-connected, the same results on any number of threads,
strips and tiles, and boundaries that do not depend on the connectivity."""
import numpy as np
import pytest
import skimage.measure
import skimage.morphology

import blobscope

CONNECTIVITIES = [1, 2]


def random_image(rng, shape, values, fill):
    """Objects of `values` different values on a fraction `fill` of the pixels."""
    objects = rng.integers(1, values + 1, shape)
    return np.where(rng.random(shape) < fill, objects, 0).astype(np.int16)


def diagonal_chains(rng, side):
    """Chains of object pixels that touch only at corners: staircases and crossings of
    both diagonals, with plain noise between them."""
    image = random_image(rng, (side, side), 2, 0.15)
    for _ in range(side // 4):
        r, c = rng.integers(0, side, 2)
        step = 1 if rng.random() < 0.5 else -1
        value = rng.integers(1, 3)
        for k in range(int(rng.integers(2, side))):
            rr, cc = r + k, c + step * k
            if not (0 <= rr < side and 0 <= cc < side):
                break
            image[rr, cc] = value
            if 0 <= rr - 1 and 0 <= cc + 1 < side and image[rr - 1, cc + 1] == value:
                image[rr - 1, cc + 1] = 0  # keep the chain diagonal-only
    return image


def images(seed, count):
    rng = np.random.default_rng(seed)
    for k in range(count):
        h, w = (int(x) for x in rng.integers(1, 48, 2))
        yield random_image(rng, (h, w), int(rng.integers(1, 4)), float(rng.random()))
        yield diagonal_chains(rng, int(rng.integers(2, 48)))


@pytest.mark.parametrize("connectivity", CONNECTIVITIES)
def test_label_is_scikit_images_partition_in_first_pixel_order(connectivity):
    for image in images(seed=connectivity, count=150):
        expected = skimage.measure.label(image, connectivity=connectivity, background=0)
        labels, num = blobscope.label(image, return_num=True, connectivity=connectivity)
        np.testing.assert_array_equal(labels, expected)
        assert num == expected.max()


def test_a_diagonal_chain_is_one_object_and_closes_a_hole():
    ring = np.array([[0, 0, 1, 0, 0],
                     [0, 1, 0, 1, 0],
                     [1, 0, 0, 0, 1],
                     [0, 1, 0, 1, 0],
                     [0, 0, 1, 0, 0]], dtype=np.uint8)
    labels, num = blobscope.label(ring, return_num=True, connectivity=2)
    assert num == 1 and set(np.unique(labels)) == {0, 1}
    assert blobscope.label(ring, return_num=True)[1] == 8
    # The inside stays a region of its own: background is 4-connected.
    holes = blobscope.regions(ring, background=True, connectivity=2)
    assert sorted(holes["pixel_area"].tolist()) == [3, 3, 3, 3, 5]


def touching_strips_image(rng, rows, cols):
    """Large enough that the calls cut it into strips, with diagonal contacts on every row."""
    image = random_image(rng, (rows, cols), 2, 0.45).astype(np.uint8)
    image[::2, ::2] = 1
    image[1::2, 1::2] = 1
    image[1::2, ::2] = 0
    image[::2, 1::2] = 0
    return np.where(rng.random((rows, cols)) < 0.97, image, 0).astype(np.uint8)


@pytest.mark.parametrize("make", [
    lambda rng: random_image(rng, (1100, 700), 2, 0.55).astype(np.uint8),
    lambda rng: touching_strips_image(rng, 900, 800),
    lambda rng: diagonal_chains(rng, 900),
], ids=["noise", "checkerboard", "chains"])
@pytest.mark.parametrize("tiles", [None, (3, 2)])
def test_threads_strips_and_tiles_give_the_one_thread_results(make, tiles):
    image = make(np.random.default_rng(7))
    one = {"labels": blobscope.label(image, tiles=tiles, n_threads=1, connectivity=2),
           "table": blobscope.regions(image, tiles=tiles, n_threads=1, connectivity=2),
           "background": blobscope.regions(image, True, tiles=tiles, n_threads=1, connectivity=2)}
    if tiles is None:
        np.testing.assert_array_equal(
            one["labels"], skimage.measure.label(image, connectivity=2, background=0))
    for threads in (2, 3, 8, 64):
        np.testing.assert_array_equal(
            blobscope.label(image, tiles=tiles, n_threads=threads, connectivity=2), one["labels"])
        for background in (False, True):
            table = blobscope.regions(image, background, tiles=tiles, n_threads=threads,
                                      connectivity=2)
            expected = one["background" if background else "table"]
            assert table.keys() == expected.keys()
            for column in table:
                np.testing.assert_array_equal(table[column], expected[column], err_msg=column)


def test_tiles_cut_diagonal_contacts_too():
    image = np.eye(4, dtype=np.uint8)
    labels = blobscope.label(image, tiles=(2, 2), connectivity=2)
    np.testing.assert_array_equal(labels, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 2, 0], [0, 0, 0, 2]])


@pytest.mark.parametrize("seed", range(3))
def test_regions_measure_scikit_images_regions(seed):
    rng = np.random.default_rng(seed)
    image = diagonal_chains(rng, 60)
    table = blobscope.regions(image, connectivity=2)
    expected = skimage.measure.regionprops_table(
        skimage.measure.label(image, connectivity=2, background=0), intensity_image=image,
        properties=("label", "area", "bbox", "intensity_max"))
    np.testing.assert_array_equal(table["ID"], expected["label"])
    np.testing.assert_array_equal(table["pixel_area"], expected["area"])
    np.testing.assert_array_equal(table["value"], expected["intensity_max"])
    for ours, theirs in [("row_min", "bbox-0"), ("col_min", "bbox-1")]:
        np.testing.assert_array_equal(table[ours], expected[theirs])
    for ours, theirs in [("row_max", "bbox-2"), ("col_max", "bbox-3")]:
        np.testing.assert_array_equal(table[ours] + 1, expected[theirs])


def test_boundaries_do_not_depend_on_connectivity():
    for image in images(seed=11, count=40):
        np.testing.assert_array_equal(blobscope.boundaries(image, connectivity=2),
                                      blobscope.boundaries(image))


@pytest.mark.parametrize("seed", range(4))
def test_boundary_pixels_are_each_regions_edge_pixels_once(seed):
    image = diagonal_chains(np.random.default_rng(seed), 50)
    coords, starts = blobscope.boundary_pixels(image, connectivity=2)
    labels = skimage.measure.label(image, connectivity=2, background=0)
    edges = blobscope.boundaries(image)
    assert len(starts) == labels.max() + 1
    for region in range(labels.max()):
        mine = coords[starts[region]:starts[region + 1]]
        expected = np.argwhere((labels == region + 1) & edges)
        assert len({tuple(p) for p in mine.tolist()}) == len(mine)
        assert sorted(map(tuple, mine.tolist())) == sorted(map(tuple, expected.tolist()))
        # The fill starts at the region's first pixel.
        np.testing.assert_array_equal(mine[0], expected[0])


def test_boundary_pixels_reach_through_corners_in_fill_order():
    image = np.array([[1, 0, 1],
                      [0, 1, 0],
                      [1, 0, 1]], dtype=np.uint8)
    coords, starts = blobscope.boundary_pixels(image, connectivity=2)
    # From (0, 0): its only neighbour is (1, 1), whose corners follow up-right,
    # down-left, down-right.
    assert coords.tolist() == [[0, 0], [1, 1], [0, 2], [2, 0], [2, 2]]
    assert starts.tolist() == [0, 5]


@pytest.mark.parametrize("connectivity", CONNECTIVITIES)
@pytest.mark.parametrize("seed", range(3))
def test_remove_small_on_a_mask_is_remove_small_objects(connectivity, seed):
    rng = np.random.default_rng(seed)
    mask = diagonal_chains(rng, 64) != 0
    for k in (1, 2, 3, 6, 20):
        expected = skimage.morphology.remove_small_objects(mask, max_size=k - 1,
                                                           connectivity=connectivity)
        kept = blobscope.remove_small(mask, min_object=k, connectivity=connectivity)
        np.testing.assert_array_equal(kept, expected.astype(np.uint8))


@pytest.mark.parametrize("connectivity", [0, 3, -1, 1.0, 2.5, "2", None, True, (1,)])
@pytest.mark.parametrize("function", [
    blobscope.label, blobscope.regions, blobscope.boundaries, blobscope.boundary_pixels,
    blobscope.remove_small])
def test_other_connectivities_are_refused_by_name(connectivity, function):
    with pytest.raises(ValueError, match="connectivity"):
        function(np.ones((3, 3), dtype=np.uint8), connectivity=connectivity)
