"""The command where the Blobscope module cannot be imported (any Python but 3.12, for which
alone it is built): the outputs it does not need are made, and those it makes are refused
in one line."""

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


REASON = ("is built for Python 3.12 only (this is Python "
          f"{sys.version_info.major}.{sys.version_info.minor})"
          if sys.version_info[:2] != (3, 12) else "cannot be imported (not built here)")


@pytest.mark.parametrize("args, note", [
    ([], ""),
    (["--outputs", "all"], "blobscope: note: features.json and boundaries.json left out: made "
                           f"by the Blobscope module, which {REASON}\n"),
], ids=["default", "all"])
def test_the_reports_are_left_out_with_a_note_when_all_is_asked(tmp_path, args, note):
    done, image = run(tmp_path, *args)
    assert done.returncode == 0, done.stderr
    assert done.stderr == note
    folder = tmp_path / "out" / "mask"
    assert {p.name for p in folder.iterdir()} == {"features.csv", "labels.png", "overlay.png",
                                                  "blobscope.json"}
    rows = (folder / "features.csv").read_text().splitlines()
    assert len(rows) == 1 + blobscope.label(image, return_num=True)[1] == 3
    assert done.stdout.startswith("mask.npy: 2 objects, 1 background region;")


@pytest.mark.parametrize("args, named", [
    (["--outputs", "features.csv,features.json"], "--outputs features.json: made by"),
    (["--outputs", "boundaries.json,labels"], "--outputs boundaries.json: made by"),
    (["--verbose"], "--verbose: shows the progress lines of"),
])
def test_asking_for_what_the_module_makes_is_refused_in_one_line(tmp_path, args, named):
    done, _ = run(tmp_path, *args)
    assert done.returncode == 2
    assert done.stderr == (f"blobscope: error: {named} the Blobscope module, which {REASON} "
                           "(see 'blobscope --help')\n")
    assert not (tmp_path / "out").exists()
