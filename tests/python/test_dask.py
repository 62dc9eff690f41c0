"""blobscope.dask against labelling the whole image in one engine."""

import doctest
import inspect
import pickle
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import blobscope  # noqa: E402
import blobscope.dask as bd  # noqa: E402
from blobscope import _chunks  # noqa: E402

INTEGER_FEATURES = ("ID", "pixel_area", "area", "centroid_X", "centroid_Y", "perimeter")
FLOAT_FEATURES = tuple(name for name in bd.FEATURES if name not in INTEGER_FEATURES)


# --- the in-memory results ------------------------------------------------------------------


def in_memory(image, connectivity=1):
    """Labels and features of the whole image in one engine."""
    table = blobscope.regions(image, connectivity=connectivity)
    return (np.asarray(blobscope.label(image, connectivity=connectivity)),
            {k: np.asarray(table[k]) for k in bd.FEATURES})


def placement(image, labels):
    """Value, seed (first pixel in row-major order) and bounding box of every object id."""
    flat = labels.ravel()
    ids, first = np.unique(flat, return_index=True)
    ids, first = ids[ids > 0], first[ids > 0]
    rows, cols = np.indices(labels.shape)
    out = {"value": image.ravel()[first], "seed_row": first // labels.shape[1],
           "seed_col": first % labels.shape[1]}
    for name, coords, reduce, start in (("row_min", rows, np.minimum, labels.size),
                                        ("col_min", cols, np.minimum, labels.size),
                                        ("row_max", rows, np.maximum, -1),
                                        ("col_max", cols, np.maximum, -1)):
        extent = np.full(flat.max() + 1 if flat.size else 1, start)
        reduce.at(extent, flat, coords.ravel())
        out[name] = extent[ids]
    return out


def assert_same_as_in_memory(image, labels, table, connectivity=1):
    expected_labels, expected = in_memory(image, connectivity)
    np.testing.assert_array_equal(labels, expected_labels)
    assert list(table.columns) == list(bd.COLUMNS)
    assert len(table) == len(expected["ID"])
    for name in INTEGER_FEATURES:
        np.testing.assert_array_equal(table[name].to_numpy(), expected[name], err_msg=name)
    for name in FLOAT_FEATURES:
        ours = table[name].to_numpy()
        assert ours.dtype == np.float32, name
        np.testing.assert_array_equal(ours.view(np.uint32),
                                      expected[name].astype(np.float32).view(np.uint32), name)
    for name, values in placement(np.asarray(image), expected_labels).items():
        np.testing.assert_array_equal(table[name].to_numpy(), values, err_msg=name)
    assert table["value"].dtype == np.asarray(image).dtype


# --- random images and chunkings ------------------------------------------------------------


