#include "engine/mask_labeller.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/bit_kernels.h"
#include "runtime/row_bands.h"
#include "runtime/run_writing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blobscope {
namespace {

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

// What joining a band of rows leaves: the end of its runs and how many of them are roots.
struct BandJoin {
    int32_t end = 0;
    int32_t roots = 0;
};

// Scans every row into its object runs, numbered from `firstRun` on, and joins them with the
// runs of the row above that they touch; `s.rowStarts` is that of the first row. Always
// inlined into a copy compiled for a machine with a population count instruction and one
// without.
template <bool Eight>
__attribute__((always_inline)) inline BandJoin joinRows(PixelView<uint8_t> image, int32_t rows,
                                                       int32_t cols, const Scratch& s,
                                                       int32_t firstRun) {
    constexpr int32_t reach = Eight ? 1 : 0;
    const size_t words = size_t(cols + 2 + 63) / 64 + 1;
    std::vector<uint64_t> bits(words);
    RowEdges edges[2] = {RowEdges(words), RowEdges(words)};
    int32_t* const parent = s.label;
    int32_t next = firstRun, roots = 0;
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
            roots += next - base;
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
                ++roots;
                continue;
            }
            // The smaller root stays, so a root is always its region's first run.
            int32_t root = findRoot(parent, aboveBase + from);
            for (int32_t k = from + 1; k < to; ++k) {
                int32_t other = findRoot(parent, aboveBase + k);
                if (other == root) continue;
                if (other < root) std::swap(other, root);
                parent[other] = root;
                --roots;
            }
            parent[i] = root;
        }
    }
    return BandJoin{next, roots};
}

__attribute__((target("popcnt"))) BandJoin joinEightPopcount(PixelView<uint8_t> image, int32_t rows,
                                                            int32_t cols, const Scratch& s,
                                                            int32_t firstRun) {
    return joinRows<true>(image, rows, cols, s, firstRun);
}
__attribute__((target("popcnt"))) BandJoin joinFourPopcount(PixelView<uint8_t> image, int32_t rows,
                                                           int32_t cols, const Scratch& s,
                                                           int32_t firstRun) {
    return joinRows<false>(image, rows, cols, s, firstRun);
}
BandJoin joinEight(PixelView<uint8_t> image, int32_t rows, int32_t cols, const Scratch& s,
                   int32_t firstRun) {
    return joinRows<true>(image, rows, cols, s, firstRun);
}
BandJoin joinFour(PixelView<uint8_t> image, int32_t rows, int32_t cols, const Scratch& s,
                  int32_t firstRun) {
    return joinRows<false>(image, rows, cols, s, firstRun);
}

using JoinFunction = BandJoin (*)(PixelView<uint8_t>, int32_t, int32_t, const Scratch&, int32_t);

JoinFunction joinFunction(Connectivity connectivity) {
    static const bool popcount = __builtin_cpu_supports("popcnt");
    if (connectivity == Connectivity::eight) return popcount ? joinEightPopcount : joinEight;
    return popcount ? joinFourPopcount : joinFour;
}

// The union-find of the seams, on all bands' runs at once from several threads: every link
// is an ancestor of the run it is stored at, so that a link overwritten by another thread
// meanwhile is still a way to the root, and a root is hung only by swapping its own index
// for an earlier run's. A link is stored with release and read with acquire (plain moves on
// x86): a way that leads into a band joined on another thread, through a link stored by a
// third, then also sees that band's own links.
inline int32_t load(const int32_t* parent, int32_t x) {
    return __atomic_load_n(parent + x, __ATOMIC_ACQUIRE);
}

inline int32_t findShared(int32_t* parent, int32_t x) {
    for (;;) {
        const int32_t up = load(parent, x);
        if (up == x) return x;
        const int32_t upper = load(parent, up);
        if (upper == up) return up;
        __atomic_store_n(parent + x, upper, __ATOMIC_RELEASE);  // halves the way for the next
        x = upper;
    }
}

// Joins the regions of runs a and b; returns the root that was hung on the other, -1 where
// they were joined already.
inline int32_t uniteShared(int32_t* parent, int32_t a, int32_t b) {
    for (;;) {
        a = findShared(parent, a);
        b = findShared(parent, b);
        if (a == b) return -1;
        if (a < b) std::swap(a, b);
        int32_t expected = a;
        if (__atomic_compare_exchange_n(parent + a, &expected, b, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return a;
        }
    }
}

}  // namespace

// Rows [rowBegin, rowEnd) of the image; its runs lie in [firstRun, runEnd).
struct MaskLabeller::Band {
    int32_t rowBegin = 0, rowEnd = 0;
    int32_t firstRun = 0, runEnd = 0;
    int32_t roots = 0;           // by its own join; the seams hang some of them
    std::atomic<int32_t> hung{0};  // its roots that the seams hung on earlier runs
    int32_t firstId = 0;
    // The links of its runs that point into a band above (roots that seams hung there, and
    // runs whose way to their root a seam halved), in run order, then the ids they stand for.
    std::vector<int32_t> crossings, crossingIds;
    // The end of the runs of row r of the band.
    int32_t rowEndRun(const std::vector<int32_t>& rowStarts, int32_t r) const {
        return r + 1 < rowEnd ? rowStarts[size_t(r) + 1] : runEnd;
    }
};

