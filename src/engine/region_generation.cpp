// Labelling by runs: each tile is scanned row by row into runs of equal values, runs that
// touch vertically with the same value are joined (union-find, the smaller run index
// wins, so a component's root is the run holding its first pixel in scan order), and
// every feature sum is accumulated per run. Ids then follow the order of the roots,
// objects first, which is the order in which a pixel-by-pixel scan meets the seeds.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/progress.h"
#include "engine/region_management.h"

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

}  // namespace

void RegionManagement::regionGeneration() { generate(1, 1); }

void RegionManagement::regionGeneration2(int32_t tilesDown, int32_t tilesAcross) {
    if (tilesDown == 0 || tilesAcross == 0) {
        throw std::invalid_argument("regionGeneration2: tile counts must not be 0, got " +
                                    std::to_string(tilesDown) + " tiles down and " +
                                    std::to_string(tilesAcross) + " across");
    }
    generate(tilesDown, tilesAcross);
}

void RegionManagement::generate(int32_t tilesDown, int32_t tilesAcross) {
    requireInitialised();
    window_ = Window{0, rows_, 0, cols_};
    ensureVisitedGrid();
    objectRegions_.clear();
    backgroundRegions_.clear();
    runs_.clear();
    pending_.clear();
    printLine("Scanning for foreground objects");

    tileHeight_ = rows_ / tilesDown;
    tileWidth_ = cols_ / tilesAcross;
    try {
        if (tilesDown > 0 && tilesAcross > 0 && tileHeight_ > 0 && tileWidth_ > 0) {
            for (int32_t k = 0; k < tilesDown; ++k) {
                for (int32_t l = 0; l < tilesAcross; ++l) {
                    window_ = Window{k * tileHeight_, (k + 1) * tileHeight_, l * tileWidth_,
                                     (l + 1) * tileWidth_};
                    labelTile(window_);
                }
            }
        }
        fileRegions();
    } catch (...) {
        // Runs must never describe regions that the maps do not hold.
        runs_.clear();
        objectRegions_.clear();
        backgroundRegions_.clear();
        throw;
    }
    printLine("Number of object regions created: " + std::to_string(objectRegions_.size()));
    printLine("Scanning for background objects");
    printLine("Number of background regions created: " +
              std::to_string(backgroundRegions_.size()));
}

