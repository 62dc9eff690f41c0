"""Reading image files and turning them into images the engine takes.

`load_image` reads a PNG, TIFF or .npy file into a NumPy array, checking its size against
the engine's limits before the pixels are decoded; `to_engine_image` turns it into the
2-D array that the engine labels, either as it is or, with a
threshold, as a mask of the pixels above it. Every refusal is an `ImageError` whose text
is one line that tells the reason.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from blobscope import _native

# The engine's limits (pixel coordinates are 16-bit, the pixel count a signed 32-bit int,
# pixel values signed 16-bit).
MAX_SIDE, MAX_PIXELS = _native.MAX_SIDE, _native.MAX_PIXELS
VALUE_MIN, VALUE_MAX = -32768, 32767

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
SUFFIXES = (".png", ".tif", ".tiff", ".npy")


class ImageError(Exception):
    """An image that cannot be labelled; the message is one line naming the reason."""


@dataclass
class Image:
    """A decoded image: `pixels` is (rows, cols), or (rows, cols, channels) when `channels`
    names the meaning of the last axis ("RGB", "RGBA", "LA", ...)."""

    pixels: np.ndarray
    channels: str | None = None

    @property
    def shape(self) -> tuple[int, int]:
        return int(self.pixels.shape[0]), int(self.pixels.shape[1])


def check_size(rows: int, cols: int, engine: bool = True) -> None:
    """Refuse images without pixels and (if `engine`) images beyond the engine's limits."""
    if rows == 0 or cols == 0:
        raise ImageError(f"the image has no pixels ({rows} x {cols})")
    if not engine:
        return  # labelled in chunks: only the memory limits the size
    if rows > MAX_SIDE or cols > MAX_SIDE or rows * cols > MAX_PIXELS:
        raise ImageError(
            f"the image is {rows} x {cols} pixels (rows x columns), too large for the engine, "
            f"which takes at most {MAX_SIDE} rows, {MAX_SIDE} columns and {MAX_PIXELS} pixels")


@dataclass(frozen=True)
class Header:
    """What a file's header says, read without decoding its pixels."""

    rows: int
    cols: int
    bytes_per_pixel: int  # of the decoded array

    @property
    def pixels(self) -> int:
        return self.rows * self.cols


def read_header(path: str | Path) -> Header | None:
    """The size of the image in a regular .png, .tif/.tiff or .npy file, or None when the
    header cannot be read (reading the image will then say why)."""
    path = Path(path)
    try:
        if not path.is_file():
            return None  # a missing file, a folder, or a pipe that must not be opened twice
        suffix = path.suffix.lower()
        if suffix == ".png":
            return _png_header(path)
        if suffix == ".npy":
            array = np.load(path, mmap_mode="r", allow_pickle=False)
            if isinstance(array, np.ndarray) and array.ndim >= 2:
                per_pixel = int(np.prod(array.shape[2:], dtype=np.int64)) * array.itemsize
                return Header(int(array.shape[0]), int(array.shape[1]), per_pixel)
        elif suffix in (".tif", ".tiff"):
            return _tiff_header(path)
    except Exception:  # a damaged header: reading the image gives the reason
        return None
    return None


def _png_header(path: Path) -> Header | None:
    from PIL import Image as PILImage

    with open(path, "rb") as f:
        if f.read(len(PNG_SIGNATURE)) != PNG_SIGNATURE:
            return None
    PILImage.MAX_IMAGE_PIXELS = None  # only the size is read here
    with PILImage.open(path) as im:
        cols, rows = im.size
        bands = len(im.getbands())
        if im.mode in ("P", "PA"):
            bands = 1  # the indices are read
        depth = 4 if im.mode in ("I", "F") else 2 if im.mode.startswith("I;16") else 1
        return Header(rows, cols, bands * depth)


def _tiff_header(path: Path) -> Header | None:
    import tifffile

    with tifffile.TiffFile(path) as tif:
        if len(tif.series) != 1:
            return None
        series = tif.series[0]
        shape = tuple(series.shape)
        axes = series.axes
        if "Y" not in axes or "X" not in axes:
            return None
        rows, cols = shape[axes.index("Y")], shape[axes.index("X")]
        per_pixel = int(np.prod(shape, dtype=np.int64)) // max(1, rows * cols)
        return Header(rows, cols, per_pixel * series.dtype.itemsize)


def load_image(path: str | Path, in_chunks: bool = False) -> Image:
    """Read a .png, .tif, .tiff or .npy file; raise ImageError when it cannot be used.
    `in_chunks`: for labelling in chunks, where the engine's size limits do not hold and a
    .npy file's array is its read-only map, not a copy."""
    path = Path(path)
    suffix = path.suffix.lower()
    if not path.exists():
        raise ImageError("no such file")
    if path.is_dir():
        raise ImageError("is a folder, not an image file")
    if suffix not in SUFFIXES:
        shown = f"'{path.suffix}'" if path.suffix else "a file without an extension"
        raise ImageError(f"unsupported format {shown}: blobscope reads .png, .tif, .tiff "
                         "and .npy files")
    try:
        if suffix == ".png":
            return _read_png(path, in_chunks)
        if suffix == ".npy":
            return _read_npy(path, in_chunks)
        return _read_tiff(path)
    except PermissionError:
        raise ImageError("cannot be read: permission denied") from None
    except MemoryError:
        raise ImageError("not enough memory to read the image") from None


