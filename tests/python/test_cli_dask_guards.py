"""`blobscope --dask` against hostile and oversized inputs: lying headers, planted chunk files,
pipes that block, memory limits, several images in one TIFF, full disks. Each run is the
command as a child process with a timeout (and an address-space limit where an input could
make it grow), so that a regression fails rather than hangs."""

import os
import resource
import shutil
import signal
import struct
import subprocess
import threading
import time

import numpy as np
import pytest
import tifffile

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
measure = pytest.importorskip("skimage.measure")

from test_cli import SCRIPT, blob_mask, no_temporaries  # noqa: E402

ADDRESS_SPACE = 8 * 2**30  # far above what these small inputs need


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def run(*args, cwd, timeout=120, env=None):
    try:
        return subprocess.run([str(SCRIPT), *map(str, args)], cwd=cwd, capture_output=True,
                              text=True, timeout=timeout, env=env, preexec_fn=limited)
    except subprocess.TimeoutExpired:
        pytest.fail(f"blobscope {' '.join(map(str, args))} still ran after {timeout} s")


def one_error_line(done, name):
    assert done.returncode == 1, done.stdout + done.stderr
    line, = done.stderr.splitlines()
    assert line.startswith(f"blobscope: error: {name}: ")
    return line


def write_zarr(folder, image=None, chunks=(16, 16)):
    image = blob_mask(64, 64).astype(np.int16) if image is None else image
    da.from_array(image, chunks=chunks).to_zarr(str(folder / "scan.zarr"))
    return folder / "scan.zarr"


def a_chunk_file(store):
    return sorted(p for p in store.rglob("*") if p.is_file() and p.name not in
                  ("zarr.json", ".zarray", ".zattrs", ".zgroup"))[0]


# --- item: memory and size guards -----------------------------------------------------------


def header_only_tiff(path, rows, cols, tile):
    """A tiled 8-bit TIFF of `rows` x `cols` whose tiles are all empty: its header alone."""
    tiles = -(-rows // tile) * -(-cols // tile)
    entries = [(256, 4, 1, cols), (257, 4, 1, rows), (258, 3, 1, 8), (259, 3, 1, 1),
               (262, 3, 1, 1), (277, 3, 1, 1), (322, 3, 1, tile), (323, 3, 1, tile),
               (324, 4, tiles, None), (325, 4, tiles, None)]
    ifd = 8
    arrays = ifd + 2 + 12 * len(entries) + 4
    out = bytearray(struct.pack("<2sHI", b"II", 42, ifd))
    out += struct.pack("<H", len(entries))
    for k, (tag, kind, count, value) in enumerate(entries):
        if value is None:  # offsets and byte counts: arrays of zeros after the directory
            value = arrays + (k - 8) * 4 * tiles
        out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0) + bytes(2 * 4 * tiles)
    path.write_bytes(bytes(out))


