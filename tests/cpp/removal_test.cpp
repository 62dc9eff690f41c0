#include <gtest/gtest.h>

#include "test_images.h"

namespace blobscope::testing {
namespace {

RegionManagement generated(const Rows& rows) {
    RegionManagement engine = engineOver(rows);
    engine.regionGeneration();
    return engine;
}

TEST(Removal, OscillationStopsWhenAnImageRepeats) {
    RegionManagement engine = generated({{1, 1, 1, 0}});
    const RemovalOutcome outcome = engine.removeSmallObjs(4, 4);
    EXPECT_TRUE(outcome.repeated);
    EXPECT_EQ(outcome.cycles, 3);  // [0,0,0,1], [1,1,1,0], then [0,0,0,1] again
    // Image and maps agree: the last painted image, freshly labelled.
    EXPECT_EQ(std::vector<int16_t>(engine.image().begin(), engine.image().end()),
              (std::vector<int16_t>{0, 0, 0, 1}));
    EXPECT_EQ(engine.writeImage(), (std::vector<int32_t>{0, 0, 0, 1}));
}

TEST(Removal, ThresholdsAreStrictAndHolesJoinTheirObject) {
    // A 5x5 ring of 1 around one 0 pixel, plus a 2-pixel speck.
    Rows image = filled(7, 10, 0);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) image[r][c] = 2;
    image[2][2] = 0;
    image[6][8] = image[6][9] = 3;
    {
        RegionManagement engine = generated(image);
        EXPECT_FALSE(engine.removeSmallObjs(2, 1).repeated);  // speck of 2 survives tf=2
        EXPECT_EQ(engine.numRegions(), 2);
        EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 24);
    }
    {
        RegionManagement engine = generated(image);
        engine.removeSmallObjs(3, 2);  // speck erased, one-pixel hole filled
        ASSERT_EQ(engine.numRegions(), 1);
        EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 25);
        EXPECT_EQ(engine.objectRegions().find(1)->value, 1);
    }
}

TEST(Removal, BeforeAnyGenerationLeavesZeros) {
    RegionManagement engine = engineOver({{1, 2}, {3, 0}});
    const RemovalOutcome outcome = engine.removeSmallObjs(0, 0);
    EXPECT_EQ(outcome.cycles, 1);
    EXPECT_EQ(engine.numRegions(), 0);
    EXPECT_EQ(engine.writeImage(), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(Removal, ZeroThresholdsMergeTouchingObjectsOfDifferentValues) {
    RegionManagement engine = generated({{1, 2, 0}, {0, 3, 0}});
    EXPECT_EQ(engine.numRegions(), 3);
    engine.removeSmallObjs(0, 0);
    EXPECT_EQ(engine.numRegions(), 1);
    EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 3);
}

TEST(Removal, TiledRemovalRefusesZeroCountsUntouched) {
    RegionManagement engine = generated({{1, 0}, {0, 1}});
    const auto before = engine.image();
    EXPECT_THROW(engine.removeSmallObjs2(5, 5, 0, 2), std::invalid_argument);
    EXPECT_EQ(engine.image(), before);
    EXPECT_EQ(engine.numRegions(), 2);
}

TEST(Removal, UninitialisedEngineFailsInTheRelabelling) {
    RegionManagement engine;
    EXPECT_THROW(engine.removeSmallObjs(1, 1), std::runtime_error);
}

}  // namespace
}  // namespace blobscope::testing
