"""The `blobscope` command's choice of outputs, its run records, the formats it reads as
label maps or masks, its overlay and its progress on a terminal: end to end."""

import json
import os
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import imageio.v3 as iio
import numpy as np
import pytest
from PIL import Image as PILImage

from test_cli import (OUTPUTS, REPORTS, assert_outlines_contrast, blob_mask, blobscope, engine_results,
                      no_temporaries, on_terminal, read_labels, segmentation)


# --- choosing the outputs ----------------------------------------------------------------

@pytest.mark.parametrize("chosen, files", [
    ("labels", {"labels.png"}),
    ("overlay,features.csv", {"overlay.png", "features.csv"}),
    ("boundaries.json,features.json", {"boundaries.json", "features.json"}),
    ("features.json,features.csv,boundaries.json,labels,overlay",
     OUTPUTS - {"blobscope.json"} | REPORTS),
    ("all", OUTPUTS - {"blobscope.json"} | REPORTS),
    (" ALL ", OUTPUTS - {"blobscope.json"} | REPORTS),
])
def test_outputs_chooses_the_files_written(tmp_path, capfd, chosen, files):
    image = segmentation(2)
    np.save(tmp_path / "seg.npy", image)
    done = blobscope("seg.npy", "--out", "o", "--outputs", chosen, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "o" / "seg"
    assert {p.name for p in folder.iterdir()} == files | {"blobscope.json"}
    labels, features, _ = engine_results(image, capfd)
    if "features.json" in files:
        assert (folder / "features.json").read_text() == features
    if "labels.png" in files:
        assert np.array_equal(read_labels(folder), labels)


@pytest.mark.parametrize("args", [[], ["--tiles", "2", "3"], ["--min-object", "6", "--min-hole", "4"]],
                         ids=["whole", "tiled", "removal"])
def test_outputs_without_the_reports_are_the_same_bytes(tmp_path, args):
    # Without features.json and boundaries.json the module is left out: the counts, the CSV,
    # the label image and the overlay must not change.
    image = np.hstack([segmentation(3), blob_mask(30, 40)]).astype(np.int16)
    np.save(tmp_path / "seg.npy", image)
    full = blobscope("seg.npy", "--out", "full", "--outputs", "all", *args, cwd=tmp_path)
    narrow = blobscope("seg.npy", "--out", "narrow", "--outputs", "features.csv,labels,overlay",
                       *args, cwd=tmp_path)
    assert full.returncode == narrow.returncode == 0, full.stderr + narrow.stderr
    assert full.stdout.replace("full", "narrow") == narrow.stdout
    for name in ("features.csv", "labels.png", "overlay.png"):
        assert (tmp_path / "full" / "seg" / name).read_bytes() == \
            (tmp_path / "narrow" / "seg" / name).read_bytes(), name
    records = [json.loads((tmp_path / run / "seg" / "blobscope.json").read_text())
               for run in ("full", "narrow")]
    for key in ("objects", "objects_before_removal", "background_regions"):
        assert records[0][key] == records[1][key], key


def test_python_m_runs_the_same_command(tmp_path):
    np.save(tmp_path / "m.npy", blob_mask())
    done = subprocess.run([sys.executable, "-m", "blobscope.cli", "m.npy", "--out", "o"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == blobscope("m.npy", "--out", "o", cwd=tmp_path).stdout


def test_a_narrower_run_removes_the_earlier_runs_other_outputs(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(2))
    assert blobscope("seg.npy", "--out", "o", "--outputs", "all", cwd=tmp_path).returncode == 0
    assert blobscope("seg.npy", "--out", "o", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "seg"
    assert {p.name for p in folder.iterdir()} == OUTPUTS, "the reports of the run before go"
    assert json.loads((folder / "blobscope.json").read_text())["outputs"] == sorted(OUTPUTS)
    done = blobscope("seg.npy", "--out", "o", "--outputs", "labels", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert {p.name for p in folder.iterdir()} == {"labels.png", "blobscope.json"}


@pytest.mark.parametrize("chosen", ["", "labels,colours", "overlay.png"])
def test_unknown_output_names_are_refused(tmp_path, chosen):
    np.save(tmp_path / "seg.npy", segmentation(2))
    done = blobscope("seg.npy", "--out", "o", "--outputs", chosen, cwd=tmp_path)
    assert done.returncode == 2
    assert "argument --outputs: expected names among features.json,features.csv," \
           "boundaries.json,labels,overlay" in done.stderr
    assert not (tmp_path / "o").exists()


def test_help_lists_the_output_names_and_the_defaults(tmp_path):
    done = blobscope("--help", cwd=tmp_path)
    shown = " ".join(done.stdout.split())
    assert "features.json, features.csv, boundaries.json, labels, overlay; or 'all'" in shown
    assert "(default: features.csv,labels,overlay;" in shown


# --- run records -------------------------------------------------------------------------

def test_every_folder_records_its_input_options_and_counts(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(3))
    done = blobscope("seg.npy", "--out", "o", "--min-object", "5", "--outputs",
                     "labels,features.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "o" / "seg"
    record = json.loads((folder / "blobscope.json").read_text())
    info = os.stat(tmp_path / "seg.npy")
    assert record["input"] == str(tmp_path / "seg.npy")
    assert record["input_size"] == info.st_size
    assert datetime.fromisoformat(record["input_modified"]).timestamp() == \
        pytest.approx(info.st_mtime, abs=1e-3)
    assert record["options"] == {"threshold": None, "min_object": 5, "min_hole": None,
                                 "tiles": None, "outputs": ["features.json", "labels"],
                                 "connectivity": 1}
    assert record["blobscope_version"] == done_version(tmp_path)
    features = json.loads((folder / "features.json").read_text())
    assert record["objects"] == len(features) == read_labels(folder).max()
    assert f"{record['objects']} objects ({record['objects_before_removal']} before removal)" \
        f", {record['background_regions']} background regions" in done.stdout


def done_version(cwd):
    return blobscope("--version", cwd=cwd).stdout.split()[-1]


def test_a_folder_of_another_input_is_kept_unless_overwrite(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    np.save(tmp_path / "a" / "seg.npy", segmentation(1))
    np.save(tmp_path / "b" / "seg.npy", segmentation(2))
    assert blobscope("a/seg.npy", "--out", "o", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "seg"
    before = {p.name: p.read_bytes() for p in folder.iterdir()}

    done = blobscope("b/seg.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"blobscope: error: b/seg.npy: {Path('o') / 'seg'}{os.sep} holds the outputs of "
        f"another input, {tmp_path / 'a' / 'seg.npy'}: give --overwrite to replace them"]
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before

    again = blobscope("a/seg.npy", "--out", "o", cwd=tmp_path)  # the same input: replaced
    assert again.returncode == 0, again.stderr

    done = blobscope("b/seg.npy", "--out", "o", "--overwrite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads((folder / "blobscope.json").read_text())["input"] == \
        str(tmp_path / "b" / "seg.npy")
    assert np.array_equal(read_labels(folder) > 0, segmentation(2) != 0)


# --- formats read as label maps or masks -------------------------------------------------

def palette_png(path, indices, colours, transparency=None):
    im = PILImage.fromarray(indices.astype(np.uint8), mode="P")
    im.putpalette(np.asarray(colours, np.uint8).ravel().tolist())
    if transparency is not None:
        im.info["transparency"] = transparency
    im.save(path, transparency=transparency) if transparency is not None else im.save(path)


@pytest.mark.parametrize("colours, transparency", [
    ([(0, 0, 0), (200, 30, 30), (30, 200, 30), (200, 30, 30)], None),  # two ids, one colour
    ([(90, 90, 90), (90, 90, 90), (10, 10, 10), (250, 250, 250)], None),  # grey, not a ramp
    ([(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)], 0),
])
def test_palette_pngs_are_read_as_their_indices(tmp_path, capfd, colours, transparency):
    indices = np.zeros((12, 16), np.uint8)
    indices[1:5, 1:7] = 1
    indices[1:5, 7:12] = 3  # touches region 1: a region of its own even in the same colour
    indices[7:11, 2:14] = 2
    palette_png(tmp_path / "map.png", indices, colours, transparency)
    assert PILImage.open(tmp_path / "map.png").mode == "P"
    done = blobscope("map.png", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("map.png: 3 objects")
    assert np.array_equal(read_labels(tmp_path / "o" / "map"),
                          engine_results(indices, capfd)[0])


@pytest.mark.parametrize("on", [65535, 40000, 1])
@pytest.mark.parametrize("suffix", [".png", ".tif", ".npy"])
def test_sixteen_bit_two_valued_masks_are_masks(tmp_path, capfd, on, suffix):
    mask = blob_mask()
    image = mask.astype(np.uint16) * on
    name = f"mask{suffix}"
    if suffix == ".npy":
        np.save(tmp_path / name, image)
    else:
        iio.imwrite(tmp_path / name, image)
    done = blobscope(name, "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(read_labels(tmp_path / "o" / "mask"),
                          engine_results(mask.astype(np.uint8), capfd)[0])


# --- the overlay -------------------------------------------------------------------------

def tinted_and_outline(folder, shape):
    picture = iio.imread(folder / "overlay.png")
    from blobscope.cli import outputs

    scale = outputs.overlay_scale(*shape)
    small = picture[::scale, ::scale].astype(int)
    boundary = np.zeros(shape, bool)
    for entry in json.loads((folder / "boundaries.json").read_text()).values():
        boundary[entry["row"], entry["col"]] = True
    return small, boundary


@pytest.mark.parametrize("background, objects, threshold", [
    (0, 255, 128),    # bright blobs on black
    (230, 250, 240),  # bright blobs on a bright image
    (255, 40, 128),   # a white image with dark holes: the white is the object
    (200, 255, 100),  # everything bright: one object filling the image
])
def test_outlines_contrast_with_dark_and_bright_images(tmp_path, background, objects,
                                                       threshold):
    mask = blob_mask()
    grey = np.where(mask, objects, background).astype(np.uint8)
    iio.imwrite(tmp_path / "g.png", grey)
    done = blobscope("g.png", "--out", "o", "--threshold", threshold, "--outputs", "all",
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "o" / "g"
    small, boundary = tinted_and_outline(folder, mask.shape)
    labels = read_labels(folder)
    assert boundary.any()
    assert_outlines_contrast(small, labels, boundary)


def test_a_large_image_gets_an_overlay_of_its_own_size(tmp_path):
    mask = np.tile(blob_mask(), (60, 60))  # 2400 x 3600
    np.save(tmp_path / "big.npy", mask.astype(np.uint8))
    done = blobscope("big.npy", "--out", "o", "--outputs", "overlay,labels", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    picture = iio.imread(tmp_path / "o" / "big" / "overlay.png")
    labels = read_labels(tmp_path / "o" / "big")
    assert picture.shape == (*mask.shape, 3) and picture.dtype == np.uint8
    grey = picture.max(axis=2) - picture.min(axis=2) < 10
    assert not grey[labels > 0].all() and grey[labels == 0].all()


def checker(side):
    """Every other pixel an object of its own: more ids than 16 bits hold beyond 256²."""
    return (np.indices((side, side)).sum(axis=0) % 2).astype(np.uint8)


@pytest.mark.parametrize("image, args", [
    (segmentation(6, (45, 70)), ["--tiles", "2", "3"]),  # cut at tiles, a row and column left
    ((np.random.default_rng(4).random((60, 80)) < 0.5).astype(np.uint8),
     ["--connectivity", "2"]),
    (blob_mask(), ["--min-object", "30", "--min-hole", "10"]),
    (checker(370), []),  # 68,450 regions: 32-bit labels
], ids=["tiles", "8-connected", "removal", "32-bit labels"])
def test_the_overlay_outlines_exactly_the_engines_boundary_pixels(tmp_path, image, args):
    # The overlay finds the boundary pixels in the label image: they must be the engine's.
    from blobscope import boundary_pixels, remove_small
    from blobscope.cli import outputs

    np.save(tmp_path / "m.npy", image)
    done = blobscope("m.npy", "--out", "o", "--outputs", "overlay", *args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    picture = iio.imread(tmp_path / "o" / "m" / "overlay.png")
    scale = outputs.overlay_scale(*image.shape)
    small = picture[::scale, ::scale]
    # Outlines are black or white; tinted and background pixels never are.
    outlined = (small.min(axis=2) == small.max(axis=2)) & np.isin(small[..., 0], (0, 255))
    tiles = tuple(map(int, args[1:])) if args[:1] == ["--tiles"] else None
    connectivity = 2 if "--connectivity" in args else 1
    source = remove_small(image, 30, 10) if "--min-object" in args else image
    coords, _ = boundary_pixels(source, tiles=tiles, connectivity=connectivity)
    expected = np.zeros(image.shape, bool)
    expected[coords[:, 0], coords[:, 1]] = True
    assert np.array_equal(outlined, expected)


@pytest.mark.parametrize("labels, count, shown", [
    (np.array([[0, 1], [2, 0]], np.uint16), 1, "id 2"),
    (np.array([[0, 1], [-3, 0]], np.int32), 1, "id -3"),
])
def test_the_overlay_refuses_ids_beyond_its_regions(labels, count, shown):
    from blobscope.cli import outputs

    with pytest.raises(ValueError, match=shown):
        outputs.overlay_png(np.zeros(labels.shape, np.uint8), labels, count)


# --- progress on a terminal --------------------------------------------------------------

def test_a_large_single_image_shows_its_phases_on_a_terminal(tmp_path):
    np.save(tmp_path / "big.npy", np.tile(blob_mask(), (60, 40)).astype(np.uint8))  # 5.8 Mpx
    np.save(tmp_path / "small.npy", blob_mask().astype(np.uint8))
    done, shown = on_terminal(["big.npy", "--out", "o"], cwd=tmp_path)
    assert done.returncode == 0
    for phase in (b"reading", b"labelling", b"outputs"):
        assert b"big.npy: " + phase in shown
    done, shown = on_terminal(["small.npy", "--out", "o"], cwd=tmp_path)
    assert done.returncode == 0 and b"labelling" not in shown
    assert no_temporaries(tmp_path)
