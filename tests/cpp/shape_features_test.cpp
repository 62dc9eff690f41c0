/*
 * Checks region shape features against a table of small shapes and then against each other along
 * the different ways of computing them. The table tests compare printed text, once for a region
 * grown from a seed and once for the region that generation files. The random tests take the flood
 * fill's pixel and boundary lists as reference and require the sums and features obtained without
 * those lists to match byte for byte. Sums handed over in ranges are copied inside the callback
 * and compared after the pass, with region id n at index n - 1.
 */
#include <gtest/gtest.h>

#include <map>
#include <cstring>
#include <random>

#include "test_images.h"

namespace blobscope::testing {
namespace {

// Only the features listed in `expected` are checked, so a shape may leave some out. Each key has
// to be one that printed() produces, because the tests look it up with `at`, which throws on an
// unknown name.
struct Shape {
    const char* name;
    int rows, cols;
    std::vector<std::pair<int, int>> pixels;  // (row, col) of value 1; the rest is 0
    std::map<std::string, std::string> expected;
};

// Integer features print in full and the others through g6, so the table holds short text: a
// length of sqrt(12) = 3.46410... reads "3.4641".
std::map<std::string, std::string> printed(const ShapeFeatures& f) {
    return {{"pixel_area", std::to_string(f.pixel_area)},
            {"area", std::to_string(f.area)},
            {"centroid_X", std::to_string(f.centroid_X)},
            {"centroid_Y", std::to_string(f.centroid_Y)},
            {"perimeter", std::to_string(f.perimeter)},
            {"length", g6(f.length)},
            {"width", g6(f.width)},
            {"shapeIndex", g6(f.shapeIndex)},
            {"compactness", g6(f.compactness)},
            {"elongatedness", g6(f.elongatedness)},
            {"asymmetry", g6(f.asymmetry)},
            {"orientation", g6(f.orientation)},
            {"rectangularity", g6(f.rectangularity)},
            {"ellipticity", g6(f.ellipticity)},
            {"triangularity", g6(f.triangularity)},
            {"thickness", g6(f.thickness)},
            {"fractal", g6(f.fractal)}};
}

// Perimeter counts boundary pixels, and the expected values follow from it: the 3x3 square has 9
// pixels, 8 of them boundary, so shapeIndex is 2 * sqrt(9 * pi) / 8 = 1.32934 and compactness is 4
// * pi * 9 / 64 = 1.76715.
const std::vector<Shape>& shapes() {
    // Centroids are whole pixels, truncated, and the moments are taken about them. For the 2x2
    // square at the origin the boundary columns sum to 2 over 4 pixels, giving 0 rather than 0.5.
    // The second moments are then 0.5, 0.5 and 0.25 mixed, with eigenvalues 0.75 and 0.25, so
    // length is 4 * sqrt(0.75) = 3.4641 and width 4 * sqrt(0.25) = 2: a square with unequal axes,
    // tilted by 45 degrees.
    static const std::vector<Shape> table = {
        {"single pixel", 5, 5, {{2, 3}},
         {{"pixel_area", "1"}, {"area", "1"}, {"perimeter", "1"}, {"centroid_X", "3"},
          {"centroid_Y", "2"}, {"length", "0"}, {"width", "0"}, {"shapeIndex", "3.54491"},
          {"compactness", "12.5664"}, {"elongatedness", "1"}, {"asymmetry", "0"},
          {"orientation", "0"}, {"rectangularity", "0"}, {"ellipticity", "0"},
          {"triangularity", "0"}, {"thickness", "0"}, {"fractal", "0"}}},
        {"2x2 square at the origin", 3, 3, {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
         {{"perimeter", "4"}, {"centroid_X", "0"}, {"centroid_Y", "0"}, {"length", "3.4641"},
          {"width", "2"}, {"orientation", "0.785398"}, {"elongatedness", "1.73205"},
          {"asymmetry", "0.42265"}, {"rectangularity", "0.57735"}, {"shapeIndex", "1.77245"},
          {"compactness", "3.14159"}, {"ellipticity", "0.54038"},
          {"triangularity", "0.790123"}}},
        {"2x2 square at rows 1-2, cols 2-3", 4, 5, {{1, 2}, {1, 3}, {2, 2}, {2, 3}},
         {{"centroid_X", "2"}, {"centroid_Y", "1"}, {"length", "3.4641"}, {"width", "2"},
          {"orientation", "0.785398"}, {"ellipticity", "0.54038"}}},
        {"horizontal bar", 2, 4, {{0, 0}, {0, 1}, {0, 2}},
         {{"centroid_X", "1"}, {"centroid_Y", "0"}, {"length", "3.26599"}, {"width", "0"},
          {"elongatedness", "3"}, {"asymmetry", "1"}, {"rectangularity", "0"},
          {"orientation", "0"}, {"ellipticity", "0"}, {"triangularity", "0"},
          {"shapeIndex", "2.04665"}, {"compactness", "4.18879"}}},
        {"vertical bar", 4, 2, {{0, 0}, {1, 0}, {2, 0}},
         {{"centroid_X", "0"}, {"centroid_Y", "1"}, {"length", "3.26599"}, {"width", "0"},
          {"elongatedness", "3"}, {"asymmetry", "1"}, {"orientation", "0"},
          {"shapeIndex", "2.04665"}, {"compactness", "4.18879"}}},
        {"3x3 square", 4, 4, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}},
         {{"perimeter", "8"}, {"pixel_area", "9"}, {"centroid_X", "1"}, {"centroid_Y", "1"},
          {"length", "3.26599"}, {"width", "3.26599"}, {"elongatedness", "1"},
          {"asymmetry", "0"}, {"orientation", "0"}, {"rectangularity", "0.84375"},
          {"ellipticity", "0.866467"}, {"triangularity", "0.592593"},
          {"shapeIndex", "1.32934"}, {"compactness", "1.76715"}}},
        {"3x5 rectangle", 4, 6,
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4},
          {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}},
         {{"perimeter", "12"}, {"centroid_X", "2"}, {"centroid_Y", "1"}, {"length", "5.65685"},
          {"width", "3.26599"}, {"orientation", "0"}, {"elongatedness", "1.73205"},
          {"asymmetry", "0.42265"}, {"rectangularity", "0.811899"},
          {"ellipticity", "0.935785"}, {"triangularity", "0.64"}}},
        {"L-shape", 3, 3, {{0, 0}, {1, 0}, {1, 1}},
         {{"centroid_X", "0"}, {"centroid_Y", "0"}, {"length", "3.73669"}, {"width", "1.42729"},
          {"orientation", "1.01722"}, {"elongatedness", "2.61803"}, {"asymmetry", "0.618034"},
          {"rectangularity", "0.5625"}, {"ellipticity", "0.512938"},
          {"triangularity", "0.75"}, {"shapeIndex", "2.04665"}, {"compactness", "4.18879"}}},
    };
    return table;
}

