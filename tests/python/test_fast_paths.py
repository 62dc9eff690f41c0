"""The module reads exact lists of exact ints and 2-D integer or bool NumPy arrays directly,
memmaps and other subclasses included whose item access is ndarray's; every other image goes
through pybind11's generic nested-sequence conversion. Each input below is passed
both as it is and wrapped in `GenericRows`, which no direct reader recognises, and the two
outcomes must agree: the same exception (for TypeError the same text up to "Invoked with"),
or the same printed lines, label image and report, or the same array."""
import os
import tempfile
import warnings

import numpy as np
import pytest

import Blobscope
from conftest import assert_no_slower_than

# NumPy warns when the complex case is cast, on either path alike.
pytestmark = pytest.mark.filterwarnings("ignore:Casting complex values")


class GenericRows:
    """A plain sequence over `inner`: pybind11 converts it item by item, as it would convert
    `inner` if no fast path existed."""

    def __init__(self, inner):
        self.inner = inner

    def __len__(self):
        return len(self.inner)

    def __getitem__(self, index):
        return self.inner[index]


class ListSubclass(list):
    pass


class IntSubclass(int):
    pass


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ArraySubclass(np.ndarray):
    pass


class MemmapSubclass(np.memmap):
    pass


class RowsShifted(np.ndarray):
    """Its rows are not its rows: [] gives the next row."""

    def __getitem__(self, index):
        if isinstance(index, int) and self.ndim == 2:
            index = (index + 1) % len(self)
        return super().__getitem__(index)


class ClaimsOneRow(np.ndarray):
    def __len__(self):
        return min(1, super().__len__())


class RowViewsRefused(np.ndarray):
    def __array_finalize__(self, obj):
        if self.ndim == 1:
            raise ValueError("this array makes no row views")


class MemmapRowsDoubled(np.memmap):
    def __getitem__(self, index):
        return np.asarray(super().__getitem__(index)) * 2


BASE = np.array([[0, 1, 2, 1], [3, 0, 0, 1], [1, 1, 0, 2]])
INT_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
MEMMAP_FOLDER = tempfile.TemporaryDirectory()


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def matrix(array):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)  # np.matrix is discouraged
        return np.asmatrix(array)


def memmapped(array, mode="r", cls=np.memmap):
    """`array` saved as .npy and opened again as np.load(..., mmap_mode) opens it."""
    path = os.path.join(MEMMAP_FOLDER.name, f"{len(os.listdir(MEMMAP_FOLDER.name))}.npy")
    np.save(path, array)
    opened = np.load(path, mmap_mode=mode)
    return opened if cls is np.memmap else np.memmap(path, dtype=array.dtype, mode=mode,
                                                     offset=opened.offset, shape=array.shape,
                                                     order="C").view(cls)


LIST_CASES = {
    "list of lists": BASE.tolist(),
    "int16 limits": [[-32768, 32767], [0, 1]],
    "just below int16": [[0, -32769]],
    "just above int16": [[0, 32768]],
    "beyond C long": [[0, 2**70]],
    "out of range after a float": [[1.5, 40000]],
    "float after out of range": [[40000, 1.5]],
    "float": [[0, 1.0]],
    "bools": [[True, False], [0, 1]],
    "numpy integer scalars": [[np.int16(3), np.int64(1)], [np.uint8(0), np.uint64(2)]],
    "numpy float32 scalar": [[np.float32(1.7), 0]],
    "numpy float64 scalar": [[np.float64(1.0), 0]],
    "numpy scalar above int16": [[np.int32(32768)]],
    "int subclass": [[IntSubclass(3), 0]],
    "object with __index__": [[Indexable(2), 0]],
    "None": [[None]],
    "later row shorter": [[1, 2, 3], [4, 5]],
    "later row longer": [[1, 2], [3, 4, 5]],
    "short row holding a bad value": [[1, 2, 3], [40000]],
    "empty rows": [[], []],
    "no rows": [],
    "empty first row": [[], [1, 2]],
    "outer list subclass": ListSubclass(BASE.tolist()),
    "row list subclass": [ListSubclass([0, 1]), [1, 0]],
    "tuple row": [(0, 1), [1, 0]],
    "range row": [range(3), [1, 0, 1]],
    "array row": [np.array([0, 1]), [1, 0]],
    "string row": ["01"],
    "bytes row": [b"\x00\x01"],
    "flat list": [0, 1],
    "one level too deep": [[[0]]],
    "same row object twice": [BASE[0].tolist()] * 2,
}

