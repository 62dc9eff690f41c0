/*
 * Checks the removal of small objects and holes, which works in cycles: erase objects below one
 * threshold, fill background regions below the other, then label the new image. It ends when the
 * image settles, when an earlier image comes back, or when the caller's check asks it to stop, and
 * the outcome tells which, with the number of cycles. Removal starts from the region maps, so most
 * tests generate regions first. After any of these endings the image and the maps must agree, and
 * the tests compare both.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "test_images.h"

namespace blobscope::testing {
namespace {

// Hands back an engine with its maps filled; without them removal has no objects to keep and the
// image turns to zeros.
RegionManagement generated(const Rows& rows) {
    RegionManagement engine = engineOver(rows);
    engine.regionGeneration();
    return engine;
}

TEST(Removal, OscillationStopsWhenAnImageRepeats) {
    RegionManagement engine = generated({{1, 1, 1, 0}});
    // The object of 3 and the hole of 1 are both below 4, so every cycle erases the one and fills
    // the other, which flips the image.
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
        // A region goes only when it is smaller than its threshold: the speck has 2 pixels against
        // 2 and the hole has 1 against 1, so both stay and the ring keeps 24.
        EXPECT_FALSE(engine.removeSmallObjs(2, 1).repeated);  // speck of 2 survives tf=2
        EXPECT_EQ(engine.numRegions(), 2);
        EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 24);
    }
    {
        RegionManagement engine = generated(image);
        engine.removeSmallObjs(3, 2);  // speck erased, one-pixel hole filled
        ASSERT_EQ(engine.numRegions(), 1);
        EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 25);
        // Painted as 2 above, the object comes back as 1: removal writes a binary image.
        EXPECT_EQ(engine.objectRegions().find(1)->value, 1);
    }
}

TEST(Removal, BeforeAnyGenerationLeavesZeros) {
    RegionManagement engine = engineOver({{1, 2}, {3, 0}});
    // With empty maps there is nothing to paint, so even the nonzero pixels of this image are
    // lost.
    const RemovalOutcome outcome = engine.removeSmallObjs(0, 0);
    EXPECT_EQ(outcome.cycles, 1);
    EXPECT_EQ(engine.numRegions(), 0);
    EXPECT_EQ(engine.writeImage(), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(Removal, ZeroThresholdsMergeTouchingObjectsOfDifferentValues) {
    RegionManagement engine = generated({{1, 2, 0}, {0, 3, 0}});
    EXPECT_EQ(engine.numRegions(), 3);
    // Nothing is smaller than 0, but repainting every object as 1 makes these three neighbours one
    // region.
    engine.removeSmallObjs(0, 0);
    EXPECT_EQ(engine.numRegions(), 1);
    EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 3);
}

TEST(Removal, TiledRemovalRefusesZeroCountsUntouched) {
    RegionManagement engine = generated({{1, 0}, {0, 1}});
    const auto before = engine.image();
    // The last two arguments are the tile counts, and they are refused before any pixel is
    // repainted.
    EXPECT_THROW(engine.removeSmallObjs2(5, 5, 0, 2), std::invalid_argument);
    EXPECT_EQ(engine.image(), before);
    EXPECT_EQ(engine.numRegions(), 2);
}

// Concentric square rings one pixel wide, alternately 1 and 0. Erasing every object while
// filling the holes smaller than the outer rings takes one cycle per few rings, none
// repeating.
Rows squareRings(int side) {
    Rows image = filled(side, side, 0);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            // Distance to the nearest side, which is the same all the way round a ring; even
            // distances become 1.
            const int fromEdge = std::min(std::min(r, c), std::min(side - 1 - r, side - 1 - c));
            image[size_t(r)][size_t(c)] = int16_t(fromEdge % 2 == 0);
        }
    return image;
}

constexpr int32_t kEveryObject = 1 << 30;
// In a square of side 20 the ring at distance k has 4 * (19 - 2k) pixels: 76, 68, 60 and so on.
// With 70, the outermost ring is too large to fill once it is background, and the rest are small
// enough at first.
constexpr int32_t kRingsHoles = 70;

struct CountingCheck {
    int asked = 0;
    int interruptAt = -1;  // the call that answers true, or never
    InterruptionCheck check() {
        // Captures this, so the counter must outlive the removal that uses the check. The count
        // starts at 1, so the default of -1 is not matched.
        return [this] { return ++asked == interruptAt; };
    }
};

TEST(Removal, InterruptionIsAskedBetweenCyclesOnly) {
    {
        CountingCheck counting;
        RegionManagement engine = generated({{1, 1, 1, 0}});
        const RemovalOutcome outcome = engine.removeSmallObjs(4, 4, counting.check());
        EXPECT_TRUE(outcome.repeated);
        EXPECT_EQ(outcome.cycles, 3);
        EXPECT_EQ(counting.asked, 2);  // not after the repeating cycle
    }
    {
        CountingCheck counting;
        RegionManagement engine = generated(squareRings(20));
        const RemovalOutcome outcome = engine.removeSmallObjs(kEveryObject, kRingsHoles, counting.check());
        EXPECT_FALSE(outcome.repeated || outcome.interrupted);
        EXPECT_GT(outcome.cycles, 5);
        EXPECT_EQ(counting.asked, outcome.cycles - 1);  // not after the cycle that settles
    }
}

// The parameter picks the tiled removal or the plain one; with a single tile both must behave
// alike.
class InterruptedRemoval : public ::testing::TestWithParam<bool> {};

TEST_P(InterruptedRemoval, StopsWithTheLastCyclesImageAndItsLabelling) {
    const bool tiled = GetParam();
    CountingCheck counting;
    counting.interruptAt = 4;
    RegionManagement engine = generated(squareRings(20));
    const RemovalOutcome outcome =
        tiled ? engine.removeSmallObjs2(kEveryObject, kRingsHoles, 1, 1, counting.check())
              : engine.removeSmallObjs(kEveryObject, kRingsHoles, counting.check());
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_FALSE(outcome.repeated);
    EXPECT_EQ(outcome.cycles, 4);

    // The same four cycles run to their end by hand: each removal of one cycle at a time.
    RegionManagement stepped = generated(squareRings(20));
    for (int cycle = 0; cycle < 4; ++cycle) {
        // A new counter for each pass, because interruptAt = 1 matches the first question alone,
        // and that is what limits each removal to one cycle.
        CountingCheck once;
        once.interruptAt = 1;
        stepped.removeSmallObjs(kEveryObject, kRingsHoles, once.check());
    }
    EXPECT_EQ(engine.image(), stepped.image());
    EXPECT_EQ(engine.writeImage(), stepped.writeImage());
    // The maps are the image's own labelling.
    RegionManagement fresh(ImageRows{engine.image(), engine.rows(), engine.cols()});
    fresh.regionGeneration();
    EXPECT_EQ(engine.writeImage(), fresh.writeImage());
    EXPECT_EQ(engine.backgroundRegions().size(), fresh.backgroundRegions().size());

    // Going on finishes as an uninterrupted removal does.
    RegionManagement whole = generated(squareRings(20));
    const RemovalOutcome all = whole.removeSmallObjs(kEveryObject, kRingsHoles);
    const RemovalOutcome rest = engine.removeSmallObjs(kEveryObject, kRingsHoles);
    // Stopping neither loses nor repeats a cycle: the 4 done and those still to do add up to the
    // uninterrupted count.
    EXPECT_EQ(outcome.cycles + rest.cycles, all.cycles);
    EXPECT_EQ(engine.image(), whole.image());
    EXPECT_EQ(engine.writeImage(), whole.writeImage());
}

INSTANTIATE_TEST_SUITE_P(Removal, InterruptedRemoval, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tiled" : "whole"; });

TEST(Removal, UninitialisedEngineFailsInTheRelabelling) {
    RegionManagement engine;
    // The same exception type that region generation throws for an engine without an image.
    EXPECT_THROW(engine.removeSmallObjs(1, 1), std::runtime_error);
}

}  // namespace
}  // namespace blobscope::testing
