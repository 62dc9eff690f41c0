"""blobscope.regionprops_table against skimage.measure.regionprops_table over random label
images: every integer dtype and memory layout, sparse and huge ids, labels in several
pieces, rings, lines, single pixels, labels on the border, empty images; intensity images of
float64, float32, uint8 and three channels; with and without spacing; every property.

BLOBSCOPE_REGIONPROPS_CASES sets the number of random cases and
BLOBSCOPE_REGIONPROPS_FIRST_SEED the seed of the first (a failure names its seed);
BLOBSCOPE_REGIONPROPS_SECONDS instead runs cases from a fresh seed for that long (`make fuzz`
does)."""
import warnings

import numpy as np
import skimage.measure

import blobscope
from conftest import case_seeds
from blobscope.measure import PROPERTIES

LABEL_DTYPES = (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
                np.uint64)


def small_labels(rng):
    """Labels 0..k (negatives now and then) in one of several kinds of layout."""
    rows, cols = (int(n) for n in rng.integers(1, 36, size=2))
    style = rng.integers(6)
    if style == 0:  # noise: every label in many pieces
        return rng.integers(0, 5, size=(rows, cols))
    if style == 1:  # blocks: large regions touching each other and the border
        small = rng.integers(0, 6, size=(rows // 4 + 1, cols // 4 + 1))
        return np.kron(small, np.ones((4, 4), int))[:rows, :cols]
    if style == 2:  # sparse single pixels and short lines
        labels = np.zeros((rows, cols), int)
        for k in range(1, int(rng.integers(1, 8))):
            r, c = rng.integers(rows), rng.integers(cols)
            length = int(rng.integers(1, 8))
            if rng.random() < 0.5:
                labels[r, c:c + length] = k
            else:
                labels[r:r + length, c] = k
        return labels
    if style == 3:  # rings, and a region inside a hole
        yy, xx = np.mgrid[:rows, :cols]
        radius = np.hypot(yy - rows / 2, xx - cols / 2)
        labels = ((radius // 3).astype(int) % 3) + 1
        labels[radius > min(rows, cols) / 2] = 0
        return labels
    if style == 4:  # negative labels are background
        return rng.integers(-3, 4, size=(rows, cols))
    return np.zeros((rows, cols), int) if rng.random() < 0.5 else np.ones((rows, cols), int)


def with_ids(labels, rng):
    """The labels renumbered to ids of a random dtype, sparse or huge at times, keeping order;
    and the image skimage can measure (ids 1..k, one per present label, in the same order)."""
    present = np.unique(labels[labels > 0])
    dtype = np.dtype(rng.choice(LABEL_DTYPES if labels.min() >= 0 else
                                [t for t in LABEL_DTYPES if np.iinfo(t).min < 0]))
    info = np.iinfo(dtype)
    style = rng.integers(3)
    if style == 0 or present.size == 0:
        ids = present
    elif style == 1:  # sparse
        ids = np.sort(rng.choice(min(int(info.max), 10**6), size=present.size, replace=False) + 1)
    else:  # near the top of the dtype
        ids = np.arange(int(info.max) - present.size + 1, int(info.max) + 1, dtype=np.uint64)
    ids = np.asarray(ids).astype(dtype)
    out = labels.astype(dtype)
    ranks = np.zeros(labels.shape, np.int64)
    for rank, (value, new_id) in enumerate(zip(present, ids), start=1):
        out[labels == value] = new_id
        ranks[labels == value] = rank
    return laid_out(out, rng), ranks, ids


def laid_out(array, rng):
    layout = rng.integers(4)
    if layout == 1:
        return np.asfortranarray(array)
    if layout == 2:  # a strided view
        big = np.zeros((array.shape[0] * 2, array.shape[1] * 2), array.dtype)
        big[::2, ::2] = array
        return big[::2, ::2]
    if layout == 3 and array.dtype.itemsize > 1:
        return array.astype(array.dtype.newbyteorder())
    return array


def random_intensity(shape, rng):
    style = rng.integers(5)
    if style == 0:
        return None
    if style == 1:
        return rng.normal(size=shape)
    if style == 2:
        return rng.random(shape).astype(np.float32)
    if style == 3:
        return rng.integers(0, 256, size=shape).astype(np.uint8)
    return rng.random(shape + (3,))


def random_spacing(rng):
    style = rng.integers(4)
    return [None, (1.0, 1.0), 0.5, (float(rng.uniform(0.2, 3)), float(rng.uniform(0.2, 3)))][style]


def measurable(spacing, intensity):
    """Every property scikit-image measures for this spacing and intensity image."""
    names = list(PROPERTIES)
    scale = np.broadcast_to(np.ones(2) if spacing is None else np.asarray(spacing), (2,))
    if intensity is None:
        names = [n for n in names if n not in blobscope.measure._NEEDS_INTENSITY]
    if not (scale == 1).all():
        names = [n for n in names if n not in ("moments_hu", "moments_weighted_hu")]
    if scale[0] != scale[1]:
        names = [n for n in names if not n.startswith("perimeter")]
    return names


# Properties that take a square root of quantities that may be 0 up to rounding: rounding of
# 1e-16 becomes 1e-8 there.
SQRT_OF_ROUNDING = ("axis_major_length", "axis_minor_length", "eccentricity")


def well_conditioned(table):
    """Where a region's orientation is defined beyond rounding: its inertia tensor is not a
    multiple of the identity (a disc, a square) up to rounding."""
    a, b, c = (table[f"inertia_tensor-{i}-{j}"] for i, j in ((0, 0), (0, 1), (1, 1)))
    return (a - c) ** 2 + 4 * b ** 2 > 1e-12 * (a + c) ** 2


def family_scale(table, name):
    """The largest value of a property's columns (of all moments-p-q for moments-1-2): the
    scale of the rounding of each of them."""
    family = name.split("-")[0]
    values = [np.abs(v[np.isfinite(v)]) for k, v in table.items()
              if k.split("-")[0] == family and v.dtype != object]
    values = np.concatenate(values) if values else np.empty(0)
    return max(values.max() if values.size else 1.0, 1.0)


def assert_tables_equal(ours, theirs, what, integer_labels=True):
    assert list(ours) == list(theirs), what
    for name, expected in theirs.items():
        got = ours[name]
        assert len(got) == len(expected), (what, name)
        if expected.dtype == object:
            for k, (g, e) in enumerate(zip(got, expected)):
                if isinstance(e, tuple):
                    assert g == e, (what, name, k)
                else:
                    assert g.dtype == e.dtype and g.shape == e.shape, (what, name, k)
                    np.testing.assert_array_equal(g, e, err_msg=f"{what} {name} {k}")
            continue
        if name == "label" and not integer_labels:
            continue
        assert got.dtype == expected.dtype, (what, name, got.dtype, expected.dtype)
        if expected.dtype.kind in "iu":
            np.testing.assert_array_equal(got, expected, err_msg=f"{what} {name}")
        else:
            # Sums of many terms that cancel (central moments of a symmetric region) are 0
            # only up to the rounding of their terms: an absolute tolerance at that scale.
            scale = family_scale(theirs, name)
            tolerance = 1e-6 if name in SQRT_OF_ROUNDING else 1e-9
            if name == "orientation" and "inertia_tensor-0-0" in theirs:
                # An axis at pi/2 is the one at -pi/2: which one a horizontal region gets
                # depends on the sign of a zero.
                defined = well_conditioned(theirs)
                got, expected = got[defined], expected[defined]
                got = expected + (got - expected + np.pi / 2) % np.pi - np.pi / 2
            np.testing.assert_allclose(got, expected, rtol=1e-6, atol=tolerance * scale,
                                       equal_nan=True, err_msg=f"{what} {name}")


def test_against_scikit_image():
    for seed in case_seeds("BLOBSCOPE_REGIONPROPS", 60):
        rng = np.random.default_rng(seed)
        labels, ranks, ids = with_ids(small_labels(rng), rng)
        intensity = random_intensity(labels.shape, rng)
        spacing = random_spacing(rng)
        names = measurable(spacing, intensity)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # scikit-image's own warnings on empty hulls etc.
            theirs = skimage.measure.regionprops_table(ranks, intensity, names, spacing=spacing)
            ours = blobscope.regionprops_table(labels, intensity, names, spacing=spacing,
                                               n_threads=int(rng.integers(1, 5)))
        what = f"seed {seed}: {labels.dtype} {labels.shape}, spacing {spacing}"
        assert_tables_equal(ours, theirs, what, integer_labels=False)
        np.testing.assert_array_equal(ours["label"].astype(labels.dtype), ids, err_msg=what)
