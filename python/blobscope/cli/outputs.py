"""The files written for one image, built in memory.

features.json   the engine's feature report, as writeJSON() gives it
features.csv    one row per object region, the same eighteen fields in the same order, then
                the region's value in the input and its inclusive bounding box
boundaries.json the engine's boundary report, as extractAllBnd() gives it
labels.png      the label image, 16-bit grey (labels.npy, int32, when an id exceeds 65535)
overlay.png     the input in grey, every object region in its own colour, its boundary
                pixels outlined in black or white, whichever stands out more against both
                the region's colour and the background; small images are enlarged

Writing them into place is `writing.replace_outputs`.
"""

from __future__ import annotations

import io

import numpy as np

from blobscope import _native

FEATURES = _native.INTEGER_FEATURES + _native.FLOAT_FEATURES

OVERLAY_TARGET = 512  # small images are enlarged until their long side reaches this
OVERLAY_MAX_SCALE = 8


INTEGER_FEATURES = _native.INTEGER_FEATURES  # the rest are float32
# After the features: the region's value in the labelled image (a label map's own id for the
# region) and its inclusive bounding box, so that a row can be found in the user's image.
PLACEMENT = tuple(name for name in _native.PLACEMENT if not name.startswith("seed_"))
CSV_COLUMNS = FEATURES + PLACEMENT
CSV_BATCH = 20000  # rows joined at a time


def float_texts(values: np.ndarray) -> np.ndarray:
    """Each float32 as the feature report writes it ("%.6g"; "-nan" for a NaN with its sign
    bit set), as an object array of str. Feature values repeat a lot, so each distinct bit
    pattern is formatted once (bits, not values: -0 and 0 print differently)."""
    values = np.ascontiguousarray(values, dtype=np.float32)
    bits, where = np.unique(values.view(np.uint32), return_inverse=True)
    distinct = bits.view(np.float32)
    texts = np.array(["%.6g" % v for v in distinct.tolist()], dtype=object)
    texts[np.isnan(distinct) & np.signbit(distinct)] = "-nan"
    return texts[where.reshape(-1)]


def features_csv(table) -> bytes:
    """One CSV row per object region in ascending id: the eighteen features of `table` (a
    mapping of column name to 1-D array, as `blobscope.regions` or `blobscope.dask.regions`
    give it), every number written as the feature report writes it, then its value and
    bounding box."""
    columns = []
    for name in CSV_COLUMNS:
        values = np.asarray(table[name])
        if name in FEATURES and name not in INTEGER_FEATURES:
            columns.append(float_texts(values))
        else:  # whole numbers (a bool value as 0 or 1)
            columns.append(np.array([str(int(v)) for v in values.tolist()], dtype=object))
    parts = [(",".join(CSV_COLUMNS) + "\n").encode("ascii")]
    count = len(columns[0])
    for top in range(0, count, CSV_BATCH):
        rows = zip(*(column[top:top + CSV_BATCH] for column in columns))
        parts.append(("".join(",".join(row) + "\n" for row in rows)).encode("ascii"))
    return b"".join(parts)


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


