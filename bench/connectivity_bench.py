"""8-connected labelling and label maps of wide integers against the peers: OpenCV's
connectedComponents (one thread and its default threads) and cc3d, on the benchmark's
blobs 4096² and noise 2048², and a 2048² int32 map of 20,000 cells with ids up to 2·10^7
against cc3d and against the same map as int16. Medians of repeated calls, in ms.

    .venv/bin/pip install opencv-python-headless connected-components-3d
    .venv/bin/python bench/connectivity_bench.py
"""
import sys
import time
from pathlib import Path

import numpy as np
import scipy.spatial

sys.path.insert(0, str(Path(__file__).resolve().parent))
import images  # noqa: E402

import blobscope  # noqa: E402

try:
    import cc3d
    import cv2
except ImportError as error:  # pragma: no cover
    raise SystemExit(f"needs opencv-python-headless and connected-components-3d: {error}")


def best(f, n=21):
    """The median time of n calls after one warm-up call, in ms."""
    f()
    times = []
    for _ in range(n):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return float(np.median(times)) * 1e3


def main() -> None:
    cases = {"blobs4096": images.blobs(4096), "noise2048": images.noise(2048)}
    for name, m in cases.items():
        m = np.ascontiguousarray(m, dtype=np.uint8)
        cv2.setNumThreads(1)
        ours8 = best(lambda: blobscope.label(m, connectivity=2, n_threads=1))
        cv8 = best(lambda: cv2.connectedComponents(m, connectivity=8, ltype=cv2.CV_32S))
        cc8 = best(lambda: cc3d.connected_components(m, connectivity=8))
        ours4 = best(lambda: blobscope.label(m, n_threads=1))
        cv4 = best(lambda: cv2.connectedComponents(m, connectivity=4, ltype=cv2.CV_32S))
        print(f"{name}: label c2 t1 {ours8:.2f} ms | cv2 8 t1 {cv8:.2f} ({ours8/cv8:.2f}x) | cc3d 8 {cc8:.2f} ({ours8/cc8:.2f}x)")
        print(f"{name}: label c1 t1 {ours4:.2f} ms | cv2 4 t1 {cv4:.2f} ({ours4/cv4:.2f}x)")
        if name.startswith("noise"):
            r1 = best(lambda: blobscope.regions(m, n_threads=1), 7)
            s1 = best(lambda: cv2.connectedComponentsWithStats(m, connectivity=4, ltype=cv2.CV_32S), 7)
            print(f"{name}: regions t1 {r1:.1f} | cv2 stats 4 t1 {s1:.1f} ({r1/s1:.2f}x)")
        cv2.setNumThreads(-1)
        oursd = best(lambda: blobscope.label(m, connectivity=2))
        cvd = best(lambda: cv2.connectedComponents(m, connectivity=8, ltype=cv2.CV_32S))
        print(f"{name}: label c2 default threads {oursd:.2f} | cv2 8 default {cvd:.2f} ({oursd/cvd:.2f}x)")
        if name.startswith("noise"):
            rd = best(lambda: blobscope.regions(m), 7)
            sd = best(lambda: cv2.connectedComponentsWithStats(m, connectivity=4, ltype=cv2.CV_32S), 7)
            print(f"{name}: regions default {rd:.1f} | cv2 stats 4 default {sd:.1f} ({rd/sd:.2f}x)")
    # A 2048² label map of about 20,000 cells, ids up to 2e7
    rng = np.random.default_rng(0)
    side, cells = 2048, 20000
    pts = rng.integers(0, side, (cells, 2))
    yy, xx = np.mgrid[0:side, 0:side]
    _, near = scipy.spatial.cKDTree(pts).query(np.c_[yy.ravel(), xx.ravel()])
    ids = rng.choice(20_000_000, cells, replace=False).astype(np.int32) + 1
    m32 = ids[near].reshape(side, side)
    m32[rng.random(m32.shape) < 0.01] = 0
    m16 = (np.unique(m32, return_inverse=True)[1].reshape(m32.shape)).astype(np.int16)
    l32 = best(lambda: blobscope.label(m32, n_threads=1))
    l16 = best(lambda: blobscope.label(m16, n_threads=1))
    c32 = best(lambda: cc3d.connected_components(m32, connectivity=4))
    print(f"cells int32: label t1 {l32:.2f} | int16 {l16:.2f} ({l32/l16:.2f}x) | cc3d 4 {c32:.2f} ({l32/c32:.2f}x)")
    l32d = best(lambda: blobscope.label(m32))
    print(f"cells int32: label default threads {l32d:.2f} ({l32d/c32:.2f}x cc3d)")



if __name__ == "__main__":
    main()
