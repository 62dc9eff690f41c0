#include "engine/map_labeller.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/bit_kernels.h"
#include "runtime/run_writing.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BLOBSCOPE_X86 1
#endif

namespace blobscope {
namespace {

// A row's run starts: bit p of word p / 64 is set where column p + 1 differs from column
// p. Column 0 always starts a run, so the run holding column c is the number of bits below
// bit c. Every word past the row's last column is clear.
template <class U>
using StartsFinder = void (*)(const U* row, int32_t cols, uint64_t* words, size_t wordCount);

// The words of columns from position 64 * w on that the vectors did not cover.
template <class U>
inline void finishStarts(const U* row, int32_t cols, uint64_t* words, size_t wordCount,
                         size_t w) {
    for (; w < wordCount; ++w) {
        uint64_t bits = 0;
        const auto from = int32_t(64 * w);
        const int32_t to = std::min<int32_t>(from + 64, cols - 1);
        for (int32_t p = from; p < to; ++p) bits |= uint64_t(row[p + 1] != row[p]) << (p - from);
        words[w] = bits;
    }
}

template <class U>
void findStartsPortable(const U* row, int32_t cols, uint64_t* words, size_t wordCount) {
    size_t w = 0;
#if defined(__SSE2__)
    // Sixteen columns a compare of 16 bytes (or fewer columns, packed to sixteen bytes).
    for (; int32_t(64 * w) + 65 <= cols; ++w) {
        uint64_t same = 0;
        for (int k = 0; k < 4; ++k) {
            const U* p = row + 64 * w + 16 * k;
            const auto at = [p](int j) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1 + j));
            };
            const auto left = [p](int j) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
            };
            uint32_t bits;
            if constexpr (sizeof(U) == 1) {
                bits = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(at(0), left(0))));
            } else if constexpr (sizeof(U) == 2) {
                bits = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(
                    _mm_cmpeq_epi16(at(0), left(0)), _mm_cmpeq_epi16(at(8), left(8)))));
            } else if constexpr (sizeof(U) == 4) {
                const __m128i a = _mm_packs_epi32(_mm_cmpeq_epi32(at(0), left(0)),
                                                  _mm_cmpeq_epi32(at(4), left(4)));
                const __m128i b = _mm_packs_epi32(_mm_cmpeq_epi32(at(8), left(8)),
                                                  _mm_cmpeq_epi32(at(12), left(12)));
                bits = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
            } else {
                // Equal where both 32-bit halves are.
                bits = 0;
                for (int j = 0; j < 8; ++j) {
                    const __m128i eq = _mm_cmpeq_epi32(at(2 * j), left(2 * j));
                    const __m128i both = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
                    bits |= uint32_t(_mm_movemask_pd(_mm_castsi128_pd(both))) << (2 * j);
                }
            }
            same |= uint64_t(bits & 0xFFFFu) << (16 * k);
        }
        words[w] = ~same;
    }
#endif
    finishStarts(row, cols, words, wordCount, w);
}

#if defined(BLOBSCOPE_X86)
// Lanes 0, 1, ... equal where the columns from p + 1 on equal their left neighbours.
template <class U>
__attribute__((target("avx2"), always_inline)) inline __m256i sameAsLeft(const U* p) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (sizeof(U) == 1) return _mm256_cmpeq_epi8(at, left);
    else if constexpr (sizeof(U) == 2) return _mm256_cmpeq_epi16(at, left);
    else if constexpr (sizeof(U) == 4) return _mm256_cmpeq_epi32(at, left);
    else return _mm256_cmpeq_epi64(at, left);
}

