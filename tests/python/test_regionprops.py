"""blobscope.regionprops_table and blobscope.regionprops on scikit-image's bundled images,
on bad input, on empty images and from racing threads, scikit-image's regionprops_table and
regionprops the oracle."""
import threading
import warnings

import numpy as np
import pytest
import scipy.ndimage as ndi
import skimage.data
import skimage.measure
import skimage.filters
import skimage.segmentation

import blobscope
from blobscope.measure import OBJECT_PROPERTIES, PROPERTIES
from test_regionprops_equivalence import assert_tables_equal

EVERY_PROPERTY = tuple(PROPERTIES)
SCALARS = tuple(p for p in PROPERTIES if p not in OBJECT_PROPERTIES)


def coins_watershed():
    """The coins image cut into touching cells by a watershed of its edges."""
    coins = skimage.data.coins()
    edges = skimage.filters.sobel(coins)
    markers = np.zeros(coins.shape, np.int32)
    markers[coins < 30] = 1
    markers[coins > 150] = 2
    markers, _ = ndi.label(skimage.segmentation.watershed(edges, markers) == 2)
    return skimage.segmentation.watershed(edges, markers, mask=coins > 60), coins


def bundled():
    labels, coins = coins_watershed()
    horse = skimage.measure.label(~skimage.data.horse())
    astronaut = skimage.data.astronaut()
    cells = skimage.segmentation.slic(astronaut, n_segments=300, start_label=1)
    return {
        "coins after a watershed": (labels, coins, None),
        "coins with spacing": (labels, coins.astype(np.float32), (0.5, 0.5)),
        "horse": (horse, None, (2.0, 0.5)),
        "astronaut superpixels": (cells, astronaut, None),
    }


@pytest.mark.parametrize("name", list(bundled()))
def test_bundled_images(name):
    labels, intensity, spacing = bundled()[name]
    names = [p for p in EVERY_PROPERTY
             if (intensity is not None or p not in blobscope.measure._NEEDS_INTENSITY)
             and (spacing is None or p not in ("moments_hu", "moments_weighted_hu"))
             and (spacing is None or spacing[0] == spacing[1] or not p.startswith("perimeter"))]
    theirs = skimage.measure.regionprops_table(labels, intensity, names, spacing=spacing)
    ours = blobscope.regionprops_table(labels, intensity, names, spacing=spacing)
    assert_tables_equal(ours, theirs, name)


def test_the_table_example_of_the_issue():
    labels, coins = coins_watershed()
    properties = ("label", "area", "centroid", "eccentricity", "solidity", "perimeter",
                  "intensity_mean")
    theirs = skimage.measure.regionprops_table(labels, coins, properties, spacing=(0.5, 0.5))
    ours = blobscope.regionprops_table(labels, intensity_image=coins, properties=properties,
                                       spacing=(0.5, 0.5))
    assert list(ours) == ["label", "area", "centroid-0", "centroid-1", "eccentricity",
                          "solidity", "perimeter", "intensity_mean"]
    assert_tables_equal(ours, theirs, "example")


LABELS = np.array([[1, 1, 0], [0, 2, 2]], np.int32)
BAD_INPUT = {
    "float labels": (LABELS.astype(float), None, ("label",), None),
    "bool labels": (LABELS > 0, None, ("label",), None),
    "one-dimensional labels": (np.ones(4, int), None, ("label",), None),
    "intensity of another shape": (LABELS, np.ones((3, 2)), ("label",), None),
    "intensity with two extra axes": (LABELS, np.ones((2, 3, 1, 1)), ("label",), None),
    "unknown property": (LABELS, None, ("label", "roundness"), None),
    "intensity property without intensity": (LABELS, None, ("intensity_mean",), None),
    "Hu moments with spacing": (LABELS, None, ("moments_hu",), (2.0, 2.0)),
    "weighted Hu moments with spacing": (LABELS, np.ones((2, 3)), ("moments_weighted_hu",), 0.5),
    "perimeter with anisotropic spacing": (LABELS, None, ("perimeter",), (1.0, 2.0)),
    "Crofton perimeter with anisotropic spacing": (LABELS, None, ("perimeter_crofton",), (1, 2)),
    "spacing of three": (LABELS, None, ("area",), (1.0, 1.0, 1.0)),
    "spacing not finite": (LABELS, None, ("area",), (1.0, np.inf)),
    "spacing of text": (LABELS, None, ("area",), ("a", "b")),
}


@pytest.mark.parametrize("case", list(BAD_INPUT))
def test_bad_input_raises_what_scikit_image_raises(case):
    labels, intensity, properties, spacing = BAD_INPUT[case]
    with pytest.raises(Exception) as theirs:
        skimage.measure.regionprops_table(labels, intensity, properties, spacing=spacing)
    with pytest.raises(theirs.type):
        blobscope.regionprops_table(labels, intensity, properties, spacing=spacing)


