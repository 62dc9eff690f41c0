"""`blobscope --dask`: images labelled chunk by chunk, read lazily, written to labels.zarr and
features.csv, against the in-memory run of the same command."""

import json
import os

import numpy as np
import pandas as pd
import pytest
import tifffile

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")

from test_cli import blob_mask, blobscope, no_temporaries, read_labels, segmentation  # noqa: E402


def mosaic():
    """Blobs and a segmentation side by side, 90 x 150: regions cross every chunk edge."""
    blobs = np.tile(blob_mask(), (3, 2))[:90, :110].astype(np.int16)
    return np.hstack([blobs, segmentation(9, shape=(90, 40))])


def write_input(folder, kind, image):
    if kind == "tiff":
        tifffile.imwrite(folder / "scan.tif", image.astype(np.int16), tile=(32, 32))
        return "scan.tif"
    if kind == "tiff-strips":  # strips span the width, cut into chunks by the command
        tifffile.imwrite(folder / "scan.tif", image.astype(np.int16), rowsperstrip=5,
                         compression="zlib")
        return "scan.tif"
    if kind == "tiff-odd-tiles":  # tiles that neither match the chunks nor the edges
        tifffile.imwrite(folder / "scan.tif", image.astype(np.int16), tile=(48, 16),
                         compression="zlib")
        return "scan.tif"
    if kind == "zarr":
        da.from_array(image, chunks=(40, 50)).to_zarr(str(folder / "scan.zarr"))
        return "scan.zarr"
    np.save(folder / "scan.npy", image)
    return "scan.npy"