def overlay_scale(rows: int, cols: int) -> int:
    return int(max(1, min(OVERLAY_MAX_SCALE, OVERLAY_TARGET // max(rows, cols))))


# The input's grey is shown within 15..85 % of white so that colours and outlines stay
# visible on it; object pixels are 35 % that grey and 65 % their region's colour.
_BASE = np.round(0.15 * 255 + 0.70 * np.arange(256)).astype(np.uint8)
_GREY_PART, _COLOUR_PART = 90, 166  # of 256
CHUNK_PIXELS = 1 << 18  # pixels of a block: its scratch stays a few megabytes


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


def overlay_png(grey: np.ndarray, labels: np.ndarray, coords: np.ndarray,
                starts: np.ndarray) -> bytes:
    """overlay.png: the input as grey levels (`grey`, uint8), each object region of `labels`
    tinted with its own colour, and its boundary pixels (`coords`, `starts` as
    `blobscope.boundary_pixels` gives them) drawn in black or white (`outline_colours`),
    enlarged by `overlay_scale`.

    The picture is made in blocks of rows with uint8 lookup tables, straight into the image
    that is encoded, so that no full-size copy of it is made beside that image."""
    from PIL import Image as PILImage

    rows, cols = labels.shape
    count = len(starts) - 1
    colours8 = palette(count)
    # Per id: the weight of the grey and each channel's colour share (x 256, rounding
    # included); id 0 keeps the grey as it is. Flat per-channel tables gather fastest.
    grey_weight = np.full(count + 1, _GREY_PART, np.uint16)
    grey_weight[0] = 256
    shares = colours8.T.astype(np.uint16) * _COLOUR_PART + 128
    shares[:, 0] = 0
    shares = [np.ascontiguousarray(channel) for channel in shares]
    ids = np.repeat(np.arange(1, count + 1, dtype=np.int64), np.diff(starts))
    brows, bcols = coords[:, 0], coords[:, 1]
    # Each region's outline is chosen against its colour over the grey along it, and
    # against the background.
    edge_grey = np.bincount(ids, weights=_BASE[grey[brows, bcols]], minlength=count + 1)
    edge_grey = edge_grey.astype(np.float64)  # (an empty count comes back as integers)
    edge_grey /= np.maximum(np.bincount(ids, minlength=count + 1), 1)
    background_sum, background_count = 0, 0
    step = max(1, CHUNK_PIXELS // max(cols, 1))
    for top in range(0, rows, step):
        outside = labels[top:top + step] == 0
        background_sum += int(_BASE[grey[top:top + step]].sum(where=outside, dtype=np.int64))
        background_count += int(np.count_nonzero(outside))
    background = background_sum / background_count if background_count else 128.0
    outline = outline_colours(colours8, edge_grey, background)
    order = np.argsort(brows, kind="stable")
    edge_rows, edge_cols, edge_shade = brows[order], bcols[order], outline[ids[order]]
    del ids, order

    scale = overlay_scale(rows, cols)
    picture = PILImage.new("RGB", (cols, rows))
    block = np.empty((step, cols, 3), np.uint8)
    for top in range(0, rows, step):
        height = min(step, rows - top)
        shown = block[:height]
        block_ids = labels[top:top + height]
        weighted = np.take(grey_weight, block_ids)
        weighted *= _BASE[grey[top:top + height]]
        for channel, share in enumerate(shares):
            tinted = np.take(share, block_ids)
            tinted += weighted
            tinted >>= 8
            shown[:, :, channel] = tinted
        first, last = np.searchsorted(edge_rows, [top, top + height])
        shown[edge_rows[first:last] - top, edge_cols[first:last]] = \
            edge_shade[first:last, None]
        picture.paste(PILImage.fromarray(shown), (0, top))
    if scale > 1:
        array = np.asarray(picture).repeat(scale, axis=0).repeat(scale, axis=1)
        picture = PILImage.fromarray(array)
    # A picture to look at: light compression halves the time of the largest ones.
    return _png(picture, compress_level=1)


def _png(picture, compress_level: int) -> bytes:
    out = io.BytesIO()
    picture.save(out, format="PNG", compress_level=compress_level)
    return out.getvalue()


def png_bytes(array: np.ndarray, compress_level: int = 6) -> bytes:
    from PIL import Image as PILImage

    return _png(PILImage.fromarray(array), compress_level)


def npy_bytes(array: np.ndarray) -> bytes:
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


def label_file(labels: np.ndarray) -> tuple[str, bytes]:
    """labels.png (16-bit) when every id fits 16 bits, else labels.npy (int32)."""
    if labels.dtype == np.uint16 or labels.size == 0 or int(labels.max()) <= 65535:
        return "labels.png", png_bytes(labels.astype(np.uint16, copy=False))
    return "labels.npy", npy_bytes(labels.astype(np.int32, copy=False))
