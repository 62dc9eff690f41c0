// blobscope._chunks: the per-chunk labelling and the global merge step of blobscope.dask.
// Arrays in and out; the GIL is released while the engine works, so that the threaded
// scheduler runs chunks in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <stdexcept>
#include <string>

#include <utility>
#include <vector>

#include "engine/image_rows.h"
#include "features/feature_names.h"
#include "engine/chunk_labelling.h"
#include "native/chunks/region_merge.h"

namespace py = pybind11;
using namespace blobscope;
using namespace blobscope::chunks;

namespace {

// Arrays as the engine reads them: C order, of type T, and aligned for T. Arrays that reach a
// worker process in a task's payload may start at any byte of its message, and are copied.
template <class T>
using Input = py::array_t<T, py::array::c_style | py::array::forcecast |
                                 py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Hands a vector to NumPy without a copy.
template <class T>
py::array_t<T> toArray(std::vector<T>&& values, std::vector<py::ssize_t> shape = {}) {
    // The vector moves to the heap and the capsule, passed as the array's base, deletes it when
    // the last array using the storage is gone. NumPy then borrows the data instead of copying it.
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule release(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // The length comes from `owned`, since `values` has been moved from. An empty vector gives an
    // array of shape (0,).
    if (shape.empty()) shape = {py::ssize_t(owned->size())};
    return py::array_t<T>(shape, owned->data(), release);
}

// The order is row begin, row end, column begin, column end. The std::array conversion accepts
// sequences of exactly four ints, so all four indexes exist.
Window toWindow(const std::array<int32_t, 4>& w) { return Window{w[0], w[1], w[2], w[3]}; }

py::dict labelChunkBinding(Input<int16_t> buffer, std::array<int32_t, 4> window,
                           std::array<int32_t, 4> bounds, int32_t connectivity) {
    // Refused here because the cast to Connectivity below would turn any integer into an enum
    // value without complaint.
    if (connectivity != 1 && connectivity != 2) {
        throw std::invalid_argument("label_chunk: connectivity must be 1 or 2");
    }
    if (buffer.ndim() != 2) throw std::invalid_argument("label_chunk: the buffer must be 2-D");
    const int64_t rows = buffer.shape(0), cols = buffer.shape(1);
    // Also keeps the sides well inside int32, the type of the window and bounds they are compared
    // with.
    if (rows > ImageRows::kMaxSide || cols > ImageRows::kMaxSide) {
        throw std::invalid_argument("label_chunk: a chunk with its halo must lie within " +
                                    std::to_string(ImageRows::kMaxSide) + " pixels a side");
    }
    const Window w = toWindow(window), b = toWindow(bounds);
    // Bounds may equal the window, as for a chunk with no neighbours. For a 6 x 6 buffer, window
    // {1, 5, 1, 5} with bounds {0, 6, 0, 6} passes, while window {3, 3, 0, 6} is empty and fails
    // the strict comparison.
    const bool nested = 0 <= b.rowBegin && b.rowBegin <= w.rowBegin && w.rowBegin < w.rowEnd &&
                        w.rowEnd <= b.rowEnd && b.rowEnd <= rows && 0 <= b.colBegin &&
                        b.colBegin <= w.colBegin && w.colBegin < w.colEnd &&
                        w.colEnd <= b.colEnd && b.colEnd <= cols;
    if (!nested) {
        throw std::invalid_argument("label_chunk: the window must be non-empty and lie within "
                                    "the bounds, and the bounds within the buffer");
    }
    ChunkLabels labels;
    try {
        // The guard lives inside the try block, so unwinding takes the lock back before the
        // handler runs and the exception reaches Python with the lock held.
        py::gil_scoped_release unlocked;
        // The second argument is the distance between rows in elements. It equals the column count
        // because Input forces C order, copying a sliced array if need be.
        labels = labelChunk(buffer.data(), size_t(cols), w, b, Connectivity(connectivity));
    } catch (const std::length_error& error) {
        throw std::invalid_argument(std::string("label_chunk: ") + error.what() +
                                    ": use smaller chunks");
    }
    // Counted before labels.value is moved away below, because the shape of the sums still needs
    // it afterwards.
    const py::ssize_t objects = py::ssize_t(labels.value.size());
    py::dict out;
    out["rows"] = labels.rows;
    out["cols"] = labels.cols;
    out["row_start"] = toArray(std::move(labels.rowStart));
    out["col_first"] = toArray(std::move(labels.colFirst));
    out["col_last"] = toArray(std::move(labels.colLast));
    out["run_object"] = toArray(std::move(labels.runObject));
    out["value"] = toArray(std::move(labels.value));
    out["seed_row"] = toArray(std::move(labels.seedRow));
    out["seed_col"] = toArray(std::move(labels.seedCol));
    out["row_min"] = toArray(std::move(labels.rowMin));
    out["col_min"] = toArray(std::move(labels.colMin));
    out["row_max"] = toArray(std::move(labels.rowMax));
    out["col_max"] = toArray(std::move(labels.colMax));
    // The flat sums become one row of kSumFields per object. A chunk without objects gives shape
    // (0, kSumFields), still 2-D as measure_groups requires.
    out["sums"] = toArray(std::move(labels.sums), {objects, py::ssize_t(kSumFields)});
    out["top"] = toArray(std::move(labels.top));
    out["bottom"] = toArray(std::move(labels.bottom));
    out["left"] = toArray(std::move(labels.left));
    out["right"] = toArray(std::move(labels.right));
    return out;
}

// True when the runs of a chunk of rows x cols pixels may be painted: one row start per row
// and one at the end, rising from 0 to the run count, every run inside a row and naming an
// entry of `ids`. A payload that fails this is refused before any index is used.
bool paintable(const Input<int32_t>& rowStart, const Input<uint16_t>& colFirst,
               const Input<uint16_t>& colLast, const Input<int32_t>& runObject,
               const Input<int64_t>& ids, int32_t rows, int32_t cols) {
    const py::ssize_t runs = colFirst.size();
    // Negative sides are ruled out first, so a passing size test means that starts[0] and
    // starts[rows] both exist, even for zero rows.
    if (rows < 0 || cols < 0 || rowStart.size() != py::ssize_t(rows) + 1 ||
        colLast.size() != runs || runObject.size() != runs) {
        return false;
    }
    const int32_t* starts = rowStart.data();
    // Together with the rising order checked next, fixed ends keep every start within 0..runs.
    // With starts {0, 2, 3}, row 0 owns runs 0 and 1 and row 1 owns run 2. With zero rows the
    // single start is 0, so there can be no runs.
    if (starts[0] != 0 || starts[rows] != runs) return false;
    for (int32_t r = 0; r < rows; ++r) {
        if (starts[r + 1] < starts[r]) return false;
    }
    for (py::ssize_t k = 0; k < runs; ++k) {
        // Columns are unsigned, so checking the last against the width and the first against the
        // last bounds both. Object indexes are signed and need their lower limit tested as well.
        if (colLast.data()[k] >= cols || colFirst.data()[k] > colLast.data()[k] ||
            runObject.data()[k] < 0 || runObject.data()[k] >= ids.size()) {
            return false;
        }
    }
    return true;
}

py::array_t<int64_t> paintChunkBinding(Input<int32_t> rowStart, Input<uint16_t> colFirst,
                                       Input<uint16_t> colLast, Input<int32_t> runObject,
                                       Input<int64_t> ids, int32_t rows, int32_t cols) {
    if (!paintable(rowStart, colFirst, colLast, runObject, ids, rows, cols)) {
        throw std::invalid_argument("paint_chunk: the runs do not match the chunk or its ids");
    }
    // The array is created and its pointer taken while the lock is held, because both use the
    // Python object; the block below works on raw memory only.
    py::array_t<int64_t> out({py::ssize_t(rows), py::ssize_t(cols)});
    int64_t* pixels = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // A new array's storage is uninitialised, so pixels outside every run get their 0 here.
        // The sides are widened before multiplying, since 65536 x 65536 would overflow int32.
        std::fill(pixels, pixels + size_t(rows) * size_t(cols), int64_t(0));
        paintChunk(rowStart.data(), colFirst.data(), colLast.data(), runObject.data(), rows, cols,
                   ids.data(), pixels);
    }
    return out;
}

py::array_t<int64_t> componentsBinding(int64_t count, Input<int64_t> a, Input<int64_t> b) {
    if (count < 0 || a.size() != b.size()) {
        throw std::invalid_argument("components: the pairs need equal lengths");
    }
    // Every pair is checked before the lock is released, as throwing a refusal later would mix it
    // with work already begun. No pairs at all is valid input.
    for (py::ssize_t k = 0; k < a.size(); ++k) {
        if (a.data()[k] < 0 || a.data()[k] >= count || b.data()[k] < 0 || b.data()[k] >= count) {
            throw std::invalid_argument("components: a pair names a node outside 0..count-1");
        }
    }
    std::vector<int64_t> id;
    {
        py::gil_scoped_release unlocked;
        id = components(count, a.data(), b.data(), size_t(a.size()));
    }
    return toArray(std::move(id));
}

// One feature of every entry of `features`, as a column.
template <class Value>
py::array_t<Value> featureColumn(const std::vector<WideFeatures>& features,
                                 Value WideFeatures::*member) {
    // Gathers one member from the array of structs into contiguous storage, which toArray then
    // hands over without a further copy.
    std::vector<Value> column(features.size());
    for (size_t k = 0; k < features.size(); ++k) column[k] = features[k].*member;
    return toArray(std::move(column));
}

// The feature columns of a list of WideFeatures, by name in report order.
py::dict featureColumns(const std::vector<WideFeatures>& features) {
    py::dict out;
    // A Python dict keeps insertion order, so the integer columns come before the floating-point
    // ones, each group in its table's order.
    for (const auto& field : FeatureFields<int64_t>::kIntegers) {
        out[field.name] = featureColumn(features, field.member);
    }
    for (const auto& field : FeatureFields<int64_t>::kFloats) {
        out[field.name] = featureColumn(features, field.member);
    }
    return out;
}

py::dict measureGroupsBinding(Input<int64_t> sums, Input<int64_t> originRow,
                              Input<int64_t> originCol, Input<int64_t> group, int64_t groups) {
    const py::ssize_t parts = group.size();
    // The dimension test comes first, so that shape(1) is not asked of a 1-D array. Together these
    // tests make every index p below valid in all four arrays.
    if (sums.ndim() != 2 || sums.shape(0) != parts || sums.shape(1) != py::ssize_t(kSumFields) ||
        originRow.size() != parts || originCol.size() != parts || groups < 0) {
        throw std::invalid_argument("measure_groups: one row of sums, origin and group per part");
    }
    // A part has pixels, of which some may be boundary pixels, and lies in an image of fewer
    // than 2^32 pixels a side; it may lie wholly inside its region, but every region has
    // boundary pixels.
    std::vector<__int128> boundary(size_t(groups), 0);
    for (py::ssize_t p = 0; p < parts; ++p) {
        const int64_t g = group.data()[p];
        if (g < 0 || g >= groups) throw std::invalid_argument("measure_groups: group out of range");
        // Part p's fields start at p * kSumFields because Input guarantees C order. Field 0 is the
        // pixel count and field 6 the boundary pixel count.
        const int64_t* s = sums.data() + p * py::ssize_t(kSumFields);
        // A part of 9 pixels with 8 or 0 boundary pixels passes; 9 pixels with 10 boundary pixels,
        // or a part without pixels, is refused.
        if (s[0] < 1 || s[6] < 0 || s[6] > s[0]) {
            throw std::invalid_argument("measure_groups: a part's pixel and boundary counts do "
                                        "not fit together");
        }
        for (const int64_t origin : {originRow.data()[p], originCol.data()[p]}) {
            if (origin < 0 || origin >= (int64_t(1) << 32)) {
                throw std::invalid_argument("measure_groups: a part's origin lies outside the "
                                            "image");
            }
        }
        // Added in 128 bits because each count may be close to the int64 maximum, where two of
        // them would already overflow 64 bits.
        boundary[size_t(g)] += s[6];
    }
    // A group that no part names keeps its 0 and is refused too, so every number in 0..groups-1
    // must be used. Zero groups with zero parts passes and gives empty columns.
    for (const __int128 count : boundary) {
        if (count <= 0) throw std::invalid_argument("measure_groups: a group without boundary pixels");
    }
    std::vector<WideFeatures> features;
    {
        py::gil_scoped_release unlocked;
        features = measureGroups(sums.data(), originRow.data(), originCol.data(), group.data(),
                                 size_t(parts), size_t(groups));
    }
    return featureColumns(features);
}

// Python writes the int as 16 little-endian two's-complement bytes, raising OverflowError for a
// value that does not fit signed 128 bits.
__int128 toWide(const py::int_& value) {
    const py::bytes raw = value.attr("to_bytes")(16, "little", py::arg("signed") = true);
    const std::string bytes = raw;
    unsigned __int128 wide = 0;
    // Runs from the most significant byte down, so 258, stored as 2, 1, 0 and so on, becomes 1 and
    // then (1 << 8) | 2. The uint8_t cast stops a negative char from setting the higher bits. For
    // -1 all sixteen bytes are 255, and the final cast gives -1 back.
    for (int k = 15; k >= 0; --k) wide = (wide << 8) | uint8_t(bytes[size_t(k)]);
    return __int128(wide);
}

// The features of one region from its sums given as Python ints of up to 128 bits.
py::dict featuresFromSumsBinding(int64_t count, py::int_ sumX, py::int_ sumY, py::int_ sumXX,
                                 py::int_ sumYY, py::int_ sumXY, int64_t boundaryCount,
                                 py::int_ boundarySumX, py::int_ boundarySumY) {
    if (count < 1 || boundaryCount < 1) {
        throw std::invalid_argument("features_from_sums: a region has pixels and boundary pixels");
    }
    WideSums s;
    s.count = count;
    s.sumX = toWide(sumX), s.sumY = toWide(sumY), s.sumXX = toWide(sumXX);
    s.sumYY = toWide(sumYY), s.sumXY = toWide(sumXY);
    s.boundaryCount = boundaryCount;
    s.boundarySumX = toWide(boundarySumX), s.boundarySumY = toWide(boundarySumY);
    WideFeatures f;
    featuresFromSums(s, f);
    // A list of one region goes through the same column builder as measure_groups, so both give
    // the same names in the same order.
    py::dict columns = featureColumns({f});
    py::dict out;
    // Each column has one element; taking item 0 leaves a NumPy scalar rather than an array of
    // length 1.
    for (auto item : columns) out[item.first] = item.second.attr("__getitem__")(0);
    return out;
}

}  // namespace

