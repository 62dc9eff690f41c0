/*
 * Checks the order and content of the pixel and boundary lists that floodFill produces for one
 * region inside a window, then uses floodFill as the reference for boundaryOf. Lists are compared
 * as row and column pairs, so a change of visiting order fails just as a missing pixel does. Fills
 * on one engine follow each other, which works as long as each leaves no pixel marked for the
 * next.
 */
#include <gtest/gtest.h>

#include <random>

#include "test_images.h"

namespace blobscope::testing {
namespace {

// Keeps the order of the list, so comparing two results also compares the order of the visits.
std::vector<std::pair<int, int>> coordinates(const std::vector<Pixel>& pixels) {
    std::vector<std::pair<int, int>> out;
    for (const Pixel& p : pixels) out.emplace_back(p.row, p.col);
    return out;
}

Rows blockOfFive() {
    Rows rows = filled(5, 5, 0);
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) rows[r][c] = 5;
    return rows;
}

TEST(FloodFill, BreadthFirstOrderWithNeighboursUpDownLeftRight) {
    const RegionManagement engine = engineOver(blockOfFive());
    std::vector<Pixel> pixels, boundary;
    engine.floodFill(Window{0, 5, 0, 5}, 1, 1, 5, pixels, boundary);
    // From (1,1), up and left hold 0, so down (2,1) and right (1,2) are queued. Then (2,1) adds
    // (3,1) and (2,2), and (1,2) adds just (1,3), since (2,2) is already taken.
    const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 1}, {1, 2}, {3, 1}, {2, 2},
                                                       {1, 3}, {3, 2}, {2, 3}, {3, 3}};
    EXPECT_EQ(coordinates(pixels), expected);
    auto withoutCentre = expected;
    // Entry 4 is (2,2), the one pixel whose four neighbours all belong to the block.
    withoutCentre.erase(withoutCentre.begin() + 4);
    EXPECT_EQ(coordinates(boundary), withoutCentre);
}

TEST(FloodFill, IsolatedPixelIsItsOwnBoundary) {
    Rows rows = filled(3, 3, 2);
    rows[1][1] = 7;
    const RegionManagement engine = engineOver(rows);
    std::vector<Pixel> pixels, boundary;
    engine.floodFill(Window{0, 3, 0, 3}, 1, 1, 7, pixels, boundary);
    EXPECT_EQ(coordinates(pixels), (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(coordinates(boundary), coordinates(pixels));
}

TEST(FloodFill, WindowEdgesAreBoundariesEvenWhereTheImageGoesOn) {
    const RegionManagement engine = engineOver(filled(6, 6, 1));
    std::vector<Pixel> pixels, boundary;
    // The window's ends are exclusive: rows 2 to 4 and columns 1 to 3, with (3,2) as the centre.
    const Window tile{2, 5, 1, 4};  // 3 x 3 inside a uniform image
    engine.floodFill(tile, 2, 1, 1, pixels, boundary);
    EXPECT_EQ(pixels.size(), 9u);
    ASSERT_EQ(boundary.size(), 8u);
    for (const Pixel& p : boundary) EXPECT_FALSE(p.row == 3 && p.col == 2);
    for (const Pixel& p : pixels) {
        EXPECT_GE(p.row, 2);
        EXPECT_LT(p.row, 5);
        EXPECT_GE(p.col, 1);
        EXPECT_LT(p.col, 4);
    }
}

TEST(FloodFill, RepeatedFillsGiveTheSameLists) {
    const RegionManagement engine = engineOver(blockOfFive());
    std::vector<Pixel> first, firstBoundary, second, secondBoundary;
    engine.floodFill(Window{0, 5, 0, 5}, 0, 0, 0, first, firstBoundary);
    engine.floodFill(Window{0, 5, 0, 5}, 0, 0, 0, second, secondBoundary);
    // 25 pixels less the block of 9.
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(coordinates(first), coordinates(second));
    EXPECT_EQ(coordinates(firstBoundary), coordinates(secondBoundary));
    EXPECT_EQ(firstBoundary.size(), 16u);  // every background pixel touches the block or the edge
}

// The boundary reports walk a frontier-sized queue; their lists must be the flood fill's
// boundary lists, in the same order, for every region of any image and tiling, and leave
// no pixel marked for the fills after them.
TEST(FloodFill, BoundaryOfListsTheFloodFillBoundaryInOrder) {
    std::mt19937 random(31);
    for (int trial = 0; trial < 80; ++trial) {
        // Now and then a large image of few holes, whose fill frontier outgrows the queue's
        // first size and wraps around it.
        const bool large = trial % 20 == 0;
        const int rows = large ? 700 : 1 + int(random() % 30), cols = large ? 650 : 1 + int(random() % 30);
        const int holes = large ? 40 : 2 + int(random() % 100);
        Rows image = filled(rows, cols, 1);
        // Small images get a share of random writes: 10 x 10 with holes at 50 gives 100 * 50 / 200
        // = 25. Writes may hit the same pixel twice or put back a 1, so the number of changed
        // pixels can be lower.
        for (int k = 0; k < (large ? holes : rows * cols * holes / 200); ++k) {
            image[random() % unsigned(rows)][random() % unsigned(cols)] = int16_t(random() % 3);
        }
        RegionManagement engine(ImageRows::fromRows(image), true);
        // An image with fewer rows or columns than tiles yields no regions, and the loops below
        // then have nothing to compare.
        const int down = 1 + int(random() % 3), across = 1 + int(random() % 3);
        engine.regionGeneration2(down, across);
        for (const RegionMap* map : {&engine.objectRegions(), &engine.backgroundRegions()}) {
            for (const RegionRecord& r : *map) {
                std::vector<Pixel> boundary, pixels, expected;
                // Runs before the flood fill on the same engine on purpose: a mark left behind
                // here would make the fill skip pixels, and its count would fall short of
                // pixel_area.
                engine.boundaryOf(r, boundary);
                engine.floodFill(engine.windowOf(r), r.seed.row, r.seed.col, r.value, pixels, expected);
                ASSERT_EQ(coordinates(boundary), coordinates(expected)) << "trial " << trial << " region " << r.id;
                EXPECT_EQ(int64_t(pixels.size()), engine.featuresOf(r).pixel_area);
            }
        }
    }
}

}  // namespace
}  // namespace blobscope::testing
