"""The README's Python examples run as written, print what it shows, and pass mypy."""
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def blocks(kind):
    return re.findall(rf"^```{kind}\n(.*?)^```$", README.read_text(), re.M | re.S)


def examples():
    return {f"example {k + 1}": code for k, code in enumerate(blocks("python"))}


def example_params():
    # The examples of the Blobscope module run where it is built (Python 3.12).
    return [pytest.param(name, marks=[pytest.mark.needs_module] * ("import Blobscope" in code))
            for name, code in examples().items()]


def write_scan(folder):
    """The small scan.zarr that the Dask example reads: blobs in chunks of 64."""
    import dask.array as da

    rng = np.random.default_rng(0)
    mask = rng.random((20, 24)) < 0.4
    da.from_array(mask.repeat(10, 0).repeat(10, 1), chunks=64).to_zarr(str(folder / "scan.zarr"))


@pytest.mark.parametrize("name", example_params())
def test_the_example_runs(name, tmp_path):
    code = examples()[name]
    if "scan.zarr" in code:
        write_scan(tmp_path)
    script = tmp_path / "example.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_the_numpy_example_prints_what_the_readme_shows(tmp_path):
    text = README.read_text()
    section = text[text.index("## From NumPy"):]
    code = blocks("python")[[i for i, b in enumerate(blocks("python")) if "import blobscope" in b][0]]
    shown = re.search(r"^prints\n\n```text\n(.*?)^```$", section, re.M | re.S).group(1)
    script = tmp_path / "example.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.stdout == shown


# Examples on Dask call into its untyped API: they are checked as the Dask face is, without
# --strict's demands on calls into untyped code.
@pytest.mark.typecheck
@pytest.mark.parametrize("on_dask, flags", [(False, ["--strict"]),
                                            (True, ["--disallow-untyped-defs"])],
                         ids=["strict", "dask"])
def test_mypy_accepts_the_examples(tmp_path, on_dask, flags):
    chosen = {name: code for name, code in examples().items()
              if ("dask" in code) == on_dask}
    assert chosen
    for name, code in chosen.items():
        (tmp_path / f"{name.replace(' ', '_')}.py").write_text(code)
    done = subprocess.run([sys.executable, "-m", "mypy", *flags, "--no-incremental",
                           str(tmp_path)], capture_output=True, text=True, timeout=600,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