def random_image(rng):
    rows, cols = rng.integers(1, 25, size=2)
    kind = rng.choice(["noise", "values", "blobs", "snake", "stairs", "wide"])
    if kind == "noise":
        image = rng.random((rows, cols)) < rng.uniform(0.2, 0.8)
    elif kind == "values":
        image = rng.integers(-2, 4, size=(rows, cols))
    elif kind == "blobs":
        cell = rng.integers(2, 6)
        coarse = rng.random((rows // cell + 1, cols // cell + 1)) < 0.5
        image = np.kron(coarse, np.ones((cell, cell)))[:rows, :cols] > 0
        image &= rng.random((rows, cols)) > 0.05  # pin-holes and nicks
    elif kind == "snake":  # one region winding through every chunk, rows of background between
        image = np.zeros((rows, cols), bool)
        image[::2] = True
        image[1::4, -1] = True
        image[3::4, 0] = True
    elif kind == "stairs":  # diagonal-only chains in both directions, crossing chunk corners
        image = np.zeros((rows, cols), bool)
        r, c = np.indices((rows, cols))
        image[(r - c) % 3 == 0] = True
        image[((r + c) % 4 == 0) & (r % 2 == 0)] = True
    else:  # values far beyond 16 bits, of every integer dtype, with colliding low bits
        dtype = rng.choice(["int32", "uint32", "int64", "uint64"])
        info = np.iinfo(dtype)
        pool = np.array([1, 2**16, 2**16 + 1, info.max, info.max - 1, info.min + 1], dtype=dtype)
        image = pool[rng.integers(0, len(pool), (rows, cols))]
        image[rng.random((rows, cols)) < 0.5] = 0
        return image
    dtype = rng.choice(["bool", "uint8", "int16", "int32", "uint16"])
    if image.dtype == np.bool_ and dtype != "bool":
        image = image * rng.integers(1, 100)
    elif image.dtype != np.bool_ and dtype in ("bool", "uint8", "uint16"):
        dtype = "int16"
    return np.asarray(image).astype(dtype)


def random_chunks(rng, size):
    mode = rng.choice(["whole", "ones", "uneven", "even"])
    if mode == "whole":
        return (size,)
    if mode == "ones":
        return (1,) * size
    if mode == "even":
        return int(rng.integers(1, size + 1))
    cuts = np.sort(rng.choice(np.arange(1, size), size=rng.integers(0, size), replace=False)) \
        if size > 1 else np.array([], int)
    return tuple(int(x) for x in np.diff(np.r_[0, cuts, size]))


def random_case(seed):
    rng = np.random.default_rng(seed)
    image = random_image(rng)
    chunks = tuple(random_chunks(rng, size) for size in image.shape)
    return image, chunks


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("seed", range(80))
def test_random_images_and_chunkings_threaded(seed, connectivity):
    image, chunks = random_case(seed)
    array = da.from_array(image, chunks=chunks)
    labels, table = dask.compute(bd.label(array, connectivity=connectivity),
                                 bd.regions(array, connectivity=connectivity), scheduler="threads")
    assert labels.dtype == np.int64
    assert_same_as_in_memory(image, labels, table, connectivity)


# Chunk edges through the middle of regions: a region's first pixel lies in the chunk to the
# right of one holding another part of it, and a ring closes only across four chunks.
EDGE_CASES = {
    "seed right of a part": (np.array([[0, 0, 1, 1],
                                       [0, 0, 0, 1],
                                       [1, 1, 1, 1]]), (3, 2)),
    "ring over four chunks": (np.pad(np.pad(np.zeros((2, 2), int), 1, constant_values=7), 1),
                              (3, 3)),
    "one row": (np.array([[1, 1, 0, 1, 1, 1, 2, 2]]), (1, 1)),
    "one column": (np.array([[1], [1], [0], [3], [3]]), (1, 1)),
    "all one value": (np.full((5, 6), 4), (2, 2)),
    "all background": (np.zeros((4, 5), int), (3, 2)),
    "negative values": (np.array([[-1, -1, 0], [0, -1, -32768], [32767, 0, -32768]]), (1, 2)),
    # With connectivity 2: regions that meet their next part in a single corner pixel of
    # the chunk diagonally below, to the right and to the left.
    "corner down right": (np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]]), (1, 1)),
    "corner down left": (np.array([[0, 0, 5], [0, 5, 0], [5, 0, 0]]), ((2, 1), (1, 2))),
    "corner between four chunks": (np.array([[2, 0, 0, 0], [0, 2, 0, 0], [0, 0, 2, 0],
                                             [0, 3, 0, 2]]), (2, 2)),
    "diagonal across a face": (np.array([[1, 0, 0, 1], [0, 1, 1, 0]]), ((2,), (2, 2))),
}


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("image, chunks", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_chunk_edges_through_regions(image, chunks, connectivity):
    array = da.from_array(image, chunks=chunks)
    labels, table = dask.compute(bd.label(array, connectivity=connectivity),
                                 bd.regions(array, connectivity=connectivity), scheduler="threads")
    assert_same_as_in_memory(image, labels, table, connectivity)


def test_a_single_corner_pixel_joins_chunks_when_eight_connected():
    image = np.eye(6, dtype=np.uint8)
    array = da.from_array(image, chunks=(1, 1))
    assert bd.label(array, connectivity=2).compute(scheduler="sync").max() == 1
    assert bd.label(array).compute(scheduler="sync").max() == 6


# A bool array's bytes need not be 0 and 1: every non-zero byte is True, one value.
ODD_BOOLS = {
    "bytes 1, 2 and 255": np.array([[1, 2, 0], [255, 1, 0]], np.uint8).view(bool),
    "random bytes": np.random.default_rng(3).integers(0, 4, (9, 11)).astype(np.uint8).view(bool),
}


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("chunks", [(9, 11), (1, 2), (4, 3)])
@pytest.mark.parametrize("image", ODD_BOOLS.values(), ids=ODD_BOOLS.keys())
def test_bool_bytes_other_than_one_are_one_value(image, chunks, connectivity):
    array = da.from_array(image, chunks=chunks)
    labels, table = dask.compute(bd.label(array, connectivity=connectivity),
                                 bd.regions(array, connectivity=connectivity), scheduler="threads")
    assert_same_as_in_memory(image, labels, table, connectivity)
    np.testing.assert_array_equal(
        labels, blobscope.label(image.view(np.uint8) != 0, connectivity=connectivity))
    assert set(table["value"].to_numpy().view(np.uint8).tolist()) <= {1}  # True as in memory


# --- on a cluster of worker processes -------------------------------------------------------


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


@pytest.mark.parametrize("seed", range(1000, 1012))
def test_random_images_and_chunkings_on_worker_processes(client, seed):
    image, chunks = random_case(seed)
    array = da.from_array(image, chunks=chunks)
    labels, table = client.compute([bd.label(array), bd.regions(array)], sync=True)
    assert_same_as_in_memory(image, labels, table)


def test_labels_go_to_zarr_from_a_cluster(client, tmp_path):
    image, _ = random_case(7)
    array = da.from_array(image, chunks=(5, 4))
    bd.label(array).to_zarr(str(tmp_path / "labels.zarr"), compute=True)
    np.testing.assert_array_equal(np.asarray(da.from_zarr(str(tmp_path / "labels.zarr"))),
                                  in_memory(image)[0])


# --- the graph ------------------------------------------------------------------------------


# Dask fuses array operations into the ones that read them, which would repeat a chunk's
# labelling in every reader: whatever is computed, each chunk is labelled once, and merged once.
COMPUTED = {
    "labels": lambda array, c: (bd.label(array, c),),
    "table": lambda array, c: (bd.regions(array, c),),
    "labels and table": lambda array, c: (bd.label(array, c), bd.regions(array, c)),
    "labels twice": lambda array, c: (bd.label(array, c), bd.label(array, c) + 1),
}


@pytest.mark.parametrize("scheduler", ["threads", "sync"])
@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("computed", COMPUTED.values(), ids=COMPUTED.keys())
def test_labels_and_table_together_label_every_chunk_once(monkeypatch, computed, connectivity,
                                                           scheduler):
    image, _ = random_case(3)
    array = da.from_array(image, chunks=(4, 3))
    calls = {"label_chunk": 0, "components": 0}
    for name in calls:
        def counted(*args, _run=getattr(_chunks, name), _name=name):
            calls[_name] += 1
            return _run(*args)
        monkeypatch.setattr(_chunks, name, counted)
    results = dask.compute(*computed(array, connectivity), scheduler=scheduler)
    assert calls == {"label_chunk": array.npartitions, "components": 1}
    expected = blobscope.label(image, connectivity=connectivity)
    if isinstance(results[0], np.ndarray):
        np.testing.assert_array_equal(results[0], expected)
    else:
        assert len(results[0]) == expected.max()


class PickleEveryResult(dask.callbacks.Callback):
    def _posttask(self, key, result, dsk, state, worker_id):
        assert pickle.loads(pickle.dumps(result)) is not None


def test_every_task_result_pickles():
    image = random_image(np.random.default_rng(11))
    array = da.from_array(image, chunks=(3, 5))
    with PickleEveryResult():
        labels, table = dask.compute(bd.label(array), bd.regions(array), scheduler="sync")
    assert_same_as_in_memory(image, labels, table)


def misaligned(array):
    """A copy of `array` that starts one byte past an aligned address, as arrays that arrive in
    a worker's message may."""
    raw = np.empty(array.nbytes + 1, np.uint8)
    copy = raw[1:].view(array.dtype).reshape(array.shape)
    copy[...] = array
    assert array.itemsize == 1 or not copy.flags.aligned
    return copy


def test_misaligned_task_inputs_are_read_as_aligned_ones():
    image = random_image(np.random.default_rng(12)).astype(np.int16)
    rows, cols = image.shape
    window = bounds = [0, rows, 0, cols]
    found = _chunks.label_chunk(image, window, bounds)
    moved = _chunks.label_chunk(misaligned(image), window, bounds)
    assert found.keys() == moved.keys()
    assert all(np.array_equal(found[k], moved[k]) for k in found)
    runs = {"rowStart": np.array([0, 1, 2], np.int32), "colFirst": np.array([0, 1], np.uint16),
            "colLast": np.array([2, 1], np.uint16), "runObject": np.array([1, 0], np.int32),
            "ids": np.array([5, 9], np.int64)}
    painted = _chunks.paint_chunk(*(misaligned(a) for a in runs.values()), 2, 3)
    assert painted.tolist() == [[9, 9, 9], [0, 5, 0]]


def test_labels_keep_the_chunks():
    array = da.from_array(np.ones((9, 7), bool), chunks=((2, 3, 4), (7,)))
    assert bd.label(array).chunks == array.chunks


# --- inputs ---------------------------------------------------------------------------------


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_lazily_read_tiff(tmp_path, scheduler):
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(5)
    image = np.kron(rng.random((10, 14)) < 0.5, np.ones((5, 5), np.uint8))
    image[rng.random(image.shape) < 0.05] = 2
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, image, tile=(16, 16))
    array = bd.read_tiff(path)
    assert array.chunks != ((image.shape[0],), (image.shape[1],))
    labels, table = dask.compute(bd.label(array), bd.regions(array), scheduler=scheduler)
    assert_same_as_in_memory(image, labels, table)


