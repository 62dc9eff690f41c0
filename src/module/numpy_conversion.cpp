/*
 * Both checks throw before rowsFromArray allocates its output, and arrayFromRows copies the
 * image's flat row-major values into a new array.
 */
#include "module/numpy_conversion.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace blobscope {

void requirePixelCount(int64_t rows, int64_t cols) {
    const std::string refusal = ImageRows::pixelCountRefusal(rows * cols);
    if (!refusal.empty()) throw std::invalid_argument(refusal);
}

void requireTwoDimensions(const pybind11::array& array) {
    if (array.ndim() != 2) {
        throw std::domain_error("array has incorrect number of dimensions: " +
                                std::to_string(array.ndim()) + "; expected 2");
    }
}

pybind11::array_t<int32_t> arrayFromRows(const ImageRows& rows) {
    // The flat copy below writes every value into rows * cols elements, so a short row must throw
    // first.
    rows.requireRectangular();
    pybind11::array_t<int32_t> array({rows.rows, rows.cols});
    std::copy(rows.values.begin(), rows.values.end(), array.mutable_data());
    return array;
}

}  // namespace blobscope
