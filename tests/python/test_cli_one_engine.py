"""One engine per image: a run of the command labels each image once, runs the removal at
most once, and makes every output from that one labelling; the Blobscope module is not
needed for any of it."""

import json
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import blobscope
from blobscope import _native
from blobscope.cli.labelling import label_image
from blobscope.cli.options import OUTPUT_CHOICES, Options
from blobscope.cli.processing import process_image

# The compiled core's entry points that label an image of their own.
LABELLING_CALLS = ("label", "regions", "boundaries", "boundary_pixels", "remove_small")


class Counts:
    def __init__(self):
        self.engines = 0
        self.removals = 0
        self.calls = {name: 0 for name in LABELLING_CALLS}


@pytest.fixture
def counted(monkeypatch):
    """Counts the engines built, their removals and every other labelling of the core, and
    makes any import of the Blobscope module fail."""
    counts = Counts()
    real = _native.Labelling

    class CountedLabelling:
        def __init__(self, *args, **kwargs):
            counts.engines += 1
            self._engine = real(*args, **kwargs)

        def remove_small(self, *args):
            counts.removals += 1
            return self._engine.remove_small(*args)

        def __getattr__(self, name):
            return getattr(self._engine, name)

    monkeypatch.setattr(_native, "Labelling", CountedLabelling)
    for name in LABELLING_CALLS:
        function = getattr(_native, name)

        def wrapper(*args, _function=function, _name=name, **kwargs):
            counts.calls[_name] += 1
            return _function(*args, **kwargs)

        monkeypatch.setattr(_native, name, wrapper)
    monkeypatch.setitem(sys.modules, "Blobscope", None)
    return counts


def blobs(dtype=np.uint8, scale=1):
    image = np.zeros((40, 50), dtype)
    image[3:12, 4:20] = 1 * scale
    image[5:8, 8:12] = 0  # a hole
    image[20:30, 25:45] = 2 * scale
    image[35, 5] = 3 * scale  # a speck
    return image


RUNS = {
    "every output": ({}, blobs()),
    "removal": (dict(min_object=2, min_hole=20), blobs()),
    "one threshold": (dict(min_hole=5), blobs()),
    "tiles and removal": (dict(tiles=(2, 2), min_object=3), blobs()),
    "verbose": (dict(verbose=True, min_object=2), blobs()),
    "8-connected": (dict(connectivity=2, min_object=1), blobs()),
    "values beyond 16 bits": ({}, blobs(np.int32, 40000)),
    "regionprops": (dict(properties=("label", "area", "perimeter")), blobs()),
}


@pytest.mark.parametrize("settings, image", RUNS.values(), ids=RUNS.keys())
def test_each_image_is_labelled_once_and_removed_at_most_once(tmp_path, counted, capfd,
                                                              settings, image):
    np.save(tmp_path / "in.npy", image)
    options = Options(threshold=None, min_object=settings.get("min_object"),
                      min_hole=settings.get("min_hole"), tiles=settings.get("tiles"),
                      verbose=settings.get("verbose", False), outputs=OUTPUT_CHOICES,
                      connectivity=settings.get("connectivity", 1),
                      properties=settings.get("properties"))
    outcome = process_image(str(tmp_path / "in.npy"), tmp_path / "out", options)
    assert outcome.error is None
    removal = options.min_object is not None or options.min_hole is not None
    assert (counted.engines, counted.removals) == (1, int(removal))
    assert counted.calls == dict.fromkeys(LABELLING_CALLS, 0)
    made = {p.name for p in (tmp_path / "out").iterdir()}
    assert {"features.csv", "labels.png", "overlay.png"} <= made
    if options.verbose:
        assert outcome.engine_output.startswith("Initlaizing the blob algorithm\n40,50\n")
    assert capfd.readouterr().out == ""


def test_the_reports_and_tables_come_from_the_removals_image(counted):
    # The one engine's results after its removal are those of labelling the removal's image.
    image = blobs()
    result = label_image(image, min_object=2, min_hole=20, reports=True, boundary=True)
    cleaned = blobscope.remove_small(image, 2, 20)
    table = blobscope.regions(cleaned)
    assert result.objects_before_removal == 3 and result.objects == table["ID"].size == 2
    assert np.array_equal(result.labels, blobscope.label(cleaned))
    for name in table:
        assert np.array_equal(result.table[name], table[name]), name
    features = json.loads(result.features_json)
    assert [r["pixel_area"] for r in features.values()] == table["pixel_area"].tolist()
    coords, starts = blobscope.boundary_pixels(cleaned)
    assert np.array_equal(result.boundary[0], coords)
    assert np.array_equal(result.boundary[1], starts)
    assert result.backgrounds == blobscope.regions(cleaned, background=True)["ID"].size


