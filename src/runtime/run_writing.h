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
inline __m128i splat(int32_t value) { return _mm_set1_epi32(value); }
inline __m128i splat(int16_t value) { return _mm_set1_epi16(value); }
// Stores `v` over the 16 bytes at p.
template <class T>
inline void storeSixteenBytes(T* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// Stores `v` over the 64 bytes at p.
template <class T>
inline void storeSixtyFourBytes(T* p, __m128i v) {
    for (int k = 0; k < 4; ++k) storeSixteenBytes(p + k * (16 / sizeof(T)), v);
}
#endif
}  // namespace detail

// Writes `value` over [begin, begin + length). Where 64 bytes past the run's end still lie
// before `spillLimit`, it is stored in blocks, spilling over pixels after the run: callers
// write every run of an image (or of a band of it) in order, so a later run writes those
// pixels again. That spares the exact loop's start and end on every run, which cost more
// than the stores on images of short and middling runs. The first block is 16 bytes,
// enough for most runs of an image of small regions; the rest go 64 bytes at a time.
template <class T>
inline void writeRunSpilling(T* begin, size_t length, T value, const T* spillLimit) {
#if defined(__SSE2__)
    constexpr size_t kFirst = 16 / sizeof(T), kBlock = 64 / sizeof(T);
    if (size_t(spillLimit - begin) >= length + kBlock) {
        const __m128i v = detail::splat(value);
        T* const end = begin + length;
        detail::storeSixteenBytes(begin, v);
        for (T* p = begin + kFirst; p < end; p += kBlock) detail::storeSixtyFourBytes(p, v);
        return;
    }
#else
    (void)spillLimit;
#endif
    std::fill(begin, begin + length, value);
}

// Copies `count` values from `from` to `to` past the caches: a store to a line that is not
// cached first reads the line in, so streaming stores halve the memory traffic of writing
// an image that will not stay cached anyway. Callers call finishStreaming() before anyone
// else reads what was copied.
inline void copyStreaming(const int32_t* from, int32_t* to, size_t count) {
#if defined(__SSE2__)
    while (count > 0 && reinterpret_cast<uintptr_t>(to) % 16 != 0) {
        *to++ = *from++;
        --count;
    }
    for (; count >= 16; count -= 16, from += 16, to += 16) {
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * k));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 4 * k), v);
        }
    }
#endif
    std::copy(from, from + count, to);
}

inline void finishStreaming() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace blobscope
