/*
 * Checks how images are cut into connected regions of equal value, and which images and tile
 * counts are refused. Small images are compared with results worked out by hand; larger random
 * ones are compared with naiveLabels, a plain flood fill that numbers regions in the order the
 * engine must follow. A typical test builds an engine over an image, runs the generation, then
 * reads the region maps, the features or writeImage. The generation prints to stdout, so several
 * tests capture that text, either to compare it or to keep it out of the test log.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "engine/label_image.h"
#include "test_images.h"

namespace blobscope::testing {
namespace {

// Googletest allows one stdout capture at a time, so the caller must not have one open already.
std::string capturedGeneration(RegionManagement& engine, int tilesDown = 1, int tilesAcross = 1) {
    ::testing::internal::CaptureStdout();
    engine.regionGeneration2(tilesDown, tilesAcross);
    return ::testing::internal::GetCapturedStdout();
}

TEST(RegionGeneration, ZerosMakeOneBackgroundRegion) {
    RegionManagement engine = engineOver(filled(3, 3, 0));
    EXPECT_EQ(capturedGeneration(engine),
              "Scanning for foreground objects\nNumber of object regions created: 0\n"
              "Scanning for background objects\nNumber of background regions created: 1\n");
    // The assertion stops the test before the lookup below is dereferenced, since find gives
    // nullptr for an id the map does not hold. The id is 1 because there are no objects to take
    // ids first.
    ASSERT_EQ(engine.backgroundRegions().size(), 1u);
    EXPECT_EQ(engine.featuresOf(*engine.backgroundRegions().find(1)).pixel_area, 9);
}

TEST(RegionGeneration, ObjectIdsComeBeforeBackgroundIds) {
    // Pixels touching only at a corner are not joined, so the two ones are separate objects and
    // the two zeros separate backgrounds. Objects take ids 1 and 2, then the zeros at (0,1) and
    // (1,0) take 3 and 4; numRegions counts the objects alone.
    RegionManagement engine = engineOver({{1, 0}, {0, 1}});
    engine.regionGeneration();
    ASSERT_EQ(engine.numRegions(), 2);
    EXPECT_EQ(engine.objectRegions().find(1)->seed, (Pixel{0, 0}));
    EXPECT_EQ(engine.objectRegions().find(2)->seed, (Pixel{1, 1}));
    EXPECT_EQ(engine.backgroundRegions().find(3)->seed, (Pixel{0, 1}));
    EXPECT_EQ(engine.backgroundRegions().find(4)->seed, (Pixel{1, 0}));
    EXPECT_EQ(engine.objectRegions().find(3), nullptr);
}

TEST(RegionGeneration, TilesCutRegionsAndNumberThemTileByTile) {
    RegionManagement engine = engineOver(filled(4, 4, 1));
    engine.regionGeneration2(2, 2);
    ASSERT_EQ(engine.numRegions(), 4);
    const Pixel seeds[] = {{0, 0}, {0, 2}, {2, 0}, {2, 2}};
    for (int id = 1; id <= 4; ++id) {
        const RegionRecord* r = engine.objectRegions().find(id);
        EXPECT_EQ(r->seed, seeds[id - 1]);
        EXPECT_EQ(engine.featuresOf(*r).pixel_area, 4);
        // Each 2x2 piece has all four pixels on its own edge. Tile cuts therefore count as
        // boundary, even where the neighbour across the cut has the same value.
        EXPECT_EQ(engine.featuresOf(*r).perimeter, 4);
    }
    EXPECT_TRUE(engine.backgroundRegions().empty());
}

TEST(RegionGeneration, RowsOutsideEveryTileAreNeverScanned) {
    RegionManagement engine = engineOver(filled(10, 2, 3));
    // Tile height is 10 / 3 = 3, so three tiles cover rows 0 to 8 with 3 * 2 = 6 pixels each. Row
    // 9 belongs to no tile, and its two pixels, at 9 * 2 = 18 and 19, keep label 0.
    engine.regionGeneration2(3, 1);
    ASSERT_EQ(engine.numRegions(), 3);
    for (const RegionRecord& r : engine.objectRegions()) EXPECT_EQ(engine.featuresOf(r).pixel_area, 6);
    const std::vector<int32_t> labels = engine.writeImage();
    EXPECT_EQ(labels[18], 0);
    EXPECT_EQ(labels[19], 0);
}

TEST(RegionGeneration, TileCountsWithoutTilesScanNothing) {
    // Five tiles over four rows have height 4 / 5 = 0, and a negative count gives no tiles. The
    // largest counts also need the empty tiles to be passed over without visiting each one, as
    // their product is near 2^62.
    for (auto [down, across] : {std::pair{5, 1}, {-1, 1}, {1, -3}, {2147483647, 2147483647}}) {
        RegionManagement engine = engineOver(filled(4, 4, 1));
        EXPECT_EQ(capturedGeneration(engine, down, across),
                  "Scanning for foreground objects\nNumber of object regions created: 0\n"
                  "Scanning for background objects\nNumber of background regions created: 0\n");
        EXPECT_EQ(engine.numRegions(), 0);
    }
}

TEST(RegionGeneration, ZeroTileCountIsRefusedBeforeAnythingChanges) {
    RegionManagement engine = engineOver({{1, 0}, {0, 1}});
    // Regions are generated first so that a refused call which had already cleared them would show
    // in the count at the end.
    engine.regionGeneration();
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(engine.regionGeneration2(0, 1), std::invalid_argument);
    EXPECT_THROW(engine.regionGeneration2(1, 0), std::invalid_argument);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(engine.numRegions(), 2);
}

TEST(RegionGeneration, UninitialisedEngineIsRefused) {
    // The three cases are a default engine, an image without rows and one whose rows have no
    // columns. Elements of an initializer list are const, so the loop takes a copy it can modify.
    for (RegionManagement engine : {RegionManagement(), engineOver({}), engineOver({{}, {}})}) {
        ::testing::internal::CaptureStdout();
        // The text is compared by hand because EXPECT_THROW checks only the type. The exception
        // carries a generic message, while the actual reason goes to stdout.
        try {
            engine.regionGeneration();
            ADD_FAILURE() << "generation must fail";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Unknown exception");
        }
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The class is not initialized properly\n");
    }
}

// A pixel-by-pixel labelling, pass by pass and tile by tile, to check the run labelling.
std::vector<int32_t> naiveLabels(const Rows& image, int tilesDown, int tilesAcross,
                                 int32_t& objects) {
    // The image must have at least one row, as the width is read from the first.
    const int rows = int(image.size()), cols = int(image[0].size());
    // Label 0 means not reached yet, and it is also what pixels outside every tile keep at the
    // end.
    std::vector<int32_t> label(size_t(rows * cols), 0);
    const int th = rows / tilesDown, tw = cols / tilesAcross;
    // The counter is not reset between tiles or passes, so ids have no gaps and every object id is
    // lower than every background id.
    int32_t next = 1;
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < tilesDown; ++k)
            for (int l = 0; l < tilesAcross; ++l)
                for (int r = k * th; r < (k + 1) * th; ++r)
                    for (int c = l * tw; c < (l + 1) * tw; ++c) {
                        const int16_t v = image[r][c];
                        // Pass 0 takes the nonzero pixels and pass 1 the zeros. A pixel that
                        // already has a label was reached from an earlier seed.
                        if ((v != 0) != (pass == 0) || label[size_t(r * cols + c)] != 0) continue;
                        std::deque<std::pair<int, int>> queue{{r, c}};
                        // Pixels are labelled when queued, not when taken out, so none enters the
                        // queue twice.
                        label[size_t(r * cols + c)] = next;
                        while (!queue.empty()) {
                            auto [pr, pc] = queue.front();
                            queue.pop_front();
                            const int dr[] = {-1, 1, 0, 0}, dc[] = {0, 0, -1, 1};
                            for (int i = 0; i < 4; ++i) {
                                const int nr = pr + dr[i], nc = pc + dc[i];
                                // The limits are those of the tile, not the image, which cuts
                                // regions at tile edges and also keeps the indices valid.
                                if (nr < k * th || nr >= (k + 1) * th || nc < l * tw ||
                                    nc >= (l + 1) * tw)
                                    continue;
                                // Neighbours must have the same value, so a 1 beside a 2 starts
                                // another region although both are objects.
                                if (image[nr][nc] != v || label[size_t(nr * cols + nc)] != 0) continue;
                                label[size_t(nr * cols + nc)] = next;
                                queue.emplace_back(nr, nc);
                            }
                        }
                        ++next;
                    }
        // After the first pass this is both the number of objects and the highest object id, which
        // lets callers tell objects from background by comparing ids.
        if (pass == 0) objects = next - 1;
    }
    return label;
}

TEST(RegionGeneration, AgreesWithPixelByPixelLabelling) {
    // The fixed seed makes a failing trial repeatable by its number.
    std::mt19937 random(2024);
    for (int trial = 0; trial < 80; ++trial) {
        const int rows = 1 + int(random() % 50), cols = 1 + int(random() % 50);
        Rows image = filled(rows, cols, 0);
        const int density = int(random() % 100);
        for (auto& row : image)
            for (auto& v : row) v = int16_t(int(random() % 100) < density ? 1 + random() % 3 : 0);
        // An image may have fewer rows or columns than tiles; the expected labels are then all 0
        // and no region may be created.
        const int down = 1 + int(random() % 4), across = 1 + int(random() % 4);
        int32_t objects = 0;
        const std::vector<int32_t> expected = naiveLabels(image, down, across, objects);

        RegionManagement engine = engineOver(image);
        ::testing::internal::CaptureStdout();
        engine.regionGeneration2(down, across);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(engine.numRegions(), objects) << "trial " << trial;

        std::vector<int32_t> objectLabels = expected;
        // writeImage shows objects only, so background ids are turned into 0 before comparing.
        for (int32_t& id : objectLabels) id = id <= objects ? id : 0;
        EXPECT_EQ(engine.writeImage(), objectLabels) << "trial " << trial;

        // Indexed by id: there can be as many regions as pixels, and one more slot takes the 0 of
        // unscanned pixels.
        std::vector<int32_t> areas(expected.size() + 1, 0);
        for (int32_t id : expected) ++areas[size_t(id)];
        for (const RegionMap* map : {&engine.objectRegions(), &engine.backgroundRegions()}) {
            for (const RegionRecord& r : *map) {
                EXPECT_EQ(expected[size_t(r.seed.row) * size_t(cols) + r.seed.col], r.id);
                EXPECT_EQ(engine.featuresOf(r).pixel_area, areas[size_t(r.id)]);
            }
        }
        const size_t regions = engine.objectRegions().size() + engine.backgroundRegions().size();
        // Ids are consecutive from 1, so the highest expected id is the number of regions of both
        // kinds, or 0 when nothing was scanned.
        EXPECT_EQ(int32_t(regions), *std::max_element(expected.begin(), expected.end()));
    }
}

void checkLargeLabelImage(int rows, int cols);

TEST(RegionGeneration, LargeLabelImagesAreWrittenByBandsAsSmallOnes) {
    // Images of millions of pixels are written by row bands, each run stored in blocks that
    // spill past its end up to the band's: rows of an odd width start at every alignment,
    // and runs of one pixel, of middling length and of whole rows all occur. A label image
    // larger than the caches (the second size) is written through a row streamed out.
    for (const auto& [rows, cols] : {std::pair{2100, 2051}, {2900, 2901}}) {
        checkLargeLabelImage(rows, cols);
    }
}

void checkLargeLabelImage(int rows, int cols) {
    std::mt19937 random(7);
    Rows image = filled(rows, cols, 0);
    for (int r = 0; r < rows; ++r) {
        if (r % 7 == 3) continue;  // a row of one run
        for (int c = 0; c < cols; ++c) {
            const bool speckled = (r / 64) % 2 == 0;
            // Bands of 64 rows alternate between random values and blocks 37 wide. In row 70, for
            // example, columns 0 to 36 give (0 + 1) % 2 = 1 and columns 37 to 73 give 0.
            image[size_t(r)][size_t(c)] = int16_t(speckled ? random() % 3 : (c / 37 + r / 50) % 2);
        }
    }
    int32_t objects = 0;
    std::vector<int32_t> expected = naiveLabels(image, 1, 1, objects);
    for (int32_t& id : expected) id = id <= objects ? id : 0;
    RegionManagement engine = engineOver(image);
    // The same engine is run again with another thread count, and neither the ids nor the labels
    // may depend on it.
    for (int threads : {1, 2}) {
        engine.setThreads(threads);
        ::testing::internal::CaptureStdout();
        engine.regionGeneration();
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(engine.numRegions(), objects);
        EXPECT_EQ(engine.writeImage(), expected) << rows << "x" << cols << ", " << threads << " threads";
    }
}

TEST(RegionGeneration, EightBitImagesLabelledInPlaceGiveTheEngineLabels) {
    // Signed and unsigned bytes, rows with a gap between them (a view into a wider image),
    // one band and several: with eight bands of a few rows, components cross several seams
    // and their runs in later bands wait for the id of a root bands before.
    std::mt19937 random(5);
    for (const auto& [rows, cols] : {std::pair{1, 1}, {3, 40}, {37, 1}, {64, 33}, {1200, 1900}}) {
        const size_t stride = size_t(cols) + 3;
        std::vector<uint8_t> bytes(size_t(rows) * stride);
        const int values = 2 + int(random() % 3);
        // About four bytes in seven are 0 and the others lie between 252 and 255. The gap bytes
        // are filled too, so reading beyond a row's width can disturb the labels.
        for (uint8_t& b : bytes) b = uint8_t(random() % 7 < 4 ? 0 : 256 - 1 - random() % values);
        for (bool isSigned : {false, true}) {
            Rows image = filled(rows, cols, 0);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    const uint8_t b = bytes[size_t(r) * stride + size_t(c)];
                    // Byte 255 becomes -1 when signed and stays 255 when unsigned. Both are
                    // nonzero, so the regions are the same either way.
                    image[size_t(r)][size_t(c)] = isSigned ? int16_t(int8_t(b)) : int16_t(b);
                }
            }
            RegionManagement engine = engineOver(image);
            ::testing::internal::CaptureStdout();
            engine.regionGeneration();
            ::testing::internal::GetCapturedStdout();
            for (int threads : {1, 2, 3, 8}) {
                // Starting from -1 exposes any pixel left unwritten, since background must be
                // written as 0.
                std::vector<int32_t> labels(size_t(rows) * size_t(cols), -1);
                const int32_t count =
                    isSigned ? labelInPlace(PixelView<int8_t>{reinterpret_cast<const int8_t*>(bytes.data()), stride},
                                            rows, cols, threads, labels.data(), Connectivity::four, 1)
                             : labelInPlace(PixelView<uint8_t>{bytes.data(), stride}, rows, cols,
                                            threads, labels.data(), Connectivity::four, 1);
                EXPECT_EQ(count, engine.numRegions()) << rows << "x" << cols;
                EXPECT_EQ(labels, engine.writeImage()) << rows << "x" << cols << ", " << threads
                                                       << " threads, signed " << isSigned;
            }
        }
    }
}

TEST(RegionGeneration, RepeatedGenerationGivesTheSameRegions) {
    RegionManagement engine = engineOver({{1, 1, 0, 2}, {0, 1, 0, 2}, {3, 0, 0, 0}});
    engine.regionGeneration();
    const std::vector<int32_t> first = engine.writeImage();
    // A second run must replace the regions; adding to them would give six objects instead of
    // three.
    engine.regionGeneration();
    EXPECT_EQ(engine.writeImage(), first);
    EXPECT_EQ(engine.numRegions(), 3);
}

TEST(EngineConstruction, RefusesRaggedAndOversizedImagesBeforePrinting) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(engineOver({{1, 2, 3}, {4}}), std::invalid_argument);
    ImageRows tooWide;
    tooWide.rows = 1;
    // One column more than 65536, with a pixel count that is otherwise small.
    tooWide.cols = 65537;
    tooWide.values.assign(65537, 0);
    EXPECT_THROW(RegionManagement{tooWide}, std::invalid_argument);
    ImageRows tooMany;
    tooMany.rows = 65536;
    // Each side is within 65536 here, but the product is 2147549184, above the largest int32_t,
    // 2147483647. The pixel values are not supplied.
    tooMany.cols = 32769;
    tooMany.materialized = false;
    EXPECT_THROW(RegionManagement{tooMany}, std::invalid_argument);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(EngineConstruction, LongerRowsAreCutToTheFirstRow) {
    // The first row sets the width to 2, so the last two ones of the second row are dropped and
    // the object has 3 pixels, not 5.
    RegionManagement engine = engineOver({{0, 1}, {1, 1, 1, 1}});
    EXPECT_EQ(engine.cols(), 2);
    engine.regionGeneration();
    EXPECT_EQ(engine.featuresOf(*engine.objectRegions().find(1)).pixel_area, 3);
}

}  // namespace
}  // namespace blobscope::testing
