"""The type stubs Blobscope.pyi against the module's own signature lines."""

import ast
import re
from pathlib import Path

import numpy as np
import pytest

import Blobscope

SOURCE_STUB = Path(__file__).resolve().parents[2] / "python" / "Blobscope.pyi"
INSTALLED_STUB = Path(Blobscope.__file__).with_name("Blobscope.pyi")
# mypy does not read a lone module's .pyi from site-packages; it reads PEP 561 stub packages.
STUB_PACKAGE = Path(Blobscope.__file__).parent / "Blobscope-stubs" / "__init__.pyi"
CLASS = "RegionManagement"
# Parameters the stub types wider than the module's docstring names them, because the module
# takes more: (function, stub annotation) -> the docstring's annotation.
WIDER_THAN_DOCSTRING = {
    ("__init__", "_ImageRows"): "list[list[int]]",
    ("Create2DArrayFromNumpy", "numpy.typing.NDArray[numpy.int32] | Sequence[Sequence[int]]"):
        "numpy.ndarray[numpy.int32]",
    ("Create2DArrayFromNumpy", "numpy.typing.NDArray[Any]"): "numpy.ndarray[numpy.uint8]",
}


def stub_tree():
    return ast.parse(INSTALLED_STUB.read_text())


def render(function: ast.FunctionDef, owner: str | None) -> str:
    """The stub's signature in pybind11's rendering: `self` typed with the class, the
    positional-only `argN` as pybind11 names them, NDArray as pybind11's numpy.ndarray."""
    params = []
    for arg in function.args.posonlyargs + function.args.args:
        if arg.arg == "self" and owner:
            params.append(f"self: Blobscope.{owner}")
        else:
            text = ast.unparse(arg.annotation)
            text = WIDER_THAN_DOCSTRING.get((function.name, text), annotation(arg.annotation))
            params.append(f"{arg.arg}: {text}")
    return f"{function.name}({', '.join(params)}) -> {annotation(function.returns)}"


def annotation(node) -> str:
    return ast.unparse(node).replace("numpy.typing.NDArray[", "numpy.ndarray[")


def stub_signatures():
    """{qualified name: [rendered signature, ...]} in the stub's order."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(render(node, None))
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{item.name}", []).append(
                        render(item, node.name))
    return found


def module_signatures():
    """{qualified name: [signature line, ...]} as the module's docstrings show them."""
    def lines(name, doc):
        if "Overloaded function." in doc:
            return re.findall(rf"^\d+\. ({re.escape(name)}\(.*)$", doc, re.M)
        return [doc.splitlines()[0]]

    found = {}
    for name in ("Create2DArrayFromNumpy", "imageToPyArray"):
        found[name] = lines(name, getattr(Blobscope, name).__doc__)
    cls = getattr(Blobscope, CLASS)
    for name, member in vars(cls).items():
        doc = getattr(member, "__doc__", None) or ""
        if name == "__init__" or re.match(rf"{re.escape(name)}\(self: Blobscope\.{CLASS}", doc):
            found[f"{CLASS}.{name}"] = lines(name, doc)
    return found


def test_the_stub_is_installed_beside_the_module():
    assert INSTALLED_STUB.exists(), "pip install . puts Blobscope.pyi beside the extension"
    assert STUB_PACKAGE.read_text() == INSTALLED_STUB.read_text()
    if SOURCE_STUB.exists():
        assert INSTALLED_STUB.read_text() == SOURCE_STUB.read_text()


def test_every_signature_matches_the_modules_own_lines():
    ours, theirs = stub_signatures(), module_signatures()
    assert set(ours) == set(theirs)
    for name in theirs:
        assert ours[name] == theirs[name], name
    assert sum(len(v) for v in theirs.values()) == 14  # two constructors, nine methods, three functions


def test_the_stub_names_every_module_attribute():
    names = {node.name for node in stub_tree().body
             if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    # The stub's own private type aliases are not module attributes.
    names |= {node.target.id for node in stub_tree().body if isinstance(node, ast.AnnAssign)
              and (node.target.id == "__version__" or not node.target.id.startswith("_"))}
    public = {n for n in vars(Blobscope) if not n.startswith("__") or n == "__version__"}
    assert names == public


def test_overloads_and_positional_only_arguments_are_marked():
    for node in ast.walk(stub_tree()):
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = {ast.unparse(d) for d in node.decorator_list}
        overloaded = node.name in ("Create2DArrayFromNumpy", "__init__")
        assert ("overload" in decorators) == overloaded, node.name
        for arg in node.args.args:
            assert not re.fullmatch(r"arg\d+", arg.arg), f"{node.name}: {arg.arg} is positional-only"
    # The module refuses those arguments by keyword, as the stub says.
    engine = Blobscope.RegionManagement()
    with pytest.raises(TypeError):
        engine.regionGeneration2(arg0=1, arg1=1)


def test_module_function_docstrings_match():
    docs = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            docs.setdefault(node.name, []).append(ast.get_docstring(node))
    for name, texts in docs.items():
        module_doc = getattr(Blobscope, name).__doc__
        for text in texts:
            assert f"\n\n{text}\n" in module_doc, name


@pytest.mark.parametrize("image", [
    np.array([[0, 1], [2, 0]], np.uint8), np.array([[0, 1], [2, 0]], np.int64),
    np.array([[True, False]]), ((0, 1), (2, 0)), [[0, 1], [2, 0]],
])
def test_the_constructor_takes_what_the_stub_says(image, capfd):
    engine = Blobscope.RegionManagement(image)
    engine.regionGeneration()
    assert engine.numRegions() == int(np.asarray(image).astype(bool).sum())
    capfd.readouterr()


@pytest.mark.parametrize("image", [
    np.array([[0, 1]], np.int32), np.array([[0, 1]], np.uint8), np.array([[0, 1]], np.int64),
    np.array([[0.0, 1.0]]), [[0, 1]], ((0, 1),),
])
def test_create_2d_array_takes_what_the_stub_says(image):
    assert Blobscope.Create2DArrayFromNumpy(image) == [[0, 1]]