// Listed pixels must lie inside rows x cols, as the indexing is unchecked.
Rows imageOf(const Shape& shape) {
    Rows rows = filled(shape.rows, shape.cols, 0);
    for (auto [r, c] : shape.pixels) rows[r][c] = 1;
    return rows;
}

// Both test bodies below run for every shape, which holds the two paths to the same expected text.
class ShapeTable : public ::testing::TestWithParam<Shape> {};

// The region is grown from the first listed pixel, without any generation beforehand.
TEST_P(ShapeTable, FeaturesFromTheFloodFillLists) {
    const Shape& shape = GetParam();
    const RegionManagement engine = engineOver(imageOf(shape));
    const auto [row, col] = shape.pixels.front();
    const auto got = printed(grownRegion(engine, row, col, 1).features);
    for (const auto& [name, value] : shape.expected) EXPECT_EQ(got.at(name), value) << name;
}

TEST_P(ShapeTable, GenerationFilesTheSameFeatures) {
    const Shape& shape = GetParam();
    RegionManagement engine = engineOver(imageOf(shape));
    engine.regionGeneration();
    // This has to stop the test before find(1) is dereferenced below. The count of 1 also shows
    // that the surrounding zeros are not counted as an object.
    ASSERT_EQ(engine.numRegions(), 1);
    const auto got = printed(engine.featuresOf(*engine.objectRegions().find(1)));
    for (const auto& [name, value] : shape.expected) EXPECT_EQ(got.at(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTable, ::testing::ValuesIn(shapes()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, and they must stay unique after the replacement:
                             // "3x3 square" becomes "3x3_square". The cast matters because isalnum
                             // is undefined for negative char values.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(ShapeFeatures, EmptyBoundaryPrintsAndThrowsOutsideTheStandardFamily) {
    Region region;
    // Two pixels but no boundary list: the state that computeFeatures has to refuse.
    region.pixels = {Pixel{0, 0}, Pixel{0, 1}};
    ::testing::internal::CaptureStdout();
    bool threwEmptyBoundary = false;
    // The std::exception handler comes first, so an EmptyBoundary derived from it would be caught
    // there and reported as a failure.
    try {
        computeFeatures(region);
    } catch (const std::exception&) {
        ADD_FAILURE() << "a std::exception would reach Python with its own message";
    } catch (const EmptyBoundary&) {
        threwEmptyBoundary = true;
    }
    // Text still held in the stdio buffer would otherwise be missing from the captured output.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Boundary of the region is empty\n");
    EXPECT_TRUE(threwEmptyBoundary);
    // The pixel count is filled in before the throw, so the caller's region is left partly
    // updated.
    EXPECT_EQ(region.features.pixel_area, 2);
    EXPECT_EQ(region.features.perimeter, 0);
}

// The sums that generation accumulates run by run must give, bit for bit, the features of
// the pixel lists that the flood fill grows, for every region of any image and tiling.
TEST(ShapeFeatures, RunSumsAgreeWithPixelListsOnRandomImages) {
    std::mt19937 random(12345);
    for (int trial = 0; trial < 120; ++trial) {
        const int rows = 1 + int(random() % 40), cols = 1 + int(random() % 40);
        const int values = 2 + int(random() % 3);
        // Every other image keeps a value along a row for several pixels: long runs, whose
        // inner pixels are boundary only where a vertical neighbour differs, some of them
        // reaching the window's edge.
        const unsigned changeOneIn = trial % 2 == 0 ? 1 : 2 + random() % 12;
        Rows image = filled(rows, cols, 0);
        for (auto& row : image) {
            int16_t value = int16_t(random() % values);
            for (auto& v : row) {
                // With changeOneIn at 1 the remainder is always 0 and each pixel is drawn anew.
                // Otherwise it lies between 2 and 13, and a redraw may pick the same value again,
                // which lengthens the run further.
                if (random() % changeOneIn == 0) value = int16_t(random() % values);
                v = value;
            }
        }
        RegionManagement engine = engineOver(image);
        const int tilesDown = 1 + int(random() % 3), tilesAcross = 1 + int(random() % 3);
        engine.regionGeneration2(tilesDown, tilesAcross);
        // The report's one pass over every object run gives each region's sums too, whether
        // it holds them all or hands them over in id order as the regions end (with one
        // tile, in a ring much smaller than the number of regions).
        const auto objectSums = engine.objectSums();
        std::vector<PixelSums> handedOver;
        engine.forEachObjectSums([&](size_t first, size_t last, const PixelSums* sums,
                                     size_t mask) {
            // Ranges must arrive in order, without gaps or overlaps. A failed ASSERT only leaves
            // the lambda, not the test, so the size check after the pass is still needed.
            ASSERT_EQ(first, handedOver.size());
            // Region i sits in slot i & mask: with a mask of 7, region 10 is in slot 2. The sums
            // are copied out at once because a ring slot can be used again for a later region.
            for (size_t i = first; i < last; ++i) handedOver.push_back(sums[i & mask]);
        });
        ASSERT_EQ(handedOver.size(), engine.objectRegions().size());
        for (const RegionRecord& record : engine.objectRegions()) {
            Region region;
            // The fill stays within the window that the engine gives for this record, and the
            // lists start empty because Region is new for each one.
            engine.floodFill(engine.windowOf(record), record.seed.row, record.seed.col, record.value,
                             region.pixels, region.boundary);
            const PixelSums want = sumPixels(region.pixels, region.boundary);
            EXPECT_EQ(std::memcmp(&objectSums[size_t(record.id - 1)], &want, sizeof want), 0)
                << "trial " << trial << " region " << record.id;
            EXPECT_EQ(std::memcmp(&handedOver[size_t(record.id - 1)], &want, sizeof want), 0)
                << "trial " << trial << " region " << record.id;
        }
        // Background regions are included here, whereas the sums above are compared for objects
        // only.
        for (const RegionMap* map : {&engine.objectRegions(), &engine.backgroundRegions()}) {
            for (const RegionRecord& record : *map) {
                Region region;
                engine.floodFill(engine.windowOf(record), record.seed.row, record.seed.col, record.value,
                                 region.pixels, region.boundary);
                computeFeatures(region);
                const ShapeFeatures fromRuns = engine.featuresOf(record);
                // The text comparison names the feature that differs; the byte comparison after it
                // also catches differences beyond the printed digits.
                EXPECT_EQ(printed(region.features), printed(fromRuns))
                    << "trial " << trial << " region " << record.id;
                EXPECT_EQ(std::memcmp(&region.features, &fromRuns, sizeof(ShapeFeatures)), 0);
            }
        }
    }
}

// The pass that hands sums over as regions end holds the regions between the first not yet
// handed over and the last seeded: few on most images, but every one of them behind a
// region that spans the image, and half of them behind one that spans half of it.
TEST(ShapeFeatures, HandedOverSumsWhateverHowManyRegionsAreHeld) {
    struct Case {
        const char* name;
        int stripeRows;  // a one-column region down the left edge, this many rows tall
    };
    const Case cases[] = {{"no tall region", 0}, {"held for half the image", 100},
                          {"held to the last row", 200}};
    for (const Case& c : cases) {
        // Isolated pixels right of the stripe: thousands of one-pixel regions, and the
        // background around them.
        Rows image = filled(200, 60, 0);
        // The stripe holds the first pixel of the image, so it comes first in id order and nothing
        // can be handed over before it ends. Column 1 stays 0 and keeps it apart from the pixels
        // on its right.
        for (int r = 0; r < c.stripeRows; ++r) image[size_t(r)][0] = 1;
        for (int r = 0; r < 200; r += 2) {
            // r is even, so r % 4 is 0 or 2 and the columns start at 2 or 4. That gives 29 or 28
            // pixels on alternate filled rows, 2850 in all, with a zero on every side of each. A
            // stripe of 100 rows has 1425 of them seeded before it ends.
            for (int col = 2 + r % 4; col < 60; col += 2) image[size_t(r)][size_t(col)] = 2;
        }
        RegionManagement engine = engineOver(image);
        engine.regionGeneration();
        // These sums are the reference here; the random-image test compares the same call with the
        // flood fill.
        const auto all = engine.objectSums();
        std::vector<PixelSums> handedOver;
        engine.forEachObjectSums([&](size_t first, size_t last, const PixelSums* sums,
                                     size_t mask) {
            ASSERT_EQ(first, handedOver.size()) << c.name;
            for (size_t i = first; i < last; ++i) handedOver.push_back(sums[i & mask]);
        });
        // Equal sizes are needed before the loop below indexes both vectors.
        ASSERT_EQ(handedOver.size(), all.size()) << c.name;
        for (size_t i = 0; i < all.size(); ++i) {
            // ASSERT stops at the first differing region, where EXPECT could report thousands. The
            // message gives i + 1, the region's id.
            ASSERT_EQ(std::memcmp(&handedOver[i], &all[i], sizeof(PixelSums)), 0)
                << c.name << ": region " << i + 1;
        }
    }
}

}  // namespace
}  // namespace blobscope::testing
