"""The standard region measurements of a label image, in scikit-image's names and definitions:
`regionprops_table` and `regionprops`.

The measurements built from sums come from one pass of the compiled core over the image for
every region at once; those that need a region's own pixels are computed region by region
from the row runs that pass gathered. Only what is asked is computed.
"""
from __future__ import annotations

import math
from collections.abc import Iterable, Iterator
from numbers import Real
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native
from ._validation import thread_count

__all__ = ["regionprops_table", "regionprops", "RegionProperties", "PROPERTIES"]

# Names scikit-image still accepts for its properties.
ALIASES = {
    "Area": "area", "BoundingBox": "bbox", "BoundingBoxArea": "area_bbox",
    "bbox_area": "area_bbox", "CentralMoments": "moments_central", "Centroid": "centroid",
    "ConvexArea": "area_convex", "convex_area": "area_convex", "ConvexImage": "image_convex",
    "convex_image": "image_convex", "Coordinates": "coords", "Eccentricity": "eccentricity",
    "EquivDiameter": "equivalent_diameter_area", "equivalent_diameter": "equivalent_diameter_area",
    "EulerNumber": "euler_number", "Extent": "extent", "FeretDiameter": "feret_diameter_max",
    "FeretDiameterMax": "feret_diameter_max", "FilledArea": "area_filled",
    "filled_area": "area_filled", "FilledImage": "image_filled", "filled_image": "image_filled",
    "HuMoments": "moments_hu", "Image": "image", "InertiaTensor": "inertia_tensor",
    "InertiaTensorEigvals": "inertia_tensor_eigvals", "IntensityImage": "image_intensity",
    "intensity_image": "image_intensity", "Label": "label", "LocalCentroid": "centroid_local",
    "local_centroid": "centroid_local", "MajorAxisLength": "axis_major_length",
    "major_axis_length": "axis_major_length", "MaxIntensity": "intensity_max",
    "max_intensity": "intensity_max", "MeanIntensity": "intensity_mean",
    "mean_intensity": "intensity_mean", "MinIntensity": "intensity_min",
    "min_intensity": "intensity_min", "std_intensity": "intensity_std",
    "MinorAxisLength": "axis_minor_length", "minor_axis_length": "axis_minor_length",
    "Moments": "moments", "NormalizedMoments": "moments_normalized", "Orientation": "orientation",
    "Perimeter": "perimeter", "CroftonPerimeter": "perimeter_crofton", "Slice": "slice",
    "Solidity": "solidity", "WeightedCentralMoments": "moments_weighted_central",
    "weighted_moments_central": "moments_weighted_central", "WeightedCentroid": "centroid_weighted",
    "weighted_centroid": "centroid_weighted", "WeightedHuMoments": "moments_weighted_hu",
    "weighted_moments_hu": "moments_weighted_hu", "WeightedLocalCentroid": "centroid_weighted_local",
    "weighted_local_centroid": "centroid_weighted_local", "WeightedMoments": "moments_weighted",
    "weighted_moments": "moments_weighted",
    "WeightedNormalizedMoments": "moments_weighted_normalized",
    "weighted_moments_normalized": "moments_weighted_normalized",
}

