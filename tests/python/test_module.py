import shutil
import subprocess
import sys

import pytest

import Blobscope

SIGNATURES = {
    "imageToPyArray": ["imageToPyArray(out_image: list[list[int]]) -> numpy.ndarray[numpy.int32]"],
    "RegionManagement.__init__": [
        "__init__(self: Blobscope.RegionManagement) -> None",
        "__init__(self: Blobscope.RegionManagement, arg0: list[list[int]]) -> None",
    ],
    "RegionManagement.regionGeneration": ["regionGeneration(self: Blobscope.RegionManagement) -> None"],
    "RegionManagement.regionGeneration2": [
        "regionGeneration2(self: Blobscope.RegionManagement, arg0: int, arg1: int) -> None"],
    "RegionManagement.removeSmallObjs": [
        "removeSmallObjs(self: Blobscope.RegionManagement, threshold_forground: int, "
        "threshold_background: int) -> None"],
    "RegionManagement.removeSmallObjs2": [
        "removeSmallObjs2(self: Blobscope.RegionManagement, arg0: int, arg1: int, arg2: int, "
        "arg3: int) -> None"],
    "RegionManagement.writeJSON": ["writeJSON(self: Blobscope.RegionManagement) -> str"],
    "RegionManagement.extractBoundary": ["extractBoundary(self: Blobscope.RegionManagement, ID: int) -> str"],
    "RegionManagement.writeImage": ["writeImage(self: Blobscope.RegionManagement) -> list[list[int]]"],
    "RegionManagement.extractAllBnd": ["extractAllBnd(self: Blobscope.RegionManagement) -> str"],
    "RegionManagement.numRegions": ["numRegions(self: Blobscope.RegionManagement) -> int"],
}


def resolve(dotted):
    obj = Blobscope
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def test_module_attributes_in_order():
    public = [k for k in vars(Blobscope) if not k.startswith("__") or k == "__version__"]
    assert public == ["Create2DArrayFromNumpy", "imageToPyArray", "RegionManagement", "__version__"]
    assert Blobscope.__version__ == "1.0.1"
    assert Blobscope.__doc__ is None
    assert Blobscope.RegionManagement.__doc__ is None


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_lines(name):
    doc = resolve(name).__doc__
    for line in SIGNATURES[name]:
        assert line in doc.splitlines() or any(l.endswith(". " + line) for l in doc.splitlines()), doc


def test_overloads_of_create2d_in_order_with_docstrings():
    doc = Blobscope.Create2DArrayFromNumpy.__doc__
    first = doc.index("1. Create2DArrayFromNumpy(input_image: numpy.ndarray[numpy.int32]) -> list[list[int]]")
    second = doc.index("2. Create2DArrayFromNumpy(input_image: numpy.ndarray[numpy.uint8]) -> list[list[int]]")
    assert first < doc.index("Create 2d array of the integer type for c++ processing") < second
    assert second < doc.index("Create 2d array of the byte type for c++ processing")
    assert "Put the output image back to pyarray" in Blobscope.imageToPyArray.__doc__


@pytest.mark.parametrize("rows", [[[0, 40000]], [[0.0, 1.0]], [[0, -32769]], "ab", [[[1]]], 5])
def test_constructor_refuses_values_with_both_signatures(rows, capfd):
    with pytest.raises(TypeError) as error:
        Blobscope.RegionManagement(rows)
    text = str(error.value)
    assert text.startswith("__init__(): incompatible constructor arguments. "
                           "The following argument types are supported:\n")
    # pybind11 renders constructor overloads with the class name.
    assert "    1. Blobscope.RegionManagement()\n" in text
    assert "    2. Blobscope.RegionManagement(arg0: list[list[int]])\n" in text
    assert "\nInvoked with: " in text
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("call", [
    lambda e: e.removeSmallObjs(threshold_foreground=10, threshold_background=5),
    lambda e: e.removeSmallObjs2(10, 5, 2, arg3=2),
    lambda e: e.regionGeneration2(arg0=1, arg1=1),
    lambda e: e.regionGeneration2(2.0, 2),
    lambda e: e.regionGeneration2(2**31, 1),
    lambda e: e.removeSmallObjs(1.5, 1),
    lambda e: e.extractBoundary(id=1),
    lambda e: e.numRegions(1),
])
def test_bad_calls_raise_type_error_and_change_nothing(call, generated):
    engine = generated([[1, 0], [0, 2]])
    before = engine.writeImage(), engine.writeJSON()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(engine)
    assert (engine.writeImage(), engine.writeJSON()) == before


