"""The blobscope package: what it accepts and refuses, the shape and dtypes of its results,
its silence, and its calls running outside the interpreter lock."""
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import blobscope

BASE = np.array([[0, 1, 2, 1],
                 [3, 0, 0, 1],
                 [1, 1, 0, 2]], dtype=np.int16)
FUNCTIONS = {
    "label": lambda image, **kw: blobscope.label(image, **kw),
    "regions": lambda image, **kw: blobscope.regions(image, **kw),
    "background regions": lambda image, **kw: blobscope.regions(image, background=True, **kw),
    "boundaries": lambda image, **kw: blobscope.boundaries(image, **kw),
    "boundary_pixels": lambda image, **kw: blobscope.boundary_pixels(image, **kw),
    "remove_small": lambda image, **kw: blobscope.remove_small(image, 2, 0, **kw),
}
COLUMNS = ["ID", "pixel_area", "area", "centroid_X", "centroid_Y", "perimeter", "thickness",
           "length", "width", "shapeIndex", "compactness", "elongatedness", "asymmetry",
           "orientation", "fractal", "rectangularity", "ellipticity", "triangularity", "value",
           "seed_row", "seed_col", "row_min", "col_min", "row_max", "col_max"]
FLOAT_COLUMNS = COLUMNS[6:18]