ARRAY_CASES = {
    **{f"{np.dtype(t).name}": BASE.astype(t) for t in INT_TYPES},
    **{f"{np.dtype(t).name} maximum": np.full((2, 2), np.iinfo(t).max, dtype=t)
       for t in INT_TYPES},
    **{f"{np.dtype(t).name} minimum": np.full((2, 2), np.iinfo(t).min, dtype=t)
       for t in INT_TYPES if np.iinfo(t).min < 0},
    **{f"{np.dtype(t).name} {v}": np.array([[0, v]], dtype=t)
       for t in (np.int32, np.int64) for v in (-32768, 32767, -32769, 32768)},
    **{f"{np.dtype(t).name} 32768": np.array([[0, 32768]], dtype=t)
       for t in (np.uint16, np.uint32, np.uint64)},
    "int64 out of range in the last row": np.vstack([BASE, [[0, 0, 0, 32768]]]),
    "bool": BASE.astype(bool),
    "bool transposed": BASE.astype(bool).T,
    "bool Fortran order": np.asfortranarray(BASE.astype(bool)),
    "bool every second column": BASE.astype(bool)[:, ::2],
    "bool rows reversed": BASE.astype(bool)[::-1],
    "bool broadcast row": np.broadcast_to(np.array([True, False, True]), (2, 3)),
    "bool read-only": read_only(BASE.astype(bool)),
    "bool bytes other than 0 and 1": np.array([[0, 2, 255], [1, 128, 0]], np.uint8).view(bool),
    "bool no rows": np.zeros((0, 3), dtype=bool),
    "bool no columns": np.zeros((3, 0), dtype=bool),
    "bool one-dimensional": np.ones(3, dtype=bool),
    "bool three-dimensional": np.ones((2, 2, 2), dtype=bool),
    "bool wider than the engine": np.zeros((1, 65537), dtype=bool),
    **{f"memmap {np.dtype(t).name}": memmapped(BASE.astype(t)) for t in INT_TYPES + [bool]},
    "memmap int32 above int16": memmapped(np.array([[0, 40000]], np.int32)),
    "memmap uint16 at 65535": memmapped(np.array([[65535]], np.uint16)),
    "memmap opened for copy-on-write": memmapped(BASE.astype(np.int16), mode="c"),
    "memmap row slice": memmapped(BASE.astype(np.uint8))[1:],
    "memmap transposed": memmapped(BASE.astype(np.int32)).T,
    "memmap Fortran order": memmapped(np.asfortranarray(BASE.astype(np.int64))),
    "memmap float64": memmapped(BASE.astype(np.float64)),
    "memmap one-dimensional": memmapped(np.arange(3, dtype=np.int16)),
    "memmap subclass": memmapped(BASE.astype(np.uint8), cls=MemmapSubclass),
    "memmap subclass doubling its rows": memmapped(BASE.astype(np.int16), cls=MemmapRowsDoubled),
    "memmap subclass doubling beyond int16": memmapped(np.array([[20000]], np.int16),
                                                       cls=MemmapRowsDoubled),
    **{f"ndarray subclass {np.dtype(t).name}": BASE.astype(t).view(ArraySubclass)
       for t in INT_TYPES + [bool]},
    "ndarray subclass above int16": np.array([[0, 32768]], np.int32).view(ArraySubclass),
    "ndarray subclass strided": BASE.astype(np.int16)[::2, ::-1].view(ArraySubclass),
    "ndarray subclass one-dimensional": np.arange(3).view(ArraySubclass),
    "subclass whose [] shifts the rows": BASE.astype(np.int32).view(RowsShifted),
    "subclass whose len() claims one row": BASE.astype(np.int32).view(ClaimsOneRow),
    "subclass that refuses row views": BASE.astype(np.int16).view(RowViewsRefused),
    "matrix": matrix(BASE.astype(np.int32)),
    "masked array": np.ma.masked_array(BASE.astype(np.int16), mask=BASE == 2),
    "masked array without a mask": np.ma.masked_array(BASE.astype(np.uint8)),
    "record array": np.rec.fromarrays([BASE[0], BASE[1]]),
    "float32": np.array([[1.7, -1.7], [0.0, 2.0]], dtype=np.float32),
    "float64": np.array([[1.0, 0.0]]),
    "float32 beyond int16": np.array([[40000.0]], dtype=np.float32),
    "float32 nan": np.array([[np.nan]], dtype=np.float32),
    "complex": BASE.astype(complex),
    "object ints": BASE.astype(object),
    "big-endian int32": BASE.astype(">i4"),
    "big-endian uint16 above int16": np.array([[40000]], dtype=">u2"),
    "Fortran order": np.asfortranarray(BASE.astype(np.int32)),
    "transposed": BASE.astype(np.int16).T,
    "every second column": BASE.astype(np.int64)[:, ::2],
    "strided both ways": BASE.astype(np.uint8)[::2, 1::2],
    "rows reversed": BASE.astype(np.int32)[::-1],
    "columns reversed": BASE.astype(np.int32)[:, ::-1],
    "broadcast row": np.broadcast_to(np.arange(4, dtype=np.int16), (3, 4)),
    "read-only": read_only(BASE.astype(np.int32)),
    "ndarray subclass": BASE.astype(np.int32).view(ArraySubclass),
    "no rows": np.zeros((0, 3), dtype=np.int32),
    "no columns": np.zeros((3, 0), dtype=np.int64),
    "one-dimensional": np.arange(3, dtype=np.int32),
    "three-dimensional": np.zeros((2, 2, 2), dtype=np.int32),
    "wider than the engine": np.zeros((1, 65537), dtype=np.uint8),
    "taller than the engine": np.zeros((65537, 1), dtype=np.int16),
}

