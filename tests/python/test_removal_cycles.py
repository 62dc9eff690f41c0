"""How the cycles of a small-object removal end: at the first cycle that repeats an image
painted before (with a RuntimeWarning), when a cycle changes nothing, or, on a signal,
right after the cycle during which it arrived."""
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import skimage.measure

import Blobscope


def tile_regions(image, tiles):
    """(mask, is object) of every region that a generation, tiled or not, files."""
    rows, cols = image.shape
    down, across = tiles or (1, 1)
    height, width = rows // down, cols // across
    regions = []
    for k in range(down):
        for l in range(across):
            window = np.s_[k * height:(k + 1) * height, l * width:(l + 1) * width]
            labels = skimage.measure.label(image[window], background=-1, connectivity=1)
            for label in range(1, labels.max() + 1):
                mask = np.zeros(image.shape, bool)
                mask[window] = labels == label
                regions.append((mask, bool(image[mask][0] != 0)))
    return regions


def reference_removal(image, tf, tb, tiles=None):
    """(cycles, repeated, last painted image), keeping every painted image to compare."""
    regions = tile_regions(image, tiles)
    painted, cycles = set(), 0
    while True:
        current = np.zeros(image.shape, np.uint8)
        changed = False
        for mask, is_object in regions:
            size = mask.sum()
            kept = size >= tf if is_object else size < tb
            current[mask] = kept
            changed |= bool(not kept if is_object else kept)
        cycles += 1
        regions = tile_regions(current, tiles)
        if not changed or current.tobytes() in painted:
            return cycles, changed, current
        painted.add(current.tobytes())


def square_rings(side):
    """Concentric square rings one pixel wide, alternately 1 and 0, 1 at the edge."""
    i = np.arange(side)
    from_edge = np.minimum(np.minimum.outer(i, i), np.minimum.outer(i[::-1], i[::-1]))
    return (from_edge % 2 == 0).astype(np.uint8)


def rings_and_strip(side, width, seed):
    """Rings with a strip of random pixels beside them."""
    strip = np.random.default_rng(seed).random((side, width)) < 0.5
    return np.hstack([square_rings(side), strip.astype(np.uint8)])


EVERY_OBJECT = 2**30
REMOVALS = {
    "strip whose object and hole swap": ([[1, 1, 1, 0]], 4, 4, None),
    "the same strip as one tile": ([[1, 1, 1, 0]], 4, 4, (1, 1)),
    "thresholds at the top of int32": ([[1, 1, 0, 2], [0, 1, 0, 2], [3, 0, 0, 0]],
                                       2**31 - 1, 2**31 - 1, None),
    # Rings wear away for a dozen cycles before the halves start to repeat.
    "rings wearing away, then repeating in 2 x 1 tiles": (rings_and_strip(29, 1, 94), 79, 62, (2, 1)),
    "rings wearing away, then repeating in 1 x 2 tiles": (rings_and_strip(29, 1, 51), 213, 67, (1, 2)),
    "rings wearing away, then repeating in 2 x 2 tiles": (rings_and_strip(29, 2, 46), 27, 74, (2, 2)),
    "rings that settle after many cycles": (square_rings(64), EVERY_OBJECT, 200, None),
    "rings that settle after many cycles, tiled": (square_rings(64), EVERY_OBJECT, 150, (2, 2)),
}


def remove(rows, tf, tb, tiles, capfd):
    """Cycles run, whether they repeated, and the label image of a removal."""
    engine = Blobscope.RegionManagement(rows)
    engine.regionGeneration2(*tiles) if tiles else engine.regionGeneration()
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        engine.removeSmallObjs2(tf, tb, *tiles) if tiles else engine.removeSmallObjs(tf, tb)
    cycles = capfd.readouterr().out.count("Scanning for foreground objects\n")
    method = "removeSmallObjs2" if tiles else "removeSmallObjs"
    for warning in caught:
        assert warning.category is RuntimeWarning
        assert str(warning.message) == (
            f"{method} stopped after {cycles} cycles: the last cycle painted an image that an "
            "earlier cycle had painted, so the cycles would never settle")
    return cycles, bool(caught), np.array(engine.writeImage())


@pytest.mark.parametrize("rows, tf, tb, tiles", [pytest.param(*case, id=name)
                                                 for name, case in REMOVALS.items()])
def test_removal_stops_where_comparing_every_painted_image_stops(rows, tf, tb, tiles, capfd):
    cycles, repeated, labels = remove(rows, tf, tb, tiles, capfd)
    want_cycles, want_repeated, painted = reference_removal(np.array(rows), tf, tb, tiles)
    assert (cycles, repeated) == (want_cycles, want_repeated)
    assert np.array_equal(labels != 0, painted != 0)


