// Reading a 2-D NumPy array of bool or integer dtype into the engine's int16 image: the
// array is checked with the interpreter lock held, then read in one pass over its strides
// and byte order, which needs no Python and runs with the lock released.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "engine/image_rows.h"
#include "engine/pixel_view.h"

namespace blobscope::native {

// Where an array's elements are and how to read them; valid while the array lives.
struct ArrayView {
    const char* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t rowStride = 0;  // bytes
    int64_t colStride = 0;  // bytes
    char kind = 'b';        // 'b' bool, 'i' signed, 'u' unsigned
    int itemSize = 1;
    bool swapped = false;   // stored in the other byte order than this machine's
};

// Throws TypeError for a dtype other than bool or integer, naming it, and ValueError for a
// number of dimensions other than 2 or a shape beyond the engine's limits (65536 a side,
// 2^31 - 1 pixels), before anything is allocated. Needs the interpreter lock.
ArrayView viewOf(const pybind11::array& array);

// The first element, in row-major order, that lies outside -32768..32767.
struct OutOfRange {
    bool found = false;
    int64_t row = 0;
    int64_t col = 0;
    std::string value;  // in decimal

    // The ValueError's text.
    std::string message() const;
};

// The view as an 8-bit image to be labelled where it lies, without a 16-bit copy: for views
// of one-byte elements whose rows are contiguous, in ascending order, with at least one
// pixel; a bool view only where every byte is 0 or 1 (other bytes count as 1, and would
// split runs). `bytes.pixels` is null otherwise. Touches no Python object.
struct EightBitView {
    PixelView<uint8_t> bytes;
    bool isSigned = false;  // int8 values
};
EightBitView eightBitView(const ArrayView& view);

// The view as the engine's 16-bit image where it lies: for int16 views in this machine's
// byte order, aligned, whose rows are contiguous, in ascending order, with at least one
// pixel. `pixels` is null otherwise. Touches no Python object.
ImageView int16View(const ArrayView& view);

// The view as an image of T where it lies: for views of elements of T (its size and
// signedness) in this machine's byte order, aligned, whose rows are contiguous, in ascending
// order, with at least one pixel. `pixels` is null otherwise. Touches no Python object.
template <class T>
PixelView<T> nativeView(const ArrayView& a) {
    constexpr int64_t kSize = int64_t(sizeof(T));
    const char kind = std::is_signed_v<T> ? 'i' : 'u';
    if (a.kind != kind || a.itemSize != kSize || a.swapped || a.rows < 1 || a.cols < 1 ||
        (a.colStride != kSize && a.cols > 1) ||
        (a.rows > 1 && (a.rowStride < a.cols * kSize || a.rowStride % kSize != 0)) ||
        reinterpret_cast<uintptr_t>(a.data) % alignof(T) != 0) {
        return {};
    }
    return PixelView<T>{reinterpret_cast<const T*>(a.data),
                        size_t(a.rows > 1 ? a.rowStride / kSize : a.cols)};
}

// Fills `image` with the view's values, converted to int16, a large image on up to
// `threads` threads. Reports the first value out of range, if any. Touches no Python object.
OutOfRange readImage(const ArrayView& view, ImageRows& image, int threads = 1);

}  // namespace blobscope::native