# Every property: what the compiled core must compute for it (beyond counts and boxes).
_MOMENTS = ("moments",)
PROPERTIES: dict[str, tuple[str, ...]] = {
    "label": (), "area": (), "num_pixels": (), "area_bbox": (), "bbox": (), "extent": (),
    "equivalent_diameter_area": (), "slice": (),
    "centroid": _MOMENTS, "centroid_local": _MOMENTS, "moments": _MOMENTS,
    "moments_central": _MOMENTS, "moments_normalized": _MOMENTS, "moments_hu": _MOMENTS,
    "inertia_tensor": _MOMENTS, "inertia_tensor_eigvals": _MOMENTS,
    "axis_major_length": _MOMENTS, "axis_minor_length": _MOMENTS, "eccentricity": _MOMENTS,
    "orientation": _MOMENTS,
    "perimeter": ("border",), "perimeter_crofton": ("windows",), "euler_number": ("windows",),
    "area_convex": ("convex_area",), "solidity": ("convex_area",),
    "feret_diameter_max": ("feret",), "area_filled": ("filled_area",),
    "image": ("image",), "image_convex": ("convex_image",), "image_filled": ("filled_image",),
    "coords": ("coords",), "image_intensity": ("image",),
    "intensity_mean": ("intensity",), "intensity_std": ("intensity",),
    "intensity_min": ("intensity",), "intensity_max": ("intensity",),
    "intensity_median": ("median",),
    "moments_weighted": ("weighted",), "moments_weighted_central": ("weighted",),
    "moments_weighted_normalized": ("weighted",), "moments_weighted_hu": ("weighted",),
    "centroid_weighted": ("weighted",), "centroid_weighted_local": ("weighted",),
}
# Properties of one value or array per region, not split into columns.
OBJECT_PROPERTIES = frozenset({"coords", "image", "image_convex", "image_filled",
                               "image_intensity", "slice"})
_INTEGER_PROPERTIES = frozenset({"label", "bbox", "euler_number", "num_pixels"})
_NEEDS_INTENSITY = frozenset({"image_intensity", "intensity_max", "intensity_mean",
                              "intensity_median", "intensity_min", "intensity_std",
                              "moments_weighted", "moments_weighted_central",
                              "centroid_weighted", "centroid_weighted_local",
                              "moments_weighted_hu", "moments_weighted_normalized"})
# Per channel of an intensity image with a channel axis; one value for a 2-D one.
_PER_CHANNEL = _NEEDS_INTENSITY - {"image_intensity"}

_SQRT2 = math.sqrt(2)
_BORDER_WEIGHTS = np.array([1.0, _SQRT2, (1 + _SQRT2) / 2])
# By 2 x 2 window code: 8 top-left + 2 top-right + 4 bottom-left + 1 bottom-right.
_EULER_8 = np.array([0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, -1, 0])
_CROFTON_4 = np.array([0, np.pi / 4 * (1 + 1 / np.sqrt(2)), np.pi / (4 * np.sqrt(2)),
                       np.pi / (2 * np.sqrt(2)), 0, np.pi / 4 * (1 + 1 / np.sqrt(2)), 0,
                       np.pi / (4 * np.sqrt(2)), np.pi / 4, np.pi / 2, np.pi / (4 * np.sqrt(2)),
                       np.pi / (4 * np.sqrt(2)), np.pi / 4, np.pi / 2, 0, 0])
_BINOMIAL = np.array([[1, 0, 0, 0], [1, 1, 0, 0], [1, 2, 1, 0], [1, 3, 3, 1]], dtype=float)
_ORDER = np.add.outer(np.arange(4), np.arange(4))  # p + q of moments[p, q]

Array = npt.NDArray[Any]


def native_needs(names: Iterable[str]) -> set[str]:
    """What the compiled core must compute for the properties `names`."""
    wanted: set[str] = set()
    for name in names:
        wanted.update(PROPERTIES[name])
    return wanted


def canonical_name(name: str) -> str:
    """scikit-image's current name of a property, AttributeError for an unknown one."""
    canonical = ALIASES.get(name, name)
    if canonical not in PROPERTIES:
        raise AttributeError(f"'RegionProperties' object has no attribute '{name}'")
    return canonical


