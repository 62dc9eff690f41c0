"""The `blobscope` command: labels image files with the Blobscope region engine.

It reads PNG, TIFF and .npy images, labels their regions with one engine of the `blobscope`
package's compiled core per image (which also writes the feature and boundary reports),
optionally removes small objects and holes, and writes the feature report, the boundaries,
the label image and an overlay picture for every image; with --dask it labels images chunk
by chunk with `blobscope.dask`. `blobscope --help` lists the options.
"""

from blobscope.cli.labelling import LabelResult, label_image
from blobscope.cli.reading import ImageError, load_image, to_engine_image

__all__ = ["ImageError", "LabelResult", "label_image", "load_image", "to_engine_image"]
