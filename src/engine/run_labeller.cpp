#include "engine/run_labeller.h"
#include "engine/run_boundary.h"

#include <algorithm>

namespace blobscope {
namespace {

int64_t sumOfSquaresUpTo(int64_t k) { return k * (k + 1) * (2 * k + 1) / 6; }

int32_t findRoot(std::vector<int32_t>& parent, int32_t x) {
    while (parent[size_t(x)] != x) {
        parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
        x = parent[size_t(x)];
    }
    return x;
}

// Adds one run's pixels, and those of them that are boundary pixels, to its region.
void addRun(ImageView image, const Run& run, const Window& window, const Window& bounds,
            LabelledRegion& region) {
    PixelSums& s = region.sums;
    const int64_t r = run.row, a = run.colFirst, b = run.colLast, n = b - a + 1;
    const int64_t sumX = (a + b) * n / 2;
    s.count += n;
    s.sumX += sumX;
    s.sumXX += sumOfSquaresUpTo(b) - sumOfSquaresUpTo(a - 1);
    s.sumY += r * n;
    s.sumYY += r * r * n;
    s.sumXY += r * sumX;
    region.box.rowMax = run.row;
    region.box.colMin = std::min(region.box.colMin, run.colFirst);
    region.box.colMax = std::max(region.box.colMax, run.colLast);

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

void RunLabeller::label(ImageView image, const Window& window, const Window& bounds,
                        std::vector<Run>& runs, std::vector<LabelledRegion>& regions) {
    windowStart_ = runs.size();
    parent_.clear();
    starts_.resize(size_t(window.colEnd - window.colBegin) + 1);
    size_t previousRow = windowStart_;
    for (int32_t r = window.rowBegin; r < window.rowEnd; ++r) {
        const size_t rowStart = scanRow(image, r, window, runs);
        if (r > window.rowBegin) joinWithRowAbove(runs, previousRow, rowStart);
        previousRow = rowStart;
    }
    resolveRegions(image, window, bounds, runs, regions);
}

// Appends the runs of one row of the window; returns the index of its first run.
size_t RunLabeller::scanRow(ImageView image, int32_t r, const Window& w, std::vector<Run>& runs) {
    const int16_t* row = image.pixels + size_t(r) * image.stride;
    int32_t* starts = starts_.data();
    // Where the value changes, found without branches: each column is written as a
    // candidate start and kept only when it differs from its left neighbour.
    size_t count = 1;
    starts[0] = w.colBegin;
    for (int32_t c = w.colBegin + 1; c < w.colEnd; ++c) {
        starts[count] = c;
        count += row[c] != row[c - 1];
    }
    starts[count] = w.colEnd;

    const size_t rowStart = runs.size();
    runs.resize(rowStart + count);
    parent_.resize(rowStart + count - windowStart_);
    for (size_t k = 0; k < count; ++k) {
        const int32_t first = starts[k];
        runs[rowStart + k] =
            Run{uint16_t(r), uint16_t(first), uint16_t(starts[k + 1] - 1), row[first], 0};
        parent_[rowStart + k - windowStart_] = int32_t(rowStart + k - windowStart_);
    }
    return rowStart;
}

// Joins the runs of one row with the same-valued runs of the row above. Both rows cover
// the window's columns without gaps, so the pair under the two cursors always overlaps,
// and both rows end in the same column.
void RunLabeller::joinWithRowAbove(const std::vector<Run>& runs, size_t i, size_t j) {
    const size_t rowStart = j;
    const size_t base = windowStart_;
    int32_t rootOfHere = -1;  // root of run j once it has joined a run above
    for (;;) {
        const Run& above = runs[i];
        const Run& here = runs[j];
        if (above.value == here.value) {
            const int32_t rootAbove = findRoot(parent_, int32_t(i - base));
            if (rootOfHere < 0) {
                rootOfHere = rootAbove;
                parent_[j - base] = rootAbove;
            } else if (rootAbove != rootOfHere) {
                const int32_t low = std::min(rootAbove, rootOfHere);
                parent_[size_t(std::max(rootAbove, rootOfHere))] = low;
                rootOfHere = low;
            }
        }
        if (above.colLast < here.colLast) {
            ++i;
        } else if (here.colLast < above.colLast) {
            ++j;
            rootOfHere = -1;
        } else if (++i, ++j, rootOfHere = -1; i == rowStart) {
            break;
        }
    }
}

// Parents always point to smaller indices, so one forward pass resolves every run to its
// root, and a root is met before the runs that hang on it.
void RunLabeller::resolveRegions(ImageView image, const Window& w, const Window& bounds,
                                 std::vector<Run>& runs, std::vector<LabelledRegion>& regions) {
    const size_t count = runs.size() - windowStart_;
    for (size_t i = 0; i < count; ++i) {
        const int32_t p = parent_[size_t(parent_[i])];
        parent_[i] = p;
        Run& run = runs[windowStart_ + i];
        if (size_t(p) == i) {
            run.label = int32_t(regions.size());
            LabelledRegion region;
            region.seed = Pixel{run.row, run.colFirst};
            region.value = run.value;
            region.box = Box{run.row, run.colFirst, run.row, run.colLast};
            regions.push_back(region);
        } else {
            run.label = runs[windowStart_ + size_t(p)].label;
        }
        addRun(image, run, w, bounds, regions[size_t(run.label)]);
    }
}

}  // namespace blobscope
