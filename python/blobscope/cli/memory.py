"""How much memory labelling an image takes: told from its header before it is decoded,
and again from its runs and regions once it is.

A tiny compressed file can hold a huge image: a 12 KB PNG of 10000 x 10000 zeros decodes
to 100 MB and its labelling to gigabytes. The estimate is the decoded image plus the
command's working memory per pixel for the outputs asked for, measured on masks of blobs
from 4096² to 20000² pixels. Images of very many small regions take far more: once
decoded, their runs and regions refine the estimate before the labelling starts.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

from blobscope.cli.density import Density
from blobscope.cli.labelling import REPORTS
from blobscope.cli.reading import Header

# Peak bytes per pixel beyond the decoded input, by what the run goes through, measured on
# masks of blobs from 4096² to 20000² pixels (labelling 4.9 to 5.1, the reports 0 to 2.3
# more; each sum rounded up). Labelling: the engine's image and runs, the int32 label image
# and the region table. The overlay: its RGB picture (4 bytes a pixel in the imaging
# library), drawn and encoded while the labels (16 bits, or 32 when an id exceeds 65535) and
# the input's grey are held, and a few bytes per region; the boundary pixels it outlines are
# read off the labels, so it needs no more on images of many regions (9 bytes a pixel in all
# on a tiled mask of 108,800 objects, whose labels keep 32 bits). The reports
# (features.json, boundaries.json): a record per region and per boundary pixel and each
# report's text, made while the engine is held. Then the interpreter with its modules, PIL
# and the engine's pools (a run on a 2000² mask peaks at about 100 MB).
# Images of many small regions take far more (see refined_estimate).
LABEL_BYTES_PER_PIXEL = 5.5
OVERLAY_BYTES_PER_PIXEL = 3
REPORT_BYTES_PER_PIXEL = 2
BASE_BYTES = 80 * 2**20

_UNITS = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}
_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:I?B)?\s*$", re.I)


def estimate(header: Header | None, outputs) -> int:
    """What the command holds at its peak labelling the image of `header` and writing
    `outputs` (the names --outputs takes)."""
    if header is None:
        return 0
    work = LABEL_BYTES_PER_PIXEL
    if "overlay" in outputs:
        work += OVERLAY_BYTES_PER_PIXEL
    if any(name in outputs for name in REPORTS):
        work += REPORT_BYTES_PER_PIXEL
    return BASE_BYTES + int(header.pixels * (header.bytes_per_pixel + work))


# Images of many runs and regions (noise, fine stripes, label maps of small cells) take far
# more than the allowance above: measured peaks of the command on 4000² images (uint8 masks,
# int16 label maps) and 2000² noise, against their runs and region bounds (cli/density.py):
# noise 1196 MiB (8.0 M runs, at most 2.7 M regions, 1.3 M objects), stripes two columns
# wide 329 MiB (8.0 M runs, 2,000 regions), a label map of 4 x 4 cells 1196 MiB (4.0 M runs,
# 1.0 M regions) with the default outputs. Labelling, whatever the outputs: the engine's
# image and the int32 labels (the per-pixel part), and each run (about 20 bytes:
# stripes) and each region's record and table row (70 on noise, 150 on the label map).
# features.csv: a row of text and of its frame per object (about 780 bytes on the label
# map). The reports: each boundary pixel's record and text (about 84 bytes on stripes and
# squares), made once the table's text is gone, so that the larger of the two counts. Each
# rounded up: the estimates lie within 1.6x of the peaks measured on these images and on
# masks of blobs (the region bounds count about a quarter more regions than noise has).
DENSE_BYTES_PER_PIXEL = 4
RUN_BYTES = 24
REGION_BYTES = 160
TABLE_ROW_BYTES = 850
BOUNDARY_PIXEL_BYTES = 90


# An image running beside others asks for a larger share only when its refined estimate
# exceeds the header's by more than this factor: the header's lies 1.15 to 1.5 times above
# the peaks of masks of blobs, whose refined estimates exceed it by up to 1.2 times, so
# that such images are not decoded twice for memory they do not take.
SHARE_SLACK = 1.25


def refined_estimate(header: Header, outputs, density: Density) -> int:
    """What the command holds at its peak for the decoded image of `header` whose runs and
    regions `density` counts; never less than the header's estimate, which holds for masks
    of blobs."""
    pixels = density.pixels
    work = DENSE_BYTES_PER_PIXEL
    if "overlay" in outputs:
        work += OVERLAY_BYTES_PER_PIXEL
    per_region = density.runs * RUN_BYTES + density.regions * REGION_BYTES
    table = density.objects * TABLE_ROW_BYTES if "features.csv" in outputs else 0
    reports = (density.boundary * BOUNDARY_PIXEL_BYTES
               if any(name in outputs for name in REPORTS) else 0)
    dense = (BASE_BYTES + int(pixels * (header.bytes_per_pixel + work)) + per_region
             + max(table, reports))
    return max(estimate(header, outputs), dense)


# Labelling in chunks (--dask) holds, per labelling thread, a chunk with its halo, the engine's
# image and runs and the painted labels; across the run, until the merge is done, the runs
# and region rows of every chunk (about 1 byte per pixel measured on masks of blobs, 0.3 on
# empty images); in the merge, the labels and records of the regions along chunk faces.
# Maps with a region for nearly every pixel take far more.
CHUNK_WORK_BYTES_PER_PIXEL = 24
HELD_BYTES_PER_PIXEL = 2
FACE_BYTES_PER_PIXEL = 16
CHUNKED_BASE_BYTES = 128 * 2**20  # the interpreter with dask, pandas and zarr


def chunked_estimate(header: Header, chunk: int, threads: int, whole: bool = False,
                     band: int = 0) -> int:
    """What labelling the image in chunks of `chunk` on `threads` threads holds at its peak;
    `whole`: the decoded image is held too (a PNG); `band`: bytes each thread reads before
    cutting them into chunks (whole strips of a TIFF)."""
    side_rows, side_cols = min(chunk, header.rows) + 2, min(chunk, header.cols) + 2
    per_thread = side_rows * side_cols * (header.bytes_per_pixel + CHUNK_WORK_BYTES_PER_PIXEL)
    down, across = -(-header.rows // chunk), -(-header.cols // chunk)
    face_pixels = 2 * (header.cols * (down - 1) + header.rows * (across - 1))
    total = (CHUNKED_BASE_BYTES + threads * (per_thread + band)
             + header.pixels * HELD_BYTES_PER_PIXEL + face_pixels * FACE_BYTES_PER_PIXEL)
    if whole:
        total += header.pixels * header.bytes_per_pixel
    return total


NO_LIMIT = float("inf")


def refusal(rows: int, cols: int, needed: int, budget: float, chunks: int | None = None,
            what: str = "") -> str:
    """Why an image is not labelled: `needed` bytes, more than `budget`; `what` says what
    the estimate is of ("its 2.7 M runs", say)."""
    how = "" if chunks is None else f" in chunks of {chunks}"
    return (f"labelling {rows} x {cols} pixels{how}{what} needs about {shown(needed)} "
            f"of memory, more than the {shown(int(budget))} this run may use "
            "(--max-memory SIZE changes the limit"
            f"{'' if chunks is not None else '; --dask labels large images in chunks'})")


def parse_size(text: str) -> float:
    """'8G', '500M', '2.5GB', '1024' (bytes); 'none' for no limit (NO_LIMIT)."""
    if text.strip().lower() in ("none", "unlimited"):
        return NO_LIMIT
    match = _SIZE.match(text)
    if not match:
        raise ValueError(text)
    return int(float(match.group(1)) * _UNITS[match.group(2).upper()])


def shown(size: int) -> str:
    for unit, scale in (("TB", 2**40), ("GB", 2**30), ("MB", 2**20)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size / 2**10:.0f} KB"


def _meminfo_available() -> int | None:
    try:
        text = Path("/proc/meminfo").read_text()
    except OSError:
        return None
    match = re.search(r"^MemAvailable:\s+(\d+) kB", text, re.M)
    return int(match.group(1)) * 1024 if match else None


def _cgroup_room() -> int | None:
    """What this process's cgroup (v2) still allows, if it sets a limit."""
    try:
        line = Path("/proc/self/cgroup").read_text().splitlines()[0]
        group = Path("/sys/fs/cgroup") / line.split("::", 1)[1].lstrip("/")
        limit = (group / "memory.max").read_text().strip()
        if limit == "max":
            return None
        return int(limit) - int((group / "memory.current").read_text())
    except (OSError, IndexError, ValueError):
        return None


def available() -> int:
    """The memory this run can use: what the system has available, within any cgroup limit."""
    candidates = [c for c in (_meminfo_available(), _cgroup_room()) if c is not None]
    if not candidates:
        candidates = [os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")]
    return max(0, min(candidates))