@pytest.mark.parametrize("kind", ["tiff", "tiff-strips", "tiff-odd-tiles", "zarr", "npy"])
def test_chunks_give_the_in_memory_runs_table_and_labels(tmp_path, kind):
    image = mosaic()
    name = write_input(tmp_path, kind, image)
    np.save(tmp_path / "whole.npy", image)
    assert blobscope("whole.npy", "--out", "mem", cwd=tmp_path).returncode == 0
    done = blobscope(name, "--dask", "--chunks", "32", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "out" / "scan"
    assert {p.name for p in folder.iterdir()} == {"features.csv", "labels.zarr", "blobscope.json"}
    assert (folder / "features.csv").read_bytes() == \
        (tmp_path / "mem" / "whole" / "features.csv").read_bytes()
    labels = zarr.open(str(folder / "labels.zarr"), mode="r")
    assert labels.dtype == np.int64 and labels.chunks == (32, 32)
    assert np.array_equal(labels[...], read_labels(tmp_path / "mem" / "whole"))
    objects = int(read_labels(tmp_path / "mem" / "whole").max())
    assert done.stdout.startswith(f"{name}: {objects} objects; object area ")
    record = json.loads((folder / "blobscope.json").read_text())
    assert record["objects"] == objects and record["options"]["dask_chunks"] == 32
    assert no_temporaries(tmp_path)


def test_a_sixteen_bit_tiff_mask_and_a_threshold(tmp_path):
    mask = blob_mask(70, 90)
    tifffile.imwrite(tmp_path / "m.tif", mask.astype(np.uint16) * 65535, tile=(16, 16))
    np.save(tmp_path / "m.npy", mask)
    tifffile.imwrite(tmp_path / "t.tif", (mask * 200 + 20).astype(np.uint8))
    assert blobscope("m.npy", "--out", "mem", cwd=tmp_path).returncode == 0
    done = blobscope("m.tif", "t.tif", "--dask", "--chunks", "16", "--threshold", "100",
                     "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = (tmp_path / "mem" / "m" / "features.csv").read_bytes()
    assert (tmp_path / "out" / "t" / "features.csv").read_bytes() == expected
    done = blobscope("m.tif", "--dask", "--chunks", "16", "--out", "plain", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "plain" / "m" / "features.csv").read_bytes() == expected


def damage_a_tile(path):
    """The bytes of the second tile overwritten: the header is sound, the data is not."""
    with tifffile.TiffFile(path) as tif:
        offset = tif.pages[0].dataoffsets[1]
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(b"\xff" * 8)


@pytest.mark.parametrize("damage, reason", [
    (lambda p: os.truncate(p, os.path.getsize(p) - 200), "lies beyond the end of the file"),
    (damage_a_tile, "tifffile could not decode segment 1"),
], ids=["truncated", "damaged-tile"])
def test_a_tiff_that_cannot_be_read_is_the_readers_failure(tmp_path, damage, reason):
    tifffile.imwrite(tmp_path / "scan.tif", blob_mask(64, 64), tile=(16, 16),
                     compression="zlib")
    damage(tmp_path / "scan.tif")
    done = blobscope("scan.tif", "--dask", "--chunks", "16", "--out", "out", cwd=tmp_path)
    assert done.returncode == 1
    line, = done.stderr.splitlines()
    assert line.startswith("blobscope: error: scan.tif: cannot read scan.tif: ")
    assert reason in line and "engine" not in line
    assert not (tmp_path / "out" / "scan").exists() and no_temporaries(tmp_path)


@pytest.mark.parametrize("suffix", ["npy", "tif"])
def test_values_beyond_sixteen_bits_are_labelled_as_they_are(tmp_path, suffix):
    wide = (np.arange(40 * 50, dtype=np.uint16) * 20).reshape(40, 50)
    if suffix == "npy":
        np.save(tmp_path / "wide.npy", wide)
    else:
        tifffile.imwrite(tmp_path / "wide.tif", wide)
    done = blobscope(f"wide.{suffix}", "--dask", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    table = pd.read_csv(tmp_path / "out" / "wide" / "features.csv")
    assert len(table) == 40 * 50 - 1  # every pixel but the 0 a region of its own value
    assert no_temporaries(tmp_path)


@pytest.mark.parametrize("values", [
    np.array([[0, 1.0, 1.0, 70000.0], [0, 0, 2.0, 70000.0], [-5.0, 0, 2.0, 0]]),  # int64
    np.array([[0, 1.0, 1.0, 300.0], [0, 0, 2.0, 300.0], [-5.0, 0, 2.0, 0]]),  # int16
], ids=["beyond-int16", "within-int16"])
def test_whole_floats_are_their_integers_as_in_memory(tmp_path, values):
    np.save(tmp_path / "f.npy", values)
    assert blobscope("f.npy", "--out", "mem", cwd=tmp_path).returncode == 0
    done = blobscope("f.npy", "--dask", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = (tmp_path / "mem" / "f" / "features.csv").read_bytes()
    assert (tmp_path / "out" / "f" / "features.csv").read_bytes() == expected
    np.save(tmp_path / "half.npy", values / 2)
    done = blobscope("half.npy", "--dask", "--out", "out", cwd=tmp_path)
    assert done.returncode == 1 and "fractional" in done.stderr


@pytest.mark.parametrize("args, reason", [
    (["--outputs", "overlay"], "--outputs overlay: not made with --dask"),
    (["--outputs", "features.csv,boundaries.json,features.json"],
     "--outputs features.json,boundaries.json: not made with --dask"),
    (["--tiles", "2", "2"], "--tiles cannot be combined with --dask"),
    (["--min-object", "5"], "--min-object cannot be combined with --dask"),
    (["--chunks", "8"], "--chunks: must lie in 16..65534, got 8"),
])
def test_what_dask_cannot_make_is_refused_in_one_line(tmp_path, args, reason):
    np.save(tmp_path / "m.npy", blob_mask())
    done = blobscope("m.npy", "--dask", *args, "--out", "out", cwd=tmp_path)
    assert done.returncode == 2
    line, = done.stderr.splitlines()
    assert reason in line
    assert not (tmp_path / "out").exists()


def test_without_the_dask_extra_the_error_says_how_to_install_it(tmp_path):
    blocker = tmp_path / "blocked" / "dask"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('no dask here')\n")
    np.save(tmp_path / "m.npy", blob_mask())
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "blocked")}
    done = blobscope("m.npy", "--dask", "--out", "out", cwd=tmp_path, env=env)
    assert done.returncode == 1
    assert done.stderr == ("blobscope: error: --dask needs the dask extra (dask, distributed, "
                           "pandas and zarr): pip install 'blobscope[dask]'\n")
    assert blobscope("m.npy", "--out", "out", cwd=tmp_path, env=env).returncode == 0


def test_a_folder_holds_the_files_of_one_run_either_way(tmp_path):
    np.save(tmp_path / "m.npy", blob_mask())
    folder = tmp_path / "out" / "m"
    assert blobscope("m.npy", "--out", "out", "--outputs", "all", cwd=tmp_path).returncode == 0
    # With --dask, "all" is every output the chunked labelling makes.
    done = blobscope("m.npy", "--dask", "--outputs", "all", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert {p.name for p in folder.iterdir()} == {"features.csv", "labels.zarr", "blobscope.json"}
    assert blobscope("m.npy", "--dask", "--out", "out", cwd=tmp_path).returncode == 0
    assert blobscope("m.npy", "--outputs", "labels", "--out", "out", cwd=tmp_path).returncode == 0
    assert {p.name for p in folder.iterdir()} == {"labels.png", "blobscope.json"}
    assert no_temporaries(tmp_path)