def label_array(label_image: npt.ArrayLike) -> Array:
    """The label image checked as scikit-image checks it, C-contiguous in native order."""
    labels = np.asarray(label_image)
    if labels.ndim != 2:
        raise TypeError(f"Only 2-D label images are supported, got {labels.ndim} dimensions")
    if not np.issubdtype(labels.dtype, np.integer):
        if labels.dtype == np.bool_:
            raise TypeError("Non-integer image types are ambiguous: use blobscope.label or "
                            "skimage.measure.label to label the connected components of "
                            "label_image, or label_image.astype(np.uint8) to interpret the "
                            "True values as a single label.")
        raise TypeError(f"Non-integer label_image types are ambiguous, got dtype {labels.dtype}")
    return np.ascontiguousarray(labels, dtype=labels.dtype.newbyteorder("="))


def intensity_array(intensity_image: npt.ArrayLike | None, shape: tuple[int, ...]
                    ) -> Array | None:
    """The intensity image as given (checked against the label image's shape), or None."""
    if intensity_image is None:
        return None
    intensity = np.asarray(intensity_image)
    if intensity.shape[:2] != shape or intensity.ndim not in (2, 3):
        raise ValueError("Label and intensity image shapes must match, except for channel "
                         f"(last) axis: label image {shape}, intensity image {intensity.shape}")
    if intensity.dtype != np.bool_ and not np.issubdtype(intensity.dtype, np.integer) \
            and not np.issubdtype(intensity.dtype, np.floating):
        raise TypeError(f"intensity_image must be of a real dtype, got {intensity.dtype}")
    return intensity


def spacing_array(spacing: object) -> Array:
    """(row, col) spacing as scikit-image normalises it: a scalar for both axes."""
    if spacing is None:
        return np.ones(2)
    values = np.array(spacing)
    if values.shape == ():
        values = np.broadcast_to(values, (2,))
    elif values.shape != (2,):
        raise ValueError(f"spacing isn't a scalar nor a sequence of shape (2,), got {spacing}.")
    if not all(isinstance(s, Real) for s in values):
        raise TypeError(f"Element of spacing isn't float or integer type, got {spacing}.")
    if not all(np.isfinite(values)):
        raise ValueError(f"Invalid spacing parameter. All elements must be finite, got {spacing}.")
    return values.astype(np.float64)


def _shift(moments: Array, a: Array, b: Array) -> Array:
    """Moments about a point moved by (-a, -b): sum (r + a)^p (c + b)^q from those about it.
    `moments` is (..., 4, 4), `a` and `b` broadcast to its leading shape."""
    row_powers = _powers(np.asarray(a, dtype=np.float64))
    col_powers = _powers(np.asarray(b, dtype=np.float64))
    rows = np.zeros(np.broadcast_shapes(moments.shape, row_powers[0].shape[:-1] + (4, 4)))
    for p in range(4):
        for i in range(p + 1):
            rows[..., p, :] += _BINOMIAL[p, i] * row_powers[p - i] * moments[..., i, :]
    out = np.zeros_like(rows)
    for q in range(4):
        for j in range(q + 1):
            out[..., :, q] += _BINOMIAL[q, j] * col_powers[q - j] * rows[..., :, j]
    return out


def _powers(x: Array) -> list[Array]:
    """x^0 .. x^3, each with a trailing axis of 1 to broadcast along a row of moments."""
    x = x[..., None]
    return [np.ones_like(x), x, x * x, x * x * x]


def _hu(nu: Array) -> Array:
    """The seven Hu invariants of normalised moments nu[..., p, q]; result (..., 7)."""
    n20, n02, n11 = nu[..., 2, 0], nu[..., 0, 2], nu[..., 1, 1]
    n30, n03, n21, n12 = nu[..., 3, 0], nu[..., 0, 3], nu[..., 2, 1], nu[..., 1, 2]
    t0, t1 = n30 + n12, n21 + n03
    q0, q1 = t0 * t0, t1 * t1
    n4 = 4 * n11
    s, d = n20 + n02, n20 - n02
    hu = np.empty(nu.shape[:-2] + (7,))
    hu[..., 0] = s
    hu[..., 1] = d * d + n4 * n11
    hu[..., 3] = q0 + q1
    hu[..., 5] = d * (q0 - q1) + n4 * t0 * t1
    t0 = t0 * (q0 - 3 * q1)
    t1 = t1 * (3 * q0 - q1)
    q0, q1 = n30 - 3 * n12, 3 * n21 - n03
    hu[..., 2] = q0 * q0 + q1 * q1
    hu[..., 4] = q0 * t0 + q1 * t1
    hu[..., 6] = q1 * t0 - q0 * t1
    return hu


