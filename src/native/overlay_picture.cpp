#include "native/overlay_picture.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "native/owned_array.h"

namespace py = pybind11;

namespace blobscope::native {
namespace {

using GreyArray = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The label image and the grey levels under it, row-major; ids of type Id.
template <class Id>
struct Picture {
    const Id* labels;
    const uint8_t* grey;
    int64_t rows, cols;

    // A pixel of an object region is one of its boundary pixels when a 4-neighbour lies
    // outside the image or has another id: the engine's rule, since a region holds exactly
    // the pixels of its id (one tile's, where the image was labelled by tiles).
    bool onEdge(int64_t r, int64_t c, Id id) const {
        const Id* at = labels + r * cols + c;
        return r == 0 || r == rows - 1 || c == 0 || c == cols - 1 || at[-cols] != id ||
               at[cols] != id || at[-1] != id || at[1] != id;
    }
};

template <class Id>
bool beyond(Id id, int64_t count) {
    if constexpr (std::is_signed_v<Id>) {
        if (id < 0) return true;
    }
    return int64_t(id) > count;
}

std::string badId(int64_t id, int64_t count) {
    return "the labels hold the id " + std::to_string(id) + ", beyond the " +
           std::to_string(count) + " regions";
}

// Per object id, the sum and count of shown[grey] over its boundary pixels; over the
// background (id 0), the same sums in `background`. Returns the first id beyond `count`,
// or 0.
template <class Id>
int64_t edgeSums(const Picture<Id>& p, const uint8_t* shown, int64_t count,
                 std::vector<uint64_t>& sums, std::vector<uint32_t>& counts,
                 uint64_t background[2]) {
    sums.assign(size_t(count) + 1, 0);
    counts.assign(size_t(count) + 1, 0);
    uint64_t backgroundSum = 0, backgroundCount = 0;
    for (int64_t r = 0; r < p.rows; ++r) {
        const Id* ids = p.labels + r * p.cols;
        const uint8_t* grey = p.grey + r * p.cols;
        for (int64_t c = 0; c < p.cols; ++c) {
            const Id id = ids[c];
            const uint32_t level = shown[grey[c]];
            if (id == 0) {
                backgroundSum += level;
                ++backgroundCount;
            } else if (beyond(id, count)) {
                return int64_t(id);
            } else if (p.onEdge(r, c, id)) {
                sums[size_t(id)] += level;
                ++counts[size_t(id)];
            }
        }
    }
    background[0] = backgroundSum;
    background[1] = backgroundCount;
    return 0;
}

// Rows top..top + height of the picture, RGB: the background its shown grey, object pixels
// (greyPart * shown grey + colourPart * their colour + 128) / 256, boundary pixels their
// region's outline grey. Returns the first id beyond `count`, or 0.
template <class Id>
int64_t paintRows(const Picture<Id>& p, const uint8_t* shown, const uint8_t* colours,
                  const uint8_t* outline, int64_t count, uint32_t greyPart, uint32_t colourPart,
                  int64_t top, int64_t height, uint8_t* out) {
    for (int64_t r = top; r < top + height; ++r) {
        const Id* ids = p.labels + r * p.cols;
        const uint8_t* grey = p.grey + r * p.cols;
        for (int64_t c = 0; c < p.cols; ++c, out += 3) {
            const Id id = ids[c];
            const uint32_t level = shown[grey[c]];
            if (id == 0) {
                out[0] = out[1] = out[2] = uint8_t(level);
                continue;
            }
            if (beyond(id, count)) return int64_t(id);
            if (p.onEdge(r, c, id)) {
                out[0] = out[1] = out[2] = outline[id];
                continue;
            }
            const uint32_t weighted = greyPart * level + 128;
            const uint8_t* colour = colours + 3 * size_t(id);
            out[0] = uint8_t((weighted + colourPart * colour[0]) >> 8);
            out[1] = uint8_t((weighted + colourPart * colour[1]) >> 8);
            out[2] = uint8_t((weighted + colourPart * colour[2]) >> 8);
        }
    }
    return 0;
}

// Calls work(picture) with the labels as they lie when they are uint16 or int32 (as the
// command holds them), else as an int32 copy.
template <class Work>
auto withPicture(const py::array& labels, const GreyArray& grey, Work&& work) {
    if (labels.ndim() != 2 || grey.ndim() != 2 || labels.shape(0) != grey.shape(0) ||
        labels.shape(1) != grey.shape(1)) {
        throw py::value_error("labels and grey must be 2-D arrays of one shape");
    }
    const int64_t rows = labels.shape(0), cols = labels.shape(1);
    const auto run = [&](auto typed) {
        using Id = typename decltype(typed)::value_type;
        const Picture<Id> picture{typed.data(), grey.data(), rows, cols};
        py::gil_scoped_release unlocked;
        return work(picture);
    };
    using U16 = py::array_t<uint16_t, py::array::c_style>;
    using I32 = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
    if (U16::check_(labels)) return run(U16::ensure(labels));
    return run(I32::ensure(labels));
}

void checkTable(const py::array_t<uint8_t>& table, int64_t length, const char* name) {
    if (table.ndim() != 1 || table.shape(0) != length) {
        throw py::value_error(std::string(name) + " must hold " + std::to_string(length) +
                              " entries");
    }
}

// (per id, the mean of shown[grey] along its region's boundary, 0 where it has none;
// the sum and the count of shown[grey] over the background).
py::tuple overlayEdges(const py::array& labels, const GreyArray& grey,
                       const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& shown,
                       int64_t count) {
    checkTable(shown, 256, "shown");
    if (count < 0) throw py::value_error("count must be at least 0");
    std::vector<double> means;
    uint64_t background[2] = {0, 0};
    const int64_t bad = withPicture(labels, grey, [&](const auto& picture) {
        std::vector<uint64_t> sums;
        std::vector<uint32_t> counts;
        const int64_t found = edgeSums(picture, shown.data(), count, sums, counts, background);
        if (found != 0) return found;
        // Exact sums of whole numbers, divided once: the mean a floating-point sum gives.
        means.resize(sums.size());
        for (size_t k = 0; k < sums.size(); ++k) {
            means[k] = double(sums[k]) / double(counts[k] > 0 ? counts[k] : 1);
        }
        return int64_t(0);
    });
    if (bad != 0) throw py::value_error(badId(bad, count));
    return py::make_tuple(ownedArray(std::move(means)), background[0], background[1]);
}

// Paints rows top..top + out.shape[0] into `out` (rows, cols, 3).
void overlayRows(const py::array& labels, const GreyArray& grey,
                 const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& shown,
                 const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& colours,
                 const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& outline,
                 int32_t greyPart, int32_t colourPart, int64_t top, py::array out) {
    checkTable(shown, 256, "shown");
    const int64_t count = outline.ndim() == 1 ? outline.shape(0) - 1 : -1;
    if (count < 0) throw py::value_error("outline must be 1-D, with an entry for id 0");
    if (colours.ndim() != 2 || colours.shape(0) != count + 1 || colours.shape(1) != 3) {
        throw py::value_error("colours must be (count + 1, 3), as outline");
    }
    if (greyPart < 0 || colourPart < 0 || greyPart + colourPart > 256) {
        throw py::value_error("the grey and colour parts must add up to at most 256");
    }
    // Written where it lies: a copy made to fit would take the pixels away.
    if (!py::array_t<uint8_t>::check_(out) || !(out.flags() & py::array::c_style) ||
        !out.writeable()) {
        throw py::value_error("out must be a writeable C-contiguous uint8 array");
    }
    const int64_t height = out.ndim() == 3 ? out.shape(0) : -1;
    if (height < 0 || out.shape(2) != 3 || labels.ndim() != 2 ||
        out.shape(1) != labels.shape(1) || top < 0 || top + height > labels.shape(0)) {
        throw py::value_error("out must be (rows, cols, 3) within the labels' rows");
    }
    auto* pixels = static_cast<uint8_t*>(out.mutable_data());
    const int64_t bad = withPicture(labels, grey, [&](const auto& picture) {
        return paintRows(picture, shown.data(), colours.data(), outline.data(), count,
                         uint32_t(greyPart), uint32_t(colourPart), top, height, pixels);
    });
    if (bad != 0) throw py::value_error(badId(bad, count));
}

}  // namespace

void registerOverlayPicture(py::module_& m) {
    m.def("overlay_edges", &overlayEdges, py::arg("labels"), py::arg("grey"), py::arg("shown"),
          py::arg("count"),
          "(per id 0..count, the mean of shown[grey] over its boundary pixels; the sum and "
          "count of shown[grey] over the background)");
    m.def("overlay_rows", &overlayRows, py::arg("labels"), py::arg("grey"), py::arg("shown"),
          py::arg("colours"), py::arg("outline"), py::arg("grey_part"), py::arg("colour_part"),
          py::arg("top"), py::arg("out"),
          "paints the overlay's rows top..top + len(out) into out (rows, cols, 3) uint8");
}

}  // namespace blobscope::native
