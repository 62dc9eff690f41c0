"""The region table of a byte mask (0 and one other value) on one thread, measured by bits
where the mask lies: the Blobscope module's features for 4-connected regions, and for both
connectivities the seeds, values, boxes, areas and boundaries of scikit-image's partition,
for widths on both sides of a 64-column word, single rows and columns, rows of object
pixels only and strided views; tiled calls and the background table as before."""
import json

import numpy as np
import pytest
import skimage.measure

import blobscope
from test_array_face_equivalence import (FLOAT_FEATURES, INT_FEATURES, boundary_mask,
                                         check_table_against_components, module_engine)

SHAPES = [(1, 1), (1, 200), (200, 1), (7, 63), (9, 64), (11, 65), (5, 129), (40, 300)]
MASKS = [(np.uint8, 1), (np.uint8, 255), (np.int8, -3), (bool, True)]


def random_mask(rng, shape, fill, dtype, value):
    mask = np.where(rng.random(shape) < fill, value, 0).astype(dtype)
    mask[1::5] = value  # every fifth row all object pixels: runs across every word
    return mask


def object_components(mask, connectivity):
    """scikit-image's object regions, numbered in row-major order of their first pixels;
    -1 on the background."""
    return skimage.measure.label(mask != 0, connectivity=connectivity, background=0) - 1


def check_against_partition(table, mask, connectivity):
    values = mask.astype(np.int16)
    components = object_components(mask, connectivity)
    edge = boundary_mask(values, components, *mask.shape)
    assert table["ID"].tolist() == list(range(1, components.max() + 2))
    assert table["value"].dtype == mask.dtype
    check_table_against_components(table, values, components, edge)


def check_against_module(table, mask, capfd):
    engine = module_engine(mask.astype(np.int16), None)
    report = json.loads(engine.writeJSON(), parse_int=str, parse_float=str)
    capfd.readouterr()  # the module's printed lines
    assert [int(i) for i in report] == table["ID"].tolist()
    for k, record in enumerate(report.values()):
        for name in INT_FEATURES:
            assert str(table[name][k]) == record[name], name
        for name in FLOAT_FEATURES:
            assert "%.6g" % table[name][k] == record[name], name  # as the report prints it


@pytest.mark.parametrize("dtype, value", MASKS)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_a_masks_table_is_the_modules(shape, dtype, value, capfd):
    rng = np.random.default_rng(hash(shape) % 2**32)
    for fill in (0.0, 0.1, 0.5, 0.9, 1.0):
        mask = random_mask(rng, shape, fill, dtype, value)
        table = blobscope.regions(mask, n_threads=1)
        check_against_module(table, mask, capfd)
        check_against_partition(table, mask, 1)


@pytest.mark.parametrize("dtype, value", MASKS)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_an_eight_connected_masks_table_is_the_partitions(shape, dtype, value):
    rng = np.random.default_rng(hash(shape) % 2**32 + 1)
    for fill in (0.0, 0.3, 0.5, 0.7, 1.0):
        mask = random_mask(rng, shape, fill, dtype, value)
        table = blobscope.regions(mask, n_threads=1, connectivity=2)
        check_against_partition(table, mask, 2)
        # The floats as the run labeller's table of the same values measures them.
        widened = blobscope.regions(mask.astype(np.int16), n_threads=1, connectivity=2)
        for name in FLOAT_FEATURES:
            np.testing.assert_array_equal(table[name], widened[name], err_msg=name)


@pytest.mark.parametrize("connectivity", [1, 2])
def test_a_strided_masks_table_is_its_copys(connectivity):
    rng = np.random.default_rng(6)
    wide = (rng.random((80, 401)) < 0.5).astype(np.uint8)
    view = wide[::2, 3:390]  # rows apart in memory
    table = blobscope.regions(view, n_threads=1, connectivity=connectivity)
    copied = blobscope.regions(np.ascontiguousarray(view), n_threads=1, connectivity=connectivity)
    for name, column in copied.items():
        np.testing.assert_array_equal(table[name], column, err_msg=name)
    check_against_partition(table, np.ascontiguousarray(view), connectivity)


@pytest.mark.parametrize("connectivity", [1, 2])
def test_tiles_and_the_background_of_a_mask_follow_its_objects(connectivity):
    # The object table by bits, the tiled and background tables by the engine: their ids
    # meet where the objects' end.
    rng = np.random.default_rng(9)
    mask = (rng.random((30, 130)) < 0.5).astype(np.uint8)
    objects = blobscope.regions(mask, n_threads=1, connectivity=connectivity)
    background = blobscope.regions(mask, background=True, n_threads=1, connectivity=connectivity)
    assert background["ID"][0] == objects["ID"][-1] + 1
    assert np.all(background["value"] == 0)
    assert objects["pixel_area"].sum() + background["pixel_area"].sum() == mask.size
    one_tile = blobscope.regions(mask, tiles=(1, 1), n_threads=1, connectivity=connectivity)
    for name, column in objects.items():
        np.testing.assert_array_equal(one_tile[name], column, err_msg=name)
