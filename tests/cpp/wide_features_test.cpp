// The 128-bit feature path against the 64-bit one: for sums that fit both, every feature
// must be the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "features/shape_features.h"

namespace blobscope::testing {
namespace {

uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Sums of a random set of pixels, some of them boundary pixels, anywhere in 16-bit coordinates.
PixelSums randomRegion(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> count(1, 300), spread(0, 65535);
    const int n = count(rng);
    const int64_t row0 = spread(rng) / 2, col0 = spread(rng) / 2;
    const int64_t reach = std::uniform_int_distribution<int64_t>(0, 32767)(rng);
    std::uniform_int_distribution<int64_t> offset(0, reach);
    PixelSums s;
    for (int k = 0; k < n; ++k) {
        const int64_t y = row0 + offset(rng), x = col0 + offset(rng);
        s.count += 1, s.sumX += x, s.sumY += y, s.sumXX += x * x, s.sumYY += y * y, s.sumXY += x * y;
        if (k == 0 || rng() % 3 == 0) s.boundaryCount += 1, s.boundarySumX += x, s.boundarySumY += y;
    }
    return s;
}

WideSums widen(const PixelSums& s) {
    WideSums w;
    w.count = s.count, w.sumX = s.sumX, w.sumY = s.sumY, w.sumXX = s.sumXX, w.sumYY = s.sumYY;
    w.sumXY = s.sumXY, w.boundaryCount = s.boundaryCount, w.boundarySumX = s.boundarySumX;
    w.boundarySumY = s.boundarySumY;
    return w;
}

// The sums of an h x w rectangle whose top left pixel is (row0, col0), its border the boundary.
PixelSums rectangle(int64_t row0, int64_t col0, int64_t h, int64_t w) {
    PixelSums s;
    for (int64_t y = row0; y < row0 + h; ++y) {
        for (int64_t x = col0; x < col0 + w; ++x) {
            s.count += 1, s.sumX += x, s.sumY += y, s.sumXX += x * x, s.sumYY += y * y;
            s.sumXY += x * y;
            if (y == row0 || y == row0 + h - 1 || x == col0 || x == col0 + w - 1) {
                s.boundaryCount += 1, s.boundarySumX += x, s.boundarySumY += y;
            }
        }
    }
    return s;
}

void expectSameBits(const PixelSums& s, int trial) {
    ShapeFeatures narrow;
    WideFeatures wide;
    featuresFromSums(s, narrow);
    featuresFromSums(widen(s), wide);
    ASSERT_EQ(wide.pixel_area, narrow.pixel_area);
    ASSERT_EQ(wide.area, narrow.area);
    ASSERT_EQ(wide.centroid_X, narrow.centroid_X);
    ASSERT_EQ(wide.centroid_Y, narrow.centroid_Y);
    ASSERT_EQ(wide.perimeter, narrow.perimeter);
    const float narrowFloats[] = {narrow.thickness, narrow.length, narrow.width,
                                  narrow.shapeIndex, narrow.compactness, narrow.elongatedness,
                                  narrow.asymmetry, narrow.orientation, narrow.fractal,
                                  narrow.rectangularity, narrow.ellipticity,
                                  narrow.triangularity};
    const float wideFloats[] = {wide.thickness, wide.length, wide.width, wide.shapeIndex,
                                wide.compactness, wide.elongatedness, wide.asymmetry,
                                wide.orientation, wide.fractal, wide.rectangularity,
                                wide.ellipticity, wide.triangularity};
    for (size_t k = 0; k < std::size(wideFloats); ++k) {
        ASSERT_EQ(bits(wideFloats[k]), bits(narrowFloats[k])) << "trial " << trial << ", field " << k;
    }
}

TEST(WideFeatures, SameBitsAsTheSixtyFourBitPath) {
    std::mt19937_64 rng(20261216);
    for (int trial = 0; trial < 20000; ++trial) expectSameBits(randomRegion(rng), trial);
    // Regions of about 2^20 pixels at the far corner of 16-bit coordinates, where the
    // products of the 64-bit sums are largest: on either side of 2^20 pixels, below which
    // the moments are worked out in 64 bits.
    const std::pair<int64_t, int64_t> sides[] = {{1024, 1023}, {1024, 1024}, {1023, 1025},
                                                 {1, 65535}};
    int trial = 0;
    for (auto [h, w] : sides) expectSameBits(rectangle(65536 - h, 65536 - w, h, w), trial++);
}

TEST(WideFeatures, CountsAndCentroidsBeyondThirtyTwoBits) {
    // A 100000 x 50000 rectangle at (10^6, 3 * 10^6): 5 * 10^9 pixels.
    const __int128 h = 100000, w = 50000, y0 = 1000000, x0 = 3000000;
    auto sum = [](__int128 a, __int128 n) { return n * a + n * (n - 1) / 2; };
    auto squares = [](__int128 a, __int128 n) {
        auto upTo = [](__int128 k) { return k * (k + 1) * (2 * k + 1) / 6; };
        return upTo(a + n - 1) - upTo(a - 1);
    };
    WideSums s;
    s.count = int64_t(h * w);
    s.sumX = sum(x0, w) * h, s.sumY = sum(y0, h) * w;
    s.sumXX = squares(x0, w) * h, s.sumYY = squares(y0, h) * w;
    s.sumXY = sum(x0, w) * sum(y0, h);
    // The boundary: the frame of the rectangle.
    s.boundaryCount = int64_t(2 * w + 2 * (h - 2));
    s.boundarySumX = sum(x0, w) * 2 + (x0 + x0 + w - 1) * (h - 2);
    s.boundarySumY = (y0 + y0 + h - 1) * w + (sum(y0, h) - y0 - (y0 + h - 1)) * 2;
    WideFeatures f;
    featuresFromSums(s, f);
    EXPECT_EQ(f.pixel_area, 5000000000LL);
    EXPECT_EQ(f.perimeter, 2 * 50000 + 2 * 99998);
    EXPECT_EQ(f.centroid_X, int64_t(s.boundarySumX / s.boundaryCount));
    EXPECT_EQ(f.centroid_Y, int64_t(s.boundarySumY / s.boundaryCount));
    // A filled h x w rectangle has axes 4 sqrt(h^2 / 12) and 4 sqrt(w^2 / 12); the integer
    // centroid, half a pixel off the centre, moves them by far less than the tolerance.
    EXPECT_NEAR(f.length, 4 * 100000 / std::sqrt(12.0), 1.0);
    EXPECT_NEAR(f.width, 4 * 50000 / std::sqrt(12.0), 1.0);
    EXPECT_NEAR(f.rectangularity, 5e9 / (4 * 100000 / std::sqrt(12.0) * 4 * 50000 / std::sqrt(12.0)), 1e-4);
}

}  // namespace
}  // namespace blobscope::testing
