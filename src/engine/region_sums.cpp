/*
 * Sums a single run from closed formulas, and fills the two tables RunSums::add reads instead:
 * squares fixed per image width, and marks overwritten row by row, which is why threads cannot
 * share an instance.
 */
#include "engine/region_sums.h"

#include "engine/run_boundary.h"

namespace blobscope {
namespace {

int64_t sumOfSquaresUpTo(int64_t k) { return k * (k + 1) * (2 * k + 1) / 6; }

}  // namespace

void addRunSums(ImageView image, const Run& run, const Window& window, const Window& bounds,
                PixelSums& s) {
    using namespace run_sums_detail;
    const int64_t r = run.row, a = run.colFirst, b = run.colLast, n = b - a + 1;
    // A run starting at column 0 asks for the squares up to -1, which the formula gives as 0.
    addPixels(r, n, columnSum(a, b, n), sumOfSquaresUpTo(b) - sumOfSquaresUpTo(a - 1), s);

    int64_t edgeCount = 0, edgeSumX = 0;
    visitRunBoundary(image, run, window, bounds, [&](int64_t c, int64_t edge) {
        edgeCount += edge;
        // -edge is all ones or zero, so this adds c or nothing without a branch.
        edgeSumX += c & -edge;
    });
    s.boundaryCount += edgeCount;
    s.boundarySumX += edgeSumX;
    s.boundarySumY += r * edgeCount;
}

RunSums::RunSums(int32_t cols)
    : squares_(size_t(cols) + 1, 0), rowEdges_(size_t(cols) + kRowEdgesSlack, 0) {
    // Columns 2..3 give squares_[4] - squares_[2] = 14 - 1 = 13.
    for (size_t c = 1; c < squares_.size(); ++c) {
        squares_[c] = squares_[c - 1] + int64_t(c - 1) * int64_t(c - 1);
    }
}

void RunSums::markRowEdges(ImageView image, int64_t r, const Window& tile) {
    uint8_t* edges = rowEdges_.data();
    const int64_t begin = tile.colBegin, end = tile.colEnd;
    // Returning here keeps the reads below from leaving the tile's rows.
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

}  // namespace blobscope