def same_results(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(np.array_equal(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_results(x, y) for x, y in zip(a, b))
    return a.dtype == b.dtype and np.array_equal(a, b)


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def strided_view(array):
    big = np.zeros((array.shape[0] * 3, array.shape[1] * 2), array.dtype)
    big[1::3, ::2] = array
    return big[1::3, ::2]


def rows_with_gaps(array):
    wide = np.zeros((array.shape[0], array.shape[1] + 5), array.dtype)
    wide[:, :array.shape[1]] = array
    return wide[:, :array.shape[1]]


def misaligned(array):
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = raw[1:].view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


LAYOUTS = {
    "C int16": lambda a: a,
    "int16 rows with gaps": rows_with_gaps,
    "misaligned int16": misaligned,
    "big-endian int16": lambda a: a.astype(">i2"),
    "Fortran": np.asfortranarray,
    "strided view": strided_view,
    "negative strides": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "transposed copy": lambda a: np.ascontiguousarray(a.T).T,
    "read-only": read_only,
    "big-endian int32": lambda a: a.astype(">i4"),
    "little-endian uint16 on a strided view": lambda a: strided_view(a.astype("<u2")),
    "big-endian uint64 Fortran": lambda a: np.asfortranarray(a.astype(">u8")),
    "int8": lambda a: a.astype(np.int8),
    "uint8": lambda a: a.astype(np.uint8),
    "int64": lambda a: a.astype(np.int64),
    "uint32": lambda a: a.astype(np.uint32),
    "list of lists": lambda a: a.tolist(),
    "ndarray subclass": lambda a: a.view(np.matrix),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("tiles", [None, (2, 2)])
def test_every_layout_and_dtype_gives_the_same_results(layout, function, tiles):
    call = FUNCTIONS[function]
    assert same_results(call(LAYOUTS[layout](BASE), tiles=tiles), call(BASE, tiles=tiles))


def unaligned(values):
    """An int16 array starting at an odd address."""
    raw = np.zeros(values.size * 2 + 1, np.uint8)
    array = np.frombuffer(raw.data, dtype=np.int16, count=values.size, offset=1)
    array = array.reshape(values.shape)
    array[...] = values
    assert not array.flags.aligned
    return array


ODD_ARRAYS = {
    "broadcast rows": lambda: np.broadcast_to(BASE[1], (5, 4)),
    "broadcast scalar": lambda: np.broadcast_to(np.int16(3), (3, 6)),
    "unaligned int16": lambda: unaligned(BASE),
    "read-only buffer of bytes": lambda: np.frombuffer(BASE.tobytes(), np.int16).reshape(BASE.shape),
    "single row": lambda: BASE[:1],
    "single column": lambda: BASE[:, 1:2],
}


@pytest.mark.parametrize("make", ODD_ARRAYS)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_odd_arrays_read_as_their_values(make, function):
    array = ODD_ARRAYS[make]()
    call = FUNCTIONS[function]
    assert same_results(call(array), call(np.array(array, dtype=np.int16, order="C")))


@pytest.mark.parametrize("function", FUNCTIONS)
def test_bool_images_are_masks(function):
    mask = BASE % 2 == 1
    call = FUNCTIONS[function]
    assert same_results(call(mask), call(mask.astype(np.int16)))
    # Any non-zero byte of a bool array is True.
    odd_bytes = mask.astype(np.uint8) * 7
    assert same_results(call(odd_bytes.view(bool)), call(mask))
    # True pixels of different bytes side by side are still one region.
    mixed_bytes = (mask * (1 + np.arange(mask.size).reshape(mask.shape) % 2)).astype(np.uint8)
    assert same_results(call(mixed_bytes.view(bool)), call(mask))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.complex128, object,
                                   "U3", "S3", "datetime64[s]", "timedelta64[s]",
                                   [("a", np.int16)]])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_other_dtypes_are_refused_by_name(dtype, function):
    image = np.zeros((2, 3), dtype=dtype)
    with pytest.raises(TypeError, match="^" + re.escape(f"image of dtype {np.dtype(dtype)} is not supported")):
        FUNCTIONS[function](image)


@pytest.mark.parametrize("shape", [(), (5,), (2, 3, 4), (1, 1, 1, 1)])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_images_must_be_two_dimensional(shape, function):
    with pytest.raises(ValueError, match=rf"^image must be a 2-D array, got {len(shape)} dimensions$"):
        FUNCTIONS[function](np.zeros(shape, np.uint8))


# Values far outside int16, in every integer dtype and byte order.
BEYOND_INT16 = {
    "int32 above": (np.int32, [(1, 3, 40000), (2, 0, 50000)]),
    "int32 below": (np.int32, [(0, 3, -32769), (2, 0, -40000)]),
    "uint16 top": (np.uint16, [(1, 2, 65535), (2, 1, 40000)]),
    "int64 far below": (np.int64, [(1, 1, -2**40)]),
    "uint64 top": (np.uint64, [(2, 2, 2**64 - 1), (0, 0, 2**63 + 5)]),
    "big-endian int32": (">i4", [(0, 3, 32768), (1, 0, 32769)]),
}


@pytest.mark.parametrize("case", BEYOND_INT16)
@pytest.mark.parametrize("layout", ["C", "Fortran", "strided view"])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_values_beyond_int16_are_regions_of_their_own_values(case, layout, function):
    dtype, far = BEYOND_INT16[case]
    image = np.ones((3, 4), dtype)
    small = np.ones((3, 4), np.int16)
    for k, (row, col, value) in enumerate(far):
        image[row, col] = value
        small[row, col] = 100 + k  # the same partition in small values
    image = {"C": image, "Fortran": np.asfortranarray(image),
             "strided view": strided_view(image)}[layout]
    small = {"C": small, "Fortran": np.asfortranarray(small),
             "strided view": strided_view(small)}[layout]
    got, expected = FUNCTIONS[function](image), FUNCTIONS[function](small)
    if isinstance(got, dict):
        assert got["value"].dtype == image.dtype
        np.testing.assert_array_equal(got["value"], image[got["seed_row"], got["seed_col"]])
        got, expected = dict(got), dict(expected)
        del got["value"], expected["value"]
    assert same_results(got, expected)


@pytest.mark.parametrize("shape, message", [
    ((65537, 1), r"^image of 65537 rows and 1 columns exceeds the limit of 65536 rows and 65536 columns$"),
    ((1, 65537), r"^image of 1 rows and 65537 columns exceeds the limit"),
    ((65536, 32769), r"^image of 2147549184 pixels exceeds the limit of 2147483647 pixels$"),
])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_images_beyond_the_engine_limits_are_refused_by_their_shape(shape, message, function):
    # A broadcast view has the shape without the memory.
    with pytest.raises(ValueError, match=message):
        FUNCTIONS[function](np.broadcast_to(np.uint8(1), shape))


def test_a_refused_huge_image_allocates_nothing_large():
    # Under an address-space limit far below the image's int16 copy, the refusal must still be
    # the ValueError, not a MemoryError.
    script = textwrap.dedent("""
        import os, resource, numpy as np, blobscope
        limit = 3 << 30
        # ASan's shadow memory already takes terabytes of address space: under it, no limit.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            blobscope.regions(np.broadcast_to(np.uint8(1), (65536, 32769)))
        except ValueError as e:
            print("ValueError", e)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.stdout.startswith("ValueError image of 2147549184 pixels"), done.stderr


BAD_OPTIONS = [
    ({"tiles": (0, 2)}, ValueError, r"^tiles must lie in 1\.\.2147483647, got 0$"),
    ({"tiles": (2, 0)}, ValueError, r"^tiles must lie in 1\.\.2147483647, got 0$"),
    ({"tiles": (-1, 2)}, ValueError, r"^tiles must lie in"),
    ({"tiles": (2**31, 1)}, ValueError, r"^tiles must lie in"),
    ({"tiles": (2,)}, TypeError, r"^tiles must be a pair \(down, across\) of integers"),
    ({"tiles": 2}, TypeError, r"^tiles must be a pair"),
    ({"tiles": "22"}, TypeError, r"^tiles must be a pair"),
    ({"tiles": (2.0, 1)}, TypeError, r"^tiles must be an integer, got 2\.0 of type float$"),
    ({"tiles": (True, 1)}, TypeError, r"^tiles must be an integer"),
    ({"n_threads": 0}, ValueError, r"^n_threads must lie in 1\.\.2147483647, got 0$"),
    ({"n_threads": -3}, ValueError, r"^n_threads must lie in"),
    ({"n_threads": 1.5}, TypeError, r"^n_threads must be an integer"),
    ({"n_threads": "2"}, TypeError, r"^n_threads must be an integer"),
]


@pytest.mark.parametrize("options, error, message", BAD_OPTIONS)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_bad_options_are_refused(options, error, message, function):
    with pytest.raises(error, match=message):
        FUNCTIONS[function](BASE, **options)


@pytest.mark.parametrize("options", [{"n_threads": None}, {"n_threads": 1}, {"n_threads": 64},
                                     {"n_threads": np.int64(2)}, {"tiles": [1, 1]},
                                     {"tiles": np.array([1, 1])}])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_good_options_change_nothing(options, function):
    call = FUNCTIONS[function]
    assert same_results(call(BASE, **options), call(BASE))


@pytest.mark.parametrize("arguments, error, message", [
    ((-1, 0), ValueError, r"^min_object must lie in 0\.\.2147483647, got -1$"),
    ((0, -1), ValueError, r"^min_hole must lie in 0\.\.2147483647, got -1$"),
    ((2**31, 0), ValueError, r"^min_object must lie in"),
    ((1.0, 0), TypeError, r"^min_object must be an integer"),
    ((0, None), TypeError, r"^min_hole must be an integer"),
])
def test_bad_removal_thresholds_are_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        blobscope.remove_small(BASE, *arguments)


@pytest.mark.parametrize("call", [lambda: blobscope.label(BASE, return_num=1),
                                  lambda: blobscope.regions(BASE, background="yes")])
def test_flags_must_be_bools(call):
    with pytest.raises(TypeError, match=r"must be True or False"):
        call()


def test_table_columns_dtypes_and_data_frame():
    table = blobscope.regions(BASE)
    assert list(table) == COLUMNS
    assert {len(column) for column in table.values()} == {6}
    for name, column in table.items():
        assert column.ndim == 1
        expected = BASE.dtype if name == "value" else np.float32 if name in FLOAT_COLUMNS else np.int32
        assert column.dtype == expected, name
    frame = pd.DataFrame(table)
    assert list(frame.columns) == COLUMNS and len(frame) == 6
    assert frame["ID"].tolist() == [1, 2, 3, 4, 5, 6]
    assert frame["value"].tolist() == [1, 2, 1, 3, 1, 2]  # ids in the order of first pixels
    assert frame.loc[frame["ID"] == 5, ["row_min", "col_min", "row_max", "col_max"]].values.tolist() == [[2, 0, 2, 1]]


@pytest.mark.parametrize("image", [np.zeros((4, 5), np.uint8), np.zeros((0, 5), np.uint8),
                                   np.zeros((3, 0), bool)], ids=["all background", "no rows", "no columns"])
def test_an_image_without_object_regions_gives_empty_results(image):
    table = blobscope.regions(image)
    assert list(table) == COLUMNS
    for name, column in table.items():
        assert column.shape == (0,)
        expected = image.dtype if name == "value" else np.float32 if name in FLOAT_COLUMNS else np.int32
        assert column.dtype == expected, name
    assert pd.DataFrame(table).empty
    labels, count = blobscope.label(image, return_num=True)
    assert count == 0 and labels.shape == image.shape and not labels.any()
    assert labels.dtype == np.int32
    edges = blobscope.boundaries(image)
    assert edges.shape == image.shape and edges.dtype == bool and not edges.any()
    coords, starts = blobscope.boundary_pixels(image)
    assert coords.shape == (0, 2) and coords.dtype == np.int32
    assert starts.tolist() == [0] and starts.dtype == np.int64
    cleaned = blobscope.remove_small(image, 5, 5)
    assert cleaned.shape == image.shape and cleaned.dtype == np.uint8 and not cleaned.any()


def test_background_regions_are_the_holes_and_the_outer_background():
    image = np.zeros((5, 5), np.uint8)
    image[1:4, 1:4] = 1
    image[2, 2] = 0
    table = blobscope.regions(image, background=True)
    assert table["ID"].tolist() == [2, 3]
    assert table["pixel_area"].tolist() == [16, 1]
    assert table["seed_row"].tolist() == [0, 2] and table["seed_col"].tolist() == [0, 2]


def test_results_are_fresh_writable_arrays():
    labels = blobscope.label(BASE)
    labels[0, 0] = 99
    assert blobscope.label(BASE)[0, 0] == 0
    for column in blobscope.regions(BASE).values():
        assert column.flags.writeable and column.flags.c_contiguous


def test_the_input_is_left_as_it_was():
    image = BASE.copy()
    blobscope.remove_small(image, 10, 0)
    assert np.array_equal(image, BASE)


def test_oscillating_removal_warns_and_can_be_an_error():
    image = np.array([[1, 1, 1, 0]], np.uint8)
    with pytest.warns(RuntimeWarning, match=r"^remove_small stopped after 3 cycles: the last "
                                            r"cycle painted an image that an earlier cycle had "
                                            r"painted, so the cycles would never settle$"):
        cleaned = blobscope.remove_small(image, 4, 4)
    assert cleaned.tolist() == [[0, 0, 0, 1]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            blobscope.remove_small(image, 4, 4)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_nothing_is_printed(function, capfd):
    FUNCTIONS[function](BASE)
    FUNCTIONS[function](BASE, tiles=(2, 2))
    blobscope.remove_small(BASE, 3, 3, tiles=(1, 2))
    assert capfd.readouterr() == ("", "")


def test_rows_and_columns_beyond_the_last_whole_tile_are_not_labelled():
    image = np.ones((5, 7), np.uint8)
    labels = blobscope.label(image, tiles=(2, 3))
    assert labels[:4, :6].min() > 0 and not labels[4:].any() and not labels[:, 6:].any()
    assert not blobscope.boundaries(image, tiles=(2, 3))[4:].any()
    assert blobscope.remove_small(image, tiles=(2, 3)).sum() == 24


def test_calls_release_the_interpreter_lock():
    # While a thread is inside the engine, the main thread keeps running Python code. Were the
    # lock held, the middle half of every call would see no main-thread step at all (with a
    # short switch interval, the Python parts of a call hand the lock back within 1 ms).
    image = np.zeros((4096, 4096), np.uint8)
    image[::3] = 1
    calls, steps = [], []

    def work():
        for _ in range(3):
            start = time.perf_counter()
            blobscope.regions(image)
            calls.append((start, time.perf_counter()))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        last = 0.0
        while worker.is_alive():
            now = time.perf_counter()
            if now - last > 0.0002:
                steps.append(now)
                last = now
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    steps = np.array(steps)
    inside = [np.count_nonzero((steps > a + (b - a) / 4) & (steps < b - (b - a) / 4))
              for a, b in calls]
    assert max(inside) > 0, inside


def test_threads_get_the_results_of_single_calls():
    rng = np.random.default_rng(5)
    images = [(rng.random((300, 200)) < 0.5).astype(np.uint8) for _ in range(8)]
    expected = [blobscope.regions(image) for image in images]
    results = [None] * len(images)

    def work(k):
        results[k] = blobscope.regions(images[k], n_threads=1)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same_results(r, e) for r, e in zip(results, expected))


# Above half a million pixels the label image is written by row bands on several threads, each
# run's first eight pixels stored at once: short runs (noise) and long ones (a ramp of
# values), rows whose last run spills into the next row, and band edges inside runs.
@pytest.mark.parametrize("kind", ["noise", "values", "stripes"])
def test_large_label_images_on_threads_equal_skimage(kind):
    import skimage.measure
    rng = np.random.default_rng(11)
    shape = (1501, 1499)
    if kind == "noise":
        image = (rng.random(shape) < 0.5).astype(np.uint8)
    elif kind == "values":
        image = rng.integers(0, 4, size=shape).astype(np.int16) * (rng.random(shape) < 0.9)
    else:
        image = np.zeros(shape, dtype=np.int16)
        image[:, 3::11] = 2
        image[::7, :] = 1
    expected = skimage.measure.label(image, background=0, connectivity=1).astype(np.int32)
    for threads in (1, 2, 3, 4):
        labels = blobscope.label(image, n_threads=threads)
        assert np.array_equal(labels, expected), threads
