"""Hostile inputs through the Python face: each is refused with the error a user sees,
quickly and before any large allocation, and an engine that already exists stays usable
and exactly as it was."""
import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import time
import tracemalloc
import warnings

import numpy as np
import pytest
import skimage.measure

import Blobscope
from conftest import assert_no_slower_than, same_partition

BASE = [[1, 1, 0, 2],
        [0, 1, 0, 2],
        [3, 0, 0, 0]]

NOT_CONVERTIBLE = r"^__init__\(\): incompatible constructor arguments\. The following argument types"


def readout(engine):
    return (engine.numRegions(), engine.writeImage(), engine.writeJSON(), engine.extractAllBnd(),
            [engine.extractBoundary(i) for i in range(-1, 6)])


def generator_rows():
    return ([1, 2] for _ in range(2))


REFUSED_IMAGES = {
    "ragged list rows": ([[1, 2], [3]], ValueError,
                         r"^row 1 has 1 values, fewer than the 2 of the first row$"),
    "ragged tuple rows": (((1, 2), (3,)), ValueError,
                          r"^row 1 has 1 values, fewer than the 2 of the first row$"),
    "empty row after full ones": ([[1], [2], []], ValueError,
                                  r"^row 2 has 0 values, fewer than the 1 of the first row$"),
    "65537 columns": ([[0] * 65537], ValueError,
                      r"^image of 1 rows and 65537 columns exceeds the limit of 65536 rows and 65536 columns$"),
    "65537 columns of tuples": ((tuple([0] * 65537),), ValueError,
                                r"^image of 1 rows and 65537 columns exceeds the limit"),
    "65537 rows of an array": (np.zeros((65537, 1), np.uint8), ValueError,
                               r"^image of 65537 rows and 1 columns exceeds the limit"),
    "32768": ([[0, 32768]], TypeError, NOT_CONVERTIBLE),
    "-32769": ([[-32769, 0]], TypeError, NOT_CONVERTIBLE),
    "2**70": ([[2**70]], TypeError, NOT_CONVERTIBLE),
    "int32 array above int16": (np.array([[0, 40000]], np.int32), TypeError, NOT_CONVERTIBLE),
    "uint16 array at 65535": (np.array([[65535]], np.uint16), TypeError, NOT_CONVERTIBLE),
    "int64 array at -2**40": (np.array([[-2**40]], np.int64), TypeError, NOT_CONVERTIBLE),
    "NaN in a float array": (np.array([[np.nan, 1.0]]), TypeError, NOT_CONVERTIBLE),
    "inf in a float array": (np.array([[1.0, np.inf]]), TypeError, NOT_CONVERTIBLE),
    "-inf in a float32 array": (np.array([[-np.inf]], np.float32), TypeError, NOT_CONVERTIBLE),
    "object array holding None": (np.array([[1, None]], dtype=object), TypeError, NOT_CONVERTIBLE),
    "object array holding a str": (np.array([[1, "2"]], dtype=object), TypeError, NOT_CONVERTIBLE),
    "generator of rows": (generator_rows(), TypeError, NOT_CONVERTIBLE),
    "list of generators": ([(v for v in (1, 2))], TypeError, NOT_CONVERTIBLE),
    "str": ("ab", TypeError, NOT_CONVERTIBLE),
    "rows of str": (["ab", "cd"], TypeError, NOT_CONVERTIBLE),
    "rows of bytes": ([b"ab"], TypeError, NOT_CONVERTIBLE),
    "nested depth 3": ([[[1]]], TypeError, NOT_CONVERTIBLE),
    "three-dimensional array": (np.zeros((2, 2, 2), np.int16), TypeError, NOT_CONVERTIBLE),
    "one-dimensional array": (np.zeros(3, np.int16), TypeError, NOT_CONVERTIBLE),
    # pybind11's sequence conversion asks a 0-d array for its length and passes on the error.
    "zero-dimensional array": (np.array(5, np.int16), TypeError, r"^len\(\) of unsized object$"),
    "None": (None, TypeError, NOT_CONVERTIBLE),
    "dict": ({0: [1]}, TypeError, NOT_CONVERTIBLE),
}