// Thirty-two bytes a compare.
template <class U>
__attribute__((target("avx2"))) void findStartsAvx2(const U* row, int32_t cols, uint64_t* words,
                                                    size_t wordCount) {
    size_t w = 0;
    for (; int32_t(64 * w) + 65 <= cols; ++w) {
        const U* p = row + 64 * w;
        uint64_t bits = 0;
        for (int j = 0; j < 64; j += 32) {
            uint32_t lanes;
            if constexpr (sizeof(U) == 1) {
                lanes = uint32_t(_mm256_movemask_epi8(sameAsLeft(p + j)));
            } else if constexpr (sizeof(U) == 2) {
                // Packing works within each half of the vectors: the quarters are put back
                // in order.
                const __m256i packed = _mm256_packs_epi16(sameAsLeft(p + j), sameAsLeft(p + j + 16));
                lanes = uint32_t(_mm256_movemask_epi8(_mm256_permute4x64_epi64(packed, 0xD8)));
            } else if constexpr (sizeof(U) == 4) {
                lanes = 0;
                for (int k = 0; k < 4; ++k) {
                    const __m256 same = _mm256_castsi256_ps(sameAsLeft(p + j + 8 * k));
                    lanes |= uint32_t(_mm256_movemask_ps(same)) << (8 * k);
                }
            } else {
                lanes = 0;
                for (int k = 0; k < 8; ++k) {
                    const __m256d same = _mm256_castsi256_pd(sameAsLeft(p + j + 4 * k));
                    lanes |= uint32_t(_mm256_movemask_pd(same)) << (4 * k);
                }
            }
            bits |= uint64_t(lanes) << j;
        }
        words[w] = ~bits;
    }
    finishStarts(row, cols, words, wordCount, w);
}
#endif

// Scratch of one row, indexed by its runs: their values, and (for the row above) its starts
// and the starts in the words before each.
template <class T>
struct RowRuns {
    std::vector<T> values;
    std::vector<uint64_t> starts;
    std::vector<int32_t> startsBelow;
    // Values of three runs past the last are read, and ignored.
    RowRuns(int32_t cols, size_t words)
        : values(size_t(cols) + 3), starts(words), startsBelow(words) {}
    // Index among the row's runs of the run that holds column c.
    int32_t runAt(int32_t c) const {
        const size_t w = size_t(c) >> 6;
        return startsBelow[w] + __builtin_popcountll(starts[w] & ((uint64_t(1) << (c & 63)) - 1));
    }
};

// Bit j set where v[j] equals `value`, for j in 0..3: one compare of a vector.
template <class T>
inline uint32_t equalOfFour(const T* v, T value) {
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 4) {
        const __m128i eq = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)),
                                           _mm_set1_epi32(int32_t(value)));
        return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(eq)));
    } else if constexpr (sizeof(T) == 2) {
        const __m128i eq = _mm_cmpeq_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)),
                                           _mm_set1_epi16(int16_t(value)));
        return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(eq, eq))) & 0xFu;
    } else if constexpr (sizeof(T) == 8) {
        // Equal where both 32-bit halves are.
        const __m128i splat = _mm_set1_epi64x(int64_t(value));
        uint32_t bits = 0;
        for (int k = 0; k < 2; ++k) {
            const __m128i eq = _mm_cmpeq_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 2 * k)), splat);
            const __m128i both = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
            bits |= uint32_t(_mm_movemask_pd(_mm_castsi128_pd(both))) << (2 * k);
        }
        return bits;
    } else {
        int32_t four;
        std::memcpy(&four, v, 4);
        const __m128i eq = _mm_cmpeq_epi8(_mm_cvtsi32_si128(four), _mm_set1_epi8(int8_t(value)));
        return uint32_t(_mm_movemask_epi8(eq)) & 0xFu;
    }
#endif
    return uint32_t(v[0] == value) | uint32_t(v[1] == value) << 1 | uint32_t(v[2] == value) << 2 |
           uint32_t(v[3] == value) << 3;
}

struct Scratch {
    uint16_t* first;
    int32_t* label;
    int32_t* parent;
    int32_t* rowStarts;
};

// What joining left: the index after the last run, and after the last provisional label.
struct Joined {
    int32_t runs;
    int32_t labels;
};

inline void prefetch(const char* p) {
#if defined(__SSE2__)
    _mm_prefetch(p, _MM_HINT_T0);
#else
    (void)p;
#endif
}

