#include "engine/mask_regions.h"

#include <algorithm>
#include <new>

#include "engine/bit_kernels.h"
#include "engine/mask_labeller.h"

namespace blobscope {
namespace {

// Word `w` of a bitmask row shifted so that bit c holds column c - 1 (the left neighbours),
// or column c + 1 (the right neighbours); outside the row, clear.
inline uint64_t leftOf(const uint64_t* row, size_t w) {
    return (row[w] << 1) | (w > 0 ? row[w - 1] >> 63 : 0);
}
inline uint64_t rightOf(const uint64_t* row, size_t w, size_t words) {
    return (row[w] >> 1) | (w + 1 < words ? row[w + 1] << 63 : 0);
}

// Bits c..63 set, and bits 0..c set.
inline uint64_t fromBit(int32_t c) { return ~uint64_t(0) << (c & 63); }
inline uint64_t upToBit(int32_t c) { return ~uint64_t(0) >> (63 - (c & 63)); }

// The sum of the positions (0..63) of the bits set in x: each bit of a position is counted
// over the bits whose position has it.
__attribute__((always_inline)) inline int64_t bitPositionSum(uint64_t x) {
    return __builtin_popcountll(x & 0xAAAAAAAAAAAAAAAAull) +
           (int64_t(__builtin_popcountll(x & 0xCCCCCCCCCCCCCCCCull)) << 1) +
           (int64_t(__builtin_popcountll(x & 0xF0F0F0F0F0F0F0F0ull)) << 2) +
           (int64_t(__builtin_popcountll(x & 0xFF00FF00FF00FF00ull)) << 3) +
           (int64_t(__builtin_popcountll(x & 0xFFFF0000FFFF0000ull)) << 4) +
           (int64_t(__builtin_popcountll(x & 0xFFFFFFFF00000000ull)) << 5);
}

// The edges of one bitmask row and, for each word, how many edges of each kind lie in the
// words before it: the number of runs that start at or before a column, or end before one,
// is then a count of bits.
struct RowEdges {
    std::vector<uint64_t> starts, ends;
    std::vector<int32_t> startsBelow, endsBelow;
    explicit RowEdges(size_t words)
        : starts(words, 0), ends(words, 0), startsBelow(words, 0), endsBelow(words, 0) {}
    // Runs that start at or before column c, 0 <= c < 64 * words.
    __attribute__((always_inline)) int32_t startsUpTo(int32_t c) const {
        const auto w = size_t(c >> 6);
        return startsBelow[w] + __builtin_popcountll(starts[w] & upToBit(c));
    }
    // Runs that end before column c, c < 64 * words.
    __attribute__((always_inline)) int32_t endsBefore(int32_t c) const {
        if (c <= 0) return 0;
        const auto w = size_t(c >> 6);
        return endsBelow[w] + __builtin_popcountll(ends[w] & ~fromBit(c));
    }
};

// What the passes work on: the bitmask, rows x words, and room for the runs.
struct Scratch {
    const uint64_t* bits;
    int32_t rows;
    int32_t cols;
    size_t words;
    uint16_t* first;
    uint16_t* last;
    int32_t* label;
    int32_t* rowStarts;
};

// Scans every bitmask row into its object runs and joins them with the runs of the row above
// that they touch; returns the number of regions. Always inlined into a copy compiled for a
// machine with a population count instruction and one without.
template <bool Eight>
__attribute__((always_inline)) inline int32_t joinAll(const Scratch& s) {
    constexpr int32_t reach = Eight ? 1 : 0;
    const size_t words = s.words;
    const int32_t rows = s.rows;
    RowEdges edges[2] = {RowEdges(words), RowEdges(words)};
    uint16_t* const first = s.first;
    uint16_t* const last = s.last;
    int32_t* const parent = s.label;
    int32_t next = 0;
    int64_t lost = 0;  // roots hung on another root
    for (int32_t r = 0; r < rows; ++r) {
        RowEdges& here = edges[r & 1];
        const RowEdges& above = edges[(r & 1) ^ 1];
        const uint64_t* row = s.bits + size_t(r) * words;
        const int32_t base = next;
        s.rowStarts[r] = base;
        int32_t starts = 0, ends = 0;
        int32_t nextEnd = base;
        for (size_t w = 0; w < words; ++w) {
            const uint64_t x = row[w];
            uint64_t rise = x & ~leftOf(row, w), fall = x & ~rightOf(row, w, words);
            here.starts[w] = rise;
            here.ends[w] = fall;
            here.startsBelow[w] = starts;
            here.endsBelow[w] = ends;
            starts += __builtin_popcountll(rise);
            ends += __builtin_popcountll(fall);
            const auto column = int32_t(w * 64);
            while (rise != 0) {
                first[next++] = uint16_t(column + __builtin_ctzll(rise));
                rise &= rise - 1;
            }
            while (fall != 0) {
                last[nextEnd++] = uint16_t(column + __builtin_ctzll(fall));
                fall &= fall - 1;
            }
        }
        if (r == 0) {
            for (int32_t i = base; i < next; ++i) parent[i] = i;
            continue;
        }
        const int32_t aboveBase = s.rowStarts[r - 1];
        for (int32_t i = base; i < next; ++i) {
            // The runs above that end at or after column first - reach and start at or
            // before column last + reach.
            const int32_t from = above.endsBefore(int32_t(first[i]) - reach);
            const int32_t to = above.startsUpTo(int32_t(last[i]) + reach);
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
                ++lost;
            }
            parent[i] = root;
            ++lost;
        }
    }
    s.rowStarts[rows] = next;
    return int32_t(int64_t(next) - lost);
}

// Parents are earlier runs: in one forward pass each root takes the next id and files its
// record, and every other run takes the id its parent took already and widens its region's
// box; every run adds its sums to its region's, records[id - 1] and sums[id - 1].
__attribute__((always_inline)) inline void fileAll(const Scratch& s, int32_t value,
                                                   RegionRecord* records, PixelSums* sums) {
    const size_t words = s.words;
    const int32_t rows = s.rows, cols = s.cols;
    std::vector<uint64_t> inner(words);
    std::vector<int64_t> squares(size_t(cols) + 1, 0);  // [c]: the sum of k * k for k < c
    for (size_t c = 1; c < squares.size(); ++c) {
        squares[c] = squares[c - 1] + int64_t(c - 1) * int64_t(c - 1);
    }
    const uint16_t* const first = s.first;
    const uint16_t* const last = s.last;
    int32_t* const label = s.label;
    int32_t nextId = 1;
    for (int32_t r = 0; r < rows; ++r) {
        // The row's inner pixels: object pixels whose four neighbours are object pixels.
        // Every pixel of the first and last rows is a boundary pixel.
        const uint64_t* row = s.bits + size_t(r) * words;
        if (r == 0 || r == rows - 1) {
            std::fill(inner.begin(), inner.end(), uint64_t(0));
        } else {
            const uint64_t* up = row - words;
            const uint64_t* down = row + words;
            for (size_t w = 0; w < words; ++w) {
                inner[w] = row[w] & up[w] & down[w] & leftOf(row, w) & rightOf(row, w, words);
            }
        }
        const int64_t y = r;
        for (int32_t i = s.rowStarts[r]; i < s.rowStarts[r + 1]; ++i) {
            const int32_t a = first[i], b = last[i];
            const int32_t up = label[i];
            const int64_t n = b - a + 1;
            const int64_t sumX = int64_t(uint64_t((a + b) * n) >> 1);
            // The inner pixels of the run, word by word: most runs lie in one word.
            int64_t innerCount = 0, innerSumX = 0;
            const int32_t wa = a >> 6, wb = b >> 6;
            for (int32_t w = wa; w <= wb; ++w) {
                uint64_t x = inner[size_t(w)];
                if (w == wa) x &= fromBit(a);
                if (w == wb) x &= upToBit(b);
                if (x == 0) continue;
                const int64_t k = __builtin_popcountll(x);
                innerCount += k;
                innerSumX += int64_t(w) * 64 * k + bitPositionSum(x);
            }
            const int64_t edgeCount = n - innerCount;
            PixelSums* sum;
            if (up == i) {
                const int32_t id = nextId++;
                label[i] = id;
                records[id - 1] = RegionRecord{id, value, Pixel{uint16_t(r), uint16_t(a)},
                                               Box{uint16_t(r), uint16_t(a), uint16_t(r), uint16_t(b)}};
                sum = sums + (id - 1);  // zero: PixelSums initialises its members
            } else {
                const int32_t id = label[up];
                label[i] = id;
                Box& box = records[id - 1].box;
                box.rowMax = uint16_t(r);
                box.colMin = std::min(box.colMin, uint16_t(a));
                box.colMax = std::max(box.colMax, uint16_t(b));
                sum = sums + (id - 1);
            }
            sum->count += n;
            sum->sumX += sumX;
            sum->sumXX += squares[size_t(b) + 1] - squares[size_t(a)];
            sum->sumY += y * n;
            sum->sumYY += y * y * n;
            sum->sumXY += y * sumX;
            sum->boundaryCount += edgeCount;
            sum->boundarySumX += sumX - innerSumX;
            sum->boundarySumY += y * edgeCount;
        }
    }
}

__attribute__((target("popcnt"))) int32_t joinFourPopcount(const Scratch& s) { return joinAll<false>(s); }
__attribute__((target("popcnt"))) int32_t joinEightPopcount(const Scratch& s) { return joinAll<true>(s); }
int32_t joinFour(const Scratch& s) { return joinAll<false>(s); }
int32_t joinEight(const Scratch& s) { return joinAll<true>(s); }
__attribute__((target("popcnt"))) void filePopcount(const Scratch& s, int32_t value,
                                                    RegionRecord* records, PixelSums* sums) {
    fileAll(s, value, records, sums);
}
void fileWithout(const Scratch& s, int32_t value, RegionRecord* records, PixelSums* sums) {
    fileAll(s, value, records, sums);
}

}  // namespace

