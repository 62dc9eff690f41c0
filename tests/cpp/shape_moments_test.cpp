// The moments that the feature report keys its float text by: the features come from them
// alone, and a region moved by whole pixels keeps them, only its centroid moving.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "features/shape_features.h"

namespace blobscope::testing {
namespace {

struct Point {
    int64_t x, y;
    bool boundary;
};

std::vector<Point> randomPoints(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> count(1, 200);
    std::uniform_int_distribution<int64_t> place(0, 40);
    std::vector<Point> points(size_t(count(rng)));
    for (size_t k = 0; k < points.size(); ++k) {
        points[k] = Point{place(rng), place(rng), k == 0 || rng() % 3 == 0};
    }
    return points;
}

PixelSums sumsOf(const std::vector<Point>& points, int64_t dx, int64_t dy) {
    PixelSums s;
    for (const Point& p : points) {
        const int64_t x = p.x + dx, y = p.y + dy;
        s.count += 1, s.sumX += x, s.sumY += y, s.sumXX += x * x, s.sumYY += y * y;
        s.sumXY += x * y;
        if (p.boundary) s.boundaryCount += 1, s.boundarySumX += x, s.boundarySumY += y;
    }
    return s;
}

TEST(ShapeMoments, FeaturesFromMomentsAreThoseFromSums) {
    std::mt19937_64 rng(20261217);
    std::uniform_int_distribution<int64_t> shift(0, 65535 - 40);
    for (int trial = 0; trial < 5000; ++trial) {
        const std::vector<Point> points = randomPoints(rng);
        const int64_t dx = shift(rng), dy = shift(rng);
        const PixelSums here = sumsOf(points, 0, 0), there = sumsOf(points, dx, dy);

        ShapeFeatures fromSums, fromMoments;
        featuresFromSums(there, fromSums);
        featuresFromMoments(momentsFromSums(there), fromMoments);
        ASSERT_EQ(std::memcmp(&fromSums, &fromMoments, sizeof fromSums), 0) << "trial " << trial;

        const ShapeMoments a = momentsFromSums(here), b = momentsFromSums(there);
        ASSERT_EQ(b.count, a.count);
        ASSERT_EQ(b.boundaryCount, a.boundaryCount);
        ASSERT_EQ(b.centroidX, a.centroidX + dx) << "trial " << trial;
        ASSERT_EQ(b.centroidY, a.centroidY + dy) << "trial " << trial;
        ASSERT_EQ(b.m20, a.m20) << "trial " << trial;
        ASSERT_EQ(b.m02, a.m02) << "trial " << trial;
        ASSERT_EQ(b.m11, a.m11) << "trial " << trial;
    }
}

// The boundary centroid is the truncated quotient of the boundary sums, whether they fit 32
// bits or not; a large region's sums pass 2^32 at a boundary of some 65536 pixels.
TEST(ShapeMoments, BoundaryCentroidIsTheTruncatedQuotient) {
    struct Case {
        int64_t boundaryCount, sumX, sumY;
    };
    const Case cases[] = {
        {1, 0, 0},
        {3, 7, 8},
        {7, 65535LL * 7 - 1, 6},
        {65536, 4294967295LL, 4294967295LL},        // both sums at 2^32 - 1
        {65536, 4294967296LL, 4294967295LL},        // X just past 32 bits
        {100000, 100000LL * 65535 - 1, 12345678},   // X past 32 bits, Y within
        {4294967295LL, 4294967295LL, 4294967294LL},  // the count itself at 2^32 - 1
        {4294967296LL, 4294967296LL * 3 + 5, 4294967296LL * 2 - 1},
    };
    for (const Case& c : cases) {
        PixelSums s;
        s.count = c.boundaryCount;
        s.boundaryCount = c.boundaryCount;
        s.boundarySumX = c.sumX;
        s.boundarySumY = c.sumY;
        const ShapeMoments m = momentsFromSums(s);
        EXPECT_EQ(m.centroidX, c.sumX / c.boundaryCount) << c.boundaryCount << " " << c.sumX;
        EXPECT_EQ(m.centroidY, c.sumY / c.boundaryCount) << c.boundaryCount << " " << c.sumY;
    }
}

}  // namespace
}  // namespace blobscope::testing
