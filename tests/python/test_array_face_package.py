"""The installed blobscope package beside the Blobscope module: both import in one process,
no two installed paths differ only in case, the docstrings' examples run, the stubs
match the compiled modules and mypy accepts the package."""
import ast
import doctest
import importlib
import inspect
import re
import subprocess
import sys
from importlib.metadata import files, version
from pathlib import Path

import pytest

import blobscope
from conftest import MODULE_BUILT


@pytest.mark.needs_module
def test_both_faces_import_in_one_process():
    done = subprocess.run(
        [sys.executable, "-c", "import Blobscope, blobscope; "
         "print(Blobscope.RegionManagement.__name__, blobscope.label.__name__, "
         "blobscope._native.__name__)"],
        capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["RegionManagement", "label", "blobscope._native"], done.stderr


def test_no_installed_paths_differ_only_in_case():
    # On a case-insensitive file system such paths would be one file.
    installed = {str(path) for path in files("blobscope")}
    prefixes = {str(Path(*Path(p).parts[:k])) for p in installed
                for k in range(1, len(Path(p).parts) + 1)}
    folded = {}
    for path in prefixes:
        folded.setdefault(path.lower(), set()).add(path)
    assert {k: v for k, v in folded.items() if len(v) > 1} == {}
    assert any(p.startswith("blobscope/_native.") for p in installed)
    # The Blobscope module is in the wheel for Python 3.12 alone.
    assert any(p.startswith("Blobscope.") and p.endswith(".so") for p in installed) == \
        MODULE_BUILT


def test_every_face_carries_the_version_of_the_project():
    # One version, pyproject.toml's, which the build passes to both compiled modules.
    assert blobscope.__version__ == version("blobscope") == blobscope._native.__version__
    if MODULE_BUILT:
        import Blobscope

        assert Blobscope.__version__ == blobscope.__version__


@pytest.mark.parametrize("name", blobscope.__all__)
def test_the_docstring_examples_run(name, capfd):
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = finder.find(getattr(blobscope, name), name, globs={})
    assert tests and tests[0].examples
    for test in tests:
        runner.run(test)
    assert runner.failures == 0, capfd.readouterr().out


def test_every_function_is_typed_and_documented():
    for name in blobscope.__all__:
        function = getattr(blobscope, name)
        for section in ("Parameters", "Returns", "Examples"):
            # cleandoc: Python 3.13 strips the indentation of docstrings, 3.12 keeps it.
            assert f"\n{section}\n---" in inspect.cleandoc(function.__doc__), (name, section)
    assert (Path(blobscope.__file__).parent / "py.typed").exists()


@pytest.mark.parametrize("name", ["_native", "_chunks"])
def test_the_stubs_have_the_compiled_functions_and_their_parameters(name):
    # The bindings' docstrings start with their signatures: "f(a: int, b: ...) -> ...".
    module = importlib.import_module(f"blobscope.{name}")
    compiled = {attr: re.findall(r"[(,]\s*(\w+):", function.__doc__.split(" -> ")[0])
                for attr, function in vars(module).items() if inspect.isbuiltin(function)}
    stub = ast.parse((Path(blobscope.__file__).parent / f"{name}.pyi").read_text())
    stubbed = {node.name: [arg.arg for arg in node.args.args]
               for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert compiled and stubbed == compiled


# The Dask face too: its few calls into dask's unannotated API carry targeted ignores, which
# --strict reports once dask annotates them.
@pytest.mark.typecheck
@pytest.mark.parametrize("module", ["blobscope", "blobscope.dask", "blobscope._lazy_tiff"],
                         ids=["package", "dask", "tiff-reader"])
def test_mypy_accepts_the_package(module):
    folder = Path(blobscope.__file__).parent
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict",
                           "-m", module],
                          capture_output=True, text=True, timeout=600, cwd=folder.parent.parent)
    assert done.returncode == 0, done.stdout + done.stderr