@pytest.mark.parametrize("arguments, error", [
    ((-1, 0), "thresholds must be at least 0, got -1 and 0"),
    ((0, -3), "thresholds must be at least 0, got 0 and -3"),
])
def test_the_engine_refuses_negative_removal_thresholds(arguments, error):
    engine = _native.Labelling(blobs(), None, 1, 1, False)
    with pytest.raises(ValueError, match=error):
        engine.remove_small(*arguments)
    assert engine.objects() == 3  # the labelling is left as it was


def test_threads_sharing_one_engine_get_its_results(counted):
    # One call at a time runs on the engine: threads racing each other and a removal get
    # each result whole, from either the labelling or the removal, and never a crash.
    image = np.tile(blobs(), (8, 8))
    engine = _native.Labelling(image, None, 2, 1, False)
    before = (engine.features_json(), engine.labels())
    cleaned = blobscope.remove_small(image, 2, 20)
    after = (_native.Labelling(cleaned, None, 2, 1, False).features_json(),
             blobscope.label(cleaned))

    def results(k):
        if k == 5:
            engine.remove_small(2, 20)
        return engine.features_json(), engine.labels()

    with ThreadPoolExecutor(8) as pool:
        for report, labels in pool.map(results, range(24)):
            assert report in (before[0], after[0])
            assert any(np.array_equal(labels, each[1]) for each in (before, after))
    assert engine.features_json() == after[0]


def test_taking_the_labels_ends_the_engine_even_while_threads_race_it():
    # take_labels hands out the labels that labels() gives and lets the engine go: a call
    # racing it or after it, on any thread, gets its whole result or raises, and never
    # reads the image it let go.
    image = np.tile(blobs(), (8, 8))
    whole = _native.Labelling(image, None, 2, 1, False)
    expected = {"labels": whole.labels(), "features": whole.features_json(),
                "boundaries": whole.boundaries_json()}
    for _ in range(20):
        engine = _native.Labelling(image, None, 2, 1, False)
        calls = {"labels": engine.take_labels, "features": engine.features_json,
                 "boundaries": engine.boundaries_json}

        def call(k):
            kind = "labels" if k == 7 else ("features", "boundaries")[k % 2]
            try:
                return kind, calls[kind]()
            except RuntimeError as e:
                return "ended", str(e)

        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(call, range(24)))
        assert [kind for kind, _ in results].count("labels") == 1
        for kind, value in results:
            if kind == "ended":
                assert value == "the labelling has handed out its label image"
            elif kind == "labels":
                assert np.array_equal(value, expected["labels"])
            else:
                assert value == expected[kind]
    for late in (engine.objects, engine.labels, engine.take_labels, engine.boundary_pixels):
        with pytest.raises(RuntimeError, match="handed out its label image"):
            late()


# The child removes rings that take some 250 cycles, printing the engine's lines, and says
# how the removal ended.
INTERRUPTED = """
import signal
import numpy as np
from blobscope import _native

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT was ignored
i = np.arange(512)
from_edge = np.minimum(np.minimum.outer(i, i), np.minimum.outer(i[::-1], i[::-1]))
engine = _native.Labelling((from_edge % 2 == 0).astype(np.uint8), None, 2, 1, True)
print("ready", flush=True)
try:
    engine.remove_small(2**30, 2000)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, engine.objects(), int(engine.labels().max()), flush=True)
"""


def test_ctrl_c_stops_the_engines_removal_between_cycles():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
    try:
        for line in iter(child.stdout.readline, b""):
            if line == b"ready\n":
                break
        cycles = 0
        for line in iter(child.stdout.readline, b""):
            cycles += line == b"Scanning for foreground objects\n"
            if cycles == 5:
                break
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, errors.decode()[-2000:]
    lines = rest.decode().splitlines()
    outcome, objects, top = lines[-1].split()
    assert outcome == "interrupted"
    # It stopped long before the removal's end, with labels and counts that agree.
    assert lines.count("Scanning for foreground objects") < 100
    assert objects == top and int(objects) > 1