def _read_png(path: Path, in_chunks: bool = False) -> Image:
    from PIL import Image as PILImage
    from PIL import UnidentifiedImageError

    with open(path, "rb") as f:
        head = f.read(len(PNG_SIGNATURE))
    if head != PNG_SIGNATURE:
        raise ImageError("not a PNG file (it does not start with the PNG signature)")
    # The engine's own limit is the one that counts; Pillow's bomb guard would refuse
    # large images that the engine takes.
    PILImage.MAX_IMAGE_PIXELS = None if in_chunks else MAX_PIXELS
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", PILImage.DecompressionBombWarning)
            with PILImage.open(path) as im:
                cols, rows = im.size
                check_size(rows, cols, engine=not in_chunks)
                return _png_pixels(im)
    except UnidentifiedImageError:
        raise ImageError("not a readable PNG image") from None
    except (OSError, SyntaxError, ValueError) as e:
        raise ImageError(f"the PNG file is damaged or truncated ({e})") from None


def _png_pixels(im) -> Image:
    mode = im.mode
    if mode in ("1", "L", "I", "F") or mode.startswith("I;16"):
        return Image(np.asarray(im))
    if mode in ("P", "PA"):
        # A palette image is a label map: its indices are the values, whatever the colours.
        indices = np.asarray(im)
        return Image(indices[..., 0] if indices.ndim == 3 else indices)
    if mode in ("LA", "La"):
        return Image(np.asarray(im.convert("LA")), "LA")
    if mode in ("RGB", "RGBA"):
        return Image(np.asarray(im), mode)
    im = im.convert("RGB")
    return Image(np.asarray(im), "RGB")


def _read_npy(path: Path, in_chunks: bool = False) -> Image:
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except ValueError as e:
        raise ImageError(f"not a plain NumPy array file ({e})") from None
    except (OSError, EOFError) as e:
        raise ImageError(f"not a readable .npy file ({e})") from None
    if not isinstance(array, np.ndarray):
        raise ImageError("not a single NumPy array (an .npz archive named .npy?)")
    if array.dtype.kind not in "biuf":
        raise ImageError(f"holds values of type {array.dtype}, not numbers of an image")
    if array.ndim == 3 and array.shape[2] in (3, 4):
        check_size(array.shape[0], array.shape[1], engine=not in_chunks)
        return Image(array if in_chunks else np.array(array),
                     "RGB" if array.shape[2] == 3 else "RGBA")
    if array.ndim != 2:
        shape = " x ".join(str(n) for n in array.shape) or "a single value"
        raise ImageError(f"a {array.ndim}-D array ({shape}): blobscope labels 2-D images only")
    check_size(array.shape[0], array.shape[1], engine=not in_chunks)
    return Image(array if in_chunks else np.array(array))


def tiff_series(tif):
    """The one image of an open TiffFile, whose axes are YX (or YX and samples); the same
    refusals for the in-memory and the chunked runs."""
    if not tif.series:
        raise ImageError("the TIFF file holds no image")
    if len(tif.series) > 1:
        raise ImageError(f"the TIFF file holds {len(tif.series)} images: blobscope "
                         "labels one 2-D image per file")
    series = tif.series[0]
    axes, shape = series.axes, tuple(series.shape)
    if axes.replace("S", "") != "YX":
        dims = " x ".join(str(n) for n in shape)
        raise ImageError(f"a {len(shape)}-D TIFF ({dims}, axes {axes}): blobscope labels "
                         "2-D images only")
    return series


def _read_tiff(path: Path) -> Image:
    import tifffile

    try:
        tif = tifffile.TiffFile(path)
    except (tifffile.TiffFileError, ValueError, OSError) as e:
        raise ImageError(f"not a readable TIFF file ({e})") from None
    with tif:
        series = tiff_series(tif)
        axes, shape = series.axes, tuple(series.shape)
        rows, cols = shape[axes.index("Y")], shape[axes.index("X")]
        check_size(rows, cols)
        channels = None
        if "S" in axes:
            samples = shape[axes.index("S")]
            photometric = series.pages[0].photometric
            name = getattr(photometric, "name", str(photometric))
            if name != "RGB" or samples not in (3, 4):
                raise ImageError(f"a TIFF with {samples} samples per pixel ({name}): blobscope "
                                 "labels 2-D grey images, or RGB images with --threshold")
            channels = "RGB" if samples == 3 else "RGBA"
        try:
            pixels = series.asarray()
        except Exception as e:  # codecs and damaged data fail in many ways
            raise ImageError(f"the TIFF image could not be decoded ({e})") from None
        if channels is not None:
            pixels = np.moveaxis(pixels, axes.index("S"), -1)
        if pixels.dtype.kind not in "biuf":
            raise ImageError(f"holds values of type {pixels.dtype}, not numbers of an image")
        return Image(np.ascontiguousarray(pixels), channels)