def test_a_header_claiming_a_huge_image_is_refused_by_the_memory_limit(tmp_path):
    header_only_tiff(tmp_path / "huge.tif", 200000, 200000, 1024)
    assert os.path.getsize(tmp_path / "huge.tif") < 2**20
    with tifffile.TiffFile(tmp_path / "huge.tif") as tif:
        assert tif.pages[0].shape == (200000, 200000)
    done = run("huge.tif", "--dask", "--max-memory", "2G", "--out", "out", cwd=tmp_path,
               timeout=60)
    line = one_error_line(done, "huge.tif")
    assert "labelling 200000 x 200000 pixels in chunks of 2048 needs about" in line
    assert "more than the 2.0 GB this run may use" in line
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("kind", ["npy", "zarr", "tiff"])
def test_max_memory_applies_to_chunked_runs(tmp_path, kind):
    image = blob_mask(64, 64)
    if kind == "npy":
        np.save(tmp_path / "scan.npy", image)
        name = "scan.npy"
    elif kind == "zarr":
        write_zarr(tmp_path, image.astype(np.uint8))
        name = "scan.zarr"
    else:
        tifffile.imwrite(tmp_path / "scan.tif", image, tile=(16, 16))
        name = "scan.tif"
    done = run(name, "--dask", "--max-memory", "1M", "--out", "out", cwd=tmp_path)
    assert "labelling 64 x 64 pixels in chunks of 2048 needs about" in \
        one_error_line(done, name)
    done = run(name, "--dask", "--max-memory", "none", "--out", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("plant, reason", [
    (lambda chunk: (chunk.unlink(), chunk.symlink_to("/dev/zero")), "is not a regular file"),
    (lambda chunk: chunk.write_bytes(bytes(10 * 2**20)),
     "bytes, more than a 16 x 16 chunk of int16 can hold"),
    (lambda chunk: (chunk.unlink(), chunk.symlink_to(chunk.parent / "nowhere")),
     "No such file or directory"),
], ids=["link-to-dev-zero", "oversized-chunk", "dangling-link"])
def test_planted_zarr_chunks_are_refused_before_decoding(tmp_path, plant, reason):
    chunk = a_chunk_file(write_zarr(tmp_path))
    plant(chunk)
    line = one_error_line(run("scan.zarr", "--dask", "--out", "out", cwd=tmp_path, timeout=60),
                          "scan.zarr")
    assert line.startswith("blobscope: error: scan.zarr: cannot read scan.zarr: ")
    assert reason in line and os.path.basename(chunk) in line
    assert no_temporaries(tmp_path)


def write_group(folder):
    """A multi-resolution layout: a group whose array "0" is the full-size image."""
    group = zarr.open_group(str(folder / "scan.zarr"), mode="w")
    level = group.create_array("0", shape=(64, 64), chunks=(16, 16), dtype=np.uint8)
    level[...] = blob_mask(64, 64)
    return folder / "scan.zarr"


@pytest.mark.parametrize("metadata", ["zarr.json", "0/zarr.json"])
@pytest.mark.parametrize("plant", [lambda p: p.symlink_to("/dev/zero"), os.mkfifo],
                         ids=["link-to-dev-zero", "fifo"])
def test_planted_zarr_metadata_is_refused(tmp_path, metadata, plant):
    store = write_group(tmp_path)
    assert run("scan.zarr", "--dask", "--out", "good", cwd=tmp_path).returncode == 0
    (store / metadata).unlink()
    plant(store / metadata)
    line = one_error_line(run("scan.zarr", "--dask", "--out", "out", cwd=tmp_path, timeout=60),
                          "scan.zarr")
    assert f"cannot read scan.zarr: {metadata} is not a regular file" in line


def test_damaged_zarr_metadata_is_the_readers_failure(tmp_path):
    store = write_zarr(tmp_path)
    (store / "zarr.json").write_text("{not json")
    line = one_error_line(run("scan.zarr", "--dask", "--out", "out", cwd=tmp_path), "scan.zarr")
    assert line.startswith("blobscope: error: scan.zarr: cannot read scan.zarr: zarr: ")
    assert "engine" not in line


# --- item: .npy mapped, sizes beyond one engine -----------------------------------------------


def peak_anonymous_memory(args, cwd):
    """Run the command; return its exit status and the peak of its anonymous resident memory
    (the pages of a mapped file are not anonymous), sampled every few milliseconds."""
    process = subprocess.Popen([str(SCRIPT), *map(str, args)], cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
        time.sleep(0.003)
    process.stderr.close()
    return process.wait(timeout=300), peak


def test_a_npy_file_is_mapped_not_copied(tmp_path):
    size = 16384  # 256 MB of uint8
    big = np.lib.format.open_memmap(tmp_path / "big.npy", mode="w+", dtype=np.uint8,
                                    shape=(size, size))
    big[::97, ::89] = 1
    # The same pixels in a zarr folder, read a chunk at a time: the work of the run without
    # any copy of the input.
    da.from_array(big, chunks=512).to_zarr(str(tmp_path / "big.zarr"))
    del big
    args = ["--dask", "--chunks", "512", "--outputs", "features.csv", "--max-memory", "none",
            "--out", "out", "--overwrite"]
    code, lazy_peak = peak_anonymous_memory(["big.zarr", *args], tmp_path)
    assert code == 0
    code, mapped_peak = peak_anonymous_memory(["big.npy", *args], tmp_path)
    assert code == 0
    assert mapped_peak - lazy_peak < size * size // 4  # a copy adds all of it


def test_inputs_beyond_one_engines_sides_are_labelled_in_chunks(tmp_path):
    mask = np.zeros((16, 65537), bool)
    mask[2:9, ::3] = True
    mask[5, :] = True  # one region across the whole width
    mask[12:14, 65530:] = True
    np.save(tmp_path / "wide.npy", mask)
    from PIL import Image

    Image.fromarray(mask).save(tmp_path / "wide.png")
    expected = measure.label(mask, connectivity=1)
    for name in ("wide.npy", "wide.png"):
        assert "too large for the engine" in one_error_line(
            run(name, "--out", "mem", cwd=tmp_path), name)
        done = run(name, "--dask", "--chunks", "4096", "--out", "out", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"{name}: {expected.max()} objects; ")
        labels = zarr.open(str(tmp_path / "out" / "wide" / "labels.zarr"), mode="r")
        np.testing.assert_array_equal(labels[...], expected)
        shutil.rmtree(tmp_path / "out")


# --- item: blocking reads and signals -------------------------------------------------------


def test_a_pipe_in_place_of_a_chunk_is_refused(tmp_path):
    chunk = a_chunk_file(write_zarr(tmp_path))
    chunk.unlink()
    os.mkfifo(chunk)
    line = one_error_line(run("scan.zarr", "--dask", "--out", "out", cwd=tmp_path, timeout=60),
                          "scan.zarr")
    assert "is not a regular file" in line


GUARD_OFF = """\
import blobscope.cli.chunked as chunked
# The check of the folder's files is turned off, so that a read blocks as on a hung file
# system.
if hasattr(chunked, "_store_files"):
    chunked._store_files = lambda *args, **kwargs: []
"""


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_blocked_read_ends_on_a_signal(tmp_path, signum, jobs):
    names = []
    for k in range(jobs):
        folder = tmp_path / f"in{k}"
        folder.mkdir()
        chunk = a_chunk_file(write_zarr(folder))
        chunk.unlink()
        os.mkfifo(chunk)
        names.append((f"in{k}/scan.zarr", chunk))
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(GUARD_OFF)
    env = {**os.environ, "PYTHONPATH": str(hooks)}
    process = subprocess.Popen([str(SCRIPT), *[n for n, _ in names], "--dask", "--jobs",
                                str(jobs), "--out", "out"], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    writers = []
    try:
        # Opening a pipe for writing returns once the command has opened it for reading; the
        # write end stays open, so the command's read blocks.
        opened = threading.Event()

        def open_for_writing(fifo):
            writers.append(os.open(fifo, os.O_WRONLY))
            opened.set()

        for _, fifo in names:
            threading.Thread(target=open_for_writing, args=(fifo,), daemon=True).start()
        assert opened.wait(120), "the command never read the chunk"
        time.sleep(0.5)
        process.send_signal(signum)
        try:
            _, err = process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail("the command still ran 20 s after the signal")
        assert process.returncode == 130
        assert "blobscope: interrupted" in err
        assert no_temporaries(tmp_path)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for fd in writers:
            os.close(fd)


# --- item: several images in one TIFF -------------------------------------------------------


def test_a_tiff_of_several_images_is_refused_on_both_paths(tmp_path):
    tifffile.imwrite(tmp_path / "two.tif", blob_mask(32, 32), tile=(16, 16))
    tifffile.imwrite(tmp_path / "two.tif", blob_mask(16, 48), tile=(16, 16), append=True)
    lines = {one_error_line(run("two.tif", *extra, "--out", "out", cwd=tmp_path), "two.tif")
             for extra in ([], ["--dask"])}
    assert lines == {"blobscope: error: two.tif: the TIFF file holds 2 images: blobscope "
                     "labels one 2-D image per file"}


# --- item: the small ones -------------------------------------------------------------------


def test_a_full_disk_is_named(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare to mount a small file system")
    rng = np.random.default_rng(3)
    np.save(tmp_path / "noise.npy", rng.random((512, 512)) < 0.5)
    out = tmp_path / "full"
    out.mkdir()
    script = (f"mount -t tmpfs -o size=96k tmpfs {out} || exit 77; "
              f"exec {SCRIPT} noise.npy --dask --chunks 128 --out {out}")
    try:
        done = subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the command still ran after 120 s")
    if done.returncode == 77:
        pytest.skip("cannot mount a tmpfs here")
    line = one_error_line(done, "noise.npy")
    assert line == f"blobscope: error: noise.npy: no space left on device: {out}/noise"


TABLE_OFF = """\
import blobscope.dask as bd
def _refuse(*args, **kwargs):
    raise RuntimeError("the whole table was built")
bd._table = _refuse
"""


def test_labels_alone_do_not_build_the_table(tmp_path):
    mask = blob_mask(70, 90)
    np.save(tmp_path / "m.npy", mask)
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(TABLE_OFF)
    env = {**os.environ, "PYTHONPATH": str(hooks)}
    done = run("m.npy", "--dask", "--chunks", "16", "--outputs", "labels", "--out", "out",
               cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    objects = int(measure.label(mask, connectivity=1).max())
    assert done.stdout.startswith(f"m.npy: {objects} objects -> ")
    folder = tmp_path / "out" / "m"
    assert {p.name for p in folder.iterdir()} == {"labels.zarr", "blobscope.json"}
    labels = zarr.open(str(folder / "labels.zarr"), mode="r")[...]
    np.testing.assert_array_equal(labels, measure.label(mask, connectivity=1))