namespace {

// The one value other than 0 of a two-valued image, 0 where it has none, -1 where it has
// more than one.
int32_t objectValue(PixelView<uint8_t> image, int32_t rows, int32_t cols) {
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
            if (_mm_movemask_epi8(either) != 0xFFFF) return -1;
        }
#endif
        for (; c < cols; ++c) {
            if (row[c] != 0 && row[c] != value) return -1;
        }
    }
    return value;
}

}  // namespace

bool MaskLabeller::isTwoValued(PixelView<uint8_t> image, int32_t rows, int32_t cols) {
    return objectValue(image, rows, cols) >= 0;
}

int32_t MaskLabeller::label(PixelView<uint8_t> image, int32_t rows, int32_t cols,
                            Connectivity connectivity, int32_t* out, bool streamed,
                            int64_t bands) {
    if (rows <= 0 || cols <= 0) return 0;
    bands = std::min<int64_t>(bands, rows);
    if (bands <= 1 && !isTwoValued(image, rows, cols)) return -1;
    const size_t bound = maxRunsOf(rows, cols);
    first_.resize(bound);
    last_.resize(bound);
    label_.resize(bound);
    rowStarts_.assign(size_t(rows) + 1, 0);
    if (bands > 1) return labelBands(image, rows, cols, connectivity, out, streamed, bands);
    const Scratch s{first_.data(), last_.data(), label_.data(), rowStarts_.data()};
    const int32_t runs = joinFunction(connectivity)(image, rows, cols, s, 0).end;
    rowStarts_[size_t(rows)] = runs;
    // Parents are earlier runs: in one forward pass each root takes the next id, and every
    // other run the id its parent took already. Without a branch: whether a run is a root
    // cannot be foreseen on an image of small regions.
    int32_t* const label = label_.data();
    int32_t nextId = 1;
    for (int32_t i = 0; i < runs; ++i) {
        const int32_t up = label[i];
        const int32_t isRoot = int32_t(up == i);
        label[i] = (label[up] & (isRoot - 1)) | (nextId & -isRoot);
        nextId += isRoot;
    }
    write(0, rows, runs, cols, out, streamed, nullptr);
    return nextId - 1;
}