PYBIND11_MODULE(_chunks, m) {
    m.doc() = "Chunk labelling and region merging for blobscope.dask";
    // The longest chunk side: with its one-pixel halo on both sides it fits one engine.
    m.attr("MAX_CHUNK") = ImageRows::kMaxSide - 2;
    // The keys of the returned dict row_start, col_first, col_last and run_object are also
    // paint_chunk's argument names, so renaming one side means renaming the other.
    m.def("label_chunk", &labelChunkBinding, py::arg("buffer"), py::arg("window"),
          py::arg("bounds"), py::arg("connectivity") = 1,
          "Labels buffer[window] (rows, row end, cols, col end), reading the pixels of `bounds` "
          "around it as neighbours; returns its object runs, regions, sums and faces.");
    m.def("paint_chunk", &paintChunkBinding, py::arg("row_start"), py::arg("col_first"),
          py::arg("col_last"), py::arg("run_object"), py::arg("ids"), py::arg("rows"),
          py::arg("cols"), "The int64 label image of a chunk from its object runs and ids.");
    m.def("components", &componentsBinding, py::arg("count"), py::arg("a"), py::arg("b"),
          "Component ids of `count` nodes joined by the pairs (a[k], b[k]), in the order of "
          "each component's smallest node.");
    // Takes sums in the layout label_chunk returns, with field positions 0 and 6 read by the
    // checks; a change to that layout must reach both functions.
    m.def("measure_groups", &measureGroupsBinding, py::arg("sums"), py::arg("origin_row"),
          py::arg("origin_col"), py::arg("group"), py::arg("groups"),
          "Feature columns of each group, from the sums of its parts in their chunks' "
          "coordinates, added exactly in 128 bits.");
    // The sums arrive as Python ints because they may exceed int64, while the two counts are plain
    // 64-bit arguments.
    m.def("features_from_sums", &featuresFromSumsBinding, py::arg("count"), py::arg("sumX"),
          py::arg("sumY"), py::arg("sumXX"), py::arg("sumYY"), py::arg("sumXY"),
          py::arg("boundaryCount"), py::arg("boundarySumX"), py::arg("boundarySumY"),
          "Features of one region from exact sums of up to 128 bits.");
}
