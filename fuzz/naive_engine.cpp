/*
 * Labels an image by growing 4-connected equal-valued regions inside tiles, then derives reports
 * and removals from the pixel lists this leaves behind. Both generate calls end in label, which
 * runs pass over the tiles once for non-zero and once for zero pixels, and pass calls grow at each
 * unvisited seed. The region lists are the shared state: removal repaints the image from them and
 * labels again, and the reports read them without touching the image. A labelling must therefore
 * come before a removal or a report for these to have regions to work on.
 */
#include "naive_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

namespace blobscope::fuzz {
namespace {

// Up, down, left, right as row and column steps. This order fixes the order in which pixels are
// queued, and so the numbering in the boundary reports.
constexpr int32_t kNeighbourOffsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

std::string printed(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string printed(long long value) { return std::to_string(value); }

std::string tileRefusal(const char* method, int32_t tilesDown, int32_t tilesAcross) {
    return std::string(method) + ": tile counts must not be 0, got " +
           std::to_string(tilesDown) + " tiles down and " + std::to_string(tilesAcross) +
           " across";
}

}  // namespace

// The image must hold rows * cols values in row-major order, since later indexing does not check
// its size. Widening before the multiplication keeps the product out of 32-bit arithmetic.
NaiveEngine::NaiveEngine(int32_t rows, int32_t cols, std::vector<int16_t> image)
    : rows_(rows), cols_(cols), image_(std::move(image)),
      scanned_(size_t(rows) * size_t(cols), false) {}

void NaiveEngine::generate() {
    if (rows_ == 0 || cols_ == 0) throw NaiveRefusal{NaiveRefusal::NotInitialised, "Unknown exception"};
    label(1, 1);
}

// Zero counts are refused before the empty image is, so an empty image with a zero count reports
// InvalidArgument. Both checks precede label, so a refused call leaves the previous regions in
// place. Negative counts pass and lead to no tiles.
void NaiveEngine::generateTiled(int32_t tilesDown, int32_t tilesAcross) {
    if (tilesDown == 0 || tilesAcross == 0) {
        throw NaiveRefusal{NaiveRefusal::InvalidArgument,
                           tileRefusal("regionGeneration2", tilesDown, tilesAcross)};
    }
    if (rows_ == 0 || cols_ == 0) throw NaiveRefusal{NaiveRefusal::NotInitialised, "Unknown exception"};
    label(tilesDown, tilesAcross);
}

void NaiveEngine::label(int32_t tilesDown, int32_t tilesAcross) {
    objects_.clear();
    background_.clear();
    std::fill(scanned_.begin(), scanned_.end(), false);
    // Integer division leaves a remainder outside every tile: 10 rows in 3 tiles down give height
    // 3, so rows 0 to 8 are scanned and row 9 belongs to no region. A negative count gives a
    // height or width of zero or less.
    const int32_t tileHeight = rows_ / tilesDown, tileWidth = cols_ / tilesAcross;
    // With an empty tile height or width every tile is empty, however many there are.
    std::vector<NaiveWindow> tiles;
    // Besides skipping empty tiles, this bounds the loops: a count beyond the image's size gives 0
    // here and never starts counting up to it.
    if (tileHeight > 0 && tileWidth > 0) {
        for (int32_t k = 0; k < tilesDown; ++k) {
            for (int32_t l = 0; l < tilesAcross; ++l) {
                tiles.push_back(NaiveWindow{k * tileHeight, (k + 1) * tileHeight, l * tileWidth,
                                            (l + 1) * tileWidth});
            }
        }
    }
    for (const NaiveWindow& w : tiles) {
        for (int32_t r = w.rowBegin; r < w.rowEnd; ++r) {
            for (int32_t c = w.colBegin; c < w.colEnd; ++c) {
                scanned_[size_t(r) * size_t(cols_) + size_t(c)] = true;
            }
        }
    }
    // The counter runs on from the object pass into the background pass, so objects take 1..N and
    // background regions start at N + 1. Swapping the passes would break the lookup by id in
    // boundaryReport.
    int32_t nextId = 1;
    for (bool objectPass : {true, false}) {
        std::vector<bool> visited(size_t(rows_) * size_t(cols_), false);
        for (const NaiveWindow& w : tiles) pass(w, objectPass, nextId, visited);
    }
}

void NaiveEngine::pass(const NaiveWindow& window, bool objectPass, int32_t& nextId,
                       std::vector<bool>& visited) {
    for (int32_t r = window.rowBegin; r < window.rowEnd; ++r) {
        for (int32_t c = window.colBegin; c < window.colEnd; ++c) {
            const size_t index = size_t(r) * size_t(cols_) + size_t(c);
            const int32_t v = image_[index];
            // Values other than zero count as objects, negative ones included. Visited pixels
            // already belong to a region found from an earlier seed, so each region is seeded at
            // its first pixel in row-major order within its tile.
            if ((v != 0) != objectPass || visited[index]) continue;
            NaiveRegion region;
            region.id = nextId++;
            region.value = v;
            // grow reads both the value and the window from the region, so they must be set before
            // the call.
            region.window = window;
            grow(region, r, c, visited);
            (objectPass ? objects_ : background_).push_back(std::move(region));
        }
    }
}

void NaiveEngine::grow(NaiveRegion& region, int32_t seedRow, int32_t seedCol,
                       std::vector<bool>& visited) const {
    const NaiveWindow& w = region.window;
    std::deque<NaivePixel> queue{{seedRow, seedCol}};
    visited[size_t(seedRow) * size_t(cols_) + size_t(seedCol)] = true;
    while (!queue.empty()) {
        const NaivePixel p = queue.front();
        queue.pop_front();
        region.pixels.push_back(p);
        bool onBoundary = false;
        for (const auto& d : kNeighbourOffsets) {
            const int32_t nr = p.row + d[0], nc = p.col + d[1];
            // The tile's edge acts like the image's edge: a shape crossing two tiles becomes two
            // regions, each with boundary pixels along the cut.
            if (nr < w.rowBegin || nr >= w.rowEnd || nc < w.colBegin || nc >= w.colEnd) {
                onBoundary = true;
                continue;
            }
            const size_t index = size_t(nr) * size_t(cols_) + size_t(nc);
            if (image_[index] != region.value) {
                onBoundary = true;
            } else if (!visited[index]) {
                // Marked when queued, not when taken out: two neighbours could otherwise queue the
                // same pixel twice and inflate the area.
                visited[index] = true;
                queue.push_back({nr, nc});
            }
        }
        // Added only after all four neighbours are seen, as the loop must also queue the remaining
        // ones. A pixel enters the list once, however many of its sides are exposed.
        if (onBoundary) region.boundary.push_back(p);
    }
}

NaiveRemoval NaiveEngine::remove(int32_t thresholdForeground, int32_t thresholdBackground) {
    return removeWith(thresholdForeground, thresholdBackground, [this] { generate(); });
}

NaiveRemoval NaiveEngine::removeTiled(int32_t thresholdForeground, int32_t thresholdBackground,
                                      int32_t tilesDown, int32_t tilesAcross) {
    // Checked here although generateTiled checks too: removeWith clears the image before it
    // relabels, and the message has to carry this method's name.
    if (tilesDown == 0 || tilesAcross == 0) {
        throw NaiveRefusal{NaiveRefusal::InvalidArgument,
                           tileRefusal("removeSmallObjs2", tilesDown, tilesAcross)};
    }
    return removeWith(thresholdForeground, thresholdBackground,
                      [&] { generateTiled(tilesDown, tilesAcross); });
}

// Repaint, relabel, until a cycle changes nothing or paints an image it painted before.
template <class Relabel>
NaiveRemoval NaiveEngine::removeWith(int32_t thresholdForeground, int32_t thresholdBackground,
                                     Relabel relabel) {
    NaiveRemoval outcome;
    std::vector<std::vector<int16_t>> painted;
    for (;;) {
        bool changed = false;
        // Wiping is possible because the regions hold their own pixel lists. Pixels in no region,
        // such as those left over by the tiling, become 0, and surviving objects lose their
        // original value and become 1.
        std::fill(image_.begin(), image_.end(), int16_t(0));
        auto paint = [&](const NaiveRegion& region) {
            for (const NaivePixel& p : region.pixels) {
                image_[size_t(p.row) * size_t(cols_) + size_t(p.col)] = 1;
            }
        };
        for (const NaiveRegion& region : objects_) {
            // Sizes are compared strictly, so a region of exactly the threshold's size stays, and
            // a threshold of 1 or less removes nothing. Widening the size to a signed type keeps
            // negative thresholds negative in the comparison.
            if (int64_t(region.pixels.size()) < thresholdForeground) changed = true;
            else paint(region);
        }
        for (const NaiveRegion& region : background_) {
            if (int64_t(region.pixels.size()) < thresholdBackground) {
                paint(region);
                changed = true;
            }
        }
        ++outcome.cycles;
        relabel();
        if (!changed) return outcome;
        // Opposing thresholds can alternate for ever. A labelled 1 by 2 image of ones with both
        // thresholds 3 turns to zeros, then to ones, then to zeros again, which ends the loop with
        // cycles 3 and repeated set.
        if (std::find(painted.begin(), painted.end(), image_) != painted.end()) {
            outcome.repeated = true;
            return outcome;
        }
        painted.push_back(image_);
    }
}

// Background regions and pixels outside the tiles both read 0 here; scanned() tells them apart.
std::vector<int32_t> NaiveEngine::labelImage() const {
    std::vector<int32_t> labels(size_t(rows_) * size_t(cols_), 0);
    for (const NaiveRegion& region : objects_) {
        for (const NaivePixel& p : region.pixels) {
            labels[size_t(p.row) * size_t(cols_) + size_t(p.col)] = region.id;
        }
    }
    return labels;
}

std::string naiveRecord(const NaiveRegion& region) {
    const int64_t n = int64_t(region.pixels.size());
    const int64_t nb = int64_t(region.boundary.size());
    int64_t sumCol = 0, sumRow = 0;
    for (const NaivePixel& p : region.boundary) {
        sumCol += p.col;
        sumRow += p.row;
    }
    // The centroid is the mean of the boundary pixels, not of all pixels, cut to whole numbers.
    // The moments below are taken about this point, so they differ from moments about the exact
    // mean.
    const int64_t cx = nb == 0 ? 0 : sumCol / nb, cy = nb == 0 ? 0 : sumRow / nb;
    double m20 = 0, m02 = 0, m11 = 0;
    for (const NaivePixel& p : region.pixels) {
        const double dx = double(p.col - cx), dy = double(p.row - cy);
        m20 += dx * dx;
        m02 += dy * dy;
        m11 += dx * dy;
    }
    const double m00 = double(n);
    const double s = std::sqrt((m11 * 4) * m11 + (m20 - m02) * (m20 - m02));
    // Length and width are narrowed to float before the ratios use them, which can affect the
    // printed digits. For three pixels in a row, m20 is 2, m02 and m11 are 0 and s is 2, so length
    // is about 3.266 and width 0; elongatedness then falls back to the pixel count, 3.
    const float length = float(2 * std::sqrt(2 * (m20 + m02 + s) / m00));
    const float width = float(2 * std::sqrt(2 * (m20 + m02 - s) / m00));
    const double i1 = (m20 * m02 - m11 * m11) / std::pow(m00, 4);
    const double a4 = double(n) * 12.566370614359172;
    const float shapeIndex = float(std::sqrt(a4) / double(nb));
    const float compactness = float(a4 / double(nb * nb));
    const float elongatedness = width == 0 ? float(n) : length / width;
    const float asymmetry = length == 0 ? 0.0f : float(1.0 - double(width / length));
    // With m11 at zero the angle is 0 even for an upright line, where atan2 would give half of pi
    // instead.
    const float orientation =
        (m11 > -0.000001 && m11 < 0.000001) ? 0.0f : float(0.5 * std::atan2(2 * m11, m20 - m02));
    const float rectangularity = (width == 0 || length == 0) ? 0.0f : float(n) / (width * length);
    const double e = i1 * 157.91367041742973, t = i1 * 108;
    // Each limit is the reciprocal of its factor, so the two branches meet at about 1 and the
    // larger values are inverted to stay below it.
    const float ellipticity = float(i1 <= 0.006332573977646111 ? e : 1.0 / e);
    const float triangularity = float(i1 <= 0.009259259259259259 ? t : 1.0 / t);

    auto g = [](float v) { return printed("%.6g", double(v)); };
    return "{\"ID\":" + printed(region.id) + ",\"pixel_area\":" + printed(n) +
           ",\"area\":" + printed(n) + ",\"centroid_X\":" + printed(cx) +
           ",\"centroid_Y\":" + printed(cy) + ",\"perimeter\":" + printed(nb) +
           ",\"thickness\":0,\"length\":" + g(length) + ",\"width\":" + g(width) +
           ",\"shapeIndex\":" + g(shapeIndex) + ",\"compactness\":" + g(compactness) +
           ",\"elongatedness\":" + g(elongatedness) + ",\"asymmetry\":" + g(asymmetry) +
           ",\"orientation\":" + g(orientation) + ",\"fractal\":0,\"rectangularity\":" +
           g(rectangularity) + ",\"ellipticity\":" + g(ellipticity) +
           ",\"triangularity\":" + g(triangularity) + "}";
}

std::string NaiveEngine::featureReport() const {
    std::string out = "{";
    for (const NaiveRegion& region : objects_) {
        // A length above 1 means a record already follows the opening brace.
        if (out.size() > 1) out += ",";
        out += "\"" + printed(region.id) + "\":" + naiveRecord(region);
    }
    return out + "}";
}

std::string NaiveEngine::boundaryReport(int32_t id) const {
    // Object ids run 1..N in the order of objects_.
    std::string out = "{";
    // An id outside 1..N, including that of a background region, yields "{}" rather than a
    // refusal.
    if (id >= 1 && size_t(id) <= objects_.size()) {
        long long k = 0;
        for (const NaivePixel& p : objects_[size_t(id) - 1].boundary) {
            if (k > 0) out += ",";
            out += "\"" + printed(k++) + "\":{\"col\":" + printed(p.col) +
                   ",\"row\":" + printed(p.row) + "}";
        }
    }
    return out + "}";
}

std::string NaiveEngine::allBoundariesReport() const {
    std::string out = "{";
    // Keys count on across regions instead of restarting, which keeps them unique in the single
    // object written; obid tells whose pixel it is.
    long long k = 0;
    for (const NaiveRegion& region : objects_) {
        for (const NaivePixel& p : region.boundary) {
            if (k > 0) out += ",";
            out += "\"" + printed(k++) + "\":{\"obid\":" + printed(region.id) +
                   ",\"col\":" + printed(p.col) + ",\"row\":" + printed(p.row) + "}";
        }
    }
    return out + "}";
}

}  // namespace blobscope::fuzz
