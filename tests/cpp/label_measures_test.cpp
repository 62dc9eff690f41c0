// The pass over a label image against sums taken pixel by pixel, for dense and sparse
// labels and any number of threads; and the per-region hull, Feret and fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "features/label_measures.h"
#include "features/region_pixels.h"

namespace blobscope::testing {
namespace {

using features::LabelMeasures;
using features::MeasureRequest;

// Checks measureLabels against plain sums over every pixel, and the per-region hull, Feret
// diameter and fill against small shapes worked out by hand. For the first part,
// checkAgainstPixels draws a random label image and intensities, has expectedOf build the
// reference sums, and compares them with one pass per thread count, every optional measure being
// requested here. The second part builds its runs by hand, so it does not depend on the pass over
// the image.
MeasureRequest everything() {
    MeasureRequest request;
    request.moments = request.border = request.windows = request.runs = true;
    request.intensity = request.weighted = true;
    return request;
}

template <class Label>
std::vector<Label> randomLabels(std::mt19937_64& rng, int32_t rows, int32_t cols,
                                const std::vector<Label>& ids) {
    std::vector<Label> labels(size_t(rows) * cols);
    // Blocks of random sizes, so that regions have runs of several pixels and many pieces.
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = ids[rng() % ids.size()];
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 1; c < cols; ++c) {
            // Two times in three a pixel takes its left neighbour's label. Going left to right
            // lets a copied label be copied again, which makes runs longer than two; column 0
            // keeps its own draw, so rows stay independent.
            if (rng() % 3 != 0) labels[size_t(r) * cols + c] = labels[size_t(r) * cols + c - 1];
        }
    }
    return labels;
}

// Per label value: count, box, moments about the first pixel and window codes, pixel by pixel.
struct Expected {
    int64_t count = 0;
    // Half-open box: first row, first column, then one past the last row and column. The minima
    // start at INT32_MAX so that the first pixel replaces them.
    int32_t box[4] = {INT32_MAX, INT32_MAX, 0, 0};
    int32_t ref[2] = {-1, -1};
    double moments[16] = {};
    int64_t windows[16] = {};
    double weighted[16] = {};
};

template <class Label>
std::map<Label, Expected> expectedOf(const std::vector<Label>& labels, int32_t rows, int32_t cols,
                                     const std::vector<double>& intensity) {
    std::map<Label, Expected> out;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            const Label v = labels[size_t(r) * cols + c];
            // Zero and negative labels are background and get no entry in the map.
            if (!(v > 0)) continue;
            Expected& e = out[v];
            // The scan is in row order, so the reference is the region's topmost pixel, leftmost
            // in that row. It must be set before the moments below, which are taken about it.
            if (e.count++ == 0) e.ref[0] = r, e.ref[1] = c;
            e.box[0] = std::min(e.box[0], r);
            e.box[1] = std::min(e.box[1], c);
            e.box[2] = std::max(e.box[2], r + 1);
            e.box[3] = std::max(e.box[3], c + 1);
            for (int p = 0; p < 4; ++p) {
                for (int q = 0; q < 4; ++q) {
                    // Slot p * 4 + q holds the sum of dr^p * dc^q. A pixel 1 row down and 2
                    // columns right adds 1 * 4 = 4 to slot 6; pow(0, 0) is 1, so slot 0 is the
                    // pixel count.
                    const double term = std::pow(r - e.ref[0], p) * std::pow(c - e.ref[1], q);
                    e.moments[p * 4 + q] += term;
                    e.weighted[p * 4 + q] += term * intensity[size_t(r) * cols + c];
                }
            }
        }
    }
    const auto at = [&](int32_t r, int32_t c) -> Label {
        if (r < 0 || c < 0 || r >= rows || c >= cols) return 0;
        const Label v = labels[size_t(r) * cols + c];
        return v > 0 ? v : Label(0);
    };
    // Starting at -1 puts each pixel in four windows, even at the image's edge. A lone pixel
    // therefore counts once under each of the codes 1, 4, 2 and 8.
    for (int32_t r = -1; r < rows; ++r) {
        for (int32_t c = -1; c < cols; ++c) {
            const Label corner[4] = {at(r, c), at(r, c + 1), at(r + 1, c), at(r + 1, c + 1)};
            // Each label is tested on its own, so a window across two touching regions counts for
            // both, with a different code for each.
            for (auto& [v, e] : out) {
                const int code = 8 * (corner[0] == v) + 2 * (corner[1] == v) +
                                 4 * (corner[2] == v) + (corner[3] == v);
                // Windows wholly outside or wholly inside the region are not counted, so slots 0
                // and 15 stay zero and the pass must leave them zero too.
                if (code != 0 && code != 15) ++e.windows[code];
            }
        }
    }
    return out;
}