void RegionManagement::labelTile(const Window& w) {
    const size_t cols = size_t(cols_);
    const int16_t* image = image_.data();
    const size_t tileStart = runs_.size();
    parent_.clear();

    runStarts_.resize(size_t(w.colEnd - w.colBegin) + 1);
    int32_t* starts = runStarts_.data();
    size_t previousRow = tileStart;
    for (int32_t r = w.rowBegin; r < w.rowEnd; ++r) {
        const int16_t* row = image + size_t(r) * cols;
        // Where the value changes, found without branches: each column is written as a
        // candidate start and kept only when it differs from its left neighbour.
        size_t count = 1;
        starts[0] = w.colBegin;
        for (int32_t c = w.colBegin + 1; c < w.colEnd; ++c) {
            starts[count] = c;
            count += row[c] != row[c - 1];
        }
        starts[count] = w.colEnd;

        const size_t rowStart = runs_.size();
        runs_.resize(rowStart + count);
        parent_.resize(rowStart + count - tileStart);
        for (size_t k = 0; k < count; ++k) {
            const int32_t first = starts[k];
            runs_[rowStart + k] = Run{uint16_t(r), uint16_t(first), uint16_t(starts[k + 1] - 1),
                                      row[first], 0};
            parent_[rowStart + k - tileStart] = int32_t(rowStart + k - tileStart);
        }
        // Join runs of this row with same-valued runs of the row above. Both rows cover
        // the tile's columns without gaps, so the pair under the two cursors always
        // overlaps, and both rows end in the same column.
        if (r > w.rowBegin) {
            size_t i = previousRow, j = rowStart;
            int32_t rootOfHere = -1;  // root of run j once it has joined a run above
            for (;;) {
                const Run& above = runs_[i];
                const Run& here = runs_[j];
                if (above.value == here.value) {
                    const int32_t rootAbove = findRoot(parent_, int32_t(i - tileStart));
                    if (rootOfHere < 0) {
                        rootOfHere = rootAbove;
                        parent_[j - tileStart] = rootAbove;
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
        previousRow = rowStart;
    }

    // Parents always point to smaller indices, so one forward pass resolves every run to
    // its root, and a root is met before the runs that hang on it.
    const size_t count = runs_.size() - tileStart;
    for (size_t i = 0; i < count; ++i) {
        const int32_t p = parent_[size_t(parent_[i])];
        parent_[i] = p;
        Run& run = runs_[tileStart + i];
        if (size_t(p) == i) {
            run.label = int32_t(pending_.size());
            pending_.push_back(Pending{PixelSums{}, Pixel{run.row, run.colFirst}, run.value});
        } else {
            run.label = runs_[tileStart + size_t(p)].label;
        }
        addRun(run, w, pending_[size_t(run.label)].sums);
    }
}

// Adds one run's pixels to its region's sums. The run's two ends are boundary pixels (a
// run is maximal in its tile); an inner pixel is one when the pixel above or below
// differs, and every pixel of the tile's first and last row is one.
void RegionManagement::addRun(const Run& run, const Window& w, PixelSums& s) const {
    const size_t cols = size_t(cols_);
    const int16_t* image = image_.data();
    const int64_t r = run.row, a = run.colFirst, b = run.colLast, n = b - a + 1;
    const int64_t sumX = (a + b) * n / 2;
    s.count += n;
    s.sumX += sumX;
    s.sumXX += sumOfSquaresUpTo(b) - sumOfSquaresUpTo(a - 1);
    s.sumY += r * n;
    s.sumYY += r * r * n;
    s.sumXY += r * sumX;

    int64_t edgeCount, edgeSumX;
    if (r == w.rowBegin || r == w.rowEnd - 1) {
        edgeCount = n;
        edgeSumX = sumX;
    } else {
        edgeCount = n > 1 ? 2 : 1;
        edgeSumX = n > 1 ? a + b : a;
        const int16_t* above = image + size_t(r - 1) * cols;
        const int16_t* below = image + size_t(r + 1) * cols;
        const int16_t v = run.value;
        int64_t innerCount = 0, innerSumX = 0;
        for (int64_t c = a + 1; c < b; ++c) {
            const int64_t edge = (above[c] != v) | (below[c] != v);
            innerCount += edge;
            innerSumX += c & -edge;
        }
        edgeCount += innerCount;
        edgeSumX += innerSumX;
    }
    s.boundaryCount += edgeCount;
    s.boundarySumX += edgeSumX;
    s.boundarySumY += r * edgeCount;
}

void RegionManagement::fileRegions() {
    size_t objects = 0;
    for (const Pending& p : pending_) objects += p.value != 0;
    objectRegions_.reserve(objects);
    backgroundRegions_.reserve(pending_.size() - objects);

    // Ids: objects 1..N, then background N+1..N+M, each in the order of their seeds.
    std::vector<int32_t> ids(pending_.size());
    int32_t nextObject = 1, nextBackground = int32_t(objects) + 1;
    const bool oneTile = tileHeight_ == rows_ && tileWidth_ == cols_;
    RegionRecord record;
    record.window = window_;
    for (size_t d = 0; d < pending_.size(); ++d) {
        const Pending& p = pending_[d];
        const bool object = p.value != 0;
        record.id = ids[d] = object ? nextObject++ : nextBackground++;
        record.value = p.value;
        record.seed = p.seed;
        if (!oneTile) {
            const int32_t k = p.seed.row / tileHeight_, l = p.seed.col / tileWidth_;
            record.window = Window{k * tileHeight_, (k + 1) * tileHeight_, l * tileWidth_,
                                   (l + 1) * tileWidth_};
        }
        featuresFromSums(p.sums, record.features);
        (object ? objectRegions_ : backgroundRegions_).append(record);
    }
    for (Run& run : runs_) run.label = ids[size_t(run.label)];
}

}  // namespace blobscope