class _Measures:
    """Every requested property of every region, as arrays with one row per region, computed
    on first use from one call of the compiled core."""

    def __init__(self, raw: dict[str, Array], spacing: Array, multichannel: bool,
                 intensity: Array | None = None) -> None:
        self.raw = raw
        self.intensity_image = intensity
        self.spacing = spacing
        self.multichannel = multichannel
        self.count = self.raw["count"]
        self.box = self.raw["box"].astype(np.int64)
        self.n = len(self.count)
        self.pixel_area = float(np.prod(spacing))
        self._cache: dict[str, Array] = {}

    @classmethod
    def of_image(cls, labels: Array, intensity: Array | None, spacing: Array,
                 names: Iterable[str], n_threads: int) -> "_Measures":
        """The measures of `names` over a whole label image, from one compiled call."""
        values = None
        if intensity is not None:
            values = np.ascontiguousarray(intensity, dtype=np.float64)
            if values.ndim == 2:
                values = values[:, :, None]
        raw = _native.measure_regions(labels, values, native_needs(names),
                                      (float(spacing[0]), float(spacing[1])), None, n_threads)
        return cls(raw, spacing, intensity is not None and intensity.ndim == 3, intensity)

    def __getitem__(self, name: str) -> Array:
        if name not in self._cache:
            self._cache[name] = getattr(self, "_" + name)()
        return self._cache[name]

    def _channels(self, values: Array) -> Array:
        """(regions, channels, ...) as scikit-image shapes it: channels last, or none."""
        return np.moveaxis(values, 1, -1) if self.multichannel else values[:, 0]

    # counts and boxes
    def _label(self) -> Array:
        found = self.raw["label"]
        if found.size == 0 or found[-1] <= np.iinfo(np.int64).max:
            return found.astype(np.int64)
        return found

    def _num_pixels(self) -> Array:
        return self.count.astype(np.int64)

    def _area(self) -> Array:
        return np.asarray(self.count * self.pixel_area)

    def _bbox(self) -> Array:
        return self.box

    def _area_bbox(self) -> Array:
        box = self.box
        return ((box[:, 2] - box[:, 0]) * (box[:, 3] - box[:, 1])) * self.pixel_area

    def _extent(self) -> Array:
        return self["area"] / self["area_bbox"]

    def _equivalent_diameter_area(self) -> Array:
        return np.asarray((2 * 2 * self["area"] / np.pi) ** (1 / 2))

    def _slice(self) -> Array:
        out = np.empty(self.n, dtype=object)
        for k, (r0, c0, r1, c1) in enumerate(self.box.tolist()):
            out[k] = (slice(r0, r1, None), slice(c0, c1, None))
        return out

    # moments
    def _scale(self, moments: Array) -> Array:
        sr, sc = self.spacing
        return np.asarray(moments * (sr ** np.arange(4))[:, None] * (sc ** np.arange(4))[None, :])

    def _reference_mean(self) -> Array:
        m = self.raw["moments"]
        return np.stack([m[:, 1, 0] / m[:, 0, 0], m[:, 0, 1] / m[:, 0, 0]], axis=1)

    def _centroid(self) -> Array:
        return np.asarray((self.raw["reference"] + self["reference_mean"]) * self.spacing)

    def _centroid_local(self) -> Array:
        return np.asarray((self.raw["reference"] - self.box[:, :2] + self["reference_mean"]) * self.spacing)

    def _moments(self) -> Array:
        offset = self.raw["reference"] - self.box[:, :2]
        return self._scale(_shift(self.raw["moments"], offset[:, 0], offset[:, 1]))

    def _moments_central(self) -> Array:
        mean = self["reference_mean"]
        return self._scale(_shift(self.raw["moments"], -mean[:, 0], -mean[:, 1]))

    def _normalise(self, mu: Array) -> Array:
        """mu (..., 4, 4) -> nu as scikit-image defines it with spacing."""
        with np.errstate(divide="ignore", invalid="ignore"):
            nu = (mu / min(self.spacing) ** _ORDER) / (mu[..., :1, :1] ** (_ORDER / 2 + 1))
        nu[..., _ORDER < 2] = np.nan
        return np.asarray(nu)

    def _moments_normalized(self) -> Array:
        return self._normalise(self["moments_central"])

    def _moments_hu(self) -> Array:
        if any(s != 1.0 for s in self.spacing):
            raise NotImplementedError("`moments_hu` supports spacing = (1, 1) only")
        return _hu(self["moments_normalized"])

    def _inertia_tensor(self) -> Array:
        mu = self["moments_central"]
        mu0 = mu[:, 0, 0]
        tensor = np.empty((self.n, 2, 2))
        tensor[:, 0, 0] = mu[:, 0, 2] / mu0
        tensor[:, 1, 1] = mu[:, 2, 0] / mu0
        tensor[:, 0, 1] = tensor[:, 1, 0] = -mu[:, 1, 1] / mu0
        return tensor

    def _inertia_tensor_eigvals(self) -> Array:
        if self.n == 0:
            return np.empty((0, 2))
        values = np.clip(np.linalg.eigvalsh(self["inertia_tensor"]), 0, None)
        return np.asarray(values[:, ::-1])

    def _axis_major_length(self) -> Array:
        return 4 * np.sqrt(self["inertia_tensor_eigvals"][:, 0])

    def _axis_minor_length(self) -> Array:
        return 4 * np.sqrt(self["inertia_tensor_eigvals"][:, -1])

    def _eccentricity(self) -> Array:
        l1, l2 = self["inertia_tensor_eigvals"].T
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.asarray(np.where(l1 == 0, 0.0, np.sqrt(1 - l2 / l1)))

    def _orientation(self) -> Array:
        tensor = self["inertia_tensor"]
        a, b, c = tensor[:, 0, 0], tensor[:, 0, 1], tensor[:, 1, 1]
        return np.where(a - c == 0, np.where(b < 0, np.pi / 4.0, -np.pi / 4.0),
                        0.5 * np.arctan2(-2 * b, c - a))

    # the 2 x 2 and 3 x 3 patterns
    def _isotropic(self) -> float:
        if len(np.unique(self.spacing)) != 1:
            raise NotImplementedError("`perimeter` supports isotropic spacings only")
        return float(self.spacing[0])

    def _perimeter(self) -> Array:
        return np.asarray((self.raw["border"] @ _BORDER_WEIGHTS) * self._isotropic())

    def _perimeter_crofton(self) -> Array:
        return np.asarray((self.raw["windows"] @ _CROFTON_4) * self._isotropic())

    def _euler_number(self) -> Array:
        return np.asarray((self.raw["windows"] @ _EULER_8).astype(np.int64))

    # from the pixels
    def _area_convex(self) -> Array:
        return np.asarray(self.raw["convex_area"] * self.pixel_area)

    def _solidity(self) -> Array:
        return self["area"] / self["area_convex"]

    def _feret_diameter_max(self) -> Array:
        return self.raw["feret"]

    def _area_filled(self) -> Array:
        return np.asarray(self.raw["filled_area"] * self.pixel_area)

    def _boxes_of(self, flat: Array) -> Array:
        starts = self.raw["image_starts"]
        out = np.empty(self.n, dtype=object)
        flat = flat.view(np.bool_)
        for k, (r0, c0, r1, c1) in enumerate(self.box.tolist()):
            out[k] = flat[starts[k]:starts[k + 1]].reshape(r1 - r0, c1 - c0)
        return out

    def _image(self) -> Array:
        return self._boxes_of(self.raw["image"])

    def _image_convex(self) -> Array:
        return self._boxes_of(self.raw["convex_image"])

    def _image_filled(self) -> Array:
        return self._boxes_of(self.raw["filled_image"])

    def _image_intensity(self) -> Array:
        assert self.intensity_image is not None
        out = np.empty(self.n, dtype=object)
        for k, (sl, mask) in enumerate(zip(self["slice"], self["image"])):
            region = self.intensity_image[sl]
            out[k] = region * (mask[:, :, None] if self.multichannel else mask)
        return out

    def _coords(self) -> Array:
        out = np.empty(self.n, dtype=object)
        coords = self.raw["coords"]
        ends = np.cumsum(self.count)
        for k in range(self.n):
            out[k] = coords[ends[k] - self.count[k]:ends[k]]
        return out

    # intensity
    def _intensity_mean(self) -> Array:
        return self._channels(self.raw["intensity_mean"])

    def _intensity_std(self) -> Array:
        spread = np.maximum(self.raw["intensity_spread"], 0)
        return self._channels(np.sqrt(spread / self.count[:, None]))

    def _with_nan(self, values: Array) -> Array:
        return self._channels(np.where(self.raw["intensity_nan"] != 0, np.nan, values))

    def _intensity_min(self) -> Array:
        return self._with_nan(self.raw["intensity_min"])

    def _intensity_max(self) -> Array:
        return self._with_nan(self.raw["intensity_max"])

    def _intensity_median(self) -> Array:
        return self._channels(self.raw["median"])

    def _weighted_mean(self) -> Array:
        """(regions, channels, 2): the weighted centroid about the reference pixel."""
        w = self.raw["weighted"]
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.stack([w[..., 1, 0] / w[..., 0, 0], w[..., 0, 1] / w[..., 0, 0]], axis=-1)

    def _weighted_local(self) -> Array:
        """(regions, channels, 4, 4): raw weighted moments about the box's corner, scaled."""
        offset = (self.raw["reference"] - self.box[:, :2])[:, None, :]
        offset = np.broadcast_to(offset, self.raw["weighted"].shape[:2] + (2,))
        return self._scale(_shift(self.raw["weighted"], offset[..., 0], offset[..., 1]))

    def _weighted_central(self) -> Array:
        mean = self["weighted_mean"]
        return self._scale(_shift(self.raw["weighted"], -mean[..., 0], -mean[..., 1]))

    def _moments_weighted(self) -> Array:
        return self._channels(self["weighted_local"])

    def _moments_weighted_central(self) -> Array:
        return self._channels(self["weighted_central"])

    def _moments_weighted_normalized(self) -> Array:
        return self._channels(self._normalise(self["weighted_central"]))

    def _moments_weighted_hu(self) -> Array:
        if not (self.spacing == 1).all():
            raise NotImplementedError("`moments_hu` supports spacing = (1, 1) only")
        return self._channels(_hu(self._normalise(self["weighted_central"])))

    def _centroid_weighted_local(self) -> Array:
        m = self["weighted_local"]
        with np.errstate(divide="ignore", invalid="ignore"):
            local = np.stack([m[..., 1, 0] / m[..., 0, 0], m[..., 0, 1] / m[..., 0, 0]], axis=1)
        return local if self.multichannel else local[:, :, 0]

    def _centroid_weighted(self) -> Array:
        start = self.box[:, :2] * self.spacing
        local = self["centroid_weighted_local"]
        return np.asarray(local + (start[:, :, None] if self.multichannel else start))


