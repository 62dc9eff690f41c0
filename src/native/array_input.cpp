/*
 * Turns a NumPy array into engine pixels, in place where its layout allows and by a converted copy
 * otherwise. viewOf checks the array under the interpreter lock and reduces it to a plain
 * ArrayView; eightBitView, int16View and readImage then work from that alone. readImage picks a
 * template by kind, item size and byte order, and its copy only gathers a range flag. A second
 * scan finds the offending element when that flag is set. The views point into the array's memory,
 * so the array must outlive them.
 */
#include "native/array_input.h"

#include "runtime/row_bands.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>

namespace py = pybind11;

namespace blobscope::native {
namespace {

template <class T>
T byteSwapped(T v) {
    // The cast to the unsigned type of equal width keeps the bits, so signed values swap
    // correctly: int16 256 (0x0100) becomes 1.
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(uint16_t(v)));
    else if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(uint32_t(v)));
    else return T(__builtin_bswap64(uint64_t(v)));
}

template <class T, bool Swap>
inline T loadAt(const char* p) {
    T v;
    // An array's elements may lie at any byte address, where reading through a T pointer would be
    // undefined; memcpy has no alignment requirement.
    std::memcpy(&v, p, sizeof v);
    if constexpr (Swap) v = byteSwapped(v);
    return v;
}

// Non-zero when v lies outside int16; branch-free so that a row's check vectorises.
template <class T>
inline std::make_unsigned_t<T> outsideInt16(T v) {
    using U = std::make_unsigned_t<T>;
    // Adding 32768 maps -32768..32767 onto 0..65535, which the shift by 16 clears. 32768 becomes
    // 65536 and leaves 1, while -32769 wraps to the top of U and also leaves a non-zero value.
    // Unsigned types have no lower limit to test, so 32768 >> 15 already gives 1.
    if constexpr (sizeof(T) == 1 || (std::is_signed_v<T> && sizeof(T) == 2)) return 0;
    else if constexpr (std::is_signed_v<T>) return U(U(v) + U(32768)) >> 16;
    else return U(v) >> 15;
}

// A bool element is any non-zero byte as 1.
template <class T, bool IsBool>
inline int16_t narrowed(T v) {
    if constexpr (IsBool) return int16_t(v != 0);
    else return int16_t(v);
}

// Copies rows [rowBegin, rowEnd); true when all their elements were in range.
template <class T, bool Swap, bool IsBool>
bool copyRows(const ArrayView& a, int16_t* out, int64_t rowBegin, int64_t rowEnd) {
    using U = std::make_unsigned_t<T>;
    // Gathers the range bits of all elements without leaving early, so `out` is completely written
    // even when the result is false, with the outside values truncated.
    U outside = 0;
    const int64_t cols = a.cols;
    // A fixed step of sizeof(T) lets the compiler vectorise the inner loop. With one column j
    // stays 0, so the column stride does not matter.
    if (a.colStride == int64_t(sizeof(T)) || cols == 1) {
        for (int64_t i = rowBegin; i < rowEnd; ++i) {
            const char* row = a.data + i * a.rowStride;
            int16_t* target = out + i * cols;
            for (int64_t j = 0; j < cols; ++j) {
                const T v = loadAt<T, Swap>(row + j * int64_t(sizeof(T)));
                outside |= outsideInt16(v);
                target[j] = narrowed<T, IsBool>(v);
            }
        }
    } else {
        for (int64_t i = rowBegin; i < rowEnd; ++i) {
            const char* row = a.data + i * a.rowStride;
            int16_t* target = out + i * cols;
            for (int64_t j = 0; j < cols; ++j) {
                const T v = loadAt<T, Swap>(row + j * a.colStride);
                outside |= outsideInt16(v);
                target[j] = narrowed<T, IsBool>(v);
            }
        }
    }
    return outside == 0;
}

// Copies every element, in whichever order reads memory contiguously, large row-major
// images by bands of rows on up to `threads` threads; true when all were in range (the copy
// is then the image).
template <class T, bool Swap, bool IsBool>
bool copyAll(const ArrayView& a, int16_t* out, int threads) {
    const int64_t rows = a.rows, cols = a.cols;
    // An int32 Fortran array of 3 x 2 has row stride 4 and column stride 12 and comes here. The
    // output stays row-major through i * cols + j, and this path runs on the calling thread alone.
    if (a.colStride != int64_t(sizeof(T)) && cols != 1 && a.rowStride == int64_t(sizeof(T))) {
        // Fortran order: walk down each column.
        using U = std::make_unsigned_t<T>;
        U outside = 0;
        for (int64_t j = 0; j < cols; ++j) {
            const char* column = a.data + j * a.colStride;
            for (int64_t i = 0; i < rows; ++i) {
                const T v = loadAt<T, Swap>(column + i * int64_t(sizeof(T)));
                outside |= outsideInt16(v);
                out[i * cols + j] = narrowed<T, IsBool>(v);
            }
        }
        return outside == 0;
    }
    // Bands may report from several threads at once. The flag only goes from true to false, so
    // their order does not matter.
    std::atomic<bool> inRange{true};
    forEachRowBand(rows, cols, threads, [&](int32_t rowBegin, int32_t rowEnd) {
        if (!copyRows<T, Swap, IsBool>(a, out, rowBegin, rowEnd)) inRange = false;
    });
    return inRange;
}

