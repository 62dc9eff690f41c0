import os
import re
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import skimage.data

# The Blobscope module is built for CPython 3.12 only. Under another Python the package's
# tests run without the test files that use it.
MODULE_BUILT = sys.version_info[:2] == (3, 12)


def _uses_module(path: Path) -> bool:
    """Whether a test file imports Blobscope, itself or through another test file."""
    text = path.read_text()
    return bool(re.search(r"^import Blobscope\b", text, re.M)) or any(
        _uses_module(path.with_name(f"{name}.py"))
        for name in re.findall(r"^from (test_\w+) import", text, re.M))


if not MODULE_BUILT:
    collect_ignore = [path.name for path in Path(__file__).parent.glob("test_*.py")
                      if _uses_module(path)]


def pytest_collection_modifyitems(items):
    """Tests marked needs_module (that use the module in a child process) are skipped where
    it is not built."""
    if not MODULE_BUILT:
        skip = pytest.mark.skip(reason="the Blobscope module is built for Python 3.12 only")
        for item in items:
            if item.get_closest_marker("needs_module"):
                item.add_marker(skip)


@pytest.fixture
def generated(capfd):
    """Returns an engine over `rows` after regionGeneration(), its printed lines swallowed."""

    import Blobscope

    def make(rows, tiles=None):
        engine = Blobscope.RegionManagement(rows)
        if tiles is None:
            engine.regionGeneration()
        else:
            engine.regionGeneration2(*tiles)
        capfd.readouterr()
        return engine

    return make


def thresholded_samples():
    """Real images turned into masks and small label maps."""
    coins = skimage.data.coins()
    camera = skimage.data.camera()
    return {
        "coins>100": (coins > 100).astype(np.uint8),
        "camera quantised": (camera[::2, ::2] // 64).astype(np.int32),
        "horse": skimage.data.horse().astype(np.uint8),
    }


def random_images(seed=0, count=12):
    rng = np.random.default_rng(seed)
    images = []
    for _ in range(count):
        shape = tuple(rng.integers(1, 40, size=2))
        values = rng.integers(2, 5)
        images.append(rng.integers(0, values, size=shape).astype(np.int16))
    return images


def same_partition(ours, theirs, mask):
    """True when the two label grids split the pixels under `mask` the same way."""
    a, b = ours[mask], theirs[mask]
    pairs = np.unique(np.stack([a, b]), axis=1)
    return len(np.unique(pairs[0])) == pairs.shape[1] == len(np.unique(pairs[1]))


def assert_no_slower_than(call, baseline, factor):
    """Asserts that call() takes at most `factor` times baseline(), a job of known small
    size; the two are timed alternately in this process (the quickest of five each), so that
    a loaded machine slows both alike. For calls that a fault would make scale with a huge
    count (pixels, tiles) instead of returning at once."""
    mine = theirs = float("inf")
    for _ in range(5):
        for job, best in ((call, "mine"), (baseline, "theirs")):
            started = time.perf_counter()
            job()
            took = time.perf_counter() - started
            if best == "mine":
                mine = min(mine, took)
            else:
                theirs = min(theirs, took)
    assert mine <= factor * theirs, f"{mine:.6f} s against {theirs:.6f} s for the baseline"


def case_seeds(prefix: str, cases: int):
    """Seeds of random cases: `cases` of them from {prefix}_FIRST_SEED (0), as many as
    {prefix}_CASES says; or, with {prefix}_SECONDS set (make fuzz), new ones for that long."""
    seconds = os.environ.get(f"{prefix}_SECONDS")
    if seconds is not None:
        deadline = time.monotonic() + float(seconds)
        seed = int(time.time())
        while time.monotonic() < deadline:
            yield seed
            seed += 1
    else:
        first = int(os.environ.get(f"{prefix}_FIRST_SEED", "0"))
        yield from range(first, first + int(os.environ.get(f"{prefix}_CASES", str(cases))))