@pytest.mark.parametrize("image, error, message",
                         [pytest.param(*case, id=name) for name, case in REFUSED_IMAGES.items()])
def test_refused_images(image, error, message, generated, capfd):
    engine = generated(BASE)
    before = readout(engine)
    with pytest.raises(error, match=message):
        Blobscope.RegionManagement(image)
    assert capfd.readouterr().out == "", "refused before the constructor prints"
    assert readout(engine) == before
    engine.regionGeneration()
    assert readout(engine) == before


@pytest.mark.parametrize("image", [[], [[]], [[], [1, 2]]], ids=["no rows", "one empty row",
                                                                 "empty first row"])
def test_images_without_columns_build_but_never_generate(image, capfd):
    engine = Blobscope.RegionManagement(image)
    rows = len(image)
    for generate in (lambda: engine.regionGeneration(), lambda: engine.regionGeneration2(1, 1),
                     lambda: engine.removeSmallObjs(2, 2)):
        capfd.readouterr()
        with pytest.raises(RuntimeError, match=r"^Unknown exception$"):
            generate()
        assert capfd.readouterr().out == "The class is not initialized properly\n"
        assert engine.numRegions() == 0 and engine.writeImage() == [[]] * rows
        assert engine.writeJSON() == engine.extractAllBnd() == engine.extractBoundary(1) == "{}"


def incompatible(method):
    return rf"^{method}\(\): incompatible function arguments\."


REFUSED_CALLS = {
    "no tiles down": (lambda e: e.regionGeneration2(0, 1), ValueError,
                      r"^regionGeneration2: tile counts must not be 0, got 0 tiles down and 1 across$"),
    "no tiles across": (lambda e: e.regionGeneration2(-3, 0), ValueError,
                        r"^regionGeneration2: tile counts must not be 0, got -3 tiles down and 0 across$"),
    "no tiles in a removal": (lambda e: e.removeSmallObjs2(5, 5, 0, 0), ValueError,
                              r"^removeSmallObjs2: tile counts must not be 0, got 0 tiles down and 0 across$"),
    "tile count 2**31": (lambda e: e.regionGeneration2(2**31, 1), TypeError,
                         incompatible("regionGeneration2")),
    "tile count -2**31 - 1": (lambda e: e.removeSmallObjs2(1, 1, 1, -2**31 - 1), TypeError,
                              incompatible("removeSmallObjs2")),
    "threshold 2**31": (lambda e: e.removeSmallObjs(2**31, 0), TypeError, incompatible("removeSmallObjs")),
    "threshold -2**31 - 1": (lambda e: e.removeSmallObjs(0, -2**31 - 1), TypeError,
                             incompatible("removeSmallObjs")),
    "threshold as str": (lambda e: e.removeSmallObjs2("1", 1, 1, 1), TypeError,
                         incompatible("removeSmallObjs2")),
    "tile count as float": (lambda e: e.regionGeneration2(1, 1.0), TypeError,
                            incompatible("regionGeneration2")),
    "ID 2**31": (lambda e: e.extractBoundary(2**31), TypeError, incompatible("extractBoundary")),
    "ID as str": (lambda e: e.extractBoundary("1"), TypeError, incompatible("extractBoundary")),
}


@pytest.mark.parametrize("call, error, message",
                         [pytest.param(*case, id=name) for name, case in REFUSED_CALLS.items()])
def test_refused_calls_leave_the_engine_as_it_was(call, error, message, generated, capfd):
    engine = generated(BASE)
    before = readout(engine)
    with pytest.raises(error, match=message):
        call(engine)
    assert capfd.readouterr().out == ""
    assert readout(engine) == before
    engine.regionGeneration()
    assert readout(engine) == before