def test_zarr_array_without_dask_wrapper(tmp_path):
    zarr = pytest.importorskip("zarr")
    image = random_image(np.random.default_rng(9)).astype(np.int16)
    stored = zarr.open_array(str(tmp_path / "scan.zarr"), mode="w", shape=image.shape,
                             chunks=(4, 4), dtype=image.dtype)
    stored[:] = image
    labels = bd.label(stored)
    assert labels.chunks == da.from_zarr(stored).chunks
    np.testing.assert_array_equal(labels.compute(), in_memory(image)[0])


@pytest.mark.parametrize("image, error", [
    (np.zeros((2, 2, 2), np.uint8), ValueError),
    (np.zeros(5, np.uint8), ValueError),
    (np.zeros((3, 3), np.float32), TypeError),
], ids=["3-D", "1-D", "float"])
def test_refused_images(image, error):
    with pytest.raises(error):
        bd.label(da.from_array(image))
    with pytest.raises(error):
        bd.regions(da.from_array(image))


@pytest.mark.parametrize("dtype, value", [(np.int32, 32768), (np.int32, -32769),
                                          (np.uint16, 65535), (np.uint64, 2**64 - 1),
                                          (np.int64, -2**62)])
def test_values_beyond_sixteen_bits_travel_exactly(dtype, value):
    image = np.zeros((4, 5), dtype)
    image[1, 1:4] = value
    image[2, 3] = value
    image[3, 0] = 1
    array = da.from_array(image, chunks=2)
    table = bd.regions(array).compute(scheduler="threads")
    assert table["value"].dtype == dtype and table["value"].tolist() == [value, 1]
    assert_same_as_in_memory(image, bd.label(array).compute(scheduler="threads"), table)