template <class Label>
void checkAgainstPixels(const std::vector<Label>& ids, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int32_t rows = int32_t(1 + rng() % 300), cols = int32_t(1 + rng() % 200);
    const std::vector<Label> labels = randomLabels(rng, rows, cols, ids);
    std::vector<double> intensity(labels.size());
    for (double& v : intensity) v = double(rng() % 1000) / 7;
    const auto expected = expectedOf(labels, rows, cols, intensity);
    for (const int32_t threads : {1, 3, 8}) {
        const LabelMeasures m = features::measureLabels(labels.data(), rows, cols, intensity.data(),
                                                        1, everything(), threads);
        // Stops here on a mismatch, since the loop below indexes the results by k.
        ASSERT_EQ(m.labels.size(), expected.size());
        size_t k = 0;
        // The map iterates in ascending label order, so the k-th region of the pass must be the
        // k-th smallest label.
        for (const auto& [value, e] : expected) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " threads " << threads << " label " << +value);
            EXPECT_EQ(m.labels[k], uint64_t(value));
            EXPECT_EQ(m.count[k], e.count);
            for (int j = 0; j < 4; ++j) EXPECT_EQ(m.box[4 * k + j], e.box[j]);
            EXPECT_EQ(m.reference[2 * k], e.ref[0]);
            EXPECT_EQ(m.reference[2 * k + 1], e.ref[1]);
            for (int j = 0; j < 16; ++j) {
                // The absolute part of the tolerance covers moments that are zero or tiny, where a
                // relative bound alone would allow almost no rounding.
                EXPECT_NEAR(m.moments[16 * k + j], e.moments[j], 1e-9 * std::abs(e.moments[j]) + 1e-6);
                EXPECT_NEAR(m.weighted[16 * k + j], e.weighted[j], 1e-9 * std::abs(e.weighted[j]) + 1e-6);
                EXPECT_EQ(m.windows[16 * k + j], e.windows[j]) << "code " << j;
            }
            int64_t runPixels = 0;
            // Region k owns the runs from runStarts[k] up to runStarts[k + 1], and colEnd is
            // exclusive.
            for (int64_t j = m.runStarts[k]; j < m.runStarts[k + 1]; ++j) {
                runPixels += m.runs[size_t(j)].colEnd - m.runs[size_t(j)].colBegin;
            }
            EXPECT_EQ(runPixels, e.count);
            ++k;
        }
    }
}

TEST(LabelMeasures, DenseLabelsSumAsPixelByPixel) {
    for (uint64_t seed = 0; seed < 6; ++seed) checkAgainstPixels<int16_t>({0, 1, 2, 5, -3}, seed);
}

TEST(LabelMeasures, SparseHugeLabelsSumAsPixelByPixel) {
    // Two of these exceed the int64_t range, so a signed comparison anywhere would take them for
    // background or sort them wrongly.
    const std::vector<uint64_t> ids = {0, 3, uint64_t(1) << 40, ~uint64_t(0), (uint64_t(1) << 63) + 9};
    for (uint64_t seed = 0; seed < 6; ++seed) checkAgainstPixels<uint64_t>(ids, seed);
}