def test_calling_init_again_changes_nothing(generated):
    engine = generated(BASE)
    before = readout(engine)
    for rows in ([[5]], [[0, 40000]], None):
        engine.__init__(rows)
        assert readout(engine) == before


NO_TILE = "\n".join(["Scanning for foreground objects", "Number of object regions created: 0",
                     "Scanning for background objects", "Number of background regions created: 0", ""])


@pytest.mark.parametrize("tiles", [(-1, 1), (1, -1), (-2**31, -2**31), (2**31 - 1, 1),
                                   (1, 2**31 - 1), (2**31 - 1, 2**31 - 1), (4, 5)])
def test_tile_counts_that_give_no_tile(tiles, generated, capfd):
    engine = generated(BASE)
    engine.regionGeneration2(*tiles)
    assert capfd.readouterr().out == NO_TILE
    assert engine.numRegions() == 0 and engine.writeJSON() == engine.extractAllBnd() == "{}"
    assert engine.writeImage() == [[0] * 4] * 3
    # Empty tiles are not visited one by one: no slower than labelling the image in one tile.
    assert_no_slower_than(lambda: engine.regionGeneration2(*tiles),
                          lambda: engine.regionGeneration2(1, 1), 20)
    engine.regionGeneration()
    assert readout(engine) == readout(generated(BASE))


def mask_labelled(engine, mask):
    """The engine's labelling is the 4-connected labelling of the 0/1 image `mask`."""
    labels = np.array(engine.writeImage())
    return (np.array_equal(labels != 0, mask)
            and same_partition(labels, skimage.measure.label(mask, connectivity=1), mask))


OBJECTS = np.array(BASE) != 0


def test_removal_relabelled_without_tiles_keeps_the_painted_mask(generated):
    engine = generated(BASE)
    engine.removeSmallObjs2(1, 1, -1, -1)
    assert engine.numRegions() == 0 and engine.writeImage() == [[0] * 4] * 3
    engine.regionGeneration()
    assert mask_labelled(engine, OBJECTS)


EXTREME_THRESHOLDS = {
    "erase every object": ((2**31 - 1, -2**31), np.zeros_like(OBJECTS)),
    "fill every hole": ((-2**31, 2**31 - 1), np.ones_like(OBJECTS)),
    "keep everything": ((-2**31, -2**31), OBJECTS),
}


@pytest.mark.parametrize("thresholds, mask", [pytest.param(*case, id=name)
                                              for name, case in EXTREME_THRESHOLDS.items()])
def test_thresholds_at_the_int32_limits(thresholds, mask, generated):
    engine = generated(BASE)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        engine.removeSmallObjs(*thresholds)
    assert mask_labelled(engine, mask)


def test_thresholds_at_the_top_of_int32_swap_objects_and_holes_for_ever(generated):
    # Every cycle erases every object and fills every hole; the third repaints the first.
    engine = generated(BASE)
    with pytest.warns(RuntimeWarning, match=r"^removeSmallObjs stopped after 3 cycles"):
        engine.removeSmallObjs(2**31 - 1, 2**31 - 1)
    assert mask_labelled(engine, ~OBJECTS)


OSCILLATION_WARNING = (r" stopped after 3 cycles: the last cycle painted an image that an earlier "
                       r"cycle had painted, so the cycles would never settle$")


