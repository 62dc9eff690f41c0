"""The `blobscope` command end to end, on files written in a temporary folder."""

import csv
import fcntl
import io
import json
import os
import pty
import struct
import subprocess
import sys
import termios
import threading
from pathlib import Path

import imageio.v3 as iio
import numpy as np
import pandas as pd
import pytest
import skimage.measure
import tifffile

import Blobscope
from blobscope.cli import labelling, outputs, writing

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "data" / "sample_blobs.png"
SCRIPT = Path(sys.executable).with_name("blobscope")
# The files of a run with the default outputs; the engine's two reports are written on request.
OUTPUTS = {"features.csv", "labels.png", "overlay.png", "blobscope.json"}
REPORTS = {"features.json", "boundaries.json"}


def blobscope(*args, cwd, env=None):
    return subprocess.run([str(SCRIPT), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=env)


def on_terminal(args, cwd):
    """Run the command with standard error on a terminal of 100 columns; return the
    finished process (standard output captured) and what the terminal received."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    shown = []

    def read_terminal():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            shown.append(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        done = subprocess.run([str(SCRIPT), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                              stderr=slave, timeout=300)
    finally:
        os.close(slave)
        reader.join(timeout=60)
        os.close(master)
    return done, b"".join(shown)


def blob_mask(rows=40, cols=60):
    """Two discs (one with a hole), a bar touching the edge and a one-pixel speck."""
    yy, xx = np.mgrid[:rows, :cols]
    mask = ((yy - 12) ** 2 + (xx - 14) ** 2 <= 64)
    mask &= ~((yy - 12) ** 2 + (xx - 14) ** 2 <= 4)
    mask |= (yy - 25) ** 2 + (xx - 40) ** 2 <= 36
    mask[rows - 4:, 5:30] = True
    mask[3, cols - 3] = True
    return mask


def segmentation(seed, shape=(30, 40)):
    """A small segmentation map: blocky regions of values 0, 1, 2, 3 and -5 (no -1, which
    skimage's background=-1 would set apart)."""
    rng = np.random.default_rng(seed)
    coarse = rng.choice([0, 0, 1, 2, 3, -5], size=(shape[0] // 3 + 1, shape[1] // 4 + 1))
    return coarse.repeat(3, 0).repeat(4, 1)[: shape[0], : shape[1]].astype(np.int16)


def engine_results(image, capfd, tiles=None, removal=None):
    """What the module itself gives for `image`: (labels, writeJSON, extractAllBnd)."""
    engine = Blobscope.RegionManagement(np.asarray(image, dtype=np.int16))
    if tiles is None:
        engine.regionGeneration()
    else:
        engine.regionGeneration2(*tiles)
    if removal is not None:
        if tiles is None:
            engine.removeSmallObjs(*removal)
        else:
            engine.removeSmallObjs2(*removal, *tiles)
    labels = np.array(engine.writeImage(), dtype=np.int64)
    result = labels, engine.writeJSON(), engine.extractAllBnd()
    capfd.readouterr()
    return result


def same_partition(a, b):
    """True when the two label grids split the pixels the same way (ids renumbered)."""
    pairs = np.unique(np.stack([a.ravel(), b.ravel()]), axis=1)
    return len(np.unique(pairs[0])) == pairs.shape[1] == len(np.unique(pairs[1]))


def read_labels(folder):
    if (folder / "labels.npy").exists():
        return np.load(folder / "labels.npy")
    return iio.imread(folder / "labels.png")


def no_temporaries(folder):
    return not any(".tmp-" in p.name for p in folder.rglob("*"))


# --- the command and its outputs ---------------------------------------------------------

def test_console_script_is_installed_and_documents_its_options(tmp_path):
    assert SCRIPT.exists(), "pip install . installs the blobscope console script"
    done = blobscope("--help", cwd=tmp_path)
    assert done.returncode == 0
    for option in ("--out", "--min-object", "--min-hole", "--tiles", "--threshold", "--jobs",
                   "--verbose", "--outputs", "--overwrite", "--max-memory"):
        assert option in done.stdout


def test_labels_a_png_and_writes_the_default_outputs(tmp_path):
    mask = blob_mask()
    iio.imwrite(tmp_path / "blobs.png", (mask * 255).astype(np.uint8))
    done = blobscope("blobs.png", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "out" / "blobs"
    assert {p.name for p in folder.iterdir()} == OUTPUTS
    assert done.stderr == ""
    line, = done.stdout.splitlines()
    assert line.startswith("blobs.png: 4 objects, 2 background regions; object area 1..")
    assert line.endswith(f" -> {Path('out') / 'blobs'}{os.sep}")
    assert "Initlaizing" not in done.stdout and "Number of" not in done.stdout


def test_summary_counts_areas_and_median(tmp_path, capfd):
    mask = blob_mask()
    np.save(tmp_path / "m.npy", mask.astype(np.uint8))
    done = blobscope("m.npy", "--out", "o", cwd=tmp_path)
    _, features, _ = engine_results(mask, capfd)
    areas = [r["pixel_area"] for r in json.loads(features).values()]
    line, = done.stdout.splitlines()
    assert line == (f"m.npy: {len(areas)} objects, 2 background regions; object area "
                    f"{min(areas)}..{max(areas)} px, median {np.median(areas):g} -> "
                    f"{Path('o') / 'm'}{os.sep}")


def test_verbose_shows_the_engines_own_lines(tmp_path):
    np.save(tmp_path / "m.npy", blob_mask().astype(np.uint8))
    done = blobscope("m.npy", "--out", "o", "--verbose", cwd=tmp_path)
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert lines[:3] == ["Initlaizing the blob algorithm", "40,60",
                         "Finished initlaizing the blob algorithm"]
    assert "Number of object regions created: 4" in lines
    assert lines[-1].startswith("m.npy: 4 objects")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_outputs_agree_with_the_module(tmp_path, capfd, seed):
    image = segmentation(seed)
    np.save(tmp_path / "seg.npy", image)
    done = blobscope("seg.npy", "--out", "o", "--outputs", "all", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "o" / "seg"
    assert {p.name for p in folder.iterdir()} == OUTPUTS | REPORTS
    labels, features, boundaries = engine_results(image, capfd)

    assert (folder / "features.json").read_text() == features
    assert (folder / "boundaries.json").read_text() == boundaries
    ours = read_labels(folder)
    assert ours.dtype == np.uint16 and np.array_equal(ours, labels)

    # The label image splits the object pixels as skimage's 4-connected labelling does.
    theirs = skimage.measure.label(image, background=-1, connectivity=1)
    objects = image != 0
    assert np.all(ours[~objects] == 0) and np.all(ours[objects] > 0)
    assert same_partition(ours[objects], theirs[objects])

    # features.csv: one row per entry of features.json, the same eighteen fields, then the
    # region's value and box.
    report = json.loads(features)
    with open(folder / "features.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0].keys()) == list(outputs.CSV_COLUMNS)
    assert len(rows) == len(report)
    placed = placement_texts(ours, image)
    for row, (key, record), where in zip(rows, report.items(), placed):
        assert row["ID"] == key
        assert {k: float(row[k]) for k in outputs.FEATURES} == pytest.approx(record, rel=0,
                                                                              abs=0)
        assert ",".join(row[k] for k in outputs.PLACEMENT) == where


def test_sixteen_and_eight_bit_tiffs(tmp_path, capfd):
    image = segmentation(4).astype(np.uint16) % 4 * 1000  # values 0..3000
    tifffile.imwrite(tmp_path / "a16.tif", image)
    tifffile.imwrite(tmp_path / "a8.tiff", (image // 1000).astype(np.uint8))
    done = blobscope("a16.tif", "a8.tiff", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    labels, _, _ = engine_results(image, capfd)
    assert np.array_equal(read_labels(tmp_path / "o" / "a16"), labels)
    assert np.array_equal(read_labels(tmp_path / "o" / "a8"), labels)


def test_png_values_are_labelled_as_they_are(tmp_path, capfd):
    image = np.zeros((10, 12), np.uint8)
    image[1:4, 1:6] = 50
    image[1:4, 6:9] = 100  # touches the 50s: a separate region of another value
    image[6:9, 2:10] = 50
    iio.imwrite(tmp_path / "map.png", image)
    done = blobscope("map.png", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stdout.startswith("map.png: 3 objects")
    assert np.array_equal(read_labels(tmp_path / "o" / "map"), engine_results(image, capfd)[0])


def test_threshold_makes_a_mask_also_of_a_colour_png(tmp_path, capfd):
    rgb = np.zeros((20, 30, 3), np.uint8)
    rgb[2:8, 2:10] = (250, 40, 40)     # bright red: luma 101
    rgb[12:18, 5:25] = (40, 240, 40)   # bright green: luma 157
    rgb[3:6, 20:28] = (10, 10, 120)    # dark blue: luma 22
    iio.imwrite(tmp_path / "colour.png", rgb)
    done = blobscope("colour.png", "--threshold", "60", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    luma = rgb.astype(float) @ [0.299, 0.587, 0.114]
    mask = (luma > 60).astype(np.uint8)
    assert done.stdout.startswith("colour.png: 2 objects")
    assert np.array_equal(read_labels(tmp_path / "o" / "colour"), engine_results(mask, capfd)[0])


def test_removal_and_tiles_run_what_the_module_runs(tmp_path, capfd):
    image = (iio.imread(SAMPLE) > 0).astype(np.uint8)
    shutil_copy(SAMPLE, tmp_path / "s.png")
    done = blobscope("s.png", "--out", "o", "--min-object", "15", "--min-hole", "20",
                     "--outputs", "all", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    labels, features, _ = engine_results(image, capfd, removal=(15, 20))
    assert np.array_equal(read_labels(tmp_path / "o" / "s"), labels)
    assert (tmp_path / "o" / "s" / "features.json").read_text() == features
    assert min(r["pixel_area"] for r in json.loads(features).values()) >= 15
    before = int(engine_results(image, capfd)[0].max())
    assert f"objects ({before} before removal)" in done.stdout

    done = blobscope("s.png", "--out", "t", "--tiles", "2", "3", "--min-object", "15",
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    labels, _, _ = engine_results(image, capfd, tiles=(2, 3), removal=(15, 0))
    assert np.array_equal(read_labels(tmp_path / "t" / "s"), labels)


def test_tiles_leaving_rows_out_says_so(tmp_path, capfd):
    image = np.ones((7, 9), np.uint8)
    np.save(tmp_path / "ones.npy", image)
    done = blobscope("ones.npy", "--tiles", "2", "2", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stdout.startswith("ones.npy: 4 objects")
    assert "note: the last 1 row and the last 1 column lie in no tile" in done.stdout
    assert np.array_equal(read_labels(tmp_path / "o" / "ones"),
                          engine_results(image, capfd, tiles=(2, 2))[0])


@pytest.mark.parametrize("args", [["--min-object", "0", "--min-hole", "0"],
                                  ["--min-object", "0"], ["--threshold", "-2"]])
def test_zero_removal_thresholds_and_negative_thresholds_are_allowed(tmp_path, capfd, args):
    image = segmentation(5)
    np.save(tmp_path / "seg.npy", image)
    done = blobscope("seg.npy", "--out", "o", *args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    if args[0] == "--threshold":
        expected = engine_results((image > -2).astype(np.uint8), capfd)[0]
    else:
        removal = (int(args[1]), int(args[3]) if len(args) > 2 else 0)
        expected = engine_results(image, capfd, removal=removal)[0]
    assert np.array_equal(read_labels(tmp_path / "o" / "seg"), expected)


def test_ids_beyond_16_bits_go_to_labels_npy(tmp_path, capfd):
    checker = (np.indices((370, 370)).sum(0) % 2).astype(np.uint8)  # 68450 one-pixel objects
    np.save(tmp_path / "checker.npy", checker[:3, :3])
    assert blobscope("checker.npy", "--out", "o", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "checker"
    assert (folder / "labels.png").exists()  # the earlier run's
    np.save(tmp_path / "checker.npy", checker)
    done = blobscope("checker.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert not (folder / "labels.png").exists(), "a stale labels.png is removed"
    labels = np.load(folder / "labels.npy")
    assert labels.dtype == np.int32 and labels.max() == 68450
    assert np.array_equal(labels, engine_results(checker, capfd)[0])


def test_overlay_shows_every_object_outlined(tmp_path):
    mask = blob_mask()
    np.save(tmp_path / "m.npy", mask.astype(np.uint8))
    assert blobscope("m.npy", "--out", "o", "--outputs", "all", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "m"
    picture = iio.imread(folder / "overlay.png")
    scale = outputs.overlay_scale(*mask.shape)
    assert scale > 1 and picture.shape == (mask.shape[0] * scale, mask.shape[1] * scale, 3)
    small = picture[::scale, ::scale].astype(int)
    labels = read_labels(folder)
    boundary = np.zeros(mask.shape, bool)
    for entry in json.loads((folder / "boundaries.json").read_text()).values():
        boundary[entry["row"], entry["col"]] = True
    tinted = small.max(axis=2) - small.min(axis=2) > 40
    assert_outlines_contrast(small, labels, boundary)
    assert np.all(tinted[(labels > 0) & ~boundary]), "object pixels carry a colour"
    assert not tinted[labels == 0].any(), "background stays grey"
    for k in range(1, labels.max() + 1):
        assert boundary[labels == k].any()
    # Different objects get clearly different colours.
    colours = [tuple(small[(labels == k) & ~boundary][0]) for k in (2, 3, 4)]
    assert len(set(colours)) == 3


def assert_outlines_contrast(small, labels, boundary):
    """Every region's outline is one grey, black or white, whichever differs more from both
    the region's own colour and the background around the objects."""
    luma = small @ [0.299, 0.587, 0.114]
    background = luma[labels == 0].mean() if (labels == 0).any() else 128.0
    for k in range(1, labels.max() + 1):
        inner = (labels == k) & ~boundary
        edge = small[(labels == k) & boundary]
        assert edge.size and np.all((edge == 0) | (edge == 255))
        assert np.all(edge == edge[0, 0]), f"object {k}: one colour along the outline"
        if inner.any():
            shown = luma[inner].mean()
            white = min(255 - shown, 255 - background)
            black = min(shown, background)
            if abs(white - black) > 8:  # a clear choice
                assert edge[0, 0] == (255 if white > black else 0), f"object {k}"


def test_several_images_in_parallel_give_the_same_outputs(tmp_path):
    for seed in range(4):
        np.save(tmp_path / f"seg{seed}.npy", segmentation(seed))
    names = [f"seg{seed}.npy" for seed in range(4)]
    one = blobscope(*names, "--out", "one", cwd=tmp_path)
    two = blobscope(*names, "--out", "two", "--jobs", "2", cwd=tmp_path)
    assert one.returncode == two.returncode == 0
    assert sorted(one.stdout.replace("one", "X").splitlines()) == \
        sorted(two.stdout.replace("two", "X").splitlines())
    for name in names:
        for output in OUTPUTS:
            stem = name[:-4]
            assert (tmp_path / "one" / stem / output).read_bytes() == \
                (tmp_path / "two" / stem / output).read_bytes()


def test_same_names_get_their_own_folders(tmp_path):
    (tmp_path / "a").mkdir()
    np.save(tmp_path / "a" / "x.npy", segmentation(1))
    np.save(tmp_path / "x.npy", segmentation(2))
    iio.imwrite(tmp_path / "x.png", segmentation(3).clip(0).astype(np.uint8))
    done = blobscope("a/x.npy", "x.npy", "x.png", "x.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "o").iterdir()) == \
        ["x.npy~1", "x.npy~2", "x.npy~4", "x.png"]


def test_progress_bar_on_a_terminal_only(tmp_path):
    for seed in range(3):
        np.save(tmp_path / f"s{seed}.npy", segmentation(seed))
    names = [f"s{seed}.npy" for seed in range(3)]
    piped = blobscope(*names, "--out", "o", cwd=tmp_path)
    assert piped.returncode == 0 and piped.stderr == ""
    done, shown = on_terminal([*names, "--out", "o"], cwd=tmp_path)
    assert done.returncode == 0
    assert b"0/3" in shown and b"3/3" in shown


# --- bad inputs --------------------------------------------------------------------------

def write_bad_inputs(folder):
    (folder / "text.png").write_text("this is not an image\n")
    tifffile.imwrite(folder / "stack.tif", np.zeros((5, 8, 9), np.uint8))
    tifffile.imwrite(folder / "stack3.tif", np.zeros((3, 8, 9), np.uint8),
                     photometric="minisblack")
    rgb = np.zeros((8, 9, 3), np.uint8)
    rgb[2:5, 2:5] = (200, 30, 90)
    iio.imwrite(folder / "colour.png", rgb)
    iio.imwrite(folder / "wide.png", np.zeros((1, 70000), np.uint8))
    np.save(folder / "tall.npy", np.zeros((65537, 1), np.uint8))
    np.save(folder / "fraction.npy", np.array([[0.5, 1.0]]))
    (folder / "notes.jpg").write_text("x")


BAD_INPUTS = [
    ("missing.png", "no such file"),
    ("text.png", "not a PNG file"),
    ("stack.tif", "a 3-D TIFF (5 x 8 x 9"),
    ("stack3.tif", "a 3-D TIFF (3 x 8 x 9"),
    ("colour.png", "a colour image (RGB): give --threshold T"),
    ("wide.png", "the image is 1 x 70000 pixels (rows x columns), too large for the engine"),
    ("tall.npy", "the image is 65537 x 1 pixels"),
    ("fraction.npy", "fractional"),
    ("notes.jpg", "unsupported format '.jpg'"),
]


@pytest.mark.parametrize("name, reason", BAD_INPUTS)
def test_a_bad_input_gives_one_clear_line(tmp_path, name, reason):
    write_bad_inputs(tmp_path)
    done = blobscope(name, "--out", "o", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == ""
    line, = done.stderr.splitlines()
    assert line.startswith(f"blobscope: error: {name}: ")
    assert reason in line
    assert not (tmp_path / "o").exists() or not any((tmp_path / "o").iterdir())


@pytest.mark.parametrize("args, reason", [
    (["--tiles", "0", "1"], "argument --tiles: tile counts must be at least 1, got 0"),
    (["--tiles", "1", "-2"], "argument --tiles: tile counts must be at least 1, got -2"),
    (["--tiles", "2"], "argument --tiles: expected 2 arguments"),
    (["--min-object", "1.5"], "argument --min-object: expected a whole number"),
    (["--min-hole", str(2**31)], "argument --min-hole: must lie in 0..2147483647, got 2147483648"),
    # A count of pixels: fewer than a negative number of pixels would be fewer than none.
    (["--min-object", "-5"], "argument --min-object: must lie in 0..2147483647, got -5"),
    (["--min-hole", "-1"], "argument --min-hole: must lie in 0..2147483647, got -1"),
    (["--tiles", "1", str(2**16 + 1)], "argument --tiles: tile counts must be at most 65536"),
    (["--connectivity", "3"], "argument --connectivity: invalid choice: 3"),
    (["--chunks", "8", "--dask"], "argument --chunks: must lie in 16.."),
    (["--threshold", "x"], "argument --threshold: expected a number"),
    (["--jobs", "0"], "argument --jobs/-j: must be at least 1"),
])
def test_a_bad_option_gives_one_clear_line(tmp_path, args, reason):
    np.save(tmp_path / "seg.npy", segmentation(1))
    done = blobscope("seg.npy", *args, "--out", "o", cwd=tmp_path)
    assert done.returncode == 2
    line, = done.stderr.splitlines()
    assert line.startswith("blobscope: error: ") and reason in line
    assert not (tmp_path / "o").exists()


def test_more_tiles_than_rows_is_refused_for_that_image(tmp_path):
    np.save(tmp_path / "small.npy", np.ones((3, 50), np.uint8))
    np.save(tmp_path / "large.npy", np.ones((30, 50), np.uint8))
    done = blobscope("small.npy", "large.npy", "--tiles", "5", "1", "--out", "o", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == ("blobscope: error: small.npy: --tiles 5 1: more "
                                           "tiles down than the image has rows (3)")
    assert done.stdout.startswith("large.npy: 5 objects")


def test_bad_files_do_not_stop_the_others(tmp_path):
    write_bad_inputs(tmp_path)
    np.save(tmp_path / "good.npy", segmentation(1))
    iio.imwrite(tmp_path / "good.png", (blob_mask() * 255).astype(np.uint8))
    names = ["good.npy"] + [name for name, _ in BAD_INPUTS] + ["good.png"]
    done = blobscope(*names, "--out", "o", cwd=tmp_path)
    assert done.returncode == 1
    errors = done.stderr.splitlines()
    assert errors[-1] == f"blobscope: {len(BAD_INPUTS)} of {len(names)} images failed"
    for (name, reason), line in zip(BAD_INPUTS, errors):
        assert line.startswith(f"blobscope: error: {name}: ") and reason in line
    assert [line.split(":")[0] for line in done.stdout.splitlines()] == ["good.npy", "good.png"]
    assert sorted(p.name for p in (tmp_path / "o").iterdir()) == ["good.npy", "good.png"]
    for folder in (tmp_path / "o").iterdir():
        assert {p.name for p in folder.iterdir()} == OUTPUTS


def test_no_half_written_output_when_writing_fails(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(1))
    np.save(tmp_path / "next.npy", segmentation(2))
    assert blobscope("seg.npy", "--out", "o", cwd=tmp_path).returncode == 0
    assert blobscope("next.npy", "--out", "ref", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "seg"
    old = {p.name: p.read_bytes() for p in folder.iterdir()}
    new = {p.name: p.read_bytes() for p in (tmp_path / "ref" / "next").iterdir()}
    # overlay.png cannot be replaced: a folder stands in its place.
    (folder / "overlay.png").unlink()
    (folder / "overlay.png").mkdir()
    (tmp_path / "seg.npy").write_bytes((tmp_path / "next.npy").read_bytes())
    done = blobscope("seg.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 1
    line, = done.stderr.splitlines()
    assert line.startswith("blobscope: error: seg.npy: cannot write the outputs to ")
    assert no_temporaries(tmp_path)
    for name in OUTPUTS - {"overlay.png"}:  # every file whole: the old one or the new one
        assert (folder / name).read_bytes() in (old[name], new[name])


@pytest.mark.parametrize("existing", [{}, {"a.txt": b"old a", "b.txt": b"old b"}])
def test_a_failed_rename_puts_every_old_file_back(tmp_path, monkeypatch, existing):
    folder = tmp_path / "out"
    folder.mkdir()
    for name, data in existing.items():
        (folder / name).write_bytes(data)
    calls = []
    real_replace = os.replace

    def failing_replace(src, dst):
        calls.append(dst)
        if len(calls) == 2:
            raise OSError(28, "No space left on device")
        real_replace(src, dst)

    monkeypatch.setattr(writing.os, "replace", failing_replace)
    with pytest.raises(OSError):
        writing.replace_outputs(folder, {"a.txt": b"a", "b.txt": b"b", "c.txt": b"c"})
    assert no_temporaries(tmp_path)
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == existing


def test_an_unwritable_output_folder_is_one_line_per_image(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(1))
    (tmp_path / "o").write_text("a file, not a folder")
    done = blobscope("seg.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 1
    line, = done.stderr.splitlines()
    assert line.startswith("blobscope: error: seg.npy: cannot write the outputs to ")


def shutil_copy(src, dst):
    Path(dst).write_bytes(Path(src).read_bytes())


# --- the output builders on their own ----------------------------------------------------

def placement_texts(labels, values):
    """The value at the first pixel of every object id and its inclusive bounding box, as
    features.csv's last columns."""
    texts = []
    for k in range(1, int(labels.max(initial=0)) + 1):
        rows, cols = np.nonzero(labels == k)  # in row-major order
        texts.append(f"{int(values[rows[0], cols[0]])},{rows.min()},{cols.min()},"
                     f"{rows.max()},{cols.max()}")
    return texts


def csv_of_report(features_json, labels, values):
    """features.csv as the feature report's own number text, row by row, and the placement
    of each region in `labels`, with its value in `values`."""
    report = json.loads(features_json, parse_float=str, parse_int=str)
    return ",".join(outputs.CSV_COLUMNS) + "\n" + "".join(
        ",".join(r[k] for k in outputs.FEATURES) + f",{placed}\n"
        for r, placed in zip(report.values(), placement_texts(labels, values)))


def noise(seed, shape=(70, 90), density=0.45):
    return (np.random.default_rng(seed).random(shape) < density).astype(np.uint8)


@pytest.mark.parametrize("image, tiles, removal", [
    (segmentation(7, shape=(60, 80)), None, None),
    (segmentation(8, shape=(61, 83)), (3, 4), None),
    (noise(1), None, (3, 4)),
    (noise(2), (2, 3), (5, 0)),
    (np.zeros((5, 7), np.uint8), None, None),
], ids=["values", "tiled", "removal", "tiled removal", "no objects"])
def test_labelling_gives_the_modules_numbers_reports_and_lines(capfd, image, tiles, removal):
    # The command labels once, in the package's compiled core: ids, counts, both reports,
    # every CSV number and the printed lines must be the module's, also after removal.
    capfd.readouterr()
    module = Blobscope.RegionManagement(np.asarray(image, dtype=np.int16))
    module.regionGeneration2(*tiles) if tiles else module.regionGeneration()
    generated = module.numRegions()
    if removal is not None:
        module.removeSmallObjs2(*removal, *tiles) if tiles else module.removeSmallObjs(*removal)
    printed = capfd.readouterr().out
    expected_labels, features, boundaries = engine_results(image, capfd, tiles, removal)
    kwargs = dict(zip(("min_object", "min_hole"), removal or (None, None)))
    result = labelling.label_image(image, tiles, reports=True, boundary=True, verbose=True,
                                   **kwargs)
    assert capfd.readouterr().out == ""  # the lines are the result's, not the terminal's
    assert result.engine_output == printed
    assert np.array_equal(result.labels, expected_labels)
    assert result.features_json.decode() == features
    assert result.boundaries_json.decode() == boundaries
    # Removal paints every kept pixel 1.
    values = image if removal is None else (expected_labels != 0).astype(np.uint8)
    assert outputs.features_csv(result.table).decode() == csv_of_report(features,
                                                                         expected_labels, values)
    entries = list(json.loads(boundaries).values())
    coords, starts = result.boundary
    assert coords.tolist() == [[e["row"], e["col"]] for e in entries]
    ids = np.repeat(np.arange(1, len(starts)), np.diff(starts))
    assert ids.tolist() == [e["obid"] for e in entries]
    backgrounds = printed.splitlines()[-1]
    assert backgrounds == f"Number of background regions created: {result.backgrounds}"
    assert (result.objects, result.objects_before_removal) == (
        module.numRegions(), None if removal is None else generated)
    # Without the reports and the lines, nothing is printed and the numbers stay.
    alone = labelling.label_image(image, tiles, **kwargs)
    assert capfd.readouterr().out == "" and alone.engine_output == ""
    assert np.array_equal(alone.labels, expected_labels) and alone.features_json is None
    assert (alone.objects, alone.backgrounds, alone.objects_before_removal) == (
        result.objects, result.backgrounds, result.objects_before_removal)


@pytest.mark.parametrize("value, text", [
    (0.0, "0"), (-0.0, "-0"), (1.0, "1"), (0.1, "0.1"), (123456789.0, "1.23457e+08"),
    (1e-7, "1e-07"), (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan"),
    (-float("nan"), "-nan"), (3.14159274, "3.14159"), (2.5e-38, "2.5e-38"),
])
def test_csv_floats_are_written_as_the_report_writes_them(value, text):
    assert outputs.float_texts(np.array([value, 1.5, value], np.float32)).tolist() == [
        text, "1.5", text]


# --- connectivity and label maps of any integer values ----------------------------------


@pytest.mark.parametrize("suffix", [".npy", ".tif", ".png"])
@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.uint32])
def test_label_maps_beyond_int16_are_labelled_as_their_values(tmp_path, suffix, dtype):
    if suffix == ".png" and dtype != np.uint16:
        pytest.skip("PNG holds at most 16 bits")
    cells = (segmentation(7).astype(np.int64) % 4 * 20000 + (segmentation(7) != 0)).astype(dtype)
    cells[segmentation(7) == 0] = 0
    name = "cells" + suffix
    if suffix == ".npy":
        np.save(tmp_path / name, cells)
    elif suffix == ".tif":
        tifffile.imwrite(tmp_path / name, cells)
    else:
        iio.imwrite(tmp_path / name, cells)
    done = blobscope(name, "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "o" / "cells"
    np.testing.assert_array_equal(read_labels(folder), skimage.measure.label(cells, connectivity=1))
    table = pd.read_csv(folder / "features.csv")
    assert len(table) == skimage.measure.label(cells, connectivity=1).max()
    assert int(cells.max()) > 32767


@pytest.mark.parametrize("connectivity", [1, 2])
def test_connectivity_option_labels_as_scikit_image(tmp_path, connectivity):
    mask = (np.random.default_rng(2).random((30, 40)) < 0.3).astype(np.uint8)
    np.save(tmp_path / "mask.npy", mask)
    done = blobscope("mask.npy", "--connectivity", connectivity, "--out", "o", "--outputs",
                     "all", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "o" / "mask"
    np.testing.assert_array_equal(read_labels(folder),
                                  skimage.measure.label(mask, connectivity=connectivity))
    record = json.loads((folder / "blobscope.json").read_text())
    assert record["options"]["connectivity"] == connectivity
    # The module's reports are 4-connected: with 8 neighbours they are not written.
    assert (folder / "features.json").exists() == (connectivity == 1)
    assert (folder / "features.csv").exists()


def test_other_connectivities_are_a_bad_option(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(1))
    done = blobscope("seg.npy", "--connectivity", "8", "--out", "o", cwd=tmp_path)
    assert done.returncode == 2
    assert "argument --connectivity: invalid choice: 8" in done.stderr