def test_errors_name_what_is_wrong():
    with pytest.raises(TypeError, match="float64"):
        blobscope.regionprops_table(LABELS.astype(np.float64))
    with pytest.raises(ValueError, match=r"\(2, 3\).*\(3, 2\)"):
        blobscope.regionprops_table(LABELS, np.ones((3, 2)))
    with pytest.raises(TypeError, match="complex"):
        blobscope.regionprops_table(LABELS, np.ones((2, 3), complex), ("intensity_mean",))


@pytest.mark.parametrize("intensity", [None, np.ones((4, 5), np.uint8), np.ones((4, 5, 3))])
def test_an_image_without_regions_gives_scikit_image_empty_columns(intensity):
    labels = np.zeros((4, 5), np.uint16)
    labels[0, 0] = -1 if labels.dtype.kind == "i" else 0
    names = [p for p in EVERY_PROPERTY
             if intensity is not None or p not in blobscope.measure._NEEDS_INTENSITY]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = skimage.measure.regionprops_table(labels, intensity, names)
    ours = blobscope.regionprops_table(labels, intensity, names)
    assert list(ours) == list(theirs)
    for name, column in theirs.items():
        assert ours[name].shape == (0,) and ours[name].dtype == column.dtype, name


def test_deprecated_names_are_accepted_and_kept_as_column_names():
    theirs = skimage.measure.regionprops_table(LABELS, properties=("Area", "bbox_area", "Centroid"))
    ours = blobscope.regionprops_table(LABELS, properties=("Area", "bbox_area", "Centroid"))
    assert_tables_equal(ours, theirs, "deprecated names")


def test_huge_sparse_ids_keep_their_values_and_order():
    labels = np.zeros((3, 4), np.uint64)
    labels[0, :2] = 2**64 - 1
    labels[2, 1:] = 2**63 + 5
    labels[1, 3] = 7
    table = blobscope.regionprops_table(labels, properties=("label", "area", "bbox"))
    np.testing.assert_array_equal(table["label"], np.array([7, 2**63 + 5, 2**64 - 1], np.uint64))
    np.testing.assert_array_equal(table["area"], [1, 3, 2])
    np.testing.assert_array_equal(table["bbox-1"], [3, 1, 0])


def rows_and_squares():
    """A region starting on every row, so that one starts on every band's first row, and
    squares of 3 x 3 in a checkerboard of two labels."""
    rows = np.repeat(np.arange(1, 601)[:, None], 300, axis=1)
    rows[::7, ::5] = 0
    squares = (np.indices((600, 300)) // 3).sum(axis=0) % 2 + 1
    return np.hstack([rows, squares + 600])


@pytest.mark.parametrize("image", ["coins", "rows and squares"])
@pytest.mark.parametrize("n_threads", [2, 5, 11])
def test_threads_split_the_image_without_changing_the_table(image, n_threads):
    labels, intensity = coins_watershed() if image == "coins" else (rows_and_squares(), None)
    names = SCALARS if intensity is not None else [
        p for p in SCALARS if p not in blobscope.measure._NEEDS_INTENSITY]
    one = blobscope.regionprops_table(labels, intensity, names, n_threads=1)
    many = blobscope.regionprops_table(labels, intensity, names, n_threads=n_threads)
    assert_tables_equal(many, one, f"{n_threads} threads")


def test_calls_racing_on_threads_agree():
    labels, coins = coins_watershed()
    expected = blobscope.regionprops_table(labels, coins, SCALARS)
    results, errors = [], []

    def measure():
        try:
            results.append(blobscope.regionprops_table(labels, coins, SCALARS))
        except Exception as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    threads = [threading.Thread(target=measure) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for result in results:
        assert_tables_equal(result, expected, "racing")


def test_regionprops_objects_give_scikit_image_values():
    labels, coins = coins_watershed()
    theirs = skimage.measure.regionprops(labels, coins, spacing=(1.0, 1.0))
    ours = blobscope.regionprops(labels, coins)
    assert [r.label for r in ours] == [r.label for r in theirs]
    for name in ("label", "area", "bbox", "centroid", "eccentricity", "orientation",
                 "perimeter", "euler_number", "intensity_mean", "solidity", "moments_hu",
                 "inertia_tensor_eigvals", "coords", "image_filled", "slice"):
        for mine, reference in zip(ours, theirs):
            got, expected = getattr(mine, name), getattr(reference, name)
            assert type(got) is type(expected) or np.isscalar(expected), (name, type(got))
            if name == "slice":
                assert got == expected
            else:
                np.testing.assert_allclose(np.asarray(got, float), np.asarray(expected, float),
                                           rtol=1e-6, atol=1e-9, err_msg=name)
    assert ours[0]["area"] == ours[0].area
    assert repr(ours[0]).startswith("<RegionProperties: label=")
    with pytest.raises(AttributeError):
        ours[0].roundness
    with pytest.raises(AttributeError, match="intensity_image"):
        blobscope.regionprops(labels)[0].intensity_mean
