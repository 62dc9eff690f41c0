"""Labels a small generated image of blobs and prints what was found."""
import json

import numpy as np

import Blobscope

rng = np.random.default_rng(7)
image = np.zeros((64, 96), dtype=np.uint8)
yy, xx = np.mgrid[:64, :96]
for _ in range(8):
    cy, cx, r = rng.integers(8, 56), rng.integers(8, 88), rng.integers(3, 9)
    image[(yy - cy) ** 2 + (xx - cx) ** 2 <= r * r] = 1

engine = Blobscope.RegionManagement(Blobscope.Create2DArrayFromNumpy(image))
engine.regionGeneration()
report = json.loads(engine.writeJSON())
print(f"{engine.numRegions()} object regions")
for region in report.values():
    print(f"  region {region['ID']}: {region['pixel_area']} pixels, centroid "
          f"({region['centroid_X']}, {region['centroid_Y']}), perimeter {region['perimeter']}")
