#include "engine/region_sums.h"

#include <cstring>

#include "engine/run_boundary.h"

namespace blobscope {
namespace {

int64_t sumOfSquaresUpTo(int64_t k) { return k * (k + 1) * (2 * k + 1) / 6; }

// The sum of the columns a..b of a run of n = b - a + 1 pixels: half an even product.
inline int64_t columnSum(int64_t a, int64_t b, int64_t n) {
    return int64_t(uint64_t((a + b) * n) >> 1);
}

// The n pixels of a run of row r whose columns sum to sumX and their squares to sumXX.
inline void addPixels(int64_t r, int64_t n, int64_t sumX, int64_t sumXX, PixelSums& s) {
    s.count += n;
    s.sumX += sumX;
    s.sumXX += sumXX;
    s.sumY += r * n;
    s.sumYY += r * r * n;
    s.sumXY += r * sumX;
}

// The eight bytes at `bytes` as a word, the first lowest, whatever the machine's byte order.
inline uint64_t marksAt(const uint8_t* bytes) {
    uint64_t word;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&word, bytes, sizeof word);
#else
    word = 0;
    for (int k = 7; k >= 0; --k) word = word << 8 | bytes[k];
#endif
    return word;
}

}  // namespace

void addRunSums(ImageView image, const Run& run, const Window& window, const Window& bounds,
                PixelSums& s) {
    const int64_t r = run.row, a = run.colFirst, b = run.colLast, n = b - a + 1;
    addPixels(r, n, columnSum(a, b, n), sumOfSquaresUpTo(b) - sumOfSquaresUpTo(a - 1), s);

    int64_t edgeCount = 0, edgeSumX = 0;
    visitRunBoundary(image, run, window, bounds, [&](int64_t c, int64_t edge) {
        edgeCount += edge;
        edgeSumX += c & -edge;
    });
    s.boundaryCount += edgeCount;
    s.boundarySumX += edgeSumX;
    s.boundarySumY += r * edgeCount;
}

ObjectRunSums::ObjectRunSums(int32_t cols)
    : squares_(size_t(cols) + 1, 0), rowEdges_(size_t(cols) + kRowEdgesSlack, 0) {
    for (size_t c = 1; c < squares_.size(); ++c) {
        squares_[c] = squares_[c - 1] + int64_t(c - 1) * int64_t(c - 1);
    }
}

void ObjectRunSums::markRowEdges(ImageView image, int64_t r, const Window& tile) {
    uint8_t* edges = rowEdges_.data();
    const int64_t begin = tile.colBegin, end = tile.colEnd;
    if (r == tile.rowBegin || r == tile.rowEnd - 1) {
        std::memset(edges + begin, 1, size_t(end - begin));
        return;
    }
    const int16_t* row = image.pixels + size_t(r) * image.stride;
    const int16_t* above = row - image.stride;
    const int16_t* below = row + image.stride;
    for (int64_t c = begin; c < end; ++c) {
        edges[c] = uint8_t((above[c] != row[c]) | (below[c] != row[c]));
    }
}

void ObjectRunSums::add(ImageView image, const Run* first, const Run* last, const Window& tile,
                        PixelSums* sums, size_t mask) {
    const int64_t* squares = squares_.data();
    const uint8_t* edges = rowEdges_.data();
    int64_t markedRow = -1;
    for (const Run* run = first; run != last; ++run) {
        if (run->value == 0) continue;
        PixelSums& s = sums[size_t(run->label - 1) & mask];
        const int64_t r = run->row, a = run->colFirst, b = run->colLast;
        if (r != markedRow) {
            markRowEdges(image, r, tile);
            markedRow = r;
        }
        const int64_t n = b - a + 1;
        const int64_t sumX = columnSum(a, b, n);
        addPixels(r, n, sumX, squares[b + 1] - squares[a], s);
        // Both ends of a run are boundary pixels (it is maximal in its window, which bounds
        // it), and so is a pixel between them that the row's marks say is. The marks of the
        // first eight pixels between are read as one word, masked by the run's length, and
        // counted with two products: runs of a noisy image are mostly that short.
        const int64_t twoEnds = int64_t(n > 1);
        const uint64_t marks = marksAt(edges + a + 1) & kInnerMasks[n < kWordRun ? n : kWordRun];
        const int64_t innerCount = int64_t((marks * 0x0101010101010101ull) >> 56);
        const int64_t innerOffsets = int64_t((marks * 0x0001020304050607ull) >> 56);
        int64_t edgeCount = 1 + twoEnds + innerCount;
        int64_t edgeSumX = a + (b & -twoEnds) + (a + 1) * innerCount + innerOffsets;
        if (n > kWordRun) {
            for (int64_t c = a + 9; c < b; ++c) {
                const int64_t edge = edges[c];
                edgeCount += edge;
                edgeSumX += c & -edge;
            }
        }
        s.boundaryCount += edgeCount;
        s.boundarySumX += edgeSumX;
        s.boundarySumY += r * edgeCount;
    }
}

}  // namespace blobscope