@pytest.mark.parametrize("connectivity", [0, 3, "2"])
def test_other_connectivities_are_refused(connectivity):
    array = da.from_array(np.ones((2, 2), np.uint8))
    with pytest.raises(ValueError, match="connectivity"):
        bd.label(array, connectivity=connectivity)
    with pytest.raises(ValueError, match="connectivity"):
        bd.regions(array, connectivity=connectivity)


@pytest.mark.parametrize("connectivity", [1, 2])
def test_chunks_of_more_values_than_the_engine_holds(connectivity):
    rng = np.random.default_rng(0)
    image = (rng.permutation(70_000).astype(np.int64) + 2**33).reshape(70, 1000)
    image[rng.random(image.shape) < 0.3] = 0
    image[:, ::7] = image[:, 3:4]  # columns of one value, joined through many chunks
    array = da.from_array(image, chunks=(70, 500))
    labels, table = dask.compute(bd.label(array, connectivity=connectivity),
                                 bd.regions(array, connectivity=connectivity), scheduler="threads")
    assert_same_as_in_memory(image, labels, table, connectivity)


def test_unknown_chunk_sizes_are_refused_in_one_line():
    array = da.from_array(np.ones((4, 6), np.uint8), chunks=2)
    unknown = array[array[:, 0] > 0]  # rows picked by values: their count is not known yet
    for build in (bd.label, bd.regions):
        with pytest.raises(ValueError, match=r"^blobscope.dask: the image's chunk sizes are "
                                             r"unknown \(NaN\): call image.compute_chunk_sizes"):
            build(unknown)
    unknown.compute_chunk_sizes()
    np.testing.assert_array_equal(bd.label(unknown).compute(), np.ones((4, 6)))


