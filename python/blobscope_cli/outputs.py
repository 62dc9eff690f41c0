"""The files written for one image, built in memory and then put in place atomically.

features.json   the engine's feature report, as writeJSON() gives it
features.csv    one row per object region, the same eighteen fields in the same order
boundaries.json the engine's boundary report, as extractAllBnd() gives it
labels.png      the label image, 16-bit grey (labels.npy, int32, when an id exceeds 65535)
overlay.png     the input in grey, every object region in its own colour, its boundary
                pixels outlined in white (black on bright images); small images are
                enlarged by a whole factor
"""

from __future__ import annotations

import csv
import io
import json
import os
import re
from pathlib import Path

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


def features_csv(features_json: str) -> bytes:
    """One CSV row per object region, in ascending id, with the report's own number text.

    The report is compact JSON of numbers only, every record with the eighteen keys in
    one order, so its records become rows by dropping the keys; a report of
    another shape goes through the JSON parser instead."""
    header = ",".join(FEATURES) + "\n"
    records = _RECORD.findall(features_json)
    if records and _KEY.findall(records[0]) == [f'"{k}":' for k in FEATURES]:
        rows = _KEY.sub("", "\n".join(records))
        if rows.count("\n") + 1 == len(records) and rows.count(",") == 17 * len(records):
            return (header + rows + "\n").encode("ascii")
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FEATURES)
    for record in parse_features(features_json).values():
        writer.writerow([record[name] for name in FEATURES])
    return out.getvalue().encode("ascii")


def palette(count: int) -> np.ndarray:
    """`count` + 1 RGB colours as float 0..1: entry 0 is unused (black), entry k the colour of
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
    return rgb


def boundary_pixels(boundaries_json: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(ids, rows, cols) of every entry of the boundary report.

    Every entry is '"k":{"obid":ID,"col":C,"row":R}' with plain non-negative integers
    so the report's digit runs are k, ID, C, R over and over."""
    digits = boundaries_json.translate(_NOT_DIGITS).strip()
    numbers = np.fromstring(digits, dtype=np.int64, sep=" ") if digits else np.zeros(0, int)
    if numbers.size % 4 or numbers.size // 4 != boundaries_json.count('"obid":'):
        entries = json.loads(boundaries_json).values()  # not of that shape after all
        numbers = np.array([(0, e["obid"], e["col"], e["row"]) for e in entries], dtype=np.int64)
    table = numbers.reshape(-1, 4)
    return table[:, 1], table[:, 3], table[:, 2]


def overlay_scale(rows: int, cols: int) -> int:
    return int(max(1, min(OVERLAY_MAX_SCALE, OVERLAY_TARGET // max(rows, cols))))


def overlay(grey: np.ndarray, labels: np.ndarray, boundaries_json: str) -> np.ndarray:
    """The overlay picture as (rows, cols, 3) uint8, enlarged by `overlay_scale`.

    The input is shown in grey (stretched to 15..85 % so colours stay visible on it); each
    object region is tinted with its own colour; its boundary pixels are painted white, or
    black on a mostly bright image, so every region reads as an outlined patch, also where
    regions touch.
    """
    count = int(labels.max()) if labels.size else 0
    colours = palette(count)
    base = 0.15 + 0.70 * np.clip(grey, 0.0, 1.0)
    rgb = np.repeat(base[..., None], 3, axis=2)
    inside = labels > 0
    rgb[inside] = 0.35 * rgb[inside] + 0.65 * colours[labels[inside]]
    _, rows, cols = boundary_pixels(boundaries_json)
    outline = 1.0 if base.size == 0 or base.mean() < 0.5 else 0.0
    rgb[rows, cols] = outline
    picture = np.round(rgb * 255).astype(np.uint8)
    scale = overlay_scale(*labels.shape)
    if scale > 1:
        picture = picture.repeat(scale, axis=0).repeat(scale, axis=1)
    return picture


def png_bytes(array: np.ndarray) -> bytes:
    import imageio.v3 as iio

    return iio.imwrite("<bytes>", array, extension=".png")


def npy_bytes(array: np.ndarray) -> bytes:
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


def label_file(labels: np.ndarray) -> tuple[str, bytes]:
    """labels.png (16-bit) when every id fits 16 bits, else labels.npy (int32)."""
    if labels.size == 0 or int(labels.max()) <= 65535:
        return "labels.png", png_bytes(labels.astype(np.uint16))
    return "labels.npy", npy_bytes(labels.astype(np.int32))


def write_files(folder: Path, files: dict[str, bytes], stale: tuple[str, ...] = ()) -> None:
    """Write every file under a temporary name in `folder`, then rename them all into place;
    if anything fails, the temporary files are removed and nothing is replaced. `stale`
    names files of an earlier run to delete once the new ones are in place."""
    created = not folder.exists()
    folder.mkdir(parents=True, exist_ok=True)
    temporary: dict[str, Path] = {}
    try:
        for name, data in files.items():
            tmp = folder / f".{name}.tmp-{os.getpid()}"
            temporary[name] = tmp
            with open(tmp, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        for name, tmp in temporary.items():
            os.replace(tmp, folder / name)
    except BaseException:
        for tmp in temporary.values():
            tmp.unlink(missing_ok=True)
        if created:
            try:
                folder.rmdir()
            except OSError:
                pass
        raise
    for name in stale:
        if name not in files:
            (folder / name).unlink(missing_ok=True)