def test_the_table_holds_late_repeats_and_long_settling():
    outcomes = [reference_removal(np.array(rows), tf, tb, tiles)[:2]
                for rows, tf, tb, tiles in REMOVALS.values()]
    assert max(cycles for cycles, repeated in outcomes if repeated) >= 15
    assert max(cycles for cycles, repeated in outcomes if not repeated) >= 20


# The child labels rings that take some 250 cycles to remove, says "ready", removes, and
# reports what it found afterwards.
INTERRUPTED = textwrap.dedent("""
    import json, signal, sys
    import numpy as np
    import Blobscope

    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT was ignored

    i = np.arange(512)
    from_edge = np.minimum(np.minimum.outer(i, i), np.minimum.outer(i[::-1], i[::-1]))
    rings = (from_edge % 2 == 0).astype(np.uint8)

    def removal(engine):
        if sys.argv[1] == "tiled":
            engine.removeSmallObjs2(2**30, 2000, 1, 1)
        else:
            engine.removeSmallObjs(2**30, 2000)

    def state(engine):
        return engine.writeImage(), engine.writeJSON(), engine.numRegions()

    engine = Blobscope.RegionManagement(rings)
    engine.regionGeneration()
    print("ready", flush=True)
    try:
        removal(engine)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print("stopped", flush=True)
    stopped = state(engine)
    engine.regionGeneration()  # image and maps agree: labelling again changes nothing
    consistent = state(engine) == stopped
    removal(engine)
    whole = Blobscope.RegionManagement(rings)
    whole.regionGeneration()
    removal(whole)
    print("result " + json.dumps({"outcome": outcome, "consistent": consistent,
                                  "resumed_as_whole": state(engine) == state(whole)}))
""")

SCANNING = b"Scanning for foreground objects\n"


def read_available(stream):
    os.set_blocking(stream.fileno(), False)
    chunks = []
    while chunk := stream.read():
        chunks.append(chunk)
    os.set_blocking(stream.fileno(), True)
    return b"".join(chunks)


@pytest.mark.parametrize("method", ["whole", "tiled"])
def test_ctrl_c_stops_a_removal_after_the_current_cycle(method):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, method], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
    try:
        # A small pipe keeps the child within a few dozen cycles of what has been read.
        fcntl.fcntl(child.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        for line in iter(child.stdout.readline, b""):
            if line == b"ready\n":
                break
        seen = b""
        for line in iter(child.stdout.readline, b""):
            seen += line
            if seen.count(SCANNING) == 5:
                break
        # Frozen, the child has printed everything it printed; Ctrl-C then meets it mid-removal.
        child.send_signal(signal.SIGSTOP)
        os.waitpid(child.pid, os.WUNTRACED)
        seen += read_available(child.stdout)
        child.send_signal(signal.SIGINT)
        child.send_signal(signal.SIGCONT)
        rest, errors = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, errors.decode()[-2000:]
    before_stop = (seen + rest).split(b"stopped\n")[0]
    result = json.loads(re.search(rb"^result (.*)$", rest, re.M).group(1))
    assert result == {"outcome": "interrupted", "consistent": True, "resumed_as_whole": True}
    # At most the cycle that the signal met runs on.
    assert before_stop.count(SCANNING) <= seen.count(SCANNING) + 1


# The child times its own work: the package's removal of rings that takes some 250 cycles, run
# whole, then run again with SIGINT sent to it once a tenth of the whole run's time has passed.
PACKAGE_INTERRUPTED = textwrap.dedent("""
    import json, os, signal, threading, time
    import numpy as np
    import blobscope

    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT was ignored
    i = np.arange(4096)
    from_edge = np.minimum(np.minimum.outer(i, i), np.minimum.outer(i[::-1], i[::-1]))
    rings = (from_edge % 2 == 0).astype(np.uint8)

    def removal():
        return blobscope.remove_small(rings, min_object=2**30, min_hole=2000, n_threads=1)

    start = time.process_time()
    whole = removal()
    whole_work = time.process_time() - start
    threading.Timer(whole_work / 10, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.process_time()
    try:
        removal()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(json.dumps({"outcome": outcome, "work": (time.process_time() - start) / whole_work,
                      "whole_is_clean": int(whole.max()) == 0}))
""")


def test_ctrl_c_stops_the_packages_removal_between_cycles():
    # Without the check between cycles the signal waits for the whole removal to end.
    done = subprocess.run([sys.executable, "-c", PACKAGE_INTERRUPTED], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["whole_is_clean"]
    assert result["outcome"] == "interrupted"
    assert result["work"] < 0.5, result
