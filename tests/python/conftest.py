import numpy as np
import pytest
import skimage.data

import Blobscope


@pytest.fixture
def generated(capfd):
    """Returns an engine over `rows` after regionGeneration(), its printed lines swallowed."""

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
