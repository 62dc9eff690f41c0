"""blobscope._chunks refuses payloads that do not describe a chunk, whatever they hold.

Tasks of blobscope.dask hand these functions arrays that arrived in a worker's message; a
corrupt or hostile one must raise ValueError and leave the worker alive. Each call runs in a
child process, so that a crash fails its case instead of ending the test run."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from blobscope import _chunks

# A chunk of 2 x 3 pixels with two object runs: row 0 all object 1, row 1 column 1 object 0.
PAINT = {"row_start": ([0, 1, 2], "int32"), "col_first": ([0, 1], "uint16"),
         "col_last": ([2, 1], "uint16"), "run_object": ([1, 0], "int32"),
         "ids": ([5, 9], "int64"), "rows": 2, "cols": 3}

# Two parts of one region: pixel count, five coordinate sums, boundary count, two boundary
# sums (chunk coordinates), at origins (0, 0) and (0, 4).
GROUPS = {"sums": ([[2, 1, 0, 1, 0, 0, 2, 1, 0], [1, 0, 0, 0, 0, 0, 1, 0, 0]], "int64"),
          "origin_row": ([0, 0], "int64"), "origin_col": ([0, 4], "int64"),
          "group": ([0, 0], "int64"), "groups": 1}

CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    from blobscope import _chunks

    name, arguments = sys.argv[1], json.loads(sys.argv[2])
    call = {k: np.array(*v) if isinstance(v, list) else v for k, v in arguments.items()}
    try:
        getattr(_chunks, name)(**call)
        print(json.dumps(None))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
""")


def in_child(name, arguments):
    """What _chunks.<name>(**arguments) raised in a child process (None when it returned)."""
    done = subprocess.run([sys.executable, "-c", CHILD, name, json.dumps(arguments)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"the call killed its process ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def changed(base, **values):
    out = dict(base)
    for key, value in values.items():
        out[key] = (value, base[key][1]) if isinstance(base[key], tuple) else value
    return out


def test_a_sound_payload_paints_and_measures():
    assert in_child("paint_chunk", PAINT) is None
    call = {k: np.array(*v) if isinstance(v, tuple) else v for k, v in PAINT.items()}
    assert _chunks.paint_chunk(**call).tolist() == [[9, 9, 9], [0, 5, 0]]
    assert in_child("measure_groups", GROUPS) is None


@pytest.mark.parametrize("values", [
    pytest.param({"row_start": [0, -100000, 2]}, id="a negative row start"),
    pytest.param({"row_start": [0, 100000, 2]}, id="a row start beyond the runs"),
    pytest.param({"row_start": [0, 2, 1, 2], "rows": 3}, id="decreasing row starts"),
    pytest.param({"row_start": [1, 1, 2]}, id="a first row start other than 0"),
    pytest.param({"row_start": [0, 1, 3]}, id="a last row start other than the run count"),
    pytest.param({"row_start": [0, 1]}, id="too few row starts"),
    pytest.param({"rows": -1}, id="negative rows"),
    pytest.param({"col_last": [3, 1]}, id="a run past the last column"),
    pytest.param({"col_first": [0, 2]}, id="a run that ends before it starts"),
    pytest.param({"col_last": [2]}, id="fewer run ends than run starts"),
    pytest.param({"run_object": [-1, 0]}, id="a negative object"),
    pytest.param({"run_object": [1, 2]}, id="an object without an id"),
])
def test_paint_chunk_refuses_runs_that_do_not_fit_the_chunk(values):
    error = in_child("paint_chunk", changed(PAINT, **values))
    assert error is not None and error[0] == "ValueError", error
    assert error[1].startswith("paint_chunk: ")


@pytest.mark.parametrize("values", [
    pytest.param({"sums": [[0, 0, 0, 0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 1, 0, 0]]},
                 id="a part without pixels"),
    pytest.param({"sums": [[2, 1, 0, 1, 0, 0, 3, 1, 0], [1, 0, 0, 0, 0, 0, 1, 0, 0]]},
                 id="more boundary pixels than pixels"),
    pytest.param({"sums": [[2, 1, 0, 1, 0, 0, -2, 1, 0], [1, 0, 0, 0, 0, 0, 3, 0, 0]]},
                 id="a negative boundary count"),
    pytest.param({"origin_col": [0, -4]}, id="a negative origin"),
    pytest.param({"origin_row": [0, 2**62]}, id="an origin far outside any image"),
    pytest.param({"group": [0, 1]}, id="a group out of range"),
    pytest.param({"group": [0]}, id="fewer groups than parts"),
])
def test_measure_groups_refuses_parts_that_cannot_be(values):
    error = in_child("measure_groups", changed(GROUPS, **values))
    assert error is not None and error[0] == "ValueError", error
    assert error[1].startswith("measure_groups: ")


@pytest.mark.parametrize("connectivity", [0, 3, -1, 2**31 - 1])
def test_label_chunk_refuses_other_connectivities(connectivity):
    buffer = np.ones((2, 3), np.int16)
    with pytest.raises(ValueError, match="^label_chunk: connectivity must be 1 or 2$"):
        _chunks.label_chunk(buffer, (0, 2, 0, 3), (0, 2, 0, 3), connectivity)
    assert len(_chunks.label_chunk(buffer, (0, 2, 0, 3), (0, 2, 0, 3), 2)["value"]) == 1
