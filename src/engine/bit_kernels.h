// Kernels that the labellers working on bitmasks share: the object bits of 64 bytes of a row,
// and the root of a run in a flat array of union-find parents. Each file that includes them
// keeps its own copies (internal linkage), which the compiler inlines into its hot loops as
// it would a local function.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blobscope {

// Bit k of the word: column c + k of `row` is not 0, for the 64 columns from c on.
static inline uint64_t objectBits64(const uint8_t* row, int32_t c) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 16 * k));
        bits |= uint64_t(uint16_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * k);
    }
    return bits;
#else
    uint64_t bits = 0;
    for (int k = 0; k < 64; ++k) bits |= uint64_t(row[c + k] != 0) << k;
    return bits;
#endif
}

// The root of run x, each run's parent an earlier run of its component (a root its own),
// halving the path on the way.
static inline int32_t findRoot(int32_t* parent, int32_t x) {
    while (parent[x] != x) {
        const int32_t up = parent[parent[x]];
        parent[x] = up;
        x = up;
    }
    return x;
}

}  // namespace blobscope
