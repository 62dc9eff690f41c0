// The labeller over a window inside a larger image, the bounding boxes it reports, the sums
// formed from its runs and the boundary image, each against a pixel-by-pixel oracle on
// random images.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/region_sums.h"
#include "engine/run_labeller.h"
#include "test_images.h"

namespace blobscope::testing {
namespace {

// Values are stored row by row without padding, so cols is also the stride handed to ImageView.
// `at` does no range check; a caller looking at a neighbour has to test its window first.
struct RandomImage {
    int rows, cols;
    std::vector<int16_t> values;
    int16_t at(int r, int c) const { return values[size_t(r) * size_t(cols) + size_t(c)]; }
};

// Sides run from 1 to 12 and there are 2 to 4 distinct values, so single-row and single-column
// images turn up and equal neighbours are common enough to form regions of many shapes.
RandomImage randomImage(std::mt19937& rng) {
    RandomImage image;
    image.rows = int(rng() % 12) + 1;
    image.cols = int(rng() % 12) + 1;
    const int levels = int(rng() % 3) + 2;
    for (int i = 0; i < image.rows * image.cols; ++i) image.values.push_back(int16_t(rng() % levels));
    return image;
}

// The component of every pixel of `window` (4-connected, equal values, inside the
// window), numbered in the order of first pixels in row-major order; -1 outside.
std::vector<int> naiveComponents(const RandomImage& image, const Window& w) {
    // Here -1 means both "not visited yet" and "outside the window". The scan below replaces it
    // for each pixel inside, so afterwards only the second meaning is left.
    std::vector<int> component(image.values.size(), -1);
    int next = 0;
    for (int r = w.rowBegin; r < w.rowEnd; ++r) {
        for (int c = w.colBegin; c < w.colEnd; ++c) {
            if (component[size_t(r * image.cols + c)] >= 0) continue;
            std::vector<std::pair<int, int>> stack{{r, c}};
            // A pixel gets its number when it is pushed, not when it is popped; otherwise two
            // neighbours could push the same pixel twice.
            component[size_t(r * image.cols + c)] = next;
            while (!stack.empty()) {
                auto [y, x] = stack.back();
                stack.pop_back();
                const int dy[] = {-1, 1, 0, 0}, dx[] = {0, 0, -1, 1};
                for (int k = 0; k < 4; ++k) {
                    const int ny = y + dy[k], nx = x + dx[k];
                    if (ny < w.rowBegin || ny >= w.rowEnd || nx < w.colBegin || nx >= w.colEnd) continue;
                    const size_t i = size_t(ny * image.cols + nx);
                    // Comparing with the starting pixel (r, c) is enough, since every pixel on the
                    // stack already has that value.
                    if (component[i] >= 0 || image.at(ny, nx) != image.at(r, c)) continue;
                    component[i] = next;
                    stack.push_back({ny, nx});
                }
            }
            // The row-major scan meets each component at its first pixel, so the numbers follow
            // the seeds. The tests compare them with run labels directly, which requires the
            // labeller to number in the same order.
            ++next;
        }
    }
    return component;
}

// A pixel is a boundary pixel when a 4-neighbour differs or lies outside `bounds`.
bool naiveBoundary(const RandomImage& image, const Window& bounds, int r, int c) {
    // In a 3x3 image of one value with bounds around all of it, only the centre returns false.
    // With bounds wider than the labelled window, a pixel on the window's edge is judged by the
    // real neighbour beyond it.
    const int dy[] = {-1, 1, 0, 0}, dx[] = {0, 0, -1, 1};
    for (int k = 0; k < 4; ++k) {
        const int ny = r + dy[k], nx = c + dx[k];
        if (ny < bounds.rowBegin || ny >= bounds.rowEnd || nx < bounds.colBegin || nx >= bounds.colEnd) return true;
        if (image.at(ny, nx) != image.at(r, c)) return true;
    }
    return false;
}

TEST(RunLabeller, WindowInsideLargerBoundsMatchesPixelOracle) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        const RandomImage image = randomImage(rng);
        const Window bounds{0, image.rows, 0, image.cols};
        const int r0 = int(rng() % unsigned(image.rows)), c0 = int(rng() % unsigned(image.cols));
        // Ends are exclusive and the window holds at least one pixel: with 5 rows and r0 = 3, the
        // remainder is 0 or 1, so rowEnd is 4 or 5.
        const Window window{r0, r0 + 1 + int(rng() % unsigned(image.rows - r0)), c0,
                            c0 + 1 + int(rng() % unsigned(image.cols - c0))};
        // Half the cases label the window as a tile: its own edge is the boundary.
        const Window limit = trial % 2 ? bounds : window;

        RunLabeller labeller;
        std::vector<blobscope::Run> runs;
        std::vector<LabelledRegion> regions;
        const ImageView view{image.values.data(), size_t(image.cols)};
        labeller.label(view, window, runs, regions);
        std::vector<PixelSums> sums(regions.size());
        // Labels index the region list directly, so runs of one region add into one entry wherever
        // they lie in the list.
        for (const blobscope::Run& run : runs) addRunSums(view, run, window, limit, sums[size_t(run.label)]);

