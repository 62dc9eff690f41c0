"""The `blobscope` command's options."""

from __future__ import annotations

import argparse
import re
from dataclasses import dataclass
from importlib.metadata import PackageNotFoundError, version

from blobscope._chunks import MAX_CHUNK
from blobscope._native import MAX_SIDE
from blobscope._validation import INT32_MAX
from blobscope.cli import memory, naming

OUTPUT_CHOICES = ("features.json", "features.csv", "boundaries.json", "labels", "overlay")
# Written unless --outputs says otherwise: the outputs whose size follows the regions, not
# the boundary pixels of every region (boundaries.json holds a record per boundary pixel:
# about 380 MB on a 20000² mask of blobs, twenty times its labels.png).
DEFAULT_OUTPUTS = ("features.csv", "labels", "overlay")
ALL = "all"  # --outputs all: every output (with --dask, every one it makes)
# What --dask writes: the table and the label image (as labels.zarr).
DASK_OUTPUTS = ("features.csv", "labels")
DEFAULT_CHUNK = 2048

DESCRIPTION = """\
Label the connected regions of image files with the Blobscope engine. For each
IMAGE a folder OUT/<name>/ receives features.csv (a row per object region),
labels.png (labels.npy when an id exceeds 65535), overlay.png and blobscope.json,
a record of the input, the options and the counts. The engine's reports
features.json and boundaries.json (the latter a record per boundary pixel, large
for large images) are written on request: --outputs features.json,boundaries.json,
or --outputs all for everything.

Reads PNG, TIFF (8- and 16-bit) and .npy. Without --threshold the pixel values are
labelled as they are, as a mask or a segmentation map of any integer values: every
4-connected (with --connectivity 2, 8-connected) set of one non-zero value is an object
region, of 0 a background region. Colour images need --threshold."""

EPILOG = f"""\
output folders: {naming.HELP}.

exit status: 0 when every image was labelled, 1 when any image failed (each failure
is one line on standard error naming the file), 2 for a bad option, 130 when
interrupted.

example: blobscope cells.png --threshold 100 --min-object 20 --min-hole 10 --out results"""

# Values such as -inf, -1e3 or -.5 are numbers, not options.
_NEGATIVE_NUMBER = re.compile(
    r"^-(?:\d+\.?\d*(?:e[+-]?\d+)?|\.\d+(?:e[+-]?\d+)?|inf(?:inity)?)$", re.I)


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = _NEGATIVE_NUMBER

    def error(self, message: str):  # one line, not argparse's usage block
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _whole_number(text: str, complaint: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{complaint}, got '{text}'") from None


def _tile_count(text: str) -> int:
    value = _whole_number(text, "tile counts are whole numbers")
    if value < 1:
        raise argparse.ArgumentTypeError(f"tile counts must be at least 1, got {value}")
    if value > MAX_SIDE:
        raise argparse.ArgumentTypeError(f"tile counts must be at most {MAX_SIDE}, got {value}")
    return value


def _pixel_count(text: str) -> int:
    """--min-object, --min-hole: a number of pixels, as the engine's removal takes it."""
    value = _whole_number(text, "expected a whole number of pixels")
    if not 0 <= value <= INT32_MAX:
        raise argparse.ArgumentTypeError(f"must lie in 0..{INT32_MAX}, got {value}")
    return value


def _jobs(text: str) -> int:
    value = _whole_number(text, "expected a whole number")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


OTSU = "otsu"


def _threshold(text: str) -> float | str:
    if text.lower() == OTSU:
        return OTSU
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    if value != value:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'")
    return value


def _memory_size(text: str) -> float:
    try:
        return memory.parse_size(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a size such as 8G or 500M, or 'none', got '{text}'") from None


def _chunk_side(text: str) -> int:
    value = _whole_number(text, "expected a whole number of pixels")
    if not 16 <= value <= MAX_CHUNK:
        raise argparse.ArgumentTypeError(f"must lie in 16..{MAX_CHUNK}, got {value}")
    return value


def _outputs(text: str) -> tuple[str, ...] | str:
    """The chosen outputs in their standard order, or ALL."""
    if text.strip().lower() == ALL:
        return ALL
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in OUTPUT_CHOICES]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"expected names among {','.join(OUTPUT_CHOICES)}, or '{ALL}', got '{text}'")
    return tuple(n for n in OUTPUT_CHOICES if n in names)


