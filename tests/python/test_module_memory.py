"""Memory the module keeps after its engines are dropped: freed image buffers serve the next
engine of the same size, but what is kept stays bounded whatever sizes a caller goes through."""
import subprocess
import sys
import textwrap

import pytest

KEPT_LIMIT_MIB = 256

# Engines over eight images of different sizes, 48 MB of working image each, built and
# dropped in turn: 384 MB if all of them were kept.
CHILD = textwrap.dedent("""
    import numpy as np
    import Blobscope

    def rss_mib():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise KeyError("VmRSS")

    shapes = [(4000 + 16 * k, 6000) for k in range(8)]
    before = rss_mib()
    for shape in shapes:
        image = np.zeros(shape, dtype=np.uint8)
        image[::7, ::5] = 1
        engine = Blobscope.RegionManagement(image)
        del engine, image
    print(rss_mib() - before)
""")


@pytest.mark.needs_module
def test_memory_kept_after_engines_are_dropped_stays_bounded():
    done = subprocess.run([sys.executable, "-c", CHILD], check=True, capture_output=True,
                          text=True)
    grown = float(done.stdout.splitlines()[-1])
    assert grown <= KEPT_LIMIT_MIB + 32, f"{grown:.0f} MiB still resident after the engines went"
