#include "engine/mask_labeller.h"

#include <algorithm>
#include <cstring>

#include "runtime/run_writing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blobscope {
namespace {

// Bit k of the word: column c + k of `row` is not 0, for the 64 columns from c on.
inline uint64_t objectBits64(const uint8_t* row, int32_t c) {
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

// The object pixels of a row as bits, column c at bit c + 1 of the words, so that the
// column before the first has a bit (always clear) too; words past the row are clear.
inline void rowBits(const uint8_t* row, int32_t cols, uint64_t* words, size_t wordCount) {
    std::fill(words, words + wordCount, uint64_t(0));
    int32_t c = 0;
    for (; c + 64 <= cols; c += 64) {
        const uint64_t bits = objectBits64(row, c);
        const int32_t b = c + 1;
        words[b >> 6] |= bits << (b & 63);
        words[(b >> 6) + 1] |= bits >> 1 >> (63 - (b & 63));
    }
    for (; c < cols; ++c) {
        const int32_t b = c + 1;
        words[b >> 6] |= uint64_t(row[c] != 0) << (b & 63);
    }
}

inline int32_t findRoot(int32_t* parent, int32_t x) {
    while (parent[x] != x) {
        const int32_t up = parent[parent[x]];
        parent[x] = up;
        x = up;
    }
    return x;
}

// The edges of one row's bitmask and, for each word, how many edges of each kind lie in
// the words before it: the number of runs that start at or before a column, or end before
// one, is then a count of bits.
struct RowEdges {
    std::vector<uint64_t> starts, ends;
    std::vector<int32_t> startsBelow, endsBelow;  // in the words before
    explicit RowEdges(size_t words)
        : starts(words, 0), ends(words, 0), startsBelow(words, 0), endsBelow(words, 0) {}
    // Runs that start at or before bit b.
    int32_t startsUpToBit(int32_t b) const {
        return startsBelow[size_t(b >> 6)] +
               __builtin_popcountll(starts[size_t(b >> 6)] & (~uint64_t(0) >> (63 - (b & 63))));
    }
    // Runs that end before bit b.
    int32_t endsBeforeBit(int32_t b) const {
        return endsBelow[size_t(b >> 6)] +
               __builtin_popcountll(ends[size_t(b >> 6)] & ((uint64_t(1) << (b & 63)) - 1));
    }
};

struct Scratch {
    uint16_t* first;
    uint16_t* last;
    int32_t* label;
    int32_t* rowStarts;
};

// Scans every row into its object runs and joins them with the runs of the row above that
// they touch; returns the runs. Always inlined into a copy compiled for a machine with a
// population count instruction and one without.
template <bool Eight>
__attribute__((always_inline)) inline int32_t joinRows(PixelView<uint8_t> image, int32_t rows,
                                                      int32_t cols, const Scratch& s) {
    constexpr int32_t reach = Eight ? 1 : 0;
    const size_t words = size_t(cols + 2 + 63) / 64 + 1;
    std::vector<uint64_t> bits(words);
    RowEdges edges[2] = {RowEdges(words), RowEdges(words)};
    int32_t* const parent = s.label;
    int32_t next = 0;
    for (int32_t r = 0; r < rows; ++r) {
        RowEdges& here = edges[r & 1];
        const RowEdges& above = edges[(r & 1) ^ 1];
        rowBits(image.pixels + size_t(r) * image.stride, cols, bits.data(), words);
        const int32_t base = next;
        s.rowStarts[r] = base;
        int32_t starts = 0, ends = 0;
        int32_t nextStart = base, nextEnd = base;
        for (size_t w = 0; w < words; ++w) {
            const uint64_t x = bits[w];
            const uint64_t left = (x << 1) | (w > 0 ? bits[w - 1] >> 63 : 0);
            const uint64_t right = (x >> 1) | (w + 1 < words ? bits[w + 1] << 63 : 0);
            uint64_t rise = x & ~left, fall = x & ~right;
            here.starts[w] = rise;
            here.ends[w] = fall;
            here.startsBelow[w] = starts;
            here.endsBelow[w] = ends;
            starts += __builtin_popcountll(rise);
            ends += __builtin_popcountll(fall);
            // Bit b is column b - 1.
            const auto column = int32_t(w * 64) - 1;
            while (rise != 0) {
                s.first[nextStart++] = uint16_t(column + __builtin_ctzll(rise));
                rise &= rise - 1;
            }
            while (fall != 0) {
                s.last[nextEnd++] = uint16_t(column + __builtin_ctzll(fall));
                fall &= fall - 1;
            }
        }
        next = nextStart;
        if (r == 0) {
            for (int32_t i = base; i < next; ++i) parent[i] = i;
            continue;
        }
        const int32_t aboveBase = s.rowStarts[r - 1];
        for (int32_t i = base; i < next; ++i) {
            // The runs above that end at or after column first - reach (bit first + 1 -
            // reach) and start at or before column last + reach.
            const int32_t from = above.endsBeforeBit(int32_t(s.first[i]) + 1 - reach);
            const int32_t to = above.startsUpToBit(int32_t(s.last[i]) + 1 + reach);
            if (from >= to) {
                parent[i] = i;
                continue;
            }
            // The smaller root stays, so a root is always its region's first run.
            int32_t root = findRoot(parent, aboveBase + from);
            for (int32_t k = from + 1; k < to; ++k) {
                int32_t other = findRoot(parent, aboveBase + k);
                if (other == root) continue;
                if (other < root) std::swap(other, root);
                parent[other] = root;
            }
            parent[i] = root;
        }
    }
    s.rowStarts[rows] = next;
    return next;
}

__attribute__((target("popcnt"))) int32_t joinEightPopcount(PixelView<uint8_t> image, int32_t rows,
                                                           int32_t cols, const Scratch& s) {
    return joinRows<true>(image, rows, cols, s);
}
__attribute__((target("popcnt"))) int32_t joinFourPopcount(PixelView<uint8_t> image, int32_t rows,
                                                          int32_t cols, const Scratch& s) {
    return joinRows<false>(image, rows, cols, s);
}
int32_t joinEight(PixelView<uint8_t> image, int32_t rows, int32_t cols, const Scratch& s) {
    return joinRows<true>(image, rows, cols, s);
}
int32_t joinFour(PixelView<uint8_t> image, int32_t rows, int32_t cols, const Scratch& s) {
    return joinRows<false>(image, rows, cols, s);
}

}  // namespace

bool MaskLabeller::isTwoValued(PixelView<uint8_t> image, int32_t rows, int32_t cols) {
    uint8_t value = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = image.pixels + size_t(r) * image.stride;
        int32_t c = 0;
        if (value == 0) {
            while (c < cols && row[c] == 0) ++c;
            if (c == cols) continue;
            value = row[c];
        }
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128(), other = _mm_set1_epi8(char(value));
        for (; c + 16 <= cols; c += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
            const __m128i either = _mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, other));
            if (_mm_movemask_epi8(either) != 0xFFFF) return false;
        }
