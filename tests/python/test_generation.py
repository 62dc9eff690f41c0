import json

import numpy as np
import pytest
import skimage.measure

import Blobscope
from conftest import random_images, same_partition, thresholded_samples

LINES = ("Scanning for foreground objects\nNumber of object regions created: {}\n"
         "Scanning for background objects\nNumber of background regions created: {}\n")


def labels_of(engine):
    return np.array(engine.writeImage(), dtype=np.int64)


def counts_from_lines(text):
    lines = text.splitlines()
    return int(lines[1].rsplit(" ", 1)[1]), int(lines[3].rsplit(" ", 1)[1])


@pytest.mark.parametrize("rows, objects, background", [
    ([[0, 0, 0]] * 3, 0, 1),
    ([[1, 0], [0, 1]], 2, 2),
    ([[1, 2], [2, 1]], 4, 0),
    ([[0, 0, 0, 0, 0], [0, 5, 5, 5, 0], [0, 5, 5, 5, 0], [0, 5, 5, 5, 0], [0, 0, 0, 0, 0]], 1, 1),
    ([[1, 0, 1]], 2, 1),
])
def test_progress_lines_give_the_counts(rows, objects, background, capfd):
    engine = Blobscope.RegionManagement(rows)
    capfd.readouterr()
    engine.regionGeneration()
    assert capfd.readouterr().out == LINES.format(objects, background)
    assert engine.numRegions() == objects


def check_against_skimage(engine, image, lines):
    ours = labels_of(engine)
    theirs = skimage.measure.label(image, background=-1, connectivity=1)
    objects = image != 0
    assert np.array_equal(ours != 0, objects)
    assert same_partition(ours, theirs, objects)
    n_objects, n_background = counts_from_lines(lines)
    assert n_objects == engine.numRegions() == len(np.unique(theirs[objects]))
    assert n_background == len(np.unique(theirs[~objects]))
    # Object ids follow the first pixel of each region in row-major order.
    ids, first = np.unique(ours.ravel(), return_index=True)
    nonzero = ids != 0
    assert np.array_equal(ids[nonzero][np.argsort(first[nonzero])], np.arange(1, n_objects + 1))


@pytest.mark.parametrize("image", random_images(seed=1) + list(thresholded_samples().values()),
                         ids=lambda im: f"{im.shape}")
def test_partition_matches_skimage(image, capfd):
    engine = Blobscope.RegionManagement(image)
    capfd.readouterr()
    engine.regionGeneration()
    check_against_skimage(engine, image, capfd.readouterr().out)


@pytest.mark.parametrize("tiles", [(2, 3), (3, 1), (1, 4), (7, 5)])
def test_tiles_label_each_tile_on_its_own(tiles, capfd):
    image = np.random.default_rng(5).integers(0, 2, size=(23, 31)).astype(np.int16)
    engine = Blobscope.RegionManagement(image)
    engine.regionGeneration2(*tiles)
    capfd.readouterr()
    ours = labels_of(engine)
    th, tw = 23 // tiles[0], 31 // tiles[1]
    seen = 0
    for k in range(tiles[0]):
        for l in range(tiles[1]):
            window = np.s_[k * th:(k + 1) * th, l * tw:(l + 1) * tw]
            tile, got = image[window], ours[window]
            assert same_partition(got, skimage.measure.label(tile, background=-1, connectivity=1),
                                  tile != 0)
            # Ids run on from tile to tile.
            if (got != 0).any():
                assert got[got != 0].min() == seen + 1
                seen = got.max()
    assert seen == engine.numRegions()
    assert not ours[tiles[0] * th:].any() and not ours[:, tiles[1] * tw:].any()


def test_one_tile_is_the_whole_image(capfd):
    image = thresholded_samples()["coins>100"]
    a, b = Blobscope.RegionManagement(image), Blobscope.RegionManagement(image)
    capfd.readouterr()
    a.regionGeneration()
    lines_a = capfd.readouterr().out
    b.regionGeneration2(1, 1)
    assert capfd.readouterr().out == lines_a
    assert a.writeJSON() == b.writeJSON() and a.extractAllBnd() == b.extractAllBnd()


@pytest.mark.parametrize("tiles", [(0, 1), (1, 0), (0, 0)])
def test_zero_tile_count_is_refused_before_anything_happens(tiles, generated, capfd):
    engine = generated([[1, 0], [0, 2]])
    before = engine.writeJSON()
    with pytest.raises(ValueError, match="tile counts must not be 0"):
        engine.regionGeneration2(*tiles)
    assert capfd.readouterr().out == ""
    assert engine.writeJSON() == before


def test_huge_tile_counts_return_at_once(capfd):
    engine = Blobscope.RegionManagement([[1] * 8] * 8)
    capfd.readouterr()
    engine.regionGeneration2(2**31 - 1, 2**31 - 1)
    assert capfd.readouterr().out == LINES.format(0, 0)
    engine.regionGeneration2(-1, 3)
    assert capfd.readouterr().out == LINES.format(0, 0)


def boundary_mask(image):
    """Pixels with a 4-neighbour outside the image or of another value."""
    padded = np.pad(image.astype(np.int64), 1, constant_values=np.iinfo(np.int64).min)
    centre = padded[1:-1, 1:-1]
    return ((padded[:-2, 1:-1] != centre) | (padded[2:, 1:-1] != centre)
            | (padded[1:-1, :-2] != centre) | (padded[1:-1, 2:] != centre))


@pytest.mark.parametrize("name", sorted(thresholded_samples()))
def test_features_match_numpy_moments(name, generated):
    image = thresholded_samples()[name]
    engine = generated(image)
    labels = labels_of(engine)
    edge = boundary_mask(image)
    report = json.loads(engine.writeJSON())
    assert list(report) == [str(i) for i in range(1, engine.numRegions() + 1)]
    for key, f in report.items():
        rows, cols = np.nonzero(labels == int(key))
        on_edge = edge[rows, cols]
        n, nb = len(rows), int(on_edge.sum())
        cx, cy = int(cols[on_edge].sum()) // nb, int(rows[on_edge].sum()) // nb
        assert (f["ID"], f["pixel_area"], f["area"], f["perimeter"]) == (int(key), n, n, nb)
        assert (f["centroid_X"], f["centroid_Y"]) == (cx, cy)
        dx, dy = cols - cx, rows - cy
        m20, m02, m11 = float(dx @ dx), float(dy @ dy), float(dx @ dy)
        small, large = np.linalg.eigvalsh([[m20, m11], [m11, m02]])
        length, width = 4 * np.sqrt(large / n), 4 * np.sqrt(max(small, 0) / n)
        assert f["length"] == pytest.approx(length, rel=2e-5, abs=1e-4)
        assert f["width"] == pytest.approx(width, rel=2e-5, abs=2e-3)
        assert f["compactness"] == pytest.approx(4 * np.pi * n / nb**2, rel=1e-5)
        if m11 != 0:
            assert f["orientation"] == pytest.approx(0.5 * np.arctan2(2 * m11, m20 - m02), rel=1e-5, abs=1e-6)
        else:
            assert f["orientation"] == 0
        assert f["thickness"] == 0 and f["fractal"] == 0