@pytest.mark.parametrize("chunks", [((4, 0), (3, 4)), ((2, 0, 2), (7,)), ((0, 4), (0, 5, 0, 2)),
                                    ((1, 0, 0, 3), (3, 0, 4))])
def test_empty_chunks_among_others(chunks):
    image = np.array([[1, 1, 0, 2, 2, 0, 1], [0, 1, 0, 0, 2, 0, 1], [3, 1, 1, 1, 0, 0, 1],
                      [3, 0, 0, 1, 1, 1, 1]], np.int16)
    array = da.from_array(image, chunks=chunks)
    labels, table = dask.compute(bd.label(array), bd.regions(array), scheduler="threads")
    assert_same_as_in_memory(image, labels, table)


def test_empty_image():
    array = da.zeros((0, 5), dtype=np.uint8)
    labels, table = dask.compute(bd.label(array), bd.regions(array))
    assert labels.shape == (0, 5) and labels.dtype == np.int64
    assert list(table.columns) == list(bd.COLUMNS) and len(table) == 0


# --- beyond the engine's limits -------------------------------------------------------------


def test_row_longer_than_the_engine_side_limit():
    """A 3 x 70000 image, given as one chunk (which is split): ids by first pixel, shapes far
    to the right measured as the same shapes near the origin, centroids shifted."""
    width, far = 70000, 66000
    shape = np.array([[1, 1, 0], [0, 1, 1], [1, 1, 1]], np.uint8)
    image = np.zeros((3, width), np.uint8)
    image[:, 10:13] = shape
    image[:, far:far + 3] = shape
    image[0, width - 1] = 2
    array = da.from_array(image, chunks=(3, width))
    labels, table = dask.compute(bd.label(array), bd.regions(array), scheduler="threads")
    assert max(bd.label(array).chunks[1]) <= bd.MAX_CHUNK
    assert table["ID"].tolist() == [1, 2, 3]
    assert table["seed_col"].tolist() == [10, far, width - 1]
    assert labels[0, width - 1] == 3 and (labels[:, far:far + 3] == 2 * shape).all()
    near = table.iloc[0]
    moved = table.iloc[1]
    for name in bd.FEATURES[1:]:
        shift = far - 10 if name == "centroid_X" else 0
        assert moved[name] == near[name] + shift, name