def test_keyword_and_positional_calls_agree(generated, capfd):
    a, b = generated([[1, 1, 0, 2]]), generated([[1, 1, 0, 2]])
    a.removeSmallObjs(threshold_forground=2, threshold_background=5)
    b.removeSmallObjs(2, 5)
    assert a.writeImage() == b.writeImage()
    assert a.extractBoundary(ID=1) == a.extractBoundary(1)
    engine = generated([[1, 0], [0, 1]])
    engine.removeSmallObjs2(10, 0, 2, 2)
    assert engine.numRegions() == 0


def test_constructor_lines(capfd):
    Blobscope.RegionManagement([[0] * 640] * 480)
    assert capfd.readouterr().out == ("Initlaizing the blob algorithm\n480,640\n"
                                      "Finished initlaizing the blob algorithm\n")
    Blobscope.RegionManagement([])
    assert capfd.readouterr().out.splitlines()[1] == "0,0"
    empty = Blobscope.RegionManagement()
    assert capfd.readouterr().out == ""
    assert empty.numRegions() == 0 and empty.writeImage() == []


@pytest.mark.parametrize("rows, message", [
    ([[1, 2, 3], [4, 5]], "row 1 has 2 values, fewer than the 3 of the first row"),
    ([[1], [2], []], "row 2 has 0 values, fewer than the 1 of the first row"),
    ([[0] * 65537], "exceeds the limit of 65536 rows and 65536 columns"),
])
def test_constructor_refuses_shapes_before_printing(rows, message, capfd):
    with pytest.raises(ValueError, match=message):
        Blobscope.RegionManagement(rows)
    assert capfd.readouterr().out == ""


def test_oversized_array_refused_without_copying(capfd):
    np = pytest.importorskip("numpy")
    huge = np.broadcast_to(np.zeros(1, dtype=np.int16), (65536, 65536))
    with pytest.raises(ValueError, match="exceeds the limit of 2147483647 pixels"):
        Blobscope.RegionManagement(huge)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("make", [lambda: Blobscope.RegionManagement(), lambda: Blobscope.RegionManagement([[]])])
@pytest.mark.parametrize("generate", [lambda e: e.regionGeneration(), lambda e: e.regionGeneration2(2, 2),
                                      lambda e: e.removeSmallObjs(1, 1)])
def test_uninitialised_engine_guard(make, generate, capfd):
    engine = make()
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^Unknown exception$"):
        generate(engine)
    assert capfd.readouterr().out == "The class is not initialized properly\n"
    assert engine.numRegions() == 0 and engine.writeJSON() == "{}"


def test_no_new_attributes_but_subclasses_allowed():
    engine = Blobscope.RegionManagement()
    with pytest.raises(AttributeError):
        engine.extra = 1

    class Sub(Blobscope.RegionManagement):
        pass

    assert Sub().numRegions() == 0


@pytest.mark.skipif(shutil.which("python3.11") is None, reason="no other interpreter here")
def test_other_interpreters_are_refused():
    code = ("import importlib.machinery as m, importlib.util as u, sys\n"
            f"loader = m.ExtensionFileLoader('Blobscope', {Blobscope.__file__!r})\n"
            "found = u.spec_from_file_location('Blobscope', loader.path, loader=loader)\n"
            "try:\n    u.module_from_spec(found)\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run(["python3.11", "-c", code], capture_output=True, text=True,
                         env={"PYENV_VERSION": "3.11", "PATH": __import__("os").environ["PATH"]})
    assert ("Python version mismatch: module was compiled for Python 3.12, but the interpreter "
            "version is incompatible: 3.11") in out.stdout
