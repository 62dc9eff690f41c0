#include "native/result_arrays.h"

#include <utility>

#include "native/owned_array.h"

namespace py = pybind11;

namespace blobscope::native {

py::dict tableColumns(RegionTable&& table) {
    py::dict columns;
    for (size_t k = 0; k < table.integers.size(); ++k) {
        columns[RegionTable::kIntegerFeatures[k]] = ownedArray(std::move(table.integers[k]));
    }
    for (size_t k = 0; k < table.floats.size(); ++k) {
        columns[RegionTable::kFloatFeatures[k]] = ownedArray(std::move(table.floats[k]));
    }
    for (size_t k = 0; k < table.placement.size(); ++k) {
        columns[RegionTable::kPlacement[k]] = ownedArray(std::move(table.placement[k]));
    }
    return columns;
}

py::tuple boundaryPixelArrays(BoundaryPixels&& found) {
    const auto count = py::ssize_t(found.coords.size() / 2);
    return py::make_tuple(ownedArray(std::move(found.coords), {count, 2}),
                          ownedArray(std::move(found.starts)));
}

}  // namespace blobscope::native
