"""--threshold otsu: the threshold of scikit-image's threshold_otsu, used and printed."""

import subprocess
import sys
from pathlib import Path

import imageio.v3 as iio
import numpy as np
import pytest
import skimage.data
import skimage.filters

import blobscope
from blobscope.cli.otsu import otsu

COMMAND = Path(sys.executable).with_name("blobscope")
RNG = np.random.default_rng(3)


@pytest.mark.parametrize("values", [
    pytest.param(skimage.data.coins(), id="coins uint8"),
    pytest.param(skimage.data.camera()[::4, ::4], id="camera uint8"),
    pytest.param(skimage.data.coins().astype(np.int16) - 300, id="negative int16"),
    pytest.param(skimage.data.coins().astype(np.uint16) * 200, id="uint16 of a wide range"),
    pytest.param(skimage.data.coins().astype(np.float32) / 255, id="float32"),
    pytest.param(RNG.normal(size=(40, 50)), id="float64 noise"),
    pytest.param(RNG.integers(-5, 6, size=(7, 9)).astype(np.int8), id="int8"),
    pytest.param(np.full((4, 5), 9, np.uint8), id="one value"),
    pytest.param(np.array([[0, 1, 1], [1, 1, 0]], np.uint8), id="two values"),
])
def test_the_threshold_is_scikit_images(values):
    assert otsu(values) == skimage.filters.threshold_otsu(values)


def test_a_bool_image_is_read_as_zeros_and_ones():
    mask = RNG.random((9, 9)) < 0.3
    assert otsu(mask) == skimage.filters.threshold_otsu(mask.astype(np.uint8))


def test_integers_of_a_huge_range_get_the_bins_of_a_float_image():
    # One bin per value would take terabytes here.
    values = RNG.integers(-2**40, 2**40, size=(30, 30))
    assert otsu(values) == skimage.filters.threshold_otsu(values.astype(np.float64))


def run(tmp_path, *args):
    return subprocess.run([str(COMMAND), *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("name, image", [
    ("coins.png", skimage.data.coins()),
    ("noise.npy", RNG.normal(size=(60, 70))),
])
def test_the_command_labels_the_pixels_above_it_and_prints_it(tmp_path, name, image):
    if name.endswith(".png"):
        iio.imwrite(tmp_path / name, image)
    else:
        np.save(tmp_path / name, image)
    done = run(tmp_path, name, "--threshold", "otsu", "--out", "o", "--outputs", "labels")
    assert done.returncode == 0, done.stderr
    threshold = skimage.filters.threshold_otsu(image)
    expected = blobscope.label(image > threshold, return_num=True)[1]
    assert f": {expected} objects," in done.stdout
    assert f"; Otsu threshold {threshold:g} -> o/" in done.stdout


def test_with_dask_it_is_refused_in_one_line(tmp_path):
    np.save(tmp_path / "x.npy", np.eye(4))
    done = run(tmp_path, "x.npy", "--dask", "--threshold", "otsu", "--out", "o")
    assert done.returncode == 2
    assert done.stderr.startswith("blobscope: error: --threshold otsu needs the histogram")
    assert len(done.stderr.splitlines()) == 1