// Three passes over the bands, each on threads. Each band checks its values and is joined,
// pointing the runs of its first and last rows at their roots (the seams meet them again
// and again); a seam is joined as soon as both its bands are, by the thread of the second.
// Then each band numbers its runs, a run linked into a band above taking a mark (-1 - its
// place among the band's crossings), as that band may still be numbering; and each band
// works out the ids of its marks and writes its rows.
int32_t MaskLabeller::labelBands(PixelView<uint8_t> image, int32_t rows, int32_t cols,
                                 Connectivity connectivity, int32_t* out, bool streamed,
                                 int64_t count) {
    std::vector<Band> bands(static_cast<size_t>(count));
    for (size_t b = 0; b < bands.size(); ++b) {
        Band& band = bands[b];
        band.rowBegin = int32_t(int64_t(b) * rows / count);
        band.rowEnd = int32_t((int64_t(b) + 1) * rows / count);
        band.firstRun = int32_t(maxRunsOf(band.rowBegin, cols));
    }
    int32_t* const parent = label_.data();
    const uint16_t* const first = first_.data();
    const uint16_t* const last = last_.data();
    // The band that holds run x.
    const auto bandOf = [&](int32_t x) -> Band& {
        const auto after = std::upper_bound(bands.begin(), bands.end(), x,
                                            [](int32_t i, const Band& band) { return i < band.firstRun; });
        return *(after - 1);
    };
    // Seam k lies between bands k and k + 1: each run of the lower row is joined with the
    // runs of the upper row that end at or after its first column - reach and start at or
    // before its last + reach.
    const int32_t reach = connectivity == Connectivity::eight ? 1 : 0;
    const auto joinSeam = [&](size_t seam) {
        const Band& upper = bands[seam];
        const Band& lower = bands[seam + 1];
        int32_t k = rowStarts_[size_t(upper.rowEnd) - 1];
        const int32_t upperEnd = upper.runEnd;
        const int32_t lowerEnd = lower.rowEndRun(rowStarts_, lower.rowBegin);
        for (int32_t j = lower.firstRun; j < lowerEnd; ++j) {
            const int32_t from = first[j], to = last[j];
            while (k < upperEnd && int32_t(last[k]) + reach < from) ++k;
            for (int32_t m = k; m < upperEnd && int32_t(first[m]) <= to + reach; ++m) {
                const int32_t hung = uniteShared(parent, m, j);
                if (hung >= 0) bandOf(hung).hung.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    // How many of each seam's two bands are joined: the second to be joins the seam, with
    // every write of the first to be in sight.
    const std::unique_ptr<std::atomic<int32_t>[]> joinedBands(new std::atomic<int32_t>[bands.size()]);
    for (size_t k = 0; k < bands.size(); ++k) joinedBands[k].store(0, std::memory_order_relaxed);
    const auto bandJoined = [&](size_t seam) {
        if (joinedBands[seam].fetch_add(1, std::memory_order_acq_rel) == 1) joinSeam(seam);
    };
    std::atomic<bool> severalValues{false};
    std::vector<int32_t> values(bands.size(), 0);
    const JoinFunction join = joinFunction(connectivity);
    onThreads(bands.size(), [&](size_t b) {
        Band& band = bands[b];
        const PixelView<uint8_t> rowsOfBand{image.pixels + size_t(band.rowBegin) * image.stride,
                                            image.stride};
        values[b] = objectValue(rowsOfBand, band.rowEnd - band.rowBegin, cols);
        if (values[b] < 0) severalValues.store(true, std::memory_order_relaxed);
        // A band that finds several values leaves its seams unjoined, and all is given up.
        if (severalValues.load(std::memory_order_relaxed)) return;
        const Scratch s{first_.data(), last_.data(), parent, rowStarts_.data() + band.rowBegin};
        const BandJoin joined = join(rowsOfBand, band.rowEnd - band.rowBegin, cols, s, band.firstRun);
        band.runEnd = joined.end;
        band.roots = joined.roots;
        const int32_t firstRowEnd = band.rowEndRun(rowStarts_, band.rowBegin);
        for (int32_t i = band.firstRun; i < firstRowEnd; ++i) parent[i] = findRoot(parent, i);
        for (int32_t i = std::max(firstRowEnd, rowStarts_[size_t(band.rowEnd) - 1]); i < band.runEnd; ++i) {
            parent[i] = findRoot(parent, i);
        }
        if (b > 0) bandJoined(b - 1);
        if (b + 1 < bands.size()) bandJoined(b);
    });
    int32_t value = 0;
    for (const int32_t v : values) {
        if (v < 0 || (v != 0 && value != 0 && v != value)) return -1;
        if (v != 0) value = v;
    }
    int32_t nextId = 1;
    for (Band& band : bands) {
        band.firstId = nextId;
        nextId += band.roots - band.hung.load(std::memory_order_relaxed);
    }
    onThreads(bands.size(), [&](size_t b) {
        Band& band = bands[b];
        int32_t id = band.firstId;
        for (int32_t i = band.firstRun; i < band.runEnd; ++i) {
            const int32_t up = parent[i];
            // Seldom: a root that a seam hung on a run above, or a run along a seam whose
            // way to its root the seam's join halved.
            if (up < band.firstRun) {
                parent[i] = -1 - int32_t(band.crossings.size());
                band.crossings.push_back(up);
                continue;
            }
            const int32_t isRoot = int32_t(up == i);
            parent[i] = (parent[up] & (isRoot - 1)) | (id & -isRoot);
            id += isRoot;
        }
    });
    onThreads(bands.size(), [&](size_t b) {
        Band& band = bands[b];
        band.crossingIds.resize(band.crossings.size());
        for (size_t k = 0; k < band.crossings.size(); ++k) {
            int32_t x = band.crossings[k];
            int32_t id = parent[x];
            while (id < 0) {  // a mark of the band above, which leads further up
                x = bandOf(x).crossings[size_t(-1 - id)];
                id = parent[x];
            }
            band.crossingIds[k] = id;
        }
        write(band.rowBegin, band.rowEnd, band.runEnd, cols, out, streamed,
              band.crossingIds.data());
    });
    return nextId - 1;
}

// Each row is written run by run, the background before each run and after the last: each
// store may spill over the pixels after it, which a later one writes again, but never past
// the last row, which another thread may be writing.
void MaskLabeller::write(int32_t rowBegin, int32_t rowEnd, int32_t runEnd, int32_t cols,
                         int32_t* out, bool streamed, const int32_t* crossingIds) const {
    const size_t width = size_t(cols);
    std::vector<int32_t> cached(streamed ? width + 64 / sizeof(int32_t) : 0);
    const int32_t* const end = out + size_t(rowEnd) * width;
    for (int32_t r = rowBegin; r < rowEnd; ++r) {
        int32_t* const row = streamed ? cached.data() : out + size_t(r) * width;
        const int32_t* const rowLimit = streamed ? cached.data() + cached.size() : end;
        const int32_t runsEnd = r + 1 < rowEnd ? rowStarts_[size_t(r) + 1] : runEnd;
        size_t c = 0;
        for (int32_t i = rowStarts_[size_t(r)]; i < runsEnd; ++i) {
            const size_t from = first_[size_t(i)], to = size_t(last_[size_t(i)]) + 1;
            int32_t id = label_[size_t(i)];
            if (id < 0) id = crossingIds[-1 - id];
            writeRunSpilling(row + c, from - c, int32_t(0), rowLimit);
            writeRunSpilling(row + from, to - from, id, rowLimit);
            c = to;
        }
        std::fill(row + c, row + width, 0);
        if (streamed) copyStreaming(row, out + size_t(r) * width, width);
    }
    if (streamed) finishStreaming();
}

}  // namespace blobscope