def array_param(name, array):
    return pytest.param(array, id=f"array: {name}")


CASES = [pytest.param(v, id=f"list: {k}") for k, v in LIST_CASES.items()] + [
    array_param(k, v) for k, v in ARRAY_CASES.items()]


def refusal(error):
    text = str(error)
    if isinstance(error, TypeError):
        text = text.split("\nInvoked with:")[0]
    return ("raised", type(error), text)


def construct(image, capfd):
    """What a caller sees of RegionManagement(image) and a generation on it."""
    capfd.readouterr()
    try:
        engine = Blobscope.RegionManagement(image)
    except Exception as error:
        return refusal(error), capfd.readouterr().out
    printed = capfd.readouterr().out
    try:
        engine.regionGeneration()
    except Exception as error:
        return ("built", printed), refusal(error)
    return ("built", printed), engine.writeImage(), engine.writeJSON()


def to_array(image):
    try:
        array = Blobscope.imageToPyArray(image)
    except Exception as error:
        return refusal(error)
    return array.dtype, array.shape, array.flags.c_contiguous, array.tolist()


@pytest.mark.parametrize("image", CASES)
def test_constructor_reads_fast_inputs_as_the_generic_conversion_does(image, capfd):
    assert construct(image, capfd) == construct(GenericRows(image), capfd)


@pytest.mark.parametrize("image", CASES)
def test_image_to_array_reads_fast_inputs_as_the_generic_conversion_does(image):
    assert to_array(image) == to_array(GenericRows(image))


def test_generic_wrapper_is_accepted_like_a_list(capfd):
    # Guards the comparison itself: were the wrapper refused, every case above would agree
    # on a refusal and prove nothing.
    built = construct(GenericRows(BASE.tolist()), capfd)
    assert built[0][0] == "built" and "3,4" in built[0][1]
    assert to_array(GenericRows(BASE.tolist()))[3] == BASE.tolist()


MASK = np.random.default_rng(1).random((1024, 1024)) > 0.5


@pytest.mark.parametrize("image", [
    pytest.param(MASK, id="bool"),
    pytest.param(MASK.T, id="bool transposed"),
    pytest.param(memmapped(MASK), id="bool memmap"),
    pytest.param(memmapped(MASK.astype(np.int16)), id="int16 memmap"),
    pytest.param(MASK.astype(np.int32).view(ArraySubclass), id="int32 ndarray subclass"),
])
def test_masks_memmaps_and_subclasses_are_read_directly(image, capfd):
    # Element by element these take about a hundred times as long as a uint8 array. The
    # uint8 array keeps the case's memory layout, so that only the reading of its elements
    # is compared, not the cache misses of a transposed walk.
    same_layout = np.array(image, dtype=np.uint8, order="K")
    assert_no_slower_than(lambda: Blobscope.RegionManagement(image),
                          lambda: Blobscope.RegionManagement(same_layout), 10)
    capfd.readouterr()