def _properties(text: str) -> tuple[str, ...]:
    from blobscope.cli.measuring import property_list

    return property_list(text)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="blobscope", description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("images", nargs="+", metavar="IMAGE",
                        help="image files: .png, .tif/.tiff or .npy")
    parser.add_argument("--out", metavar="DIR", default="blobscope-out",
                        help="folder for the outputs, one sub-folder per image named after "
                             "the file (default: blobscope-out)")
    parser.add_argument("--threshold", metavar="T", type=_threshold,
                        help="label the mask of pixels above T (for colour images, of their "
                             "brightness) instead of the values; needed for colour images. "
                             "'otsu': the threshold scikit-image's threshold_otsu gives, "
                             "printed in the summary line")
    parser.add_argument("--min-object", metavar="N", type=_pixel_count,
                        help="remove object regions of fewer than N pixels (runs small-object "
                             "removal, after which all kept pixels count as one value)")
    parser.add_argument("--min-hole", metavar="M", type=_pixel_count,
                        help="fill background regions (holes) of fewer than M pixels (runs "
                             "small-object removal)")
    parser.add_argument("--connectivity", metavar="C", type=int, choices=(1, 2), default=1,
                        help="1 (default): object pixels join their 4 edge neighbours; 2: "
                             "all 8, as scikit-image and OpenCV label by default")
    parser.add_argument("--tiles", nargs=2, metavar=("ROWS", "COLS"), type=_tile_count,
                        help="label tile by tile, ROWS tiles down and COLS across; no region "
                             "crosses a tile's edge")
    parser.add_argument("--outputs", metavar="LIST", type=_outputs,
                        help="comma-separated outputs to write, among "
                             f"{', '.join(OUTPUT_CHOICES)}; or '{ALL}' for every one "
                             f"(default: {','.join(DEFAULT_OUTPUTS)}; with --dask "
                             f"{','.join(DASK_OUTPUTS)}, which are also all it makes); "
                             "blobscope.json is always written")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an output folder that holds the outputs of another "
                             "input file, write this run's files into a folder that holds "
                             "files but no record of a run (no other file is touched), or "
                             "replace a link at a folder's name by a real folder")
    parser.add_argument("--jobs", "-j", metavar="N", type=_jobs, default=1,
                        help="process N images at a time, in separate processes (default 1; "
                             "at most the number of usable cores)")
    parser.add_argument("--max-memory", metavar="SIZE", type=_memory_size,
                        help="refuse images whose labelling would need more memory than "
                             "SIZE (such as 8G), estimated from their header (default: the "
                             "memory available when the run starts; 'none': no limit)")
    parser.add_argument("--dask", action="store_true",
                        help="label each image chunk by chunk with blobscope.dask, for images "
                             "too large for one engine: TIFF and .zarr are read lazily, the "
                             "labels go to labels.zarr and the table to features.csv (needs "
                             "the dask extra)")
    parser.add_argument("--chunks", metavar="N", type=_chunk_side, default=DEFAULT_CHUNK,
                        help=f"with --dask, chunks of N x N pixels (default {DEFAULT_CHUNK})")
    parser.add_argument("--properties", metavar="LIST", type=_properties,
                        help="also write regionprops.csv: these scikit-image regionprops "
                             "properties of every labelled region (comma-separated, such as "
                             "label,area,centroid,perimeter,solidity)")
    parser.add_argument("--intensity", metavar="FILE",
                        help="with --properties, the intensity image that intensity_mean and "
                             "the other intensity properties measure (same size as the image)")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="also print the engine's own progress lines")
    parser.add_argument("--version", action="version", version=version_text())
    return parser


def _dask_conflict(args) -> str | None:
    """Why the options cannot run with --dask, or None."""
    for given, option in ((args.tiles, "--tiles"), (args.min_object, "--min-object"),
                          (args.min_hole, "--min-hole"), (args.properties, "--properties")):
        if given is not None:
            return f"{option} cannot be combined with --dask"
    if args.threshold == OTSU:
        return ("--threshold otsu needs the histogram of the whole image, which --dask does "
                "not hold: give the threshold as a number")
    asked = () if args.outputs in (None, ALL) else args.outputs
    refused = [name for name in asked if name not in DASK_OUTPUTS]
    if refused:
        return (f"--outputs {','.join(refused)}: not made with --dask, which labels images "
                "too large for one picture or report of the whole; it writes "
                f"{','.join(DASK_OUTPUTS)} (labels as labels.zarr)")
    return None


def _combination_problem(args) -> str | None:
    """What is wrong with the options taken together, or None: each option's own rule is
    checked by its type as it is parsed, the rules between options here."""
    if args.intensity is not None and not args.properties:
        return "--intensity is read only with --properties"
    if args.properties and args.intensity is None:
        from blobscope.cli.measuring import needs_intensity

        if needs_intensity(args.properties):
            return (f"--properties {','.join(needs_intensity(args.properties))}: "
                    "needs --intensity FILE")
    return _dask_conflict(args) if args.dask else None


def parse_arguments(argv) -> argparse.Namespace:
    """The command's options, each checked once; a bad one exits with status 2 and one line."""
    parser = build_parser()
    args = parser.parse_args(argv)
    problem = _combination_problem(args)
    if problem:
        parser.error(problem)
    return args


def chosen_outputs(given: tuple[str, ...] | str | None, dask: bool) -> tuple[str, ...]:
    """What --outputs (None when not given) asks for."""
    if given == ALL:
        return DASK_OUTPUTS if dask else OUTPUT_CHOICES
    return given or (DASK_OUTPUTS if dask else DEFAULT_OUTPUTS)


def blobscope_version() -> str:
    try:
        return version("blobscope")
    except PackageNotFoundError:
        return "unknown"


def version_text() -> str:
    return f"blobscope {blobscope_version()}"


@dataclass(frozen=True)
class Options:
    threshold: float | str | None  # a number, or OTSU
    min_object: int | None
    min_hole: int | None
    tiles: tuple[int, int] | None
    verbose: bool
    outputs: tuple[str, ...] = DEFAULT_OUTPUTS
    overwrite: bool = False
    chunks: int | None = None  # --dask: the chunk side
    connectivity: int = 1
    properties: tuple[str, ...] | None = None  # --properties
    intensity: str | None = None  # --intensity
    # The memory the run may use (--max-memory), and the part of it held for this image
    # while other images run beside it (all of it when images run one at a time).
    max_memory: float = float("inf")
    reserved: float = float("inf")

    def record(self) -> dict:
        record = {"threshold": self.threshold, "min_object": self.min_object,
                  "min_hole": self.min_hole, "tiles": list(self.tiles) if self.tiles else None,
                  "outputs": list(self.outputs), "connectivity": self.connectivity}
        if self.chunks is not None:
            record["dask_chunks"] = self.chunks
        if self.properties:
            record["properties"] = list(self.properties)
            record["intensity"] = self.intensity
        return record
