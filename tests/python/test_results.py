import json
import time

import numpy as np
import pytest
import skimage.measure

import Blobscope
from conftest import assert_no_slower_than, same_partition, thresholded_samples

A = np.arange(6, dtype=np.int32).reshape(2, 3)


@pytest.mark.parametrize("array, expected", [
    (np.zeros((0, 5), np.int32), []),
    (np.zeros((3, 0), np.int32), [[], [], []]),
    (np.array([[255, 0]], np.uint8), [[255, 0]]),
    (np.array([[-1, 7]], np.int8), [[-1, 7]]),
    (np.array([[1.7, -1.7]]), [[1, -1]]),
    (np.array([[True, False]]), [[1, 0]]),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]]),
    (A.T, [[0, 3], [1, 4], [2, 5]]),
    (A[:, ::2], [[0, 2], [3, 5]]),
    (np.asfortranarray(A), A.tolist()),
    (np.array([[2**31 - 1, -2**31]], np.int32), [[2**31 - 1, -2**31]]),
])
def test_create_2d_array_from_numpy(array, expected):
    rows = Blobscope.Create2DArrayFromNumpy(array)
    assert rows == expected
    assert all(type(v) is int for row in rows for v in row)


@pytest.mark.parametrize("array, ndim", [
    (np.zeros((2, 2, 2), np.int32), 3), (np.zeros(4, np.uint8), 1), (np.int32(5), 0),
])
def test_create_2d_array_refuses_other_dimensions(array, ndim):
    with pytest.raises(ValueError, match=f"array has incorrect number of dimensions: {ndim}; expected 2"):
        Blobscope.Create2DArrayFromNumpy(array)


@pytest.mark.parametrize("rows, shape", [
    ([], (0, 0)), ([[], []], (2, 0)), ([[-32768, 32767]], (1, 2)), ([[1, 2, 3], [4, 5, 6, 7]], (2, 3)),
])
def test_image_to_py_array(rows, shape):
    array = Blobscope.imageToPyArray(rows)
    assert array.dtype == np.int32 and array.shape == shape and array.flags.c_contiguous
    assert array.tolist() == [row[:shape[1]] for row in rows]


def test_image_to_py_array_refusals():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Blobscope.imageToPyArray([[40000]])
    with pytest.raises(ValueError, match="row 1 has 1 values, fewer than the 2 of the first row"):
        Blobscope.imageToPyArray([[1, 2], [3]])


@pytest.mark.parametrize("name", sorted(thresholded_samples()))
def test_label_image_round_trip(name, generated):
    image = thresholded_samples()[name]
    engine = generated(Blobscope.Create2DArrayFromNumpy(image))
    rows = engine.writeImage()
    assert len(rows) == image.shape[0] and all(len(r) == image.shape[1] for r in rows)
    labels = Blobscope.imageToPyArray(rows)
    assert labels.shape == image.shape
    theirs = skimage.measure.label(image, background=-1, connectivity=1)
    assert np.array_equal(labels != 0, image != 0)
    assert same_partition(labels, theirs, image != 0)
    assert engine.writeImage() == rows  # reading changes nothing


def test_reads_before_generation(capfd):
    engine = Blobscope.RegionManagement([[1, 0, 2]])
    assert engine.writeImage() == [[0, 0, 0]]
    assert engine.writeJSON() == engine.extractAllBnd() == engine.extractBoundary(1) == "{}"
    assert engine.numRegions() == 0


def test_two_region_report_example(generated):
    engine = generated([[1, 0, 0, 0], [0, 0, 2, 2], [0, 0, 2, 2]])
    assert engine.writeJSON() == (
        '{"1":{"ID":1,"pixel_area":1,"area":1,"centroid_X":0,"centroid_Y":0,"perimeter":1,'
        '"thickness":0,"length":0,"width":0,"shapeIndex":3.54491,"compactness":12.5664,'
        '"elongatedness":1,"asymmetry":0,"orientation":0,"fractal":0,"rectangularity":0,'
        '"ellipticity":0,"triangularity":0},"2":{"ID":2,"pixel_area":4,"area":4,"centroid_X":2,'
        '"centroid_Y":1,"perimeter":4,"thickness":0,"length":3.4641,"width":2,"shapeIndex":1.77245,'
        '"compactness":3.14159,"elongatedness":1.73205,"asymmetry":0.42265,"orientation":0.785398,'
        '"fractal":0,"rectangularity":0.57735,"ellipticity":0.54038,"triangularity":0.790123}}')