def checked_names(properties: Iterable[str], intensity: Array | None) -> list[tuple[str, str]]:
    names = []
    for given in properties:
        name = canonical_name(given)
        if intensity is None and name in _NEEDS_INTENSITY:
            raise AttributeError(f"Attribute '{given}' unavailable when `intensity_image` "
                                 "has not been specified.")
        names.append((given, name))
    return names


def table_columns(measures: _Measures, names: list[tuple[str, str]], separator: str
             ) -> dict[str, Array]:
    out: dict[str, Array] = {}
    for given, name in names:
        values = measures[name]
        if name in OBJECT_PROPERTIES or values.ndim == 1:
            dtype = object if name in OBJECT_PROPERTIES else (
                values.dtype if name == "label" else
                np.int64 if name in _INTEGER_PROPERTIES else np.float64)
            out[given] = np.asarray(values, dtype=dtype)
            continue
        dtype = np.int64 if name in _INTEGER_PROPERTIES else np.float64
        for index in np.ndindex(values.shape[1:]):
            column = separator.join(map(str, (given,) + index))
            out[column] = np.ascontiguousarray(values[(slice(None),) + index], dtype=dtype)
    return out


def regionprops_table(label_image: npt.ArrayLike, intensity_image: npt.ArrayLike | None = None,
                      properties: Iterable[str] = ("label", "bbox"), *, separator: str = "-",
                      spacing: object = None, n_threads: int | None = None) -> dict[str, Array]:
    """Measure every labelled region, as `skimage.measure.regionprops_table` does.

    A region is every pixel of one positive label, connected or not; labels of 0 and below
    are background. The columns, their names and their values are scikit-image's.

    Parameters
    ----------
    label_image : (M, N) array of integer dtype
        The label image, any integer dtype and any values (sparse or huge ids included).
    intensity_image : (M, N) or (M, N, C) array of real dtype, optional
        The intensity image; with a channel axis, each channel is measured.
    properties : iterable of str, optional
        The properties to measure, scikit-image's names (see `PROPERTIES`); only these are
        computed. Those from sums (counts, boxes, moments, intensity statistics, perimeters,
        Euler number) come from one pass over the image; ``area_convex``, ``solidity``,
        ``feret_diameter_max``, ``area_filled``, ``intensity_median`` and the array
        properties (``coords``, ``image``, ``image_convex``, ``image_filled``,
        ``image_intensity``, ``slice``) are computed region by region from its pixels.
    separator : str, optional
        Joins a property's name and the indices of its elements (``bbox-0``,
        ``moments-1-2``, ``intensity_mean-0`` for channel 0).
    spacing : float or tuple of 2 floats, optional
        The pixel spacing (row, column); as in scikit-image, ``moments_hu`` and
        ``moments_weighted_hu`` need unit spacing and the perimeters an isotropic one.
    n_threads : int, optional
        The most threads the call may use; by default the usable cores.

    Returns
    -------
    table : dict of str to 1-D ndarray
        One row per region in ascending label; ``pandas.DataFrame(table)`` makes it a data
        frame.

    Raises
    ------
    TypeError
        For a label image that is not 2-D or not of integer dtype (naming the dtype), an
        intensity image of a non-real dtype, or a spacing of non-numbers.
    ValueError
        For an intensity image whose shape does not match (naming both shapes) or a spacing
        of the wrong shape or not finite.
    AttributeError
        For an unknown property, or one that needs the intensity image without it.
    NotImplementedError
        For the Hu moments with a spacing other than 1, the perimeters with an anisotropic
        one.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> labels = np.array([[1, 1, 0, 5],
    ...                    [1, 1, 0, 5],
    ...                    [0, 0, 0, 5]])
    >>> table = blobscope.regionprops_table(labels, properties=("label", "area", "centroid"))
    >>> table["label"], table["area"]
    (array([1, 5]), array([4., 3.]))
    >>> table["centroid-0"], table["centroid-1"]
    (array([0.5, 1. ]), array([0.5, 3. ]))
    """
    labels = label_array(label_image)
    intensity = intensity_array(intensity_image, labels.shape)
    scale = spacing_array(spacing)
    names = checked_names(properties, intensity)
    measures = _Measures.of_image(labels, intensity, scale, {name for _, name in names},
                                  thread_count(n_threads))
    return table_columns(measures, names, separator)


