"""The command's --properties and --intensity: regionprops.csv against scikit-image's
regionprops_table of the same labels."""

import csv
import subprocess
import sys
from pathlib import Path

import imageio.v3 as iio
import numpy as np
import pytest
import skimage.measure

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "data" / "sample_blobs.png"
SCRIPT = Path(sys.executable).with_name("blobscope")
PROPERTIES = ("label", "area", "bbox", "centroid", "perimeter", "euler_number", "solidity",
              "intensity_mean", "intensity_max")


def blobscope(*args, cwd):
    return subprocess.run([str(SCRIPT), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=float)


def test_regionprops_csv_holds_scikit_image_measurements(tmp_path):
    intensity = np.random.default_rng(0).random(iio.imread(SAMPLE).shape[:2])
    np.save(tmp_path / "light.npy", intensity)
    done = blobscope(SAMPLE, "--out", tmp_path / "out", "--properties", ",".join(PROPERTIES),
                     "--intensity", tmp_path / "light.npy", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    header, values = read_csv(tmp_path / "out" / "sample_blobs" / "regionprops.csv")
    labels = skimage.measure.label(iio.imread(SAMPLE), connectivity=1, background=0)
    expected = skimage.measure.regionprops_table(labels, intensity, PROPERTIES)
    assert header == list(expected)
    for k, (name, column) in enumerate(expected.items()):
        np.testing.assert_allclose(values[:, k], column, rtol=1e-12, err_msg=name)


def test_an_earlier_regionprops_csv_is_removed_when_not_asked_for(tmp_path):
    out = tmp_path / "out"
    assert blobscope(SAMPLE, "--out", out, "--properties", "label,area", cwd=tmp_path).returncode == 0
    assert (out / "sample_blobs" / "regionprops.csv").exists()
    assert blobscope(SAMPLE, "--out", out, cwd=tmp_path).returncode == 0
    assert not (out / "sample_blobs" / "regionprops.csv").exists()


@pytest.mark.parametrize("args, complaint", [
    (["--properties", "label,roundness"], "unknown property 'roundness'"),
    (["--properties", "label,coords"], "'coords' is an array per region"),
    (["--properties", "intensity_mean"], "needs --intensity FILE"),
    (["--intensity", "light.npy"], "--intensity is read only with --properties"),
    (["--properties", "area", "--dask"], "--properties cannot be combined with --dask"),
])
def test_refused_arguments_say_why(tmp_path, args, complaint):
    done = blobscope(SAMPLE, "--out", tmp_path / "out", *args, cwd=tmp_path)
    assert done.returncode == 2 and complaint in done.stderr


def test_an_intensity_image_of_another_size_is_an_error_of_that_image(tmp_path):
    np.save(tmp_path / "small.npy", np.zeros((3, 4)))
    done = blobscope(SAMPLE, "--out", tmp_path / "out", "--properties", "intensity_mean",
                     "--intensity", tmp_path / "small.npy", cwd=tmp_path)
    assert done.returncode == 1
    assert "3 x 4 pixels" in done.stderr and "small.npy" in done.stderr
