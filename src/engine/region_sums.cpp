#include "engine/region_sums.h"

#include "engine/run_boundary.h"

namespace blobscope {
namespace {

int64_t sumOfSquaresUpTo(int64_t k) { return k * (k + 1) * (2 * k + 1) / 6; }

inline void addRun(ImageView image, const Run& run, const Window& window, const Window& bounds,
                   PixelSums& s) {
    const int64_t r = run.row, a = run.colFirst, b = run.colLast, n = b - a + 1;
    const int64_t sumX = (a + b) * n / 2;
    s.count += n;
    s.sumX += sumX;
    s.sumXX += sumOfSquaresUpTo(b) - sumOfSquaresUpTo(a - 1);
    s.sumY += r * n;
    s.sumYY += r * r * n;
    s.sumXY += r * sumX;

    int64_t edgeCount = 0, edgeSumX = 0;
    visitRunBoundary(image, run, window, bounds, [&](int64_t c, int64_t edge) {
        edgeCount += edge;
        edgeSumX += c & -edge;
    });
    s.boundaryCount += edgeCount;
    s.boundarySumX += edgeSumX;
    s.boundarySumY += r * edgeCount;
}

}  // namespace

void addRunSums(ImageView image, const Run& run, const Window& window, const Window& bounds,
                PixelSums& s) {
    addRun(image, run, window, bounds, s);
}

void addObjectRunSums(ImageView image, const Run* first, const Run* last, const Window& tile,
                      PixelSums* sums) {
    for (const Run* run = first; run != last; ++run) {
        if (run->value != 0) addRun(image, *run, tile, tile, sums[size_t(run->label - 1)]);
    }
}

}  // namespace blobscope
