#include "engine/region_sums.h"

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

ObjectRunSums::ObjectRunSums(int32_t cols) : squares_(size_t(cols) + 1, 0) {
    for (size_t c = 1; c < squares_.size(); ++c) {
        squares_[c] = squares_[c - 1] + int64_t(c - 1) * int64_t(c - 1);
    }
}

void ObjectRunSums::add(ImageView image, const Run* first, const Run* last, const Window& tile,
                        PixelSums* sums, size_t mask) const {
    const int64_t* squares = squares_.data();
    for (const Run* run = first; run != last; ++run) {
        if (run->value == 0) continue;
        PixelSums& s = sums[size_t(run->label - 1) & mask];
        const int64_t r = run->row, a = run->colFirst, b = run->colLast;
        const int64_t n = b - a + 1;
        const int64_t sumX = columnSum(a, b, n);
        addPixels(r, n, sumX, squares[b + 1] - squares[a], s);
        // The rule of visitRunBoundary where the run's window is its bounds: the first and
        // last rows are boundary, and elsewhere so are both ends of a run (it is maximal in
        // its window), and a pixel between them where a vertical neighbour differs. Runs of
        // one or two pixels, most of those of a noisy image, are tested first.
        int64_t edgeCount, edgeSumX;
        if (n < 3 || r == tile.rowBegin || r == tile.rowEnd - 1) {
            edgeCount = n;
            edgeSumX = sumX;
        } else {
            const int16_t* above = image.pixels + size_t(r - 1) * image.stride;
            const int16_t* below = above + 2 * image.stride;
            const int16_t v = run->value;
            edgeCount = 2;
            edgeSumX = a + b;
            for (int64_t c = a + 1; c < b; ++c) {
                const int64_t edge = (above[c] != v) | (below[c] != v);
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
