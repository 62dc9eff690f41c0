/*
 * Measures the regions of a label image, of point sets or of run lists, and hands the results to
 * Python as NumPy arrays. measureRegions checks its arguments, turns the wanted names into two
 * requests and works in two passes: measureAny picks the label type and makes the sums, then
 * features::measurePixels goes on from the runs held in those sums. measureHulls and filledAreas
 * start from points or runs, with offsets that split them by region, and need no label image.
 * Results leave through shaped, which empties the vector it is given, so sizes are read from a
 * vector before it is handed over.
 */
#include "native/region_measures.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/label_measures.h"
#include "features/region_pixels.h"
#include "native/owned_array.h"

namespace py = pybind11;

namespace blobscope::native {
namespace {

using features::LabelMeasures;
using features::MeasureRequest;
using features::PixelRequest;
using features::RegionPixels;

// The pointer carries no strides, so the labels must lie row after row without gaps, and both
// sides must fit in int32_t. measureRegions checks both before it comes here.
template <class Label>
LabelMeasures measureTyped(const py::array& labels, const double* intensity, int32_t channels,
                           const MeasureRequest& request, int32_t threads) {
    const auto* pixels = static_cast<const Label*>(labels.data());
    const auto rows = int32_t(labels.shape(0)), cols = int32_t(labels.shape(1));
    return features::measureLabels<Label>(pixels, rows, cols, intensity, channels, request, threads);
}

// Turns the array's run-time type into a template argument, so that the labels are read where they
// lie instead of being converted first. Signedness comes from the dtype's kind and width from its
// item size: kind 'u' with 2 bytes runs measureTyped<uint16_t>.
LabelMeasures measureAny(const py::array& labels, const double* intensity, int32_t channels,
                         const MeasureRequest& request, int32_t threads) {
    const char kind = labels.dtype().kind();
    const auto size = labels.dtype().itemsize();
    const bool isSigned = kind == 'i';
    switch (size) {
        case 1: return isSigned ? measureTyped<int8_t>(labels, intensity, channels, request, threads)
                                : measureTyped<uint8_t>(labels, intensity, channels, request, threads);
        case 2: return isSigned ? measureTyped<int16_t>(labels, intensity, channels, request, threads)
                                : measureTyped<uint16_t>(labels, intensity, channels, request, threads);
        case 4: return isSigned ? measureTyped<int32_t>(labels, intensity, channels, request, threads)
                                : measureTyped<uint32_t>(labels, intensity, channels, request, threads);
        // With the kind limited to 'i' or 'u' by measureRegions, the width left over here is 8
        // bytes.
        default: return isSigned ? measureTyped<int64_t>(labels, intensity, channels, request, threads)
                                 : measureTyped<uint64_t>(labels, intensity, channels, request, threads);
    }
}

// Takes the vector's storage over. Nothing compares the shape with the vector's length, so the
// product of the shape must equal the number of elements, or the array would reach past its
// buffer.
template <class T>
py::array_t<T> shaped(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    return ownedArray<T, std::allocator<T>, T>(std::move(values), std::move(shape));
}

// {name: array} of what `wanted` names (see blobscope._native.measure_regions).
py::dict measureRegions(const py::array& labels, const py::object& intensityImage,
                        const std::set<std::string>& wanted, std::pair<double, double> spacing,
                        const std::optional<std::array<int32_t, 4>>& core, int32_t threads) {
    // The labels are refused rather than converted when they do not fit. Boolean masks have kind
    // 'b' and are refused too.
    if (labels.ndim() != 2 || !(labels.flags() & py::array::c_style) ||
        (labels.dtype().kind() != 'i' && labels.dtype().kind() != 'u')) {
        throw py::type_error("labels must be a C-contiguous 2-D integer array");
    }
    // The sides are narrowed to int32_t in measureTyped, and the column count again for
    // measurePixels.
    if (labels.shape(0) > INT32_MAX || labels.shape(1) > INT32_MAX) {
        throw py::value_error("labels must be fewer than 2**31 pixels a side");
    }
    // Names are only looked up, so a name in `wanted` that no line below asks for is ignored
    // without an error.
    const auto has = [&](const char* name) { return wanted.count(name) > 0; };
    // Declared outside the branch because `values` points into this array, which may be a
    // converted copy that nothing else keeps alive.
    py::array_t<double, py::array::c_style> intensity;
    int32_t channels = 0;
    if (!intensityImage.is_none()) {
        intensity = py::array_t<double, py::array::c_style>::ensure(intensityImage);
        // ensure gives a null array when the conversion fails, so that is tested before the shape
        // is read.
        if (!intensity || intensity.ndim() != 3 || intensity.shape(0) != labels.shape(0) ||
            intensity.shape(1) != labels.shape(1)) {
            throw py::value_error("intensity must be float64 of shape (rows, cols, channels)");
        }
        channels = int32_t(intensity.shape(2));
    }
    MeasureRequest request;
    request.moments = has("moments");
    request.border = has("border");
    request.windows = has("windows");
    request.intensity = has("intensity");
    request.weighted = has("weighted");
    if (core) {
        // Rows r0..r1 and columns c0..c1, with the ends allowed to equal the sides: on labels of
        // 100 rows, r0 = 10 and r1 = 100 passes, while r1 = 101 does not. An empty core (r0 == r1)
        // is accepted too. Without a core the request keeps its own default bounds.
        const auto [r0, r1, c0, c1] = *core;
        if (r0 < 0 || r1 > labels.shape(0) || r0 > r1 || c0 < 0 || c1 > labels.shape(1) || c0 > c1) {
            throw py::value_error("core must lie within the labels");
        }
        request.rowBegin = r0, request.rowEnd = r1, request.colBegin = c0, request.colEnd = c1;
    }
    PixelRequest pixels;
    pixels.convexArea = has("convex_area");
    pixels.feret = has("feret");
    pixels.filledArea = has("filled_area");
    pixels.median = has("median");
    pixels.coords = has("coords");
    pixels.image = has("image");
    pixels.convexImage = has("convex_image");
    pixels.filledImage = has("filled_image");
    pixels.hullPoints = has("hull_points");
    pixels.values = has("values");
    const bool keepRuns = has("runs");
    // measurePixels works from the runs, so each pixel measurement asks for them, even when the
    // caller does not want them back. A new field in `pixels` has to be added here, or its pass
    // may be skipped.
    request.runs = pixels.convexArea || pixels.feret || pixels.filledArea || pixels.median ||
                   pixels.coords || pixels.image || pixels.convexImage || pixels.filledImage ||
                   pixels.hullPoints || pixels.values || keepRuns;
    if (pixels.values && channels == 0) throw py::value_error("the values need an intensity image");
    if (pixels.median && channels == 0) throw py::value_error("the median needs an intensity image");
    // An intensity image with no channels counts as no image: the pointer is null, as for None.
    const double* values = channels > 0 ? intensity.data() : nullptr;
    const double scale[2] = {spacing.first, spacing.second};

    // Declared outside the block so that they outlive it: the GIL is taken back at the closing
    // brace, before the dict and its arrays are made.
    LabelMeasures sums;
    RegionPixels found;
    {
        py::gil_scoped_release unlocked;
        sums = measureAny(labels, values, channels, request, threads);
        if (request.runs) {
            found = features::measurePixels(sums, pixels, values, int32_t(labels.shape(1)), channels,
                                            scale, threads);
        }
    }
    // Read before the moves below, since sums.count is empty once its array has been made.
    const auto regions = py::ssize_t(sums.count.size());
    const auto ch = py::ssize_t(channels);
    py::dict out;
    out["label"] = shaped(std::move(sums.labels), {regions});
    out["count"] = shaped(std::move(sums.count), {regions});
    out["box"] = shaped(std::move(sums.box), {regions, 4});
    out["reference"] = shaped(std::move(sums.reference), {regions, 2});
    if (request.moments) out["moments"] = shaped(std::move(sums.moments), {regions, 4, 4});
    if (request.border) out["border"] = shaped(std::move(sums.border), {regions, 3});
    if (request.windows) out["windows"] = shaped(std::move(sums.windows), {regions, 16});
    // Unlike the median and the values, which raise an error without an intensity image, these
    // arrays are then just left out of the result.
    if (request.intensity && channels > 0) {
        out["intensity_mean"] = shaped(std::move(sums.intensityMean), {regions, ch});
        out["intensity_spread"] = shaped(std::move(sums.intensitySpread), {regions, ch});
        out["intensity_min"] = shaped(std::move(sums.intensityMin), {regions, ch});
        out["intensity_max"] = shaped(std::move(sums.intensityMax), {regions, ch});
        out["intensity_nan"] = shaped(std::move(sums.intensityNan), {regions, ch});
    }
    if (request.weighted && channels > 0) {
        out["weighted"] = shaped(std::move(sums.weighted), {regions, ch, 4, 4});
    }
    if (pixels.convexArea) out["convex_area"] = shaped(std::move(found.convexArea), {regions});
    if (pixels.filledArea) out["filled_area"] = shaped(std::move(found.filledArea), {regions});
    if (pixels.feret) out["feret"] = shaped(std::move(found.feret), {regions});
    if (pixels.median) out["median"] = shaped(std::move(found.median), {regions, ch});
    if (pixels.coords) {
        // The coordinates come as one flat list of pairs: 12 numbers make 6 rows of 2.
        const auto n = py::ssize_t(found.coords.size() / 2);
        out["coords"] = shaped(std::move(found.coords), {n, 2});
    }
    if (pixels.hullPoints) {
        const auto n = py::ssize_t(found.hullPoints.size() / 2);
        out["hull_points"] = shaped(std::move(found.hullPoints), {n, 2});
        // One entry more than there are regions, so that the last region's end is given as well.
        out["hull_starts"] = shaped(std::move(found.hullStarts), {regions + 1});
    }
    if (pixels.values) {
        // The values are flat with one number per channel: 30 numbers over 3 channels make 10
        // rows.
        const auto n = py::ssize_t(found.values.size()) / std::max<py::ssize_t>(ch, 1);
        out["values"] = shaped(std::move(found.values), {n, ch});
    }
    if (keepRuns) {
        // The runs are structs, so they are flattened into three numbers each instead of being
        // moved: 2 runs give 6 numbers, shaped (2, 3).
        std::vector<int32_t> runs;
        runs.reserve(3 * sums.runs.size());
        for (const auto& run : sums.runs) {
            runs.insert(runs.end(), {run.row, run.colBegin, run.colEnd});
        }
        out["runs"] = shaped(std::move(runs), {py::ssize_t(sums.runs.size()), 3});
        out["run_starts"] = shaped(std::move(sums.runStarts), {regions + 1});
    }
    if (!found.imageStarts.empty()) {
        // The last offset is the total length of each image array, and must be read before the
        // offsets are moved out. The three kinds of image share these offsets.
        const auto total = py::ssize_t(found.imageStarts.back());
        out["image_starts"] = shaped(std::move(found.imageStarts), {regions + 1});
        if (pixels.image) out["image"] = shaped(std::move(found.image), {total});
        if (pixels.convexImage) out["convex_image"] = shaped(std::move(found.convexImage), {total});
        if (pixels.filledImage) out["filled_image"] = shaped(std::move(found.filledImage), {total});
    }
    return out;
}

// (pixels in the hull of each region's points, Feret diameter of those pixels)
py::tuple measureHulls(const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& points,
                       const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& starts,
                       std::pair<double, double> spacing, int32_t threads) {
    std::vector<int64_t> given(points.data(), points.data() + points.size());
    std::vector<int64_t> offsets(starts.data(), starts.data() + starts.size());
    // Offsets count points, not numbers: 5 points are 10 numbers, so the last offset must be 5.
    if (!offsets.empty() && (offsets.front() != 0 || offsets.back() * 2 != int64_t(given.size()))) {
        throw py::value_error("starts must be offsets into the points");
    }
    const double scale[2] = {spacing.first, spacing.second};
    features::HullMeasures found;
    {
        py::gil_scoped_release unlocked;
        found = features::measureHulls(given, offsets, scale, threads);
    }
    const auto regions = py::ssize_t(found.area.size());
    return py::make_tuple(shaped(std::move(found.area), {regions}),
                          shaped(std::move(found.feret), {regions}));
}

// The filled area (8-connected background holes filled) of each region from its runs.
py::array_t<int64_t> filledAreas(const py::array_t<int32_t, py::array::c_style | py::array::forcecast>& runs,
                                 const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& starts,
                                 const py::array_t<int32_t, py::array::c_style | py::array::forcecast>& boxes,
                                 int32_t threads) {
    LabelMeasures m;
    const auto regions = size_t(boxes.size() / 4);
    // The length is tested first, because the second test reads entry `regions`. Offsets count
    // runs of three numbers, so 4 runs need a last offset of 4 and 12 numbers.
    if (size_t(starts.size()) != regions + 1 || starts.data()[regions] * 3 != runs.size()) {
        throw py::value_error("starts must be offsets into the runs, one box per region");
    }
    m.box.assign(boxes.data(), boxes.data() + boxes.size());
    m.runStarts.assign(starts.data(), starts.data() + starts.size());
    // Only the length matters to the number of regions, which measureRegions also reads from
    // count; the pixel counts themselves are not known here and stay 0.
    m.count.assign(regions, 0);
    for (py::ssize_t j = 0; j < runs.size() / 3; ++j) {
        const int32_t* run = runs.data() + 3 * j;
        m.runs.push_back(features::LabelRun{run[0], run[1], run[2]});
    }
    PixelRequest request;
    request.filledArea = true;
    const double unit[2] = {1, 1};
    RegionPixels found;
    {
        py::gil_scoped_release unlocked;
        // Only the filled area is requested, so there is no intensity image to pass, and the
        // spacing is 1 by 1.
        found = features::measurePixels(m, request, nullptr, 0, 0, unit, threads);
    }
    return shaped(std::move(found.filledArea), {py::ssize_t(regions)});
}

}  // namespace

// No argument has a default, so Python passes each one; None is accepted for `intensity` and
// `core`.
void registerRegionMeasures(py::module_& m) {
    m.def("measure_regions", &measureRegions, py::arg("labels"), py::arg("intensity"),
          py::arg("wanted"), py::arg("spacing"), py::arg("core"), py::arg("threads"),
          "{name: array}: the sums and pixel measurements of every positive label");
    m.def("measure_hulls", &measureHulls, py::arg("points"), py::arg("starts"),
          py::arg("spacing"), py::arg("threads"),
          "(convex area in pixels, Feret diameter) of the hull of each region's points");
    m.def("filled_areas", &filledAreas, py::arg("runs"), py::arg("starts"), py::arg("boxes"),
          py::arg("threads"), "the filled area in pixels of each region from its runs");
}

}  // namespace blobscope::native