def grey_values(image: Image) -> np.ndarray:
    """The image's values as one number per pixel: the values themselves, or for colour the
    brightness (Rec. 601 luma of R, G, B; the grey of grey with alpha); alpha is ignored."""
    pixels = image.pixels
    if image.channels is None:
        return pixels
    if image.channels == "LA":
        return pixels[..., 0]
    rgb = pixels[..., :3].astype(np.float64)
    return rgb @ np.array([0.299, 0.587, 0.114])


def _two_valued(values: np.ndarray, hi) -> bool:
    """True when every value is 0 or `hi`, checked in blocks of rows."""
    step = max(1, (1 << 20) // max(values.shape[1], 1))
    return all(np.all((block == 0) | (block == hi))
               for block in (values[top:top + step] for top in range(0, values.shape[0], step)))


# Types the engine reads as they are: no copy is made of such images.
_ENGINE_TYPES = (np.bool_, np.uint8, np.int8, np.int16)


def to_engine_image(image: Image, threshold: float | None = None) -> np.ndarray:
    """The 2-D array of bool or integer values that blobscope labels: the mask of the values
    above `threshold`, or, without a threshold, the values themselves (the image's own array
    where it is of integers, else an integer copy)."""
    values = grey_values(image)
    if threshold is not None:
        with np.errstate(invalid="ignore"):
            return values > threshold
    if image.channels is not None:
        kind = "a grey image with an alpha channel" if image.channels == "LA" else "a colour image"
        raise ImageError(f"{kind} ({image.channels}): give --threshold T to label the pixels "
                         "whose brightness is above T")
    if values.dtype.type in _ENGINE_TYPES:
        return values
    if values.dtype.kind == "f":
        if not np.isfinite(values).all() or not (values == np.round(values)).all():
            raise ImageError("holds fractional or non-finite values: give --threshold T "
                             "to label the pixels above T")
    lo, hi = values.min(), values.max()
    if values.dtype == np.uint16 and hi > VALUE_MAX and _two_valued(values, hi):
        # A 16-bit mask (0 and 65535, say): its pixels are either off or on.
        return values != 0
    if values.dtype.kind in "iu":
        return values  # a label map of any integer values is labelled as they are
    if VALUE_MIN <= lo and hi <= VALUE_MAX:
        return np.ascontiguousarray(values, dtype=np.int16)
    if not -(2.0**63) <= lo or not hi < 2.0**63:
        raise ImageError(f"values run from {lo:g} to {hi:g}, beyond 64-bit integers: give "
                         "--threshold T to label the pixels above T")
    return np.ascontiguousarray(values, dtype=np.int64)


def display_grey(image: Image) -> np.ndarray:
    """The image as uint8 grey levels for the overlay, its values stretched to their range.
    Integer images of up to 16 bits go through a lookup table; others are converted in
    blocks of rows, so no full-size float copy is made."""
    values = grey_values(image)
    if values.dtype.kind == "b":
        values = values.view(np.uint8)
    grey = np.empty(values.shape, np.uint8)
    if values.size == 0:
        return grey
    if values.dtype.kind in "iu" and values.dtype.itemsize <= 2:
        lo, hi = int(values.min()), int(values.max())
        if hi == lo:
            grey.fill(128)
            return grey
        # A table over every raw bit pattern of the type, indexed by the values' own bits.
        raw = values.view(np.uint8 if values.dtype.itemsize == 1 else np.uint16)
        meaning = np.arange(2 ** (8 * values.dtype.itemsize), dtype=np.int64)
        meaning = meaning.astype(raw.dtype).view(values.dtype).astype(np.float64)
        table = np.round(np.clip((meaning - lo) * 255 / (hi - lo), 0, 255)).astype(np.uint8)
        if raw.dtype == np.uint8 and np.array_equal(table, np.arange(256)):
            return raw  # already 0..255
        step = max(1, (1 << 20) // max(values.shape[1], 1))
        for top in range(0, values.shape[0], step):
            grey[top:top + step] = table[raw[top:top + step]]
        return grey
    finite_lo, finite_hi = None, None
    step = max(1, (1 << 20) // max(values.shape[1], 1))
    for top in range(0, values.shape[0], step):
        block = np.asarray(values[top:top + step], dtype=np.float64)
        finite = block[np.isfinite(block)]
        if finite.size:
            lo, hi = finite.min(), finite.max()
            finite_lo = lo if finite_lo is None else min(finite_lo, lo)
            finite_hi = hi if finite_hi is None else max(finite_hi, hi)
    if finite_lo is None or finite_hi == finite_lo:
        grey.fill(128)
        return grey
    scale = 255 / (finite_hi - finite_lo)
    for top in range(0, values.shape[0], step):
        block = np.asarray(values[top:top + step], dtype=np.float64)
        block = np.where(np.isfinite(block), block, finite_lo)
        grey[top:top + step] = np.round((block - finite_lo) * scale)
    return grey