// Scans every row into its runs and gives each object run a provisional label: that of the
// same-valued runs of the row above that it touches, or a new one where it touches none.
// Where it touches runs of several labels, they are joined by union-find over the labels,
// the smaller root staying: labels are handed out in scan order, so a component's root is
// the label of its first run. On a label map nearly every run touches the runs of one label
// above, and takes it from the row above, which lies in the caches, without a search.
// Always inlined into a copy compiled for a machine with a population count instruction
// and one without.
template <bool Eight, class T>
__attribute__((always_inline)) inline Joined joinRows(PixelView<T> image, int32_t rows,
                                                     int32_t cols, StartsFinder<T> findStarts,
                                                     const Scratch& s) {
    const size_t words = size_t(cols) / 64 + 1;  // a word past the last column's, clear
    // A line for every run of about 16 columns, enough for a label map of small cells.
    constexpr size_t kFetchStep = 64 * (sizeof(T) < 4 ? 1 : sizeof(T) / 4);
    RowRuns<T> rowRuns[2] = {RowRuns<T>(cols, words), RowRuns<T>(cols, words)};
    uint16_t* const first = s.first;
    int32_t* const label = s.label;
    int32_t* const parent = s.parent;
    parent[0] = 0;  // the label of background runs
    int32_t next = 1, nextLabel = 1;
    for (int32_t r = 0; r < rows; ++r) {
        RowRuns<T>& here = rowRuns[r & 1];
        const RowRuns<T>& above = rowRuns[(r & 1) ^ 1];
        const T* row = image.pixels + size_t(r) * image.stride;
        findStarts(row, cols, here.starts.data(), words);
        const int32_t base = next;
        s.rowStarts[r] = base;
        // Run k of the row is run base + k; run 0 starts at column 0.
        T* const values = here.values.data();
        first[base] = 0;
        values[0] = row[0];
        int32_t count = 1;
        for (size_t w = 0; w < words; ++w) {
            here.startsBelow[w] = count - 1;
            uint64_t bits = here.starts[w];
            const auto column = int32_t(64 * w) + 1;
            while (bits != 0) {
                const int32_t c = column + __builtin_ctzll(bits);
                first[base + count] = uint16_t(c);
                values[count] = row[c];
                ++count;
                bits &= bits - 1;
            }
        }
        next = base + count;
        const int32_t* const labelsAbove = label + (r > 0 ? s.rowStarts[r - 1] : 0);
        // The next row is fetched while this one is joined, a line a run: the joins take
        // longer than reading the row, which alone would leave the memory idle meanwhile.
        const auto* const nextRow =
            reinterpret_cast<const char*>(row + (r + 1 < rows ? image.stride : 0));
        const size_t rowBytes = size_t(cols) * sizeof(T);
        for (int32_t k = 0; k < count; ++k) {
            const int32_t run = base + k;
            if (size_t(k) * kFetchStep < rowBytes) prefetch(nextRow + size_t(k) * kFetchStep);
            const T value = values[k];
            uint32_t same = 0;
            int32_t from = 0, to = -1;
            if (value == 0) {
                label[run] = 0;
                continue;
            }
            if (r > 0) {
                const int32_t a = first[run];
                const int32_t b = (k + 1 < count ? int32_t(first[run + 1]) : cols) - 1;
                from = above.runAt(Eight ? std::max(a - 1, 0) : a);
                to = above.runAt(Eight ? std::min(b + 1, cols - 1) : b);
                // The runs above of the same value, a bit each from `from` on: four are
                // compared at once, in one vector, for the one to three that a run of a
                // label map mostly touches.
                const T* const v = above.values.data() + from;
                same = equalOfFour(v, value) & ((1u << std::min(to - from + 1, 4)) - 1);
            }
            int32_t own = nextLabel;
            if (same != 0) {
                own = labelsAbove[from + __builtin_ctz(same)];
                same &= same - 1;
            }
            const auto meet = [&](int32_t q) {
                const int32_t other = labelsAbove[q];
                if (own == nextLabel) {
                    own = other;
                } else if (other != own) {
                    int32_t x = findRoot(parent, own), y = findRoot(parent, other);
                    if (y < x) std::swap(x, y);
                    parent[y] = x;
                    own = x;
                }
            };
            for (; same != 0; same &= same - 1) meet(from + __builtin_ctz(same));
            for (int32_t q = from + 4; q <= to; ++q) {  // a run over more than four above
                if (above.values[size_t(q)] == value) meet(q);
            }
            if (own == nextLabel) parent[nextLabel++] = own;
            label[run] = own;
        }
    }
    s.rowStarts[rows] = next;
    return Joined{next, nextLabel};
}

template <bool Eight, class T>
__attribute__((target("popcnt"))) Joined joinPopcount(PixelView<T> image, int32_t rows,
                                                      int32_t cols, StartsFinder<T> findStarts,
                                                      const Scratch& s) {
    return joinRows<Eight>(image, rows, cols, findStarts, s);
}
template <bool Eight, class T>
Joined joinPortable(PixelView<T> image, int32_t rows, int32_t cols, StartsFinder<T> findStarts,
                     const Scratch& s) {
    return joinRows<Eight>(image, rows, cols, findStarts, s);
}