#endif
        for (; c < cols; ++c) {
            if (row[c] != 0 && row[c] != value) return false;
        }
    }
    return true;
}

int32_t MaskLabeller::label(PixelView<uint8_t> image, int32_t rows, int32_t cols,
                            Connectivity connectivity, int32_t* out, bool streamed) {
    if (rows <= 0 || cols <= 0) return 0;
    const size_t bound = maxRunsOf(rows, cols);
    first_.reset(new uint16_t[bound]);
    last_.reset(new uint16_t[bound]);
    label_.reset(new int32_t[bound]);
    rowStarts_.assign(size_t(rows) + 1, 0);
    const Scratch s{first_.get(), last_.get(), label_.get(), rowStarts_.data()};
    const bool popcount = __builtin_cpu_supports("popcnt");
    const bool eight = connectivity == Connectivity::eight;
    const int32_t runs = eight ? (popcount ? joinEightPopcount : joinEight)(image, rows, cols, s)
                               : (popcount ? joinFourPopcount : joinFour)(image, rows, cols, s);
    // Parents are earlier runs: in one forward pass each root takes the next id, and every
    // other run the id its parent took already. Without a branch: whether a run is a root
    // cannot be foreseen on an image of small regions.
    int32_t* const label = label_.get();
    int32_t nextId = 1;
    for (int32_t i = 0; i < runs; ++i) {
        const int32_t up = label[i];
        const int32_t isRoot = int32_t(up == i);
        label[i] = (label[up] & (isRoot - 1)) | (nextId & -isRoot);
        nextId += isRoot;
    }
    write(rows, cols, out, streamed);
    return nextId - 1;
}

// Each row is written run by run, the background before each run and after the last: each
// store may spill over the pixels after it, which a later one writes again.
void MaskLabeller::write(int32_t rows, int32_t cols, int32_t* out, bool streamed) {
    const size_t width = size_t(cols);
    std::vector<int32_t> cached(streamed ? width + 64 / sizeof(int32_t) : 0);
    const int32_t* const imageEnd = out + size_t(rows) * width;
    for (int32_t r = 0; r < rows; ++r) {
        int32_t* const row = streamed ? cached.data() : out + size_t(r) * width;
        const int32_t* const end = streamed ? cached.data() + cached.size() : imageEnd;
        size_t c = 0;
        for (int32_t i = rowStarts_[size_t(r)]; i < rowStarts_[size_t(r) + 1]; ++i) {
            const size_t from = first_[size_t(i)], to = size_t(last_[size_t(i)]) + 1;
            writeRunSpilling(row + c, from - c, int32_t(0), end);
            writeRunSpilling(row + from, to - from, label_[size_t(i)], end);
            c = to;
        }
        std::fill(row + c, row + width, 0);
        if (streamed) copyStreaming(row, out + size_t(r) * width, width);
    }
    if (streamed) finishStreaming();
}

}  // namespace blobscope