int32_t MaskRegions::label(PixelView<uint8_t> image, int32_t rows, int32_t cols, bool signedBytes,
                           Connectivity connectivity) {
    records_.clear();
    sums_.clear();
    if (rows <= 0 || cols <= 0) return 0;
    words_ = size_t(cols + 63) / 64 + 1;
    bits_.resize(size_t(rows) * words_);
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* pixels = image.pixels + size_t(r) * image.stride;
        uint64_t* out = bits_.data() + size_t(r) * words_;
        int32_t c = 0;
        for (; c + 64 <= cols; c += 64) out[c >> 6] = objectBits64(pixels, c);
        std::fill(out + (c >> 6), out + words_, uint64_t(0));
        for (; c < cols; ++c) out[c >> 6] |= uint64_t(pixels[c] != 0) << (c & 63);
    }
    // The bitmask is read from here on: the image may change, the runs stay within room.
    const size_t bound = MaskLabeller::maxRunsOf(rows, cols);
    first_.resize(bound);
    last_.resize(bound);
    label_.resize(bound);
    rowStarts_.assign(size_t(rows) + 1, 0);
    const Scratch s{bits_.data(), rows, cols, words_, first_.data(), last_.data(), label_.data(),
                    rowStarts_.data()};
    const bool popcount = __builtin_cpu_supports("popcnt");
    const bool eight = connectivity == Connectivity::eight;
    const int32_t regions = eight ? (popcount ? joinEightPopcount : joinEight)(s)
                                  : (popcount ? joinFourPopcount : joinFour)(s);
    // The regions' one value, read where the first of them begins.
    int32_t value = 0;
    if (regions > 0) {
        size_t firstRow = 0;
        while (rowStarts_[firstRow + 1] == 0) ++firstRow;
        const uint8_t byte = image.pixels[firstRow * image.stride + first_[0]];
        value = signedBytes ? int32_t(int8_t(byte)) : int32_t(byte);
    }
    records_.resize(size_t(regions));
    sums_.resize(size_t(regions));
    (popcount ? filePopcount : fileWithout)(s, value, records_.data(), sums_.data());
    return regions;
}

}  // namespace blobscope