template <bool Eight, class U>
Joined joinAll(PixelView<U> image, int32_t rows, int32_t cols, const Scratch& s, bool avx2) {
#if defined(BLOBSCOPE_X86)
    if (avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        return joinPopcount<Eight>(image, rows, cols, &findStartsAvx2<U>, s);
    }
    if (__builtin_cpu_supports("popcnt")) {
        return joinPopcount<Eight>(image, rows, cols, &findStartsPortable<U>, s);
    }
#else
    (void)avx2;
#endif
    return joinPortable<Eight>(image, rows, cols, &findStartsPortable<U>, s);
}

// The unsigned type of T's width: runs are told apart by equality alone.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
             std::conditional_t<sizeof(T) == 2, uint16_t,
             std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

}  // namespace

template <class T>
int32_t MapLabeller::label(PixelView<T> image, int32_t rows, int32_t cols,
                           Connectivity connectivity, int32_t* out, bool streamed) {
    if (rows <= 0 || cols <= 0) return 0;
    const size_t bound = maxRunsOf(rows, cols);
    first_.resize(bound + 1);  // the run after the last one's first column is read, unused
    label_.resize(bound);
    parent_.resize(bound);
    rowStarts_.assign(size_t(rows) + 1, 0);
    const Scratch s{first_.data(), label_.data(), parent_.data(), rowStarts_.data()};
    using U = Bits<T>;
    const PixelView<U> bits{reinterpret_cast<const U*>(image.pixels), image.stride};
    const Joined joined = connectivity == Connectivity::eight
                              ? joinAll<true>(bits, rows, cols, s, avx2_)
                              : joinAll<false>(bits, rows, cols, s, avx2_);
    // Parents are smaller labels: in one forward pass each root takes the next id, every
    // other label the id its parent took already. Without a branch: whether a label is a
    // root cannot be foreseen on an image of small regions.
    int32_t* const parent = parent_.data();
    int32_t nextId = 1;
    for (int32_t x = 1; x < joined.labels; ++x) {
        const int32_t up = parent[x];
        const int32_t isRoot = int32_t(up == x);
        parent[x] = (parent[up] & (isRoot - 1)) | (nextId & -isRoot);
        nextId += isRoot;
    }
    write(rows, cols, out, streamed);
    return nextId - 1;
}

// Each run is written with its label's id (0 for the background): each store may spill over
// the pixels after its run, which a later one writes again.
void MapLabeller::write(int32_t rows, int32_t cols, int32_t* out, bool streamed) {
    const size_t width = size_t(cols);
    std::vector<int32_t> cached(streamed ? width + 64 / sizeof(int32_t) : 0);
    const int32_t* const imageEnd = out + size_t(rows) * width;
    const uint16_t* const first = first_.data();
    const int32_t* const label = label_.data();
    const int32_t* const id = parent_.data();
    for (int32_t r = 0; r < rows; ++r) {
        int32_t* const row = streamed ? cached.data() : out + size_t(r) * width;
        const int32_t* const end = streamed ? cached.data() + cached.size() : imageEnd;
        const int32_t rowEnd = rowStarts_[size_t(r) + 1];
        for (int32_t i = rowStarts_[size_t(r)]; i < rowEnd; ++i) {
            const size_t from = first[i];
            const size_t to = i + 1 < rowEnd ? first[i + 1] : width;
            writeRunSpilling(row + from, to - from, id[label[i]], end);
        }
        if (streamed) copyStreaming(row, out + size_t(r) * width, width);
    }
    if (streamed) finishStreaming();
}

#define BLOBSCOPE_MAP_LABELLER(T)                                                        \
    template int32_t MapLabeller::label(PixelView<T>, int32_t, int32_t, Connectivity, \
                                        int32_t*, bool);
BLOBSCOPE_MAP_LABELLER(int8_t)
BLOBSCOPE_MAP_LABELLER(uint8_t)
BLOBSCOPE_MAP_LABELLER(int16_t)
BLOBSCOPE_MAP_LABELLER(uint16_t)
BLOBSCOPE_MAP_LABELLER(int32_t)
BLOBSCOPE_MAP_LABELLER(uint32_t)
BLOBSCOPE_MAP_LABELLER(int64_t)
BLOBSCOPE_MAP_LABELLER(uint64_t)
#undef BLOBSCOPE_MAP_LABELLER

}  // namespace blobscope
