// Copies between 2-D NumPy arrays and rows of ints.
#pragma once

#include <pybind11/numpy.h>

#include "engine/image_rows.h"
#include "module/casters.h"

namespace blobscope {

// Throws std::invalid_argument (ValueError) for more pixels than an image can have.
void requirePixelCount(int64_t rows, int64_t cols);

// Throws std::domain_error (ValueError) unless the array has two dimensions.
void requireTwoDimensions(const pybind11::array& array);

// Rows of the array's elements, read through its strides. Throws std::domain_error
// (ValueError) unless the array has two dimensions, and std::invalid_argument (ValueError)
// for more elements than an image can have, before anything is allocated.
template <class T>
LabelRows rowsFromArray(const ArrayImage<T>& image) {
    if (image.oversized) {
        const auto array = pybind11::reinterpret_borrow<pybind11::array>(image.oversized);
        requireTwoDimensions(array);
        requirePixelCount(array.shape(0), array.shape(1));
    }
    const auto view = image.array.template unchecked<2>();
    requirePixelCount(view.shape(0), view.shape(1));
    LabelRows rows;
    rows.rows = view.shape(0);
    rows.cols = view.shape(1);
    rows.values.resize(size_t(rows.rows * rows.cols));
    int32_t* out = rows.values.data();
    for (ssize_t i = 0; i < view.shape(0); ++i) {
        for (ssize_t j = 0; j < view.shape(1); ++j) *out++ = int32_t(view(i, j));
    }
    return rows;
}

// A new C-ordered int32 array of the rows. Throws std::invalid_argument (ValueError) for a
// row shorter than the first.
pybind11::array_t<int32_t> arrayFromRows(const ImageRows& rows);

}  // namespace blobscope
