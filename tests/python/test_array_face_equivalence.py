"""blobscope against the Blobscope module over random images, tilings, dtypes and memory
layouts: the same ids, features, boundary pixels in the same order and the same removal.
Background regions, which the module does not report, are checked against skimage's
components and numpy counts.

BLOBSCOPE_FACE_CASES sets the number of random cases and BLOBSCOPE_FACE_FIRST_SEED the seed
of the first (a failure names its seed); BLOBSCOPE_FACE_SECONDS instead runs cases from a
fresh seed for that long (`make fuzz` does)."""
import json
import warnings

import numpy as np
import pytest
import skimage.measure

import Blobscope
import blobscope
from conftest import case_seeds

FLOAT_FEATURES = ("thickness", "length", "width", "shapeIndex", "compactness", "elongatedness",
                  "asymmetry", "orientation", "fractal", "rectangularity", "ellipticity",
                  "triangularity")
INT_FEATURES = ("ID", "pixel_area", "area", "centroid_X", "centroid_Y", "perimeter")
INT16 = np.iinfo(np.int16)


def random_values(rng):
    rows, cols = rng.integers(1, 24, size=2)
    style = rng.integers(4)
    if style == 0:  # a mask
        return (rng.random((rows, cols)) < rng.uniform(0.2, 0.8)).astype(np.int16)
    if style == 1:  # a few small values, negatives included
        return rng.integers(-2, 3, size=(rows, cols)).astype(np.int16)
    if style == 2:  # blocky label map: few large regions, holes
        small = rng.integers(0, 3, size=(max(1, rows // 4), max(1, cols // 4)))
        return np.kron(small, np.ones((4, 4), np.int16))[:rows, :cols].astype(np.int16)
    return rng.choice(np.array([0, 1, INT16.min, INT16.max], np.int16), size=(rows, cols))


def dtypes_holding(values):
    """The dtypes that hold every value, bool for a 0/1 image."""
    found = [np.dtype(t) for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                   np.int64, np.uint64)
             if np.iinfo(t).min <= values.min() and values.max() <= np.iinfo(t).max]
    if values.min() >= 0 and values.max() <= 1:
        found.append(np.dtype(bool))
    return found


def laid_out(values, rng):
    """The values in a random dtype, byte order and memory layout."""
    dtype = rng.choice(dtypes_holding(values))
    if dtype.itemsize > 1 and rng.random() < 0.3:
        dtype = dtype.newbyteorder()
    array = values.astype(dtype)
    layout = rng.integers(5)
    if layout == 1:
        array = np.asfortranarray(array)
    elif layout == 2:  # a strided view into a larger array
        big = np.zeros((array.shape[0] * 2, array.shape[1] * 3), dtype)
        big[::2, ::3] = array
        array = big[::2, ::3]
    elif layout == 3:  # negative strides
        array = np.ascontiguousarray(array[::-1, ::-1])[::-1, ::-1]
    elif layout == 4:
        array = array.T.copy().T
    if rng.random() < 0.3:
        array.flags.writeable = False
    assert np.array_equal(array.astype(np.int16), values)
    return array


def random_tiles(rng, shape):
    if rng.random() < 0.4:
        return None
    # Beyond the side a tile has no rows: nothing is labelled.
    return int(rng.integers(1, shape[0] + 2)), int(rng.integers(1, shape[1] + 2))


def module_engine(values, tiles):
    engine = Blobscope.RegionManagement(values)
    if tiles is None:
        engine.regionGeneration()
    else:
        engine.regionGeneration2(*tiles)
    return engine


def tile_components(values, tiles):
    """skimage's 4-connected components of equal value within each whole tile, numbered
    across the image; -1 beyond the last whole tile."""
    rows, cols = values.shape
    down, across = tiles or (1, 1)
    height, width = rows // down, cols // across
    components = np.full(values.shape, -1, np.int64)
    if height == 0 or width == 0:
        return components, height, width
    offset = 0
    for k in range(down):
        for l in range(across):
            tile = (slice(k * height, (k + 1) * height), slice(l * width, (l + 1) * width))
            # Shifted above 0, no value is skimage's background.
            shifted = values[tile].astype(np.int32) - INT16.min + 1
            found = skimage.measure.label(shifted, background=0, connectivity=1)
            components[tile] = found + offset
            offset += found.max() + 1
    return components, height, width


def boundary_mask(values, components, height, width):
    """Pixels with a 4-neighbour of another value or outside their tile."""
    rows, cols = values.shape
    edge = np.zeros(values.shape, bool)
    r, c = np.indices(values.shape)
    for dr, dc in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        nr, nc = r + dr, c + dc
        inside = (nr >= 0) & (nr < rows) & (nc >= 0) & (nc < cols)
        nr, nc = np.clip(nr, 0, rows - 1), np.clip(nc, 0, cols - 1)
        same_tile = inside & (nr // max(height, 1) == r // max(height, 1)) & \
            (nc // max(width, 1) == c // max(width, 1))
        edge |= ~same_tile | (values[nr, nc] != values)
    return edge & (components >= 0)


def check_table_against_components(table, values, components, edge):
    """Value, seed, box, areas, perimeter and boundary centroid of every row from numpy."""
    for k, region_id in enumerate(table["ID"]):
        seed = table["seed_row"][k], table["seed_col"][k]
        pixels = components == components[seed]
        rr, cc = np.nonzero(pixels)
        assert (rr[0], cc[0]) == seed, f"region {region_id}: seed is its first pixel"
        assert table["value"][k] == values[seed]
        assert table["pixel_area"][k] == table["area"][k] == pixels.sum()
        assert (table["row_min"][k], table["col_min"][k], table["row_max"][k],
                table["col_max"][k]) == (rr.min(), cc.min(), rr.max(), cc.max())
        br, bc = np.nonzero(pixels & edge)
        assert table["perimeter"][k] == len(br)
        assert (table["centroid_X"][k], table["centroid_Y"][k]) == (bc.sum() // len(bc),
                                                                      br.sum() // len(br))
    # Ids follow the seeds tile by tile, in row-major order within a tile.
    assert np.all(np.diff(components[table["seed_row"], table["seed_col"]]) > 0)


def check_against_module(values, array, tiles, thresholds):
    engine = module_engine(values, tiles)
    labels, count = blobscope.label(array, return_num=True, tiles=tiles)
    assert labels.dtype == np.int32 and labels.shape == values.shape
    assert count == engine.numRegions()
    assert np.array_equal(labels, np.array(engine.writeImage(), dtype=np.int32))

    table = blobscope.regions(array, tiles=tiles)
    # Every number as the report prints it.
    report = json.loads(engine.writeJSON(), parse_int=str, parse_float=str)
    assert [int(i) for i in report] == table["ID"].tolist()
    for k, record in enumerate(report.values()):
        for name in INT_FEATURES:
            assert str(table[name][k]) == record[name], name
        for name in FLOAT_FEATURES:
            # The report prints each float32 as "%.6g".
            assert "%.6g" % table[name][k] == record[name], name

    components, height, width = tile_components(values, tiles)
    edge = boundary_mask(values, components, height, width)
    check_table_against_components(table, values, components, edge)
    background = blobscope.regions(array, background=True, tiles=tiles)
    assert background["ID"].tolist() == list(range(count + 1, count + 1 + len(background["ID"])))
    assert np.all(background["value"] == 0)
    check_table_against_components(background, values, components, edge)
    regions_found = len(table["ID"]) + len(background["ID"])
    assert regions_found == len(np.unique(components[components >= 0]))

    listed = json.loads(engine.extractAllBnd()).values()
    coords, starts = blobscope.boundary_pixels(array, tiles=tiles)
    assert coords.tolist() == [[p["row"], p["col"]] for p in listed]
    owners = np.repeat(np.arange(1, count + 1), np.diff(starts))
    assert owners.tolist() == [p["obid"] for p in listed] and starts[0] == 0
    marks = blobscope.boundaries(array, tiles=tiles)
    assert marks.dtype == bool
    assert np.array_equal(marks, edge & (values != 0))
    assert np.array_equal(np.argwhere(marks), np.unique(coords, axis=0).reshape(-1, 2))

    check_removal(values, array, tiles, thresholds)


def removal_outcome(removal):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = removal()
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    return result, [m.split(" ", 1)[1] for m in messages]  # the text after the method's name


def check_removal(values, array, tiles, thresholds):
    engine = module_engine(values, tiles)
    if tiles is None:
        _, theirs = removal_outcome(lambda: engine.removeSmallObjs(*thresholds))
    else:
        _, theirs = removal_outcome(lambda: engine.removeSmallObjs2(*thresholds, *tiles))
    cleaned, ours = removal_outcome(lambda: blobscope.remove_small(array, *thresholds,
                                                                  tiles=tiles))
    assert cleaned.dtype == np.uint8
    assert np.array_equal(cleaned, (np.array(engine.writeImage()) != 0).astype(np.uint8))
    assert ours == theirs


def test_random_images_give_the_modules_results(capfd):
    for seed in case_seeds("BLOBSCOPE_FACE", 3000):
        rng = np.random.default_rng(seed)
        values = random_values(rng)
        array = laid_out(values, rng)
        tiles = random_tiles(rng, values.shape)
        top = int(values.size) + 2
        thresholds = [int(rng.choice([0, rng.integers(0, top), 2**31 - 1], p=[0.2, 0.7, 0.1]))
                      for _ in range(2)]
        try:
            check_against_module(values, array, tiles, thresholds)
        except AssertionError as failure:
            raise AssertionError(f"seed {seed}: {values.shape} image as {array.dtype} "
                                 f"strides {array.strides}, tiles {tiles}, removal "
                                 f"{thresholds}\n{values}") from failure
        capfd.readouterr()  # the module's printed lines
