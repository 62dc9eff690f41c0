// Writing a run of one value into a row-major image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blobscope {

namespace detail {
#if defined(__SSE2__)
inline void storeEight(int32_t* p, int32_t value) {
    const __m128i v = _mm_set1_epi32(value);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), v);
}
inline void storeEight(int16_t* p, int16_t value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_set1_epi16(value));
}
#endif
}  // namespace detail

// Writes `value` over [begin, begin + length). Where at least eight pixels may be written
// before `spillLimit`, the first eight are stored at once, spilling over pixels after the
// run: callers write every run of an image (or of a band of it) in order, so a later run
// writes those pixels again. On images of short runs that spares a loop per run.
template <class T>
inline void writeRunSpilling(T* begin, size_t length, T value, const T* spillLimit) {
#if defined(__SSE2__)
    if (begin + 8 <= spillLimit) {
        detail::storeEight(begin, value);
        if (length > 8) std::fill(begin + 8, begin + length, value);
        return;
    }
#else
    (void)spillLimit;
#endif
    std::fill(begin, begin + length, value);
}

}  // namespace blobscope
