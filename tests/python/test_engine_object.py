"""The Python object around an engine: pickling and copying are refused in one TypeError for
every protocol, and an instance whose engine was never constructed refuses every method.
Each case runs in a child process, since the faults guarded here end the process."""
import json
import pickle
import subprocess
import sys
import textwrap

import pytest

import Blobscope

PRELUDE = textwrap.dedent("""
    import copy, json, os, pickle, shelve, sys, tempfile
    import Blobscope

    R = Blobscope.RegionManagement

    class Sub(R):
        pass

    class SkipsBaseInit(R):
        def __init__(self, rows):
            pass  # forgets super().__init__(rows)

    def shelved(obj, protocol):
        with shelve.open(os.path.join(tempfile.mkdtemp(), "s"), protocol=protocol) as shelf:
            shelf["engine"] = obj

    def outcome(call):
        try:
            return ["returned", repr(call())]
        except Exception as error:
            return [type(error).__name__, str(error)]
""")


def run_child(body):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"child died ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


REFUSAL = "cannot pickle '{}' object"
PICKLING = {
    **{f"pickle protocol {p}": f"pickle.dumps(obj, {p})"
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "__reduce__()": "obj.__reduce__()",
    "__reduce_ex__(0)": "obj.__reduce_ex__(0)",
    "__reduce_ex__(1)": "obj.__reduce_ex__(1)",
    "copy.copy": "copy.copy(obj)",
    "copy.deepcopy": "copy.deepcopy(obj)",
    "shelve protocol 0": "shelved(obj, 0)",
    "shelve protocol 1": "shelved(obj, 1)",
}


@pytest.mark.parametrize("call", [pytest.param(v, id=k) for k, v in PICKLING.items()])
def test_every_pickling_route_raises_the_same_type_error(call):
    outcomes = run_child(f"""
        objects = [R([[1, 0]]), Sub([[1, 0]]), R.__new__(R)]
        print(json.dumps([outcome(lambda: {call}) for obj in objects]))
    """)
    assert outcomes == [["TypeError", REFUSAL.format("Blobscope.RegionManagement")],
                        ["TypeError", REFUSAL.format("Sub")],
                        ["TypeError", REFUSAL.format("Blobscope.RegionManagement")]]


NOT_CONSTRUCTED = "Blobscope.RegionManagement.__init__() must be called when overriding __init__"
METHODS = {
    "numRegions": "()",
    "regionGeneration": "()",
    "regionGeneration2": "(1, 1)",
    "removeSmallObjs": "(2, 2)",
    "removeSmallObjs2": "(2, 2, 1, 1)",
    "writeJSON": "()",
    "extractBoundary": "(1)",
    "writeImage": "()",
    "extractAllBnd": "()",
}
HALF_BUILT = {
    "made by __new__": "R.__new__(R)",
    "subclass made by __new__": "Sub.__new__(Sub)",
}


@pytest.mark.parametrize("method, arguments", METHODS.items(), ids=list(METHODS))
def test_methods_of_an_engine_never_constructed_raise_type_error(method, arguments):
    made = ", ".join(HALF_BUILT.values())
    result = run_child(f"""
        objects = [{made}]
        refused = [outcome(lambda: obj.{method}{arguments}) for obj in objects]
        # The refusal leaves the instance to be constructed later like any other.
        for obj in objects:
            obj.__init__([[1, 0], [0, 2]])
            obj.regionGeneration()
        print(json.dumps({{"refused": refused, "after": [obj.numRegions() for obj in objects]}}))
    """)
    assert result["refused"] == [["TypeError", NOT_CONSTRUCTED]] * len(HALF_BUILT)
    assert result["after"] == [2] * len(HALF_BUILT)


def test_a_subclass_that_skips_the_base_init_is_refused():
    assert run_child("""
        print(json.dumps(outcome(lambda: SkipsBaseInit([[1]]).numRegions())))
    """) == ["TypeError", NOT_CONSTRUCTED]


def test_the_method_table_covers_every_method():
    bound = {name for name, member in vars(Blobscope.RegionManagement).items()
             if callable(member) and not name.startswith("_")}
    assert bound == set(METHODS)