// Only after a failed copy: the first value out of range in row-major order.
template <class T, bool Swap>
OutOfRange firstOutside(const ArrayView& a) {
    OutOfRange found;
    for (int64_t i = 0; i < a.rows; ++i) {
        for (int64_t j = 0; j < a.cols; ++j) {
            const T v = loadAt<T, Swap>(a.data + i * a.rowStride + j * a.colStride);
            if (outsideInt16(v) == 0) continue;
            found.found = true;
            found.row = i;
            found.col = j;
            // A uint64 above the int64 maximum would print as negative through the signed branch,
            // so unsigned types keep their own.
            if constexpr (std::is_signed_v<T>) found.value = std::to_string(int64_t(v));
            else found.value = std::to_string(uint64_t(v));
            return found;
        }
    }
    return found;
}

template <class T, bool Swap, bool IsBool = false>
OutOfRange read(const ArrayView& a, int16_t* out, int threads) {
    // IsBool is not passed on because bool bytes are read as uint8_t, which can't be out of range.
    if (copyAll<T, Swap, IsBool>(a, out, threads)) return {};
    return firstOutside<T, Swap>(a);
}

// Turns the run-time byte order into a template argument, so that the loops hold no test for it.
template <class T>
OutOfRange readEitherOrder(const ArrayView& a, int16_t* out, int threads) {
    return a.swapped ? read<T, true>(a, out, threads) : read<T, false>(a, out, threads);
}

}  // namespace

ArrayView viewOf(const py::array& array) {
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    if (kind != 'b' && kind != 'i' && kind != 'u') {
        throw py::type_error("image of dtype " + py::str(static_cast<const py::object&>(dtype)).cast<std::string>() +
                             " is not supported: pass an array of bool or integer dtype");
    }
    // Must come before the shape and strides of axis 1 are asked for, since an array of fewer
    // dimensions has none.
    if (array.ndim() != 2) {
        throw py::value_error("image must be a 2-D array, got " + std::to_string(array.ndim()) +
                              " dimensions");
    }
    ArrayView view;
    view.rows = array.shape(0);
    view.cols = array.shape(1);
    const std::string refusal = ImageRows::sizeRefusal(view.rows, view.cols);
    if (!refusal.empty()) throw py::value_error(refusal);
    view.data = static_cast<const char*>(array.data());
    view.rowStride = array.strides(0);
    view.colStride = array.strides(1);
    view.kind = kind;
    view.itemSize = int(dtype.itemsize());
    view.swapped = !dtype.attr("isnative").cast<bool>();
    return view;
}

std::string OutOfRange::message() const {
    return "image value " + value + " at row " + std::to_string(row) + ", column " +
           std::to_string(col) + " lies outside -32768..32767";
}

EightBitView eightBitView(const ArrayView& a) {
    EightBitView found;
    // The stride of an axis of length 1 is never stepped along, so it is ignored. A negative row
    // stride, as in a vertically flipped array, fails the rowStride < cols test and leaves the
    // view null.
    if (a.itemSize != 1 || a.rows < 1 || a.cols < 1 || (a.colStride != 1 && a.cols > 1) ||
        (a.rowStride < a.cols && a.rows > 1)) {
        return found;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(a.data);
    if (a.kind == 'b') {
        uint8_t other = 0;  // any bit but the lowest
        for (int64_t i = 0; i < a.rows; ++i) {
            const uint8_t* row = data + i * a.rowStride;
            for (int64_t j = 0; j < a.cols; ++j) other |= uint8_t(row[j] & 0xFE);
        }
        if (other != 0) return found;
    }
    // A single row may carry an arbitrary stride, so its width is given instead.
    found.bytes = PixelView<uint8_t>{data, size_t(a.rows > 1 ? a.rowStride : a.cols)};
    found.isSigned = a.kind == 'i';
    return found;
}

ImageView int16View(const ArrayView& a) { return nativeView<int16_t>(a); }

OutOfRange readImage(const ArrayView& a, ImageRows& image, int threads) {
    image = ImageRows{};
    image.rows = a.rows;
    image.cols = a.cols;
    image.values.resize(size_t(a.rows * a.cols));
    int16_t* out = image.values.data();
    const int t = threads;
    // Comes before the integer cases because a bool byte such as 2 must become 1, not 2.
    if (a.kind == 'b') return read<uint8_t, false, true>(a, out, t);
    const bool isSigned = a.kind == 'i';
    // One-byte elements have no byte order, so only wider ones look at `swapped`. The default case
    // takes the 8-byte integers.
    switch (a.itemSize) {
        case 1: return isSigned ? read<int8_t, false>(a, out, t) : read<uint8_t, false>(a, out, t);
        case 2: return isSigned ? readEitherOrder<int16_t>(a, out, t) : readEitherOrder<uint16_t>(a, out, t);
        case 4: return isSigned ? readEitherOrder<int32_t>(a, out, t) : readEitherOrder<uint32_t>(a, out, t);
        default: return isSigned ? readEitherOrder<int64_t>(a, out, t) : readEitherOrder<uint64_t>(a, out, t);
    }
}

}  // namespace blobscope::native
