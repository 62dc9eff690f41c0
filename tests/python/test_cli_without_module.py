"""The command where the Blobscope module cannot be imported (any Python but 3.12, for which
alone it is built): the command does not need it, and makes every output and the engine's
progress lines all the same."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import blobscope

COMMAND = Path(sys.executable).with_name("blobscope")


def run(tmp_path, *args):
    """The command on a small mask, with a stand-in Blobscope that fails to import where
    the real one would import."""
    stand_in = tmp_path / "stand-in"
    stand_in.mkdir(exist_ok=True)
    (stand_in / "Blobscope.py").write_text('raise ImportError("not built here")\n')
    image = np.zeros((12, 16), np.uint8)
    image[2:6, 3:9] = image[8:11, 10:15] = 1
    np.save(tmp_path / "mask.npy", image)
    done = subprocess.run([str(COMMAND), "mask.npy", "--out", "out", *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(stand_in)})
    return done, image


DEFAULT = {"features.csv", "labels.png", "overlay.png", "blobscope.json"}


@pytest.mark.parametrize("args, files", [
    ([], DEFAULT),
    (["--outputs", "all"], DEFAULT | {"features.json", "boundaries.json"}),
], ids=["default", "all"])
def test_every_output_is_made_without_the_module(tmp_path, args, files):
    done, image = run(tmp_path, *args)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    folder = tmp_path / "out" / "mask"
    assert {p.name for p in folder.iterdir()} == files
    if "features.json" in files:
        table = blobscope.regions(image)
        features = json.loads((folder / "features.json").read_text())
        assert [int(key) for key in features] == table["ID"].tolist() == [1, 2]
        assert [r["pixel_area"] for r in features.values()] == table["pixel_area"].tolist()
        boundary = json.loads((folder / "boundaries.json").read_text())
        coords, _ = blobscope.boundary_pixels(image)
        assert [[e["row"], e["col"]] for e in boundary.values()] == coords.tolist()
    rows = (folder / "features.csv").read_text().splitlines()
    assert len(rows) == 1 + blobscope.label(image, return_num=True)[1] == 3
    assert done.stdout.startswith("mask.npy: 2 objects, 1 background region;")

def test_verbose_shows_the_engines_lines_without_the_module(tmp_path):
    done, _ = run(tmp_path, "--verbose", "--outputs", "labels")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:-1] == [
        "Initlaizing the blob algorithm", "12,16", "Finished initlaizing the blob algorithm",
        "Scanning for foreground objects", "Number of object regions created: 2",
        "Scanning for background objects", "Number of background regions created: 1"]
    assert {p.name for p in (tmp_path / "out" / "mask").iterdir()} == {"labels.png",
                                                                        "blobscope.json"}
