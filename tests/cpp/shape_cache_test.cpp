// The features that ShapeCache keeps for the shapes met lately against featuresFromSums: the
// same bytes for every region of noisy images, whose few shapes recur and whose many others
// take each other's slots, one-pixel regions among them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/region_management.h"
#include "features/shape_cache.h"

namespace blobscope::testing {
namespace {

TEST(ShapeCache, GivesTheFeaturesOfTheSums) {
    std::mt19937 random(7);
    ShapeCache cache;  // one for every image: slots kept from one image serve the next
    for (double fill : {0.3, 0.5, 0.6}) {
        std::bernoulli_distribution object(fill);
        std::vector<std::vector<int16_t>> image(300, std::vector<int16_t>(300, 0));
        for (auto& row : image) {
            for (int16_t& pixel : row) pixel = object(random) ? 1 : 0;
        }
        RegionManagement engine(ImageRows::fromRows(image), true);
        engine.regionGeneration();
        const RegionManagement::SumsVector sums = engine.objectSums();
        ASSERT_GT(sums.size(), size_t(1000));
        for (size_t i = 0; i < sums.size(); ++i) {
            ShapeFeatures expected, got;
            featuresFromSums(sums[i], expected);
            cache.featuresOf(sums[i], got);
            ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << "region " << i + 1;
        }
    }
}

TEST(ShapeCache, ThrowsForAnEmptyBoundary) {
    ShapeCache cache;
    PixelSums sums;
    sums.count = 4;
    ShapeFeatures features;
    EXPECT_THROW(cache.featuresOf(sums, features), EmptyBoundary);
}

}  // namespace
}  // namespace blobscope::testing
