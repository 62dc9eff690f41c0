/*
 * Turns finished native results into Python dicts and tuples of NumPy arrays. Both functions
 * consume their argument, so each reads the pointers or sizes it needs before moving the storage
 * out.
 */
#include "native/result_arrays.h"

#include <iterator>
#include <utility>

#include "native/owned_array.h"

namespace py = pybind11;

namespace blobscope::native {

py::dict tableColumns(RegionTable&& table) {
    // Every column a view of the table's one buffer, which the last of them frees.
    const auto rows = py::ssize_t(table.rows);
    const int32_t* integers[RegionTable::kIntegerFeatures.size()];
    const float* floats[RegionTable::kFloatFeatures.size()];
    const int32_t* placement[RegionTable::kPlacement.size()];
    // Column addresses are computed from `table.cells.data()`, so all of them must be taken before
    // `cells` is moved into the owner below.
    for (size_t k = 0; k < std::size(integers); ++k) integers[k] = table.integers(k);
    for (size_t k = 0; k < std::size(floats); ++k) floats[k] = table.floats(k);
    for (size_t k = 0; k < std::size(placement); ++k) placement[k] = table.placement(k);
    const py::capsule owner = ownerOf(std::move(table.cells));
    py::dict columns;
    for (size_t k = 0; k < std::size(integers); ++k) {
        // Passing `owner` as the base makes pybind11 wrap the pointer instead of copying the
        // values, and each array then holds its own reference to the capsule.
        columns[RegionTable::kIntegerFeatures[k]] = py::array_t<int32_t>({rows}, integers[k], owner);
    }
    for (size_t k = 0; k < std::size(floats); ++k) {
        columns[RegionTable::kFloatFeatures[k]] = py::array_t<float>({rows}, floats[k], owner);
    }
    for (size_t k = 0; k < std::size(placement); ++k) {
        columns[RegionTable::kPlacement[k]] = py::array_t<int32_t>({rows}, placement[k], owner);
    }
    return columns;
}

py::tuple boundaryPixelArrays(BoundaryPixels&& found) {
    // `coords` is flat, two values per pixel: 10 values give shape (5, 2).
    const auto count = py::ssize_t(found.coords.size() / 2);
    return py::make_tuple(ownedArray(std::move(found.coords), {count, 2}),
                          ownedArray(std::move(found.starts)));
}

}  // namespace blobscope::native
