"""The files written for one image, built in memory.

features.json   the engine's feature report, as writeJSON() gives it
features.csv    one row per object region, the same eighteen fields in the same order
boundaries.json the engine's boundary report, as extractAllBnd() gives it
labels.png      the label image, 16-bit grey (labels.npy, int32, when an id exceeds 65535)
overlay.png     the input in grey, every object region in its own colour, its boundary
                pixels outlined in black or white, whichever stands out more against both
                the region's colour and the background; small images are enlarged

Writing them into place is `writing.replace_outputs`.
"""

from __future__ import annotations

import csv
import io
import json
import re

import numpy as np

FEATURES = ("ID", "pixel_area", "area", "centroid_X", "centroid_Y", "perimeter", "thickness",
            "length", "width", "shapeIndex", "compactness", "elongatedness", "asymmetry",
            "orientation", "fractal", "rectangularity", "ellipticity", "triangularity")

OVERLAY_TARGET = 512  # small images are enlarged until their long side reaches this
OVERLAY_MAX_SCALE = 8


_NOT_DIGITS = {c: " " for c in range(128) if not chr(c).isdigit()}
_KEY = re.compile(r'"[A-Za-z_]+":')
_RECORD = re.compile(r"\{([^{}]*)\}")


def parse_features(features_json: str) -> dict[str, dict[str, str]]:
    """The feature report with every number kept as the engine wrote it."""
    return json.loads(features_json, parse_int=str, parse_float=str)


CSV_BATCH = 20000  # records turned into rows at a time


def _fast_csv_rows(features_json: str) -> list[bytes] | None:
    """The rows, in batches, by dropping the keys of each record; None when the report
    is not of the one shape that allows it."""
    keys = [f'"{k}":' for k in FEATURES]
    parts: list[bytes] = []
    batch: list[str] = []
    matches = _RECORD.finditer(features_json)
    while True:
        batch = [m.group(1) for _, m in zip(range(CSV_BATCH), matches)]
        if not batch:
            return parts
        if not parts and _KEY.findall(batch[0]) != keys:
            return None
        rows = _KEY.sub("", "\n".join(batch))
        if rows.count("\n") + 1 != len(batch) or rows.count(",") != 17 * len(batch):
            return None
        parts.append((rows + "\n").encode("ascii"))


def features_csv(features_json: str) -> bytes:
    """One CSV row per object region, in ascending id, with the report's own number text.

    The report is compact JSON of numbers only, every record with the eighteen keys in
    one order, so its records become rows by dropping the keys, a batch at a time (a map
    with millions of regions is never copied whole more than once); a report of another
    shape goes through the JSON parser instead."""
    header = (",".join(FEATURES) + "\n").encode("ascii")
    parts = _fast_csv_rows(features_json)
    if parts:
        return header + b"".join(parts)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FEATURES)
    for record in parse_features(features_json).values():
        writer.writerow([record[name] for name in FEATURES])
    return out.getvalue().encode("ascii")


def palette(count: int) -> np.ndarray:
    """`count` + 1 RGB colours as uint8: entry 0 is unused (black), entry k the colour of
    object k. Hues step by the golden angle, so ids close together get distant hues, with
    saturation and value varied a little so that colours rarely repeat."""
    k = np.arange(count + 1, dtype=np.float64)
    hue = (k * 0.618033988749895) % 1.0
    sat = 0.75 + 0.25 * ((k * 0.381966) % 1.0)
    val = 0.85 + 0.15 * ((k * 0.754877) % 1.0)
    i = np.floor(hue * 6).astype(int) % 6
    f = hue * 6 - np.floor(hue * 6)
    p, q, t = val * (1 - sat), val * (1 - f * sat), val * (1 - (1 - f) * sat)
    choices = [(val, t, p), (q, val, p), (p, val, t), (p, q, val), (t, p, val), (val, p, q)]
    rgb = np.zeros((count + 1, 3))
    for n, (r, g, b) in enumerate(choices):
        sel = i == n
        rgb[sel] = np.stack([r[sel], g[sel], b[sel]], axis=1)
    rgb[0] = 0.0
    return np.round(rgb * 255).astype(np.uint8)


