#include "native/value_colours.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "native/owned_array.h"

namespace py = pybind11;

namespace blobscope::native {
namespace {

// Calls meet(a, b) for every two pixels that touch (with the corners when `eight`) with
// different numbers above 0: as often as they touch.
template <class Meet>
void forEachTouch(const int32_t* numbers, int64_t rows, int64_t cols, bool eight, Meet&& meet) {
    const auto touch = [&](int64_t a, int64_t b) {
        if (a != b && a != 0 && b != 0) meet(a, b);
    };
    for (int64_t r = 0; r < rows; ++r) {
        const int32_t* row = numbers + r * cols;
        const int32_t* below = row + cols;
        for (int64_t c = 0; c + 1 < cols; ++c) touch(row[c], row[c + 1]);
        if (r + 1 == rows) continue;
        for (int64_t c = 0; c < cols; ++c) touch(row[c], below[c]);
        if (!eight) continue;
        for (int64_t c = 0; c + 1 < cols; ++c) {
            touch(row[c], below[c + 1]);
            touch(row[c + 1], below[c]);
        }
    }
}

// (colours, -1), or (colours so far, the number of values that the first value left
// without a colour up to `most` touches).
py::tuple valueColours(const py::array_t<int32_t, py::array::c_style | py::array::forcecast>& numbers,
                       int64_t count, int32_t connectivity, int64_t most) {
    if (numbers.ndim() != 2) throw py::value_error("numbers must be 2-D");
    if (count < 1 || count > (int64_t(1) << 31)) throw py::value_error("count must be in 1..2**31");
    const int64_t rows = numbers.shape(0), cols = numbers.shape(1);
    const int32_t* pixels = numbers.data();
    for (int64_t i = 0; i < rows * cols; ++i) {
        if (pixels[i] < 0 || pixels[i] >= count) throw py::value_error("numbers must lie in [0, count)");
    }
    std::vector<int64_t> colour(size_t(count), 0);
    int64_t crowded = -1;
    {
        py::gil_scoped_release unlocked;
        const bool eight = connectivity == 2;
        // Every number's neighbours, both ways and as often as they touch, by a count and
        // a fill: repeats cost a little more colouring, less than sorting them out.
        std::vector<int64_t> starts(size_t(count) + 1, 0);
        forEachTouch(pixels, rows, cols, eight, [&](int64_t a, int64_t b) {
            ++starts[size_t(a) + 1];
            ++starts[size_t(b) + 1];
        });
        for (size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
        std::vector<int64_t> fill(starts.begin(), starts.end() - 1);
        std::vector<int32_t> neighbours(size_t(starts.back()));
        forEachTouch(pixels, rows, cols, eight, [&](int64_t a, int64_t b) {
            neighbours[size_t(fill[size_t(a)]++)] = int32_t(b);
            neighbours[size_t(fill[size_t(b)]++)] = int32_t(a);
        });
        // Greedily in ascending order: the smallest colour that no neighbour has, which for
        // a number of d neighbours is one of 1..d + 1. takenBy[c] is the last number that
        // found colour c at a neighbour.
        std::vector<int64_t> takenBy(size_t(count) + 2, 0);
        for (int64_t node = 1; node < count; ++node) {
            const int32_t* first = neighbours.data() + starts[size_t(node)];
            const int32_t* last = neighbours.data() + starts[size_t(node) + 1];
            for (const int32_t* n = first; n != last; ++n) takenBy[size_t(colour[size_t(*n)])] = node;
            int64_t pick = 1;
            while (takenBy[size_t(pick)] == node) ++pick;
            if (pick > most) {
                // How many different values it touches, its repeats left out.
                std::vector<int32_t> distinct(first, last);
                std::sort(distinct.begin(), distinct.end());
                crowded = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
                break;
            }
            colour[size_t(node)] = pick;
        }
    }
    return py::make_tuple(ownedArray(std::move(colour)), crowded);
}

}  // namespace

void registerValueColours(py::module_& m) {
    m.def("value_colours", &valueColours, py::arg("numbers"), py::arg("count"),
          py::arg("connectivity"), py::arg("most"),
          "(a colour in 1..most for every number > 0, different for numbers that touch, "
          "-1), or the number of neighbours of the first number left without one");
}

}  // namespace blobscope::native