class RegionProperties:
    """One region's properties, scikit-image's names as attributes, computed on first use for
    every region of the image at once (see `regionprops`)."""

    def __init__(self, table: "_LazyTable", index: int) -> None:
        self._table = table
        self._index = index

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        return self._table.value(name, self._index)

    def __getitem__(self, name: str) -> Any:
        return self.__getattr__(name)

    def __iter__(self) -> Iterator[str]:
        names = set(PROPERTIES)
        if self._table.intensity is None:
            names -= _NEEDS_INTENSITY
        return iter(sorted(names))

    def __repr__(self) -> str:
        return f"<RegionProperties: label={self.label!r}, bbox={self.bbox}>"


class _LazyTable:
    """The measurements behind `regionprops`: each property is computed, for every region,
    the first time one region asks for it."""

    def __init__(self, labels: Array, intensity: Array | None, spacing: Array,
                 n_threads: int) -> None:
        self.labels = labels
        self.intensity = intensity
        self.spacing = spacing
        self.n_threads = n_threads
        self.columns: dict[str, Array] = {}
        self.regions = _Measures.of_image(labels, intensity, spacing, (), n_threads)

    def value(self, given: str, index: int) -> Any:
        name = canonical_name(given)
        if self.intensity is None and name in _NEEDS_INTENSITY:
            raise AttributeError(f"Attribute '{given}' unavailable when `intensity_image` "
                                 "has not been specified.")
        if name not in self.columns:
            if name == "label":
                values = self.regions["label"]
            else:
                values = _Measures.of_image(self.labels, self.intensity, self.spacing,
                                            (name,), self.n_threads)[name]
            self.columns[name] = values
        value = self.columns[name][index]
        return _as_region_value(name, value)