def boundary_pixels(boundaries_json: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(ids, rows, cols) of every entry of the boundary report.

    Every entry is '"k":{"obid":ID,"col":C,"row":R}' with plain non-negative integers
    so the report's digit runs are k, ID, C, R over and over."""
    digits = boundaries_json.translate(_NOT_DIGITS).strip()
    numbers = np.fromstring(digits, dtype=np.int64, sep=" ") if digits else np.zeros(0, int)
    del digits
    if numbers.size % 4 or numbers.size // 4 != boundaries_json.count('"obid":'):
        entries = json.loads(boundaries_json).values()  # not of that shape after all
        numbers = np.array([(0, e["obid"], e["col"], e["row"]) for e in entries], dtype=np.int64)
    table = numbers.reshape(-1, 4)
    return table[:, 1], table[:, 3], table[:, 2]


def overlay_scale(rows: int, cols: int) -> int:
    return int(max(1, min(OVERLAY_MAX_SCALE, OVERLAY_TARGET // max(rows, cols))))


# The input's grey is shown within 15..85 % of white so that colours and outlines stay
# visible on it; object pixels are 35 % that grey and 65 % their region's colour.
_BASE = np.round(0.15 * 255 + 0.70 * np.arange(256)).astype(np.uint8)
_GREY_PART, _COLOUR_PART = 90, 166  # of 256
CHUNK_PIXELS = 1 << 20


def outline_colours(colours: np.ndarray, region_grey: np.ndarray,
                    background_grey: float) -> np.ndarray:
    """Per object id, the grey level of its outline, black or white, whichever stands out
    more against both the region as shown (its colour over `region_grey`, the mean grey
    along its edge) and the background around the objects: so outlines show on dark and
    bright images alike, and each one is a single unbroken colour."""
    luma = colours.astype(np.float64) @ np.array([0.299, 0.587, 0.114])
    shown = (luma * _COLOUR_PART + region_grey * _GREY_PART) / 256
    white = np.minimum(255 - shown, 255 - background_grey)
    black = np.minimum(shown, background_grey)
    return np.where(white > black, 255, 0).astype(np.uint8)


def overlay(grey: np.ndarray, labels: np.ndarray, boundaries_json: str) -> np.ndarray:
    """The overlay picture as (rows, cols, 3) uint8, enlarged by `overlay_scale`.

    `grey` is the input as uint8 grey levels. Each object region is tinted with its own
    colour, and its boundary pixels are drawn in black or white (`outline_colours`).
    Works in blocks of rows with uint8 lookup tables, so that its memory is the picture
    itself and a few blocks."""
    rows, cols = labels.shape
    count = int(labels.max()) if labels.size else 0
    colours8 = palette(count)
    # Per id: the weight of the grey and each channel's colour share (x 256, rounding
    # included); id 0 keeps the grey as it is. Flat per-channel tables gather fastest.
    grey_weight = np.full(count + 1, _GREY_PART, np.uint16)
    grey_weight[0] = 256
    shares = colours8.T.astype(np.uint16) * _COLOUR_PART + 128
    shares[:, 0] = 0
    shares = [np.ascontiguousarray(channel) for channel in shares]
    picture = np.empty((rows, cols, 3), np.uint8)
    step = max(1, CHUNK_PIXELS // max(cols, 1))
    background_sum, background_count = 0, 0
    for top in range(0, rows, step):
        block = slice(top, top + step)
        ids = labels[block]
        base = _BASE[grey[block]]
        outside = ids == 0
        background_sum += int(base.sum(where=outside, dtype=np.int64))
        background_count += int(np.count_nonzero(outside))
        weighted = np.take(grey_weight, ids)
        weighted *= base
        for channel, share in enumerate(shares):
            shown = np.take(share, ids)
            shown += weighted
            shown >>= 8
            picture[block, :, channel] = shown
    _, brows, bcols = boundary_pixels(boundaries_json)
    if brows.size:
        ids = labels[brows, bcols]
        # Each region's outline is chosen against its colour over the grey along it.
        edge_grey = np.bincount(ids, weights=_BASE[grey[brows, bcols]], minlength=count + 1)
        edge_grey /= np.maximum(np.bincount(ids, minlength=count + 1), 1)
        background = background_sum / background_count if background_count else 128.0
        outline = outline_colours(colours8, edge_grey, background)
        picture[brows, bcols] = outline[ids][:, None]
    scale = overlay_scale(rows, cols)
    if scale > 1:
        picture = picture.repeat(scale, axis=0).repeat(scale, axis=1)
    return picture


def png_bytes(array: np.ndarray, compress_level: int = 6) -> bytes:
    import imageio.v3 as iio

    return iio.imwrite("<bytes>", array, extension=".png", compress_level=compress_level)


def overlay_png(picture: np.ndarray) -> bytes:
    # A picture to look at: light compression halves the time of the largest ones.
    return png_bytes(picture, compress_level=1)


def npy_bytes(array: np.ndarray) -> bytes:
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


def label_file(labels: np.ndarray) -> tuple[str, bytes]:
    """labels.png (16-bit) when every id fits 16 bits, else labels.npy (int32)."""
    if labels.size == 0 or int(labels.max()) <= 65535:
        return "labels.png", png_bytes(labels.astype(np.uint16))
    return "labels.npy", npy_bytes(labels.astype(np.int32))