def rectangle_sums(top, left, height, width):
    """Exact sums of a filled rectangle (X = col, Y = row), as Python ints."""
    rows, cols = range(top, top + height), range(left, left + width)
    n = height * width
    sx, sy = width * 0 + sum(cols) * height, sum(rows) * width
    sxx, syy = sum(c * c for c in cols) * height, sum(r * r for r in rows) * width
    sxy = sum(rows) * sum(cols)
    edge = [(r, c) for r in (top, top + height - 1) for c in cols] + \
           [(r, c) for r in rows[1:-1] for c in (left, left + width - 1)]
    return dict(count=n, sumX=sx, sumY=sy, sumXX=sxx, sumYY=syy, sumXY=sxy,
                boundaryCount=len(edge), boundarySumX=sum(c for _, c in edge),
                boundarySumY=sum(r for r, _ in edge))


@pytest.mark.parametrize("offset", [10**6, 10**9, 2**40])
def test_wide_sums_give_the_features_of_the_same_shape_near_the_origin(offset):
    """At these offsets the sums of squares pass 2^63; the features must not notice."""
    near = rectangle_sums(3, 5, 4000, 3001)
    far = rectangle_sums(3 + offset, 5 + offset + 7, 4000, 3001)
    assert far["sumXX"] > 2**63 and far["sumXY"] > 2**63
    ours, reference = _chunks.features_from_sums(**far), _chunks.features_from_sums(**near)
    for name in bd.FEATURES[1:]:
        shift = {"centroid_X": offset + 7, "centroid_Y": offset}.get(name, 0)
        assert ours[name] == reference[name] + shift, name


def test_wide_moments_are_exact():
    """Second moments about the integer boundary centroid, from sums beyond 64 bits, match
    an exact computation with fractions."""
    s = rectangle_sums(10**9 + 1, 3 * 10**9, 2001, 3000)
    n, cx, cy = s["count"], s["boundarySumX"] // s["boundaryCount"], s["boundarySumY"] // s["boundaryCount"]
    m20 = Fraction(s["sumXX"] - 2 * cx * s["sumX"] + n * cx * cx)
    m02 = Fraction(s["sumYY"] - 2 * cy * s["sumY"] + n * cy * cy)
    m11 = Fraction(s["sumXY"] - cx * s["sumY"] - cy * s["sumX"] + n * cx * cy)
    f = _chunks.features_from_sums(**s)
    assert (f["centroid_X"], f["centroid_Y"]) == (cx, cy)
    assert f["pixel_area"] == f["area"] == n and f["perimeter"] == s["boundaryCount"]
    m20, m02, m11 = float(m20), float(m02), float(m11)
    root = np.sqrt((m11 * 4) * m11 + (m20 - m02) * (m20 - m02))
    length = np.float32(2 * np.sqrt(2 * (m20 + m02 + root) / n))
    width = np.float32(2 * np.sqrt(2 * (m20 + m02 - root) / n))
    assert f["length"] == length and f["width"] == width
    assert f["rectangularity"] == np.float32(n) / (width * length)


def test_one_pixel_far_away_keeps_its_centroid():
    f = _chunks.features_from_sums(1, 5 * 10**11, 7 * 10**11, 25 * 10**22, 49 * 10**22,
                                   35 * 10**22, 1, 5 * 10**11, 7 * 10**11)
    assert (f["centroid_X"], f["centroid_Y"], f["pixel_area"]) == (5 * 10**11, 7 * 10**11, 1)


# --- without the extra ----------------------------------------------------------------------


def test_import_without_dask_names_the_extra():
    code = ("import sys; sys.modules['dask'] = None\n"
            "import blobscope\n"
            "try:\n    import blobscope.dask\nexcept ImportError as e:\n    print(e)\n"
            "else:\n    print('imported')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "blobscope[dask]" in out.stdout and "'dask' extra" in out.stdout


@pytest.mark.parametrize("function", [bd.label, bd.regions], ids=["label", "regions"])
def test_the_docstrings_are_complete_and_their_examples_run(function):
    text = inspect.cleandoc(function.__doc__)
    assert all(f"\n{section}\n---" in text for section in ("Parameters", "Returns", "Examples"))
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = doctest.DocTestFinder().find(function, function.__name__, globs={})
    assert tests and tests[0].examples
    for test in tests:
        runner.run(test)
    assert runner.failures == 0
