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


ID_BLOCK = 1 << 16  # ids whose colours are worked out at a time, in float64 scratch


def palette(count: int) -> np.ndarray:
    """`count` + 1 RGB colours as uint8: entry 0 is unused (black), entry k the colour of
    object k. Hues step by the golden angle, so ids close together get distant hues, with
    saturation and value varied a little so that colours rarely repeat."""
    rgb8 = np.empty((count + 1, 3), np.uint8)
    # Each colour depends on its id alone: made in blocks of ids, so that an image of
    # millions of regions needs no float64 arrays of them all.
    for first in range(0, count + 1, ID_BLOCK):
        k = np.arange(first, min(first + ID_BLOCK, count + 1), dtype=np.float64)
        hue = (k * 0.618033988749895) % 1.0
        sat = 0.75 + 0.25 * ((k * 0.381966) % 1.0)
        val = 0.85 + 0.15 * ((k * 0.754877) % 1.0)
        i = np.floor(hue * 6).astype(int) % 6
        f = hue * 6 - np.floor(hue * 6)
        p, q, t = val * (1 - sat), val * (1 - f * sat), val * (1 - (1 - f) * sat)
        choices = [(val, t, p), (q, val, p), (p, val, t), (p, q, val), (t, p, val),
                   (val, p, q)]
        rgb = np.zeros((len(k), 3))
        for n, (r, g, b) in enumerate(choices):
            sel = i == n
            rgb[sel] = np.stack([r[sel], g[sel], b[sel]], axis=1)
        rgb8[first:first + len(k)] = np.round(rgb * 255)
    rgb8[0] = 0
    return rgb8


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
    # The lumas in one product, as ever (a matrix product's rounding may depend on where
    # a row lies in it); the rest id by id, in blocks.
    luma = colours.astype(np.float64) @ np.array([0.299, 0.587, 0.114])
    outline = np.empty(len(luma), np.uint8)
    for first in range(0, len(luma), ID_BLOCK):
        part = slice(first, first + ID_BLOCK)
        shown = (luma[part] * _COLOUR_PART + region_grey[part] * _GREY_PART) / 256
        white = np.minimum(255 - shown, 255 - background_grey)
        black = np.minimum(shown, background_grey)
        outline[part] = np.where(white > black, 255, 0)
    return outline


def overlay_png(grey: np.ndarray, labels: np.ndarray, count: int) -> bytes:
    """overlay.png: the input as grey levels (`grey`, uint8), each of the `count` object
    regions of `labels` tinted with its own colour, and its boundary pixels (those with a
    4-neighbour of another id or outside the image, as `blobscope.boundary_pixels` gives
    them) drawn in black or white (`outline_colours`), enlarged by `overlay_scale`.

    The compiled core reads the boundary pixels off the labels as it goes, and paints the
    picture in blocks of rows straight into the image that is encoded: besides that image
    the drawing holds only a few bytes per region, never a list of boundary pixels."""
    from PIL import Image as PILImage

    rows, cols = labels.shape
    # Read where they lie by every block's call (the command's labels are uint16 or int32).
    grey = np.ascontiguousarray(grey, dtype=np.uint8)
    if labels.dtype not in (np.uint16, np.int32):
        labels = labels.astype(np.int32)
    labels = np.ascontiguousarray(labels)
    # Each region's outline is chosen against its colour over the grey along it, and
    # against the background.
    edge_grey, background_sum, background_count = _native.overlay_edges(labels, grey, _BASE,
                                                                        count)
    background = background_sum / background_count if background_count else 128.0
    colours8 = palette(count)
    outline = outline_colours(colours8, edge_grey, background)
    del edge_grey

    scale = overlay_scale(rows, cols)
    picture = PILImage.new("RGB", (cols, rows))
    step = max(1, CHUNK_PIXELS // max(cols, 1))
    block = np.empty((step, cols, 3), np.uint8)
    for top in range(0, rows, step):
        shown = block[:min(step, rows - top)]
        _native.overlay_rows(labels, grey, _BASE, colours8, outline, _GREY_PART, _COLOUR_PART,
                             top, shown)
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


def label_file(labels: np.ndarray):
    """labels.png (16-bit) when every id fits 16 bits, else labels.npy (int32): (name, its
    bytes), or for labels.npy (name, a function that writes it to a binary file), since it
    is as large as the labels themselves and need not be held in memory beside them."""
    if labels.dtype == np.uint16 or labels.size == 0 or int(labels.max()) <= 65535:
        return "labels.png", png_bytes(labels.astype(np.uint16, copy=False))
    ids = labels.astype(np.int32, copy=False)
    return "labels.npy", lambda file: np.save(file, ids, allow_pickle=False)
