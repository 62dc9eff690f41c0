"""The module reads exact lists of exact ints and 2-D integer NumPy arrays directly; every other
image goes through pybind11's generic nested-sequence conversion. Each input below is passed
both as it is and wrapped in `GenericRows`, which no direct reader recognises, and the two
outcomes must agree: the same exception (for TypeError the same text up to "Invoked with"),
or the same printed lines, label image and report, or the same array."""
import numpy as np
import pytest

import Blobscope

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


BASE = np.array([[0, 1, 2, 1], [3, 0, 0, 1], [1, 1, 0, 2]])
INT_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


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