TEST(LabelMeasures, AnImageOfBackgroundHasNoRegions) {
    const std::vector<int32_t> labels(12, 0);
    const LabelMeasures m = features::measureLabels(labels.data(), 3, 4, nullptr, 0, everything(), 4);
    EXPECT_TRUE(m.labels.empty());
    // Even without regions the closing offset remains: runStarts has one entry more than there are
    // regions.
    EXPECT_EQ(m.runStarts.size(), 1u);
}

TEST(RegionPixels, ASinglePixelIsItsOwnHullWithFeretOne) {
    const features::LabelRun run{4, 7, 8};
    const auto hull = features::pixelHull(&run, 1);
    EXPECT_EQ(hull.size(), 4u);  // the diamond
    std::vector<std::pair<int32_t, int32_t>> rows;
    features::hullRows(hull, 4, 5, rows);
    ASSERT_EQ(rows.size(), 1u);
    // Hull rows give their first and last column inclusive, whereas the run's columns 7 to 8 are
    // half-open.
    EXPECT_EQ(rows[0], std::make_pair(7, 7));
    const double unit[2] = {1, 1}, stretched[2] = {3, 1};
    EXPECT_DOUBLE_EQ(features::feretDiameter(rows, 4, unit), 1.0);
    EXPECT_DOUBLE_EQ(features::feretDiameter(rows, 4, stretched), 3.0);
}

TEST(RegionPixels, TheHullOfAnLFillsItsTriangle) {
    // X . .
    // X . .
    // X X X
    const std::vector<features::LabelRun> runs = {{0, 0, 1}, {1, 0, 1}, {2, 0, 3}};
    std::vector<std::pair<int32_t, int32_t>> rows;
    // Along that edge the column is row + 0.5, so rows 0, 1 and 2 reach 0.5, 1.5 and 2.5, and the
    // last centres inside are columns 0, 1 and 2.
    features::hullRows(features::pixelHull(runs.data(), runs.size()), 0, 3, rows);
    // The centres (1, 1) lies on the hull's edge from (-0.5, 0) to (2, 2.5): inside.
    EXPECT_EQ(rows[0], std::make_pair(0, 0));
    EXPECT_EQ(rows[1], std::make_pair(0, 1));
    EXPECT_EQ(rows[2], std::make_pair(0, 2));
}

TEST(RegionPixels, ARingIsFilledButNotAcrossADiagonalGap) {
    // A ring of 5 x 5 whose hole reaches the outside through a diagonal step only: with the
    // background 8-connected the hole is not a hole.
    LabelMeasures m;
    m.count = {16};
    m.box = {0, 0, 5, 5};
    m.runs = {{0, 0, 5}, {1, 0, 1}, {1, 4, 5}, {2, 0, 1}, {2, 4, 5}, {3, 0, 1}, {3, 4, 5}, {4, 0, 5}};
    m.runStarts = {0, int64_t(m.runs.size())};
    features::PixelRequest request;
    request.filledArea = true;
    const double unit[2] = {1, 1};
    // The 16 ring pixels plus the 3 x 3 hole.
    EXPECT_EQ(features::measurePixels(m, request, nullptr, 5, 0, unit, 1).filledArea[0], 25);
    // Dropping pixel (0, 4) opens the hole at (1, 3) diagonally, so nothing is filled and the area
    // is the count. There are still eight runs and the box is still 5 x 5, so runStarts and box
    // remain valid.
    m.runs = {{0, 0, 4}, {1, 0, 1}, {1, 4, 5}, {2, 0, 1}, {2, 4, 5}, {3, 0, 1}, {3, 4, 5}, {4, 0, 5}};
    m.count = {15};
    EXPECT_EQ(features::measurePixels(m, request, nullptr, 5, 0, unit, 1).filledArea[0], 15);
}

}  // namespace
}  // namespace blobscope::testing
