"""blobscope.dask.regionprops_table against blobscope.regionprops_table in memory (the
oracle of the Dask face): random label images and chunkings, chunks of 1 x 1, regions
spanning many chunks, every scalar property.

BLOBSCOPE_REGIONPROPS_CASES sets the number of random cases (a failure names its seed)."""
import doctest
import os
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import blobscope
from blobscope.measure import OBJECT_PROPERTIES, PROPERTIES
from test_regionprops_equivalence import (assert_tables_equal, random_intensity,
                                          random_spacing, small_labels)

da = pytest.importorskip("dask.array")
bd = pytest.importorskip("blobscope.dask")

SCALARS = tuple(p for p in PROPERTIES if p not in OBJECT_PROPERTIES)
CASES = int(os.environ.get("BLOBSCOPE_REGIONPROPS_CASES", "60")) // 4


def scalar_names(intensity, spacing):
    scale = np.broadcast_to(np.ones(2) if spacing is None else np.asarray(spacing), (2,))
    return [p for p in SCALARS
            if (intensity is not None or p not in blobscope.measure._NEEDS_INTENSITY)
            and ((scale == 1).all() or p not in ("moments_hu", "moments_weighted_hu"))
            and (scale[0] == scale[1] or not p.startswith("perimeter"))]


def as_frame(table):
    return {name: np.asarray(column) for name, column in table.items()}


def compare(labels, intensity, spacing, chunks, what):
    names = scalar_names(intensity, spacing)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = blobscope.regionprops_table(labels, intensity, names, spacing=spacing)
        lazy = bd.regionprops_table(da.from_array(labels, chunks=chunks),
                                    None if intensity is None else da.from_array(intensity),
                                    names, spacing=spacing)
        got = lazy.compute(scheduler="sync")
    assert isinstance(got, pd.DataFrame)
    assert_tables_equal(as_frame(got), expected, what)


@pytest.mark.parametrize("seed", range(CASES))
def test_random_chunkings_equal_the_table_in_memory(seed):
    rng = np.random.default_rng(seed)
    labels = small_labels(rng).astype(rng.choice([np.int16, np.uint32, np.int64]))
    intensity = random_intensity(labels.shape, rng)
    spacing = random_spacing(rng)
    chunks = tuple(int(rng.integers(1, n + 1)) for n in labels.shape)
    compare(labels, intensity, spacing, chunks, f"seed {seed}, chunks {chunks}")


def test_chunks_of_one_pixel_and_a_region_spanning_all_of_them():
    yy, xx = np.mgrid[:13, :17]
    labels = (np.hypot(yy - 6, xx - 8) < 6).astype(np.uint8)  # a disc across every chunk
    labels[6, 8] = 0  # with a hole
    labels[0, :] = 2  # and a line along the border
    intensity = np.random.default_rng(1).random((13, 17, 3))
    compare(labels, intensity, None, (1, 1), "1 x 1 chunks")


@pytest.mark.parametrize("shape, chunks", [((1, 9), 1), ((9, 1), (2, 1)), ((1, 1), 1),
                                           ((2, 11), (1, 3))])
def test_images_thinner_than_the_margin(shape, chunks):
    labels = np.random.default_rng(2).integers(0, 3, shape)
    intensity = np.random.default_rng(3).random(shape)
    compare(labels, intensity, None, chunks, f"{shape} in chunks {chunks}")


def test_an_image_without_regions():
    compare(np.zeros((5, 6), np.int32), None, None, (2, 3), "empty")


def test_array_properties_are_refused_with_a_clear_error():
    labels = da.from_array(np.ones((4, 4), np.int32), chunks=2)
    with pytest.raises(ValueError, match="coords"):
        bd.regionprops_table(labels, properties=("label", "coords"))


@pytest.mark.parametrize("labels, error", [(np.ones((3, 3)), TypeError),
                                           (np.ones((3, 3, 3), int), TypeError)])
def test_bad_labels_raise_before_anything_is_computed(labels, error):
    with pytest.raises(error):
        bd.regionprops_table(da.from_array(labels))


def test_the_lazy_table_pickles_and_computes_on_threads():
    labels = np.kron(np.arange(1, 17).reshape(4, 4), np.ones((9, 7), int))
    lazy = bd.regionprops_table(da.from_array(labels, chunks=(10, 10)),
                                properties=("label", "area", "perimeter", "solidity"))
    again = pickle.loads(pickle.dumps(lazy))
    expected = blobscope.regionprops_table(labels, properties=("label", "area", "perimeter",
                                                               "solidity"))
    assert_tables_equal(as_frame(again.compute(scheduler="threads")), expected, "pickled")


def test_the_docstring_example_runs():
    import blobscope.dask_regionprops

    assert doctest.testmod(blobscope.dask_regionprops).failed == 0
