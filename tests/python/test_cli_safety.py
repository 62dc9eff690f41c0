"""The `blobscope` command under hostile names, killed workers, broken output streams and
huge images: end to end, in temporary folders, with real child processes and signals."""

import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

from test_cli import OUTPUTS, blob_mask, blobscope, no_temporaries, read_labels, segmentation

from blobscope.cli import naming

SCRIPT = Path(sys.executable).with_name("blobscope")


# --- folder names ------------------------------------------------------------------------

def test_dot_names_stay_inside_the_output_folder(tmp_path):
    out = tmp_path / "o"
    out.mkdir()
    (out / "features.json").write_text("the user's own file in --out")
    (tmp_path / "features.json").write_text("the user's own file above --out")
    np.save(tmp_path / "..npy", segmentation(1))  # stem "."
    np.save(tmp_path / "...npy", segmentation(2))  # stem ".."
    done = blobscope("..npy", "...npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (out / "features.json").read_text() == "the user's own file in --out"
    assert (tmp_path / "features.json").read_text() == "the user's own file above --out"
    assert sorted(p.name for p in out.iterdir()) == ["_", "__", "features.json"]
    for folder in (out / "_", out / "__"):
        assert {p.name for p in folder.iterdir()} == OUTPUTS
    assert np.array_equal(read_labels(out / "_") > 0, segmentation(1) != 0)


@pytest.mark.parametrize("paths, names", [
    (["..png"], ["_"]),
    (["...png"], ["__"]),
    ([".hidden.png"], ["_hidden"]),
    (["/"], ["image"]),
    (["a/b.png", "c\\d.png"], ["b", "c\\d"] if os.sep == "/" else ["b", "d"]),
    (["mask.png", "mask.tif", "other.npy"], ["mask.png", "mask.tif", "other"]),
    (["a/x.npy", "x.npy", "x.png"], ["x.npy~1", "x.npy~2", "x.png"]),
    (["x.npy", "x.npy"], ["x.npy~1", "x.npy~2"]),
    (["Mask.png", "mask.tif"], ["Mask.png", "mask.tif"]),
    (["x.png.npy", "x.png", "x.tif"], ["x.png~1", "x.png~2", "x.tif"]),
])
def test_folder_names_are_single_unambiguous_components(paths, names):
    assert naming.folder_names(paths) == names
    assert all(n not in ("", ".", "..") and os.sep not in n for n in names)


def test_help_says_how_folders_are_named(tmp_path):
    done = blobscope("--help", cwd=tmp_path)
    assert "~N" in done.stdout and "whole file name" in done.stdout


# --- temporary files ---------------------------------------------------------------------

def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_links_planted_at_temporary_names_are_removed_not_followed(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(1))
    folder = tmp_path / "o" / "seg"
    folder.mkdir(parents=True)
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"precious")
    # The shell waits for a line, then becomes the command under the same process id.
    run = subprocess.Popen(["sh", "-c", 'read go && exec "$0" "$@"', str(SCRIPT), "seg.npy",
                            "--out", "o"], cwd=tmp_path, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    planted = []
    for name in sorted(OUTPUTS):
        for pid in (run.pid, dead_pid()):
            link = folder / f".{name}.tmp-{pid}"
            link.symlink_to(victim)
            planted.append(link)
    stale = folder / f".labels.png.tmp-{dead_pid()}-abcd1234"
    stale.write_bytes(b"left by a killed run")
    out, err = run.communicate(b"go\n", timeout=300)
    assert run.returncode == 0, err
    assert victim.read_bytes() == b"precious"
    assert not any(os.path.lexists(p) for p in planted + [stale])
    assert {p.name for p in folder.iterdir()} == OUTPUTS
    assert no_temporaries(tmp_path)


def test_temporaries_of_a_running_writer_are_left_alone(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(1))
    folder = tmp_path / "o" / "seg"
    folder.mkdir(parents=True)
    other = subprocess.Popen(["sleep", "60"])
    try:
        busy = folder / f".features.json.tmp-{other.pid}-00000000"
        busy.write_bytes(b"being written by another run")
        done = blobscope("seg.npy", "--out", "o", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert busy.read_bytes() == b"being written by another run"
    finally:
        other.kill()
        other.wait()


# --- worker processes --------------------------------------------------------------------

def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(c) for c in (task / "children").read_text().split()]
    return found


def holder_of(parent, path):
    """The child process of `parent` that has `path` open."""
    for child in children(parent):
        try:
            fds = list(Path(f"/proc/{child}/fd").iterdir())
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(fd) == str(path):
                    return child
            except OSError:
                pass
    return None


def test_a_killed_worker_fails_only_its_own_image(tmp_path):
    # Two named pipes hold both workers: the rest of the batch has not started when the
    # worker reading the first one is killed.
    os.mkfifo(tmp_path / "stuck.npy")
    os.mkfifo(tmp_path / "empty.npy")
    names = ["stuck.npy", "empty.npy"] + [f"s{k}.npy" for k in range(4)]
    for k in range(4):
        np.save(tmp_path / f"s{k}.npy", segmentation(k))
    run = subprocess.Popen([str(SCRIPT), *names, "--out", "o", "--jobs", "2"], cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        writer = open(tmp_path / "stuck.npy", "wb")  # meets the worker that opened it
        deadline = time.monotonic() + 120
        victim = None
        while victim is None and time.monotonic() < deadline:
            victim = holder_of(run.pid, tmp_path / "stuck.npy")
            time.sleep(0.05)
        assert victim is not None
        os.kill(victim, signal.SIGKILL)
        with open(tmp_path / "empty.npy", "wb"):
            pass  # the other worker reads an empty file
        out, err = run.communicate(timeout=300)
        writer.close()
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == 1
    errors = err.splitlines()
    assert errors[0] == "blobscope: error: stuck.npy: its worker process was killed by SIGKILL"
    assert errors[1].startswith("blobscope: error: empty.npy: not a readable .npy file")
    assert errors[2:] == ["blobscope: 2 of 6 images failed"]
    assert [line.split(":")[0] for line in out.splitlines()] == names[2:]
    for k in range(4):
        assert np.array_equal(read_labels(tmp_path / "o" / f"s{k}") > 0, segmentation(k) != 0)
    assert no_temporaries(tmp_path)


def test_jobs_results_come_in_input_order(tmp_path):
    # The first image is much larger, so it finishes last.
    np.save(tmp_path / "big.npy", np.tile(segmentation(1), (40, 40)))
    names = ["big.npy"] + [f"s{k}.npy" for k in range(5)]
    for k in range(5):
        np.save(tmp_path / f"s{k}.npy", segmentation(k))
    done = blobscope(*names, "--out", "o", "--jobs", "2", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [line.split(":")[0] for line in done.stdout.splitlines()] == names


def test_jobs_beyond_the_usable_cores_are_capped_with_a_note(tmp_path):
    for k in range(3):
        np.save(tmp_path / f"s{k}.npy", segmentation(k))
    done = blobscope("s0.npy", "s1.npy", "s2.npy", "--out", "o", "--jobs", "1000",
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    cores = len(os.sched_getaffinity(0))
    assert done.stderr.splitlines() == [
        f"blobscope: --jobs 1000: running {cores} at a time, the number of cores this "
        "process may use"]
    assert len(done.stdout.splitlines()) == 3


# --- replacing the outputs ---------------------------------------------------------------

@pytest.mark.parametrize("blocked", ["labels.png", "overlay.png", "features.json"])
def test_a_blocked_output_name_leaves_the_earlier_run_whole(tmp_path, blocked):
    np.save(tmp_path / "seg.npy", segmentation(1))
    assert blobscope("seg.npy", "--out", "o", "--outputs", "all", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "seg"
    (folder / blocked).unlink()
    (folder / blocked).mkdir()  # a folder now sits at that name
    old = {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}
    np.save(tmp_path / "seg.npy", segmentation(2))
    done = blobscope("seg.npy", "--out", "o", "--outputs", "all", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"blobscope: error: seg.npy: cannot write the outputs to {Path('o') / 'seg'}: "
        f"{blocked} is a folder"]
    assert {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()} == old
    assert (folder / blocked).is_dir()
    assert no_temporaries(tmp_path)


# --- standard output ---------------------------------------------------------------------

def test_a_file_name_the_terminal_cannot_show_is_printed_escaped(tmp_path):
    name = os.fsdecode(b"caf\xe9.npy")  # Latin-1 bytes, not UTF-8
    np.save(tmp_path / name, segmentation(1))
    env = dict(os.environ, PYTHONIOENCODING="utf-8:strict", LC_ALL="C.UTF-8")
    done = subprocess.run([str(SCRIPT), name, "--out", "o"], cwd=tmp_path, env=env,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    assert done.stdout.startswith(b"caf\\udce9.npy: ")
    assert (tmp_path / "o" / os.fsdecode(b"caf\xe9") / "labels.png").exists()


def test_a_closed_standard_output_still_processes_every_image(tmp_path):
    for k in range(2):
        np.save(tmp_path / f"s{k}.npy", segmentation(k))
    done = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', str(SCRIPT), "s0.npy", "s1.npy",
                           "--out", "o", "--verbose"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    for k in range(2):
        assert {p.name for p in (tmp_path / "o" / f"s{k}").iterdir()} == OUTPUTS


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_closed_pipe_stops_quietly_after_the_work_in_hand(tmp_path, jobs):
    names = [f"s{k}.npy" for k in range(8)]
    for k, name in enumerate(names):
        np.save(tmp_path / name, segmentation(k))
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody will ever read the lines
    try:
        done = subprocess.run([str(SCRIPT), *names, "--out", "o", "--jobs", jobs],
                              cwd=tmp_path, stdout=write_end, stderr=subprocess.PIPE,
                              text=True, timeout=300)
    finally:
        os.close(write_end)
    assert done.returncode == 141
    assert done.stderr == ""
    written = list((tmp_path / "o").iterdir())
    if jobs == "1":
        assert len(written) == 1, "no image starts after the first line could not be written"
    else:  # the first line waits for the first image; others may be done by then
        assert written
    for folder in written:
        assert {p.name for p in folder.iterdir()} == OUTPUTS
    assert no_temporaries(tmp_path)


# --- memory ------------------------------------------------------------------------------

def png_of_zeros(path, rows, cols, complete=True, depth=8, channels=1):
    """A PNG of zeros (8 bits, or `depth`; grey, or RGBA for 4 `channels`) written row by
    row; `complete=False` stops after the header, as a file whose pixels are never decoded."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", cols, rows, depth,
                                               6 if channels == 4 else 0, 0, 0, 0)))
        if complete:
            packer = zlib.compressobj(9)
            row = bytes(cols * channels * depth // 8 + 1)
            data = b"".join(packer.compress(row) for _ in range(rows)) + packer.flush()
            f.write(chunk(b"IDAT", data))
        f.write(chunk(b"IEND", b""))


def peak_memory_of(args, cwd):
    """The command's exit status, standard error and peak resident size in bytes, measured
    in a fresh process that runs it as its only child."""
    probe = ("import resource, subprocess, sys; "
             "done = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
             "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); "
             "print(done.stderr, end='')")
    done = subprocess.run([sys.executable, "-c", probe, str(SCRIPT), *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=300)
    first, _, stderr = done.stdout.partition("\n")
    status, peak_kb = map(int, first.split())
    return status, stderr, peak_kb * 1024


@pytest.mark.parametrize("rows, cols, complete, channels, limit, shown", [
    (10000, 10000, True, 1, "800M", "800.0 MB"),  # 12 KB of zeros that decode to 100 MB
    # A header of 2.1 gigapixels of RGBA: about 29 GB with every output, beyond the memory
    # of the machines the tests run on, refused by the default limit.
    (46000, 46000, False, 4, None, None),
])
def test_huge_images_are_refused_from_their_header(tmp_path, rows, cols, complete, channels,
                                                   limit, shown):
    png_of_zeros(tmp_path / "zeros.png", rows, cols, complete, channels=channels)
    args = (["zeros.png", "--out", "o", "--outputs", "all", "--threshold", "0"]
            + (["--max-memory", limit] if limit else []))
    status, stderr, peak = peak_memory_of(args, tmp_path)
    assert status == 1
    line, = stderr.splitlines()
    assert line.startswith(f"blobscope: error: zeros.png: labelling {rows} x {cols} pixels "
                           "needs about ")
    assert line.endswith("(--max-memory SIZE changes the limit; --dask labels large images "
                         "in chunks)")
    if shown:
        assert f"more than the {shown} this run may use" in line
    assert peak < 200 * 2**20, "refused before the pixels were decoded"
    assert not (tmp_path / "o").exists()


def small_squares(down):
    """`down` x 255 squares of 12 x 12 pixels, 4 apart (16 * down x 4080 pixels): many
    regions, with a sixth of the pixels on their boundaries."""
    tile = np.zeros((16, 16), np.uint8)
    tile[:12, :12] = 1
    return np.tile(tile, (down, 255))


def dense_image(kind, side=2000):
    """Images of very many small regions, whose labelling takes far more than masks of
    blobs: a mask of noise (2 M runs, some 530,000 regions at 2000²), or a label map of
    4 x 4 cells of random values (a region per cell)."""
    rng = np.random.default_rng(7)
    if kind == "noise":
        return (rng.random((side, side)) < 0.5).astype(np.uint8)
    cells = rng.integers(-30000, 30000, size=(side // 4, side // 4), dtype=np.int16)
    return cells.repeat(4, 0).repeat(4, 1)


@pytest.mark.parametrize("image, chosen", [
    ("blobs", None), ("blobs", ("features.csv", "labels")), ("blobs", "all"),
    (250, None),  # the overlay of 63,750 regions
    (260, None),  # 66,300 regions: ids of 32 bits, labels.npy
    ("noise", None), ("noise", "all"), ("cells", None), ("cells", "all"),
], ids=["default", "table and labels", "all", "many regions", "many regions, 32-bit ids",
        "noise", "noise, all", "label map", "label map, all"])
def test_the_estimate_follows_a_real_run(tmp_path, image, chosen):
    # The header's estimate covers the peak of masks of blobs, and not by so much that
    # images it could label are refused; the estimate from the decoded pixels' runs and
    # regions covers every image, noise and label maps of small cells included.
    from blobscope.cli import density, memory, options, reading

    if image == "blobs":
        mask = np.tile(blob_mask(), (100, 68)).astype(np.uint8)  # 4000 x 4080 pixels
    elif image in ("noise", "cells"):
        mask = dense_image(image)
    else:
        mask = small_squares(image).astype(np.uint8)
    np.save(tmp_path / "tiles.npy", mask)
    args = ["tiles.npy", "--out", "o"]
    if chosen is not None:
        args += ["--outputs", chosen if chosen == "all" else ",".join(chosen)]
    status, stderr, peak = peak_memory_of(args, tmp_path)
    assert status == 0, stderr
    outputs = options.chosen_outputs(chosen, dask=False)
    header = reading.read_header(tmp_path / "tiles.npy")
    estimate = memory.estimate(header, outputs)
    refined = memory.refined_estimate(header, outputs, density.count(mask, boundary=True))
    # Within a sane factor: the bounds on noise's regions count about a quarter more than
    # it has, and the table's text is not held with all of the labelling's work.
    assert peak <= refined <= 2 * peak
    if image in ("noise", "cells"):
        assert estimate < peak  # what the header cannot tell
    else:
        assert peak <= estimate <= 1.5 * peak


@pytest.mark.parametrize("kind", ["noise", "cells"])
def test_images_of_too_many_regions_are_refused_before_labelling(tmp_path, kind):
    from blobscope.cli import memory, options, reading

    np.save(tmp_path / "dense.npy", dense_image(kind))
    header = memory.estimate(reading.read_header(tmp_path / "dense.npy"),
                             options.DEFAULT_OUTPUTS)
    limit = 260 * 2**20
    assert header < limit  # the header alone would let it in
    status, stderr, peak = peak_memory_of(["dense.npy", "--out", "o", "--max-memory", "260M"],
                                          tmp_path)
    assert status == 1
    line, = stderr.splitlines()
    assert line.startswith("blobscope: error: dense.npy: labelling 2000 x 2000 pixels (")
    assert " runs) needs about " in line and "more than the 260.0 MB this run may use" in line
    assert line.endswith("(--max-memory SIZE changes the limit; --dask labels large images "
                         "in chunks)")
    assert peak < 180 * 2**20, "refused before the labelling took its memory"
    assert not (tmp_path / "o").exists()


def test_jobs_wait_for_what_a_decoded_image_turns_out_to_need(tmp_path):
    # Reserved by its header's estimate, the noise needs several times that once decoded:
    # it waits for its share instead of failing or running beyond the budget.
    np.save(tmp_path / "a.npy", segmentation(1))
    np.save(tmp_path / "b.npy", dense_image("noise"))
    np.save(tmp_path / "c.npy", segmentation(2))
    done = blobscope("a.npy", "b.npy", "c.npy", "--out", "o", "--jobs", "2",
                     "--max-memory", "700M", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [line.split(":")[0] for line in done.stdout.splitlines()] == ["a.npy", "b.npy",
                                                                          "c.npy"]
    assert (tmp_path / "o" / "b" / "labels.npy").exists()


def test_max_memory_none_lifts_the_limit(tmp_path):
    np.save(tmp_path / "seg.npy", segmentation(1))
    refused = blobscope("seg.npy", "--out", "o", "--max-memory", "1K", cwd=tmp_path)
    assert refused.returncode == 1 and "needs about" in refused.stderr
    done = blobscope("seg.npy", "--out", "o", "--max-memory", "none", cwd=tmp_path)
    assert done.returncode == 0, done.stderr


# --- options and the summary -------------------------------------------------------------

@pytest.mark.parametrize("threshold, above", [
    ("-inf", lambda v: np.ones_like(v, bool)),
    ("-1e3", lambda v: v > -1000),
    ("-.5", lambda v: v > -0.5),
    ("-4", lambda v: v > -4),
    ("inf", lambda v: np.zeros_like(v, bool)),
])
def test_negative_and_infinite_thresholds_are_values(tmp_path, threshold, above):
    image = segmentation(3)  # values 0, 1, 2, 3 and -5
    np.save(tmp_path / "seg.npy", image)
    done = blobscope("seg.npy", "--threshold", threshold, "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    mask = above(image)
    assert np.array_equal(read_labels(tmp_path / "o" / "seg") > 0, mask)


@pytest.mark.parametrize("image, median", [
    (np.ones((2048, 2048), np.uint8), "median 4194304 "),
    (np.array([[1, 0, 1, 1]], np.uint8), "median 1.5 "),
    (np.array([[1, 0, 1, 1, 0, 1, 1, 1]], np.uint8), "median 2 "),
])
def test_the_median_area_is_printed_exactly(tmp_path, image, median):
    np.save(tmp_path / "m.npy", image)
    done = blobscope("m.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert median in done.stdout and "e+" not in done.stdout


# --- Ctrl-C ------------------------------------------------------------------------------

def waiting_on_a_pipe(pids):
    """Those of `pids` that wait for the other end of a named pipe to be opened."""
    waiting = []
    for pid in pids:
        try:
            if Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner":
                waiting.append(pid)
        except OSError:
            pass
    return waiting


@pytest.mark.parametrize("jobs, presses", [(1, 1), (2, 1), (2, 2)])
def test_ctrl_c_stops_the_batch_cleanly(tmp_path, jobs, presses):
    # Named pipes keep the images in hand from finishing; then Ctrl-C reaches the whole
    # process group, as from a terminal.
    stuck = [f"stuck{k}.npy" for k in range(jobs)]
    for name in stuck:
        os.mkfifo(tmp_path / name)
    rest = [f"s{k}.npy" for k in range(3)]
    for k, name in enumerate(rest):
        np.save(tmp_path / name, segmentation(k))
    run = subprocess.Popen([str(SCRIPT), *stuck, *rest, "--out", "o", "--jobs", str(jobs)],
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            workers = [] if jobs == 1 else waiting_on_a_pipe(children(run.pid))
            if len(waiting_on_a_pipe([run.pid]) if jobs == 1 else workers) == jobs:
                break
            time.sleep(0.05)
        else:
            pytest.fail("the images in hand never opened their pipes")
        for press in range(presses):
            os.killpg(run.pid, signal.SIGINT)
            time.sleep(0.05)
        out, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
    assert run.returncode == 130
    assert err == "blobscope: interrupted\n", err
    assert out == ""
    assert not (tmp_path / "o").exists() or not any((tmp_path / "o").iterdir())
    assert no_temporaries(tmp_path)
    for worker in workers:  # every worker has stopped, and was reaped
        assert not Path(f"/proc/{worker}").exists()


def test_jobs_wait_for_memory_instead_of_running_beyond_it(tmp_path):
    from blobscope.cli import memory, options, reading

    names = [f"s{k}.npy" for k in range(4)]
    for k, name in enumerate(names):
        np.save(tmp_path / name, segmentation(k))
    one = memory.estimate(reading.read_header(tmp_path / names[0]), options.DEFAULT_OUTPUTS)
    # Room for one image at a time: the workers take turns, and every image is labelled.
    done = blobscope(*names, "--out", "o", "--jobs", "2", "--max-memory", str(one * 3 // 2),
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [line.split(":")[0] for line in done.stdout.splitlines()] == names


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_outputs_get_the_modes_of_the_users_umask(tmp_path, umask):
    np.save(tmp_path / "m.npy", blob_mask())
    tiff = pytest.importorskip("tifffile")
    tiff.imwrite(tmp_path / "t.tif", blob_mask())
    runs = [(["m.npy"], "m"), (["t.tif", "--dask", "--chunks", "16",
                                "--outputs", "features.csv,labels"], "t")]
    for args, folder in runs:
        done = subprocess.run([sys.executable, "-m", "blobscope.cli", *args, "--out", "out"],
                              cwd=tmp_path, capture_output=True, text=True, timeout=300,
                              umask=umask)
        assert done.returncode == 0, done.stderr
        for path in (tmp_path / "out" / folder).rglob("*"):
            wanted = (0o777 if path.is_dir() else 0o666) & ~umask
            assert path.stat().st_mode & 0o777 == wanted, path


# --- output folders the command did not make --------------------------------------------

def contents(folder):
    """Every file under `folder` (relative name -> bytes, or the target of a link)."""
    found = {}
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_symlink():
            found[name] = ("link", os.readlink(path))
        elif path.is_file():
            found[name] = path.read_bytes()
    return found


def no_record_message(input_name, folder):
    return (f"blobscope: error: {input_name}: {folder}{os.sep} holds files that no blobscope "
            "run wrote (it has no valid blobscope.json): give --overwrite to write this "
            "run's outputs into it, or choose another --out")


def a_foreign_folder(folder):
    (folder / "labels.zarr").mkdir(parents=True)
    (folder / "labels.zarr" / "zarr.json").write_text("the user's zarr")
    (folder / "labels.npy").write_bytes(b"the user's labels")
    (folder / "features.csv").write_text("the user's table")
    (folder / "notes.txt").write_text("the user's notes")


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_folder_without_a_record_is_refused_or_gets_only_this_runs_files(tmp_path,
                                                                           overwrite):
    np.save(tmp_path / "results.npy", segmentation(1))
    folder = tmp_path / "OUT" / "results"
    a_foreign_folder(folder)
    before = contents(folder)
    done = blobscope("results.npy", "--out", "OUT", "--outputs", "features.csv",
                     *(["--overwrite"] if overwrite else []), cwd=tmp_path)
    after = contents(folder)
    if not overwrite:
        assert done.returncode == 1
        assert done.stderr.splitlines() == [
            no_record_message("results.npy", Path("OUT") / "results")]
        assert after == before
        return
    assert done.returncode == 0, done.stderr
    fresh = blobscope("results.npy", "--out", "fresh", "--outputs", "features.csv",
                      cwd=tmp_path)
    assert fresh.returncode == 0, fresh.stderr
    assert after["features.csv"] == (tmp_path / "fresh" / "results" / "features.csv").read_bytes()
    assert set(after) == set(before) | {"blobscope.json"}
    theirs = {k: v for k, v in before.items() if k != "features.csv"}
    assert {k: v for k, v in after.items() if k not in ("features.csv", "blobscope.json")} == \
        theirs
    # The folder now holds a record, of the files this run wrote: the next run replaces
    # those and still leaves the user's alone.
    again = blobscope("results.npy", "--out", "OUT", "--outputs", "labels", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    after = contents(folder)
    assert set(after) == set(theirs) | {"labels.png", "blobscope.json"}
    assert {k: v for k, v in after.items() if k in theirs} == theirs
    assert no_temporaries(tmp_path)


@pytest.mark.parametrize("left", [
    [],                                                       # made by the user, empty
    [".blobscope.lock", ".labels.png.tmp-{pid}-abcd1234"],    # left by a killed run
])
def test_an_empty_folder_or_one_a_killed_run_left_is_used(tmp_path, left):
    np.save(tmp_path / "seg.npy", segmentation(1))
    folder = tmp_path / "o" / "seg"
    folder.mkdir(parents=True)
    for name in left:
        (folder / name.format(pid=dead_pid())).write_bytes(b"")
    done = blobscope("seg.npy", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert {p.name for p in folder.iterdir()} == OUTPUTS


def test_overwrite_in_a_folder_of_another_input_keeps_the_users_files(tmp_path):
    for name, seed in (("a", 1), ("b", 2)):
        (tmp_path / name).mkdir()
        np.save(tmp_path / name / "seg.npy", segmentation(seed))
    assert blobscope("a/seg.npy", "--out", "o", cwd=tmp_path).returncode == 0
    folder = tmp_path / "o" / "seg"
    (folder / "notes.txt").write_text("the user's notes")
    done = blobscope("b/seg.npy", "--out", "o", "--overwrite", "--outputs", "labels",
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # The earlier run's other outputs go (the folder holds one run's outputs), the rest stays.
    assert {p.name for p in folder.iterdir()} == {"labels.png", "blobscope.json", "notes.txt"}
    assert (folder / "notes.txt").read_text() == "the user's notes"


@pytest.mark.parametrize("kind, overwrite, refusal", [
    ("link", False, "is a link, not a folder: give --overwrite to replace the link with a "
                    "folder"),
    ("link", True, None),
    ("dangling link", False, "is a link, not a folder: give --overwrite to replace the "
                             "link with a folder"),
    ("dangling link", True, None),
    ("file", False, "is a file, not a folder: move it or choose another --out"),
    ("file", True, "is a file, not a folder: move it or choose another --out"),
], ids=["link", "link, overwrite", "dangling link", "dangling link, overwrite", "file",
        "file, overwrite"])
def test_a_link_or_file_at_the_folders_place_is_never_followed(tmp_path, kind, overwrite,
                                                                 refusal):
    np.save(tmp_path / "seg.npy", segmentation(1))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "notes.txt").write_text("the user's notes")
    # A record of this very input, so that following the link would look harmless.
    assert blobscope("seg.npy", "--out", "first", cwd=tmp_path).returncode == 0
    for path in (tmp_path / "first" / "seg").iterdir():
        os.replace(path, elsewhere / path.name)
    (tmp_path / "first" / "seg").rmdir()
    outside = contents(elsewhere)
    place = tmp_path / "o" / "seg"
    place.parent.mkdir()
    if kind == "link":
        place.symlink_to(elsewhere)
    elif kind == "dangling link":
        place.symlink_to(tmp_path / "missing")
    else:
        place.write_text("the user's file")
    done = blobscope("seg.npy", "--out", "o", *(["--overwrite"] if overwrite else []),
                     cwd=tmp_path)
    assert contents(elsewhere) == outside
    assert not (tmp_path / "missing").exists()
    if refusal:
        assert done.returncode == 1
        shown = f"{Path('o') / 'seg'}{os.sep}" if "link" in kind else f"{Path('o') / 'seg'}"
        assert done.stderr.splitlines() == [f"blobscope: error: seg.npy: {shown} {refusal}"]
        assert place.is_symlink() == ("link" in kind)
        if kind == "file":
            assert place.read_text() == "the user's file"
        return
    assert done.returncode == 0, done.stderr
    assert not place.is_symlink() and place.is_dir()
    assert {p.name for p in place.iterdir()} == OUTPUTS
    assert np.array_equal(read_labels(place) > 0, segmentation(1) != 0)


# --- runs at the same time ---------------------------------------------------------------

@pytest.mark.parametrize("inputs, overwrite", [
    (["a", "b", "c"], False),
    (["a", "b", "c"], True),
    (["a", "a", "a"], False),
], ids=["three inputs", "three inputs, overwrite", "one input thrice"])
def test_runs_started_together_into_one_folder_take_turns(tmp_path, inputs, overwrite):
    images = {}
    for seed, name in enumerate("abc"):
        (tmp_path / name).mkdir()
        images[name] = np.tile(segmentation(seed), (30, 30))  # long enough to overlap
        np.save(tmp_path / name / "x.npy", images[name])
    for attempt in range(3):
        out = tmp_path / f"o{attempt}"
        runs = [subprocess.Popen([str(SCRIPT), f"{name}/x.npy", "--out", out.name,
                                  *(["--overwrite"] if overwrite else [])], cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for name in inputs]
        results = []
        for run in runs:
            out_text, err_text = run.communicate(timeout=300)
            results.append((run.returncode, out_text, err_text))
        folder = out / "x"
        record = json.loads((folder / "blobscope.json").read_text())
        owner = Path(record["input"]).parent.name
        # The folder holds one run's outputs, all of the input its record names.
        assert {p.name for p in folder.iterdir()} == OUTPUTS
        assert np.array_equal(read_labels(folder) > 0, images[owner] != 0)
        succeeded = [name for name, (code, _, _) in zip(inputs, results) if code == 0]
        if len(set(inputs)) == 1 or overwrite:
            assert succeeded == inputs, [r[2] for r in results]
            assert owner in inputs
            continue
        # As one after the other: the first run writes, the others find its folder.
        assert succeeded == [owner], [r[2] for r in results]
        for name, (code, _, err) in zip(inputs, results):
            if name != owner:
                assert code == 1
                assert err.splitlines() == [
                    f"blobscope: error: {name}/x.npy: {Path(out.name) / 'x'}{os.sep} holds "
                    f"the outputs of another input, {tmp_path / owner / 'x.npy'}: give "
                    "--overwrite to replace them"]
    assert no_temporaries(tmp_path)


# --- planted records ---------------------------------------------------------------------

def limited_memory():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def plant_record(kind, record, elsewhere):
    if kind == "link to /dev/zero":
        record.symlink_to("/dev/zero")
    elif kind == "named pipe":
        os.mkfifo(record)
    elif kind == "sparse 1.5 GB":
        with open(record, "wb") as f:
            f.truncate(3 << 29)
    elif kind == "link to a real record":
        record.symlink_to(elsewhere)
    elif kind == "over 64 KiB":
        data = json.loads(elsewhere.read_text())
        data["padding"] = "x" * 70000
        record.write_text(json.dumps(data))
    elif kind == "not an object":
        record.write_text("[]")
    elif kind == "no input":
        record.write_text('{"blobscope_version": "1"}')


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("kind", ["link to /dev/zero", "named pipe", "sparse 1.5 GB",
                                  "link to a real record", "over 64 KiB", "not an object",
                                  "no input"])
def test_a_planted_record_is_not_a_record(tmp_path, kind, overwrite):
    np.save(tmp_path / "seg.npy", segmentation(1))
    assert blobscope("seg.npy", "--out", "first", cwd=tmp_path).returncode == 0
    real = tmp_path / "first" / "seg" / "blobscope.json"  # of this very input
    kept = real.read_bytes()
    folder = tmp_path / "o" / "seg"
    folder.mkdir(parents=True)
    plant_record(kind, folder / "blobscope.json", real)
    # A regression must fail, not hang or take the machine's memory.
    done = subprocess.run([str(SCRIPT), "seg.npy", "--out", "o",
                           *(["--overwrite"] if overwrite else [])], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120,
                          preexec_fn=limited_memory)
    assert real.read_bytes() == kept
    if not overwrite:
        assert done.returncode == 1
        assert done.stderr.splitlines() == [no_record_message("seg.npy", Path("o") / "seg")]
        return
    assert done.returncode == 0, done.stderr
    record = folder / "blobscope.json"
    assert record.is_file() and not record.is_symlink()
    assert json.loads(record.read_text())["input"] == str(tmp_path / "seg.npy")
    assert {p.name for p in folder.iterdir()} == OUTPUTS


# --- printed names -----------------------------------------------------------------------

@pytest.mark.parametrize("control, escaped", [
    ("\n", "\\n"), ("\r", "\\r"), ("\t", "\\t"), ("\x1b[31m", "\\x1b[31m"), ("\x7f", "\\x7f"),
    ("\x85", "\\x85"), ("\u2028", "\\u2028"),
])
def test_control_characters_in_names_are_printed_escaped(tmp_path, control, escaped):
    good, bad = f"a{control}b.npy", f"bad{control}.npy"
    np.save(tmp_path / good, segmentation(1))
    (tmp_path / bad).write_bytes(b"not an image")
    out = f"o{control}ut"
    done = blobscope(good, bad, "--out", out, cwd=tmp_path)
    assert done.returncode == 1
    line, = done.stdout.splitlines()
    assert line.startswith(f"a{escaped}b.npy: ")
    assert line.endswith(f" -> {Path(f'o{escaped}ut') / f'a{escaped}b'}{os.sep}")
    error, total = done.stderr.splitlines()
    assert error.startswith(f"blobscope: error: bad{escaped}.npy: ")
    assert total == "blobscope: 1 of 2 images failed"
    assert (tmp_path / out / f"a{control}b" / "labels.png").exists()
