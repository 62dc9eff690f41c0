#include "module/numpy_conversion.h"

#include <algorithm>

namespace blobscope {

pybind11::array_t<int32_t> arrayFromRows(const ImageRows& rows) {
    rows.requireRectangular();
    pybind11::array_t<int32_t> array({rows.rows, rows.cols});
    std::copy(rows.values.begin(), rows.values.end(), array.mutable_data());
    return array;
}

}  // namespace blobscope