        const std::vector<int> component = naiveComponents(image, window);
        std::vector<LabelledRegion> expected(regions.size());
        std::vector<PixelSums> expectedSums(regions.size());
        std::vector<bool> seen(regions.size(), false);
        for (int r = window.rowBegin; r < window.rowEnd; ++r) {
            for (int c = window.colBegin; c < window.colEnd; ++c) {
                const int k = component[size_t(r * image.cols + c)];
                // Too few reported regions must end the test here, before k indexes past the
                // vectors sized from them. A stray -1 would convert to a huge size_t and stop here
                // too.
                ASSERT_LT(size_t(k), regions.size()) << "trial " << trial;
                LabelledRegion& e = expected[size_t(k)];
                PixelSums& es = expectedSums[size_t(k)];
                // The first visit in row-major order is the seed. It also fixes rowMin for good,
                // as later rows are never smaller, while colMin may still move left: a region
                // seeded at column 3 can reach column 0 one row down.
                if (!seen[size_t(k)]) {
                    seen[size_t(k)] = true;
                    e.seed = Pixel{uint16_t(r), uint16_t(c)};
                    e.value = image.at(r, c);
                    e.box = Box{uint16_t(r), uint16_t(c), uint16_t(r), uint16_t(c)};
                }
                e.box.colMin = std::min(e.box.colMin, uint16_t(c));
                e.box.colMax = std::max(e.box.colMax, uint16_t(c));
                // Rows are visited in ascending order, so plain assignment leaves the maximum.
                e.box.rowMax = uint16_t(r);
                es.count += 1;
                es.sumX += c;
                es.sumY += r;
                es.sumXX += c * c;
                es.sumYY += r * r;
                es.sumXY += r * c;
                if (naiveBoundary(image, limit, r, c)) {
                    es.boundaryCount += 1;
                    es.boundarySumX += c;
                    es.boundarySumY += r;
                }
            }
        }
        for (size_t k = 0; k < regions.size(); ++k) {
            const LabelledRegion &got = regions[k], &want = expected[k];
            SCOPED_TRACE("trial " + std::to_string(trial) + ", region " + std::to_string(k));
            EXPECT_EQ(got.seed, want.seed);
            EXPECT_EQ(got.value, want.value);
            EXPECT_EQ(std::vector<int>({got.box.rowMin, got.box.colMin, got.box.rowMax, got.box.colMax}),
                      std::vector<int>({want.box.rowMin, want.box.colMin, want.box.rowMax, want.box.colMax}));
            const PixelSums &g = sums[k], &w = expectedSums[k];
            EXPECT_EQ(std::vector<int64_t>({g.count, g.sumX, g.sumY, g.sumXX, g.sumYY, g.sumXY,
                                            g.boundaryCount, g.boundarySumX, g.boundarySumY}),
                      std::vector<int64_t>({w.count, w.sumX, w.sumY, w.sumXX, w.sumYY, w.sumXY,
                                            w.boundaryCount, w.boundarySumX, w.boundarySumY}));
        }
        // Runs carry image coordinates and colLast is inclusive. This catches a run that strays
        // into another component; pixels missed by the runs show in the counts compared above.
        for (const blobscope::Run& run : runs) {
            for (int c = run.colFirst; c <= run.colLast; ++c) {
                EXPECT_EQ(component[size_t(run.row * image.cols + c)], run.label);
            }
        }
    }
}

TEST(RunLabeller, BoundaryImageMarksTheFloodFillBoundaryLists) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const RandomImage image = randomImage(rng);
        Rows rows(size_t(image.rows));
        for (int r = 0; r < image.rows; ++r) {
            // Row r is the slice from r * cols up to, but excluding, (r + 1) * cols.
            rows[size_t(r)].assign(image.values.begin() + r * image.cols,
                                   image.values.begin() + (r + 1) * image.cols);
        }
        RegionManagement engine(ImageRows::fromRows(rows), true);
        engine.regionGeneration2(int(rng() % 3) + 1, int(rng() % 3) + 1);
        std::vector<uint8_t> expected(image.values.size(), 0);
        std::vector<Pixel> boundary;
        // Only object regions are walked, so background pixels are expected to stay 0 even where
        // they border an object.
        for (const RegionRecord& region : engine.objectRegions()) {
            boundary.clear();
            engine.boundaryOf(region, boundary);
            for (const Pixel& p : boundary) expected[size_t(p.row) * size_t(image.cols) + p.col] = 1;
        }
        // The fill value 7 is neither 0 nor 1, so a pixel that markBoundaries leaves unwritten
        // fails the comparison.
        std::vector<uint8_t> marked(image.values.size(), 7);
        engine.markBoundaries(marked.data());
        EXPECT_EQ(marked, expected) << "trial " << trial;
    }
}

// The two 1s touch only at a corner and are separate under 4-connectivity. The empty image covers
// the failing path: generation has to throw, and still without writing to stdout.
TEST(RunLabeller, QuietEnginePrintsNothing) {
    ::testing::internal::CaptureStdout();
    RegionManagement engine(ImageRows::fromRows({{1, 0}, {0, 1}}), true);
    engine.regionGeneration();
    engine.removeSmallObjs(2, 0);
    RegionManagement empty(ImageRows::fromRows({}), true);
    EXPECT_ANY_THROW(empty.regionGeneration());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace blobscope::testing