_TUPLES = frozenset({"bbox", "centroid", "centroid_weighted"})


def _as_region_value(name: str, value: Any) -> Any:
    if name == "label":
        return int(value)
    if name in _TUPLES:
        return tuple(value.tolist()) if name == "bbox" else tuple(value)
    if name == "inertia_tensor_eigvals":
        return list(value)
    if isinstance(value, np.ndarray) and value.ndim == 0:
        return value[()]
    return value


def regionprops(label_image: npt.ArrayLike, intensity_image: npt.ArrayLike | None = None, *,
                spacing: object = None, n_threads: int | None = None
                ) -> list[RegionProperties]:
    """Measure every labelled region, in scikit-image's loop style.

    Parameters
    ----------
    label_image, intensity_image, spacing, n_threads
        As for `regionprops_table`.

    Returns
    -------
    regions : list of RegionProperties
        One per region in ascending label. Each property (``r.area``, ``r.bbox``,
        ``r.eccentricity``, ``r["centroid"]`` ...) is computed the first time any region
        reads it, for every region at once, and kept.

    Examples
    --------
    >>> import numpy as np
    >>> import blobscope
    >>> labels = np.array([[1, 1, 0, 2],
    ...                    [1, 1, 0, 2]])
    >>> [(r.label, float(r.area), r.bbox) for r in blobscope.regionprops(labels)]
    [(1, 4.0, (0, 0, 2, 2)), (2, 2.0, (0, 3, 2, 4))]
    """
    labels = label_array(label_image)
    intensity = intensity_array(intensity_image, labels.shape)
    table = _LazyTable(labels, intensity, spacing_array(spacing), thread_count(n_threads))
    return [RegionProperties(table, k) for k in range(table.regions.n)]