@pytest.mark.parametrize("method, removal", [
    ("removeSmallObjs", lambda e: e.removeSmallObjs(4, 4)),
    ("removeSmallObjs2", lambda e: e.removeSmallObjs2(4, 4, 1, 1)),
])
def test_oscillating_removal_returns_with_a_warning(method, removal, generated):
    # [1 1 1 0]: the 3-pixel object is erased and the 1-pixel hole filled, giving [0 0 0 1],
    # whose object and hole swap back, and so on.
    engine = generated([[1, 1, 1, 0]])
    with pytest.warns(RuntimeWarning, match="^" + method + OSCILLATION_WARNING):
        removal(engine)
    assert engine.writeImage() == [[0, 0, 0, 1]] and engine.numRegions() == 1

    engine = generated([[1, 1, 1, 0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^" + method + OSCILLATION_WARNING):
            removal(engine)
    assert engine.writeImage() == [[0, 0, 0, 1]]
    engine.regionGeneration()
    assert json.loads(engine.writeJSON())["1"]["pixel_area"] == 1


def test_refusals_leak_no_python_objects(generated, capfd):
    engine = generated(BASE)
    attempts = [lambda: Blobscope.RegionManagement([[0, 40000]] * 50),
                lambda: Blobscope.RegionManagement([[1, 2]] * 50 + [[3]]),
                lambda: Blobscope.RegionManagement(np.full((50, 50), np.nan)),
                lambda: Blobscope.RegionManagement(((1, 2), (3, 2**40))),
                lambda: engine.regionGeneration2(0, 1),
                lambda: engine.removeSmallObjs(2**31, 1)]

    def attempt_all(times):
        refused = 0
        for _ in range(times):
            for call in attempts:
                try:
                    call()
                except (TypeError, ValueError):
                    refused += 1
        gc.collect()
        return refused

    attempt_all(5)
    tracemalloc.start()
    try:
        first = tracemalloc.take_snapshot()
        assert attempt_all(300) == 300 * len(attempts)
        growth = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(first, "filename"))
    finally:
        tracemalloc.stop()
    assert growth < 16 * 1024, "a refused call keeps Python objects alive"


# Probes run in a child process with an alarm and an address-space limit, so that an input
# that is copied element by element cannot hang or exhaust the machine.
PROBE = textwrap.dedent("""
    import json, os, resource, signal, sys, time
    import numpy as np
    import Blobscope

    def kib(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])

    class ClaimedRow:  # claims `length` values, all zeros
        def __init__(self, length):
            self.length = length
        def __len__(self):
            return self.length
        def __getitem__(self, index):
            if not 0 <= index < self.length:
                raise IndexError(index)
            return 0

    class ClaimedRows(ClaimedRow):  # claims `rows` rows of `cols` values, holds none
        def __init__(self, rows, cols):
            super().__init__(rows)
            self.row = ClaimedRow(cols)
        def __getitem__(self, index):
            super().__getitem__(index)
            return self.row

    engine = Blobscope.RegionManagement([[1, 0], [0, 2]])
    engine.regionGeneration()
    before = engine.writeImage(), engine.writeJSON()
    image = eval(sys.argv[1])
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        room = (kib("VmSize") + 1024 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (room, resource.getrlimit(resource.RLIMIT_AS)[1]))
    peak = kib("VmHWM")
    signal.alarm(3)
    # What reading 65536 values takes, to judge the refusal's time by in this process.
    small = [[1] * 256 for _ in range(256)]
    baseline = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        Blobscope.RegionManagement(small)
        baseline = min(baseline, time.perf_counter() - started)
    started = time.perf_counter()
    try:
        Blobscope.RegionManagement(image)
        outcome = None, ""
    except Exception as error:
        outcome = type(error).__name__, str(error)
    print(json.dumps({"error": outcome[0], "message": outcome[1],
                      "seconds": time.perf_counter() - started, "baseline": baseline,
                      "growth_kib": kib("VmHWM") - peak,
                      "unchanged": (engine.writeImage(), engine.writeJSON()) == before}))
""")

TOO_MANY = r"^image of 2147483648 pixels exceeds the limit of 2147483647 pixels$"
HUGE_IMAGES = [
    pytest.param("np.broadcast_to(np.int16(0), (65536, 32768))", "ValueError", TOO_MANY,
                 id="int16 view of 2**31 pixels"),
    pytest.param("np.broadcast_to(np.uint8(1), (65536, 65536))", "ValueError",
                 r"^image of 4294967296 pixels exceeds the limit of 2147483647 pixels$",
                 id="uint8 view of 2**32 pixels"),
    pytest.param("np.broadcast_to(np.int64(0), (2**31, 1))", "ValueError",
                 r"^image of 2147483648 rows and 1 columns exceeds the limit of 65536 rows and "
                 r"65536 columns$", id="int64 view of 2**31 rows"),
    # The size is judged before any value, so even values that would not convert are refused
    # by the size alone.
    pytest.param("np.broadcast_to(np.float64(0), (65536, 32768))", "ValueError", TOO_MANY,
                 id="float view"),
    pytest.param("np.broadcast_to(np.array(0, '>i2'), (65536, 32768))", "ValueError", TOO_MANY,
                 id="big-endian int16 view"),
    pytest.param("np.broadcast_to(np.False_, (65536, 32768))", "ValueError", TOO_MANY,
                 id="bool view"),
    pytest.param("((0,) * 32768,) * 65536", "ValueError", TOO_MANY,
                 id="one tuple row 65536 times"),
    pytest.param("[[0] * 32768] * 65536", "ValueError", TOO_MANY, id="one list row 65536 times"),
    # Claimed lengths whose product does not fit 64 bits are refused by their sides.
    *[pytest.param(f"ClaimedRows({rows}, {cols})", "ValueError",
                   rf"^image of {eval(rows)} rows and {eval(cols)} columns exceeds the limit of "
                   r"65536 rows and 65536 columns$", id=f"claimed {rows} x {cols}")
      for rows, cols in [("2**33", "2**31"), ("2**32", "2**32"), ("2**62", "2"), ("2", "2**62"),
                         ("2**63 - 1", "2**63 - 1"), ("3", "2**62 - 1")]],
]


@pytest.mark.parametrize("expression, error, message", HUGE_IMAGES)
def test_huge_images_are_refused_before_any_large_allocation(expression, error, message):
    env = dict(os.environ)
    # Under ASan an address-space limit cannot work; a cap on single allocations makes a
    # huge one end the probe instead of the machine's memory.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=1024"
    done = subprocess.run([sys.executable, "-c", PROBE, expression], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, f"probe died ({done.returncode}): {done.stderr[-2000:]}"
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["error"] == error, result
    assert re.search(message, result["message"]), result
    # Refused by its size, not after reading its 2^31 or more values: 32768 times the
    # baseline's.
    assert result["seconds"] <= 10 * result["baseline"], result
    assert result["growth_kib"] < 64 * 1024, result
    assert result["unchanged"]


# A fresh child in which no array was ever converted, so pybind11 has not looked NumPy up yet.
HIDDEN_NUMPY = textwrap.dedent("""
    import json, sys, types
    import Blobscope
    sys.modules["numpy"] = eval(sys.argv[1])

    def outcome(call):
        try:
            return ["returned", call()]
        except Exception as error:
            return [type(error).__name__, str(error)]

    def labelled(rows):
        engine = Blobscope.RegionManagement(rows)
        engine.regionGeneration()
        return [engine.writeImage(), engine.writeJSON()]

    print(json.dumps({
        "tuple rows": outcome(lambda: labelled(tuple(map(tuple, json.loads(sys.argv[2]))))),
        "list rows": outcome(lambda: labelled(json.loads(sys.argv[2]))),
        "list of tuple rows": outcome(lambda: labelled(list(map(tuple, json.loads(sys.argv[2]))))),
        "to array": outcome(lambda: Blobscope.imageToPyArray(json.loads(sys.argv[2])).tolist()),
    }))
""")


@pytest.mark.parametrize("stand_in", ["None", "types.ModuleType('numpy')", "42"])
def test_rows_need_no_numpy_when_numpy_is_hidden(stand_in, capfd):
    done = subprocess.run([sys.executable, "-c", HIDDEN_NUMPY, stand_in, json.dumps(BASE)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    engine = Blobscope.RegionManagement(BASE)
    engine.regionGeneration()
    expected = ["returned", [engine.writeImage(), engine.writeJSON()]]
    assert result.pop("to array")[0] != "returned", "an array cannot be made without NumPy"
    assert result == {"tuple rows": expected, "list rows": expected, "list of tuple rows": expected}