def test_boundary_examples(generated):
    image = np.zeros((9, 8), np.int16)
    image[2, 5:7] = 1
    image[7, 1] = 3
    engine = generated(image)
    assert engine.extractBoundary(1) == '{"0":{"col":5,"row":2},"1":{"col":6,"row":2}}'
    assert engine.extractAllBnd() == ('{"0":{"obid":1,"col":5,"row":2},"1":{"obid":1,"col":6,"row":2},'
                                      '"2":{"obid":2,"col":1,"row":7}}')
    background_id = engine.numRegions() + 1
    for missing in (0, -1, 3, background_id, 2**31 - 1):
        assert engine.extractBoundary(missing) == "{}"


KEYS = ["ID", "pixel_area", "area", "centroid_X", "centroid_Y", "perimeter", "thickness", "length",
        "width", "shapeIndex", "compactness", "elongatedness", "asymmetry", "orientation", "fractal",
        "rectangularity", "ellipticity", "triangularity"]


def test_reports_agree_with_the_label_image(generated):
    image = thresholded_samples()["camera quantised"]
    engine = generated(image)
    labels = np.array(engine.writeImage())
    report = json.loads(engine.writeJSON())
    assert report, "the sample has object regions"
    assert [int(k) for k in report] == list(range(1, engine.numRegions() + 1))
    everything = json.loads(engine.extractAllBnd())
    assert list(everything) == [str(k) for k in range(len(everything))]
    assert sum(r["perimeter"] for r in report.values()) == len(everything)
    for key, record in report.items():
        assert list(record) == KEYS and record["ID"] == int(key)
        assert record["pixel_area"] == int((labels == int(key)).sum())
        one = json.loads(engine.extractBoundary(int(key)))
        assert len(one) == record["perimeter"] and list(one) == [str(k) for k in range(len(one))]
        assert all(labels[p["row"], p["col"]] == int(key) for p in one.values())
    obids = [e["obid"] for e in everything.values()]
    assert obids == sorted(obids)
    # Every read is repeatable and leaves the engine as it was.
    assert json.loads(engine.writeJSON()) == report
    assert engine.extractAllBnd() == engine.extractAllBnd()


def test_report_text_is_compact_and_negative_orientation_signed(generated):
    engine = generated([[0, 0, 1], [0, 1, 1], [1, 1, 0]])
    text = engine.writeJSON()
    assert not any(ch in text for ch in " \t\n")
    record = json.loads(text)["1"]
    assert record["orientation"] < 0 and '"orientation":-' in text


@pytest.mark.parametrize("view, message", [
    (np.broadcast_to(np.int32(1), (65536, 65537)), "image of 4295032832 pixels exceeds the limit"),
    (np.broadcast_to(np.uint8(1), (65536, 65537)), "image of 4295032832 pixels exceeds the limit"),
    # Other element types would be cast to a full int32 copy first.
    (np.broadcast_to(np.uint16(1), (65536, 65537)), "image of 4295032832 pixels exceeds the limit"),
    (np.broadcast_to(np.float64(1), (4, 65536, 65537)), "array has incorrect number of dimensions: 3"),
])
def test_create_2d_array_refuses_more_pixels_than_an_image_can_have(view, message):
    with pytest.raises(ValueError, match=message):
        Blobscope.Create2DArrayFromNumpy(view)

    def refuse():
        with pytest.raises(ValueError):
            Blobscope.Create2DArrayFromNumpy(view)

    # Refused by its shape: quicker than converting 256 x 256 pixels, not 2^32 of them.
    small = np.ones((256, 256), view.dtype)
    assert_no_slower_than(refuse, lambda: Blobscope.Create2DArrayFromNumpy(small), 10)
