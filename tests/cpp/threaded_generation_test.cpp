// Generation in strips labelled on several threads must give exactly the one-thread
// result: the same runs (seen through the label image and the boundary image), the same
// records in the same order, bit-identical features and the same reports.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "reports/reports.h"
#include "test_images.h"

namespace blobscope::testing {
namespace {

// Random values, or few values in large patches, so that components cross many seams.
Rows randomImage(std::mt19937& random, int rows, int cols) {
    Rows image = filled(rows, cols, 0);
    // The image holds the values 0 to values - 1, so between two and four different ones. The coin
    // toss below then picks noise, drawn pixel by pixel, or overlapping patches.
    const int values = 2 + int(random() % 3);
    if (random() % 2) {
        for (auto& row : image)
            for (auto& v : row) v = int16_t(random() % values);
        return image;
    }
    // The bound is drawn again before every pass. The first pass always runs, there are at most
    // 12, and each check uses up a draw, so moving the bound into a variable would change every
    // later image of the same seed.
    for (int blob = 0; blob < 1 + int(random() % 12); ++blob) {
        const int r0 = int(random() % unsigned(rows)), c0 = int(random() % unsigned(cols));
        const int h = 1 + int(random() % unsigned(rows)), w = 1 + int(random() % unsigned(cols));
        // A patch may carry 0, the fill value, and so cut a hole or a gap into patches painted
        // before it.
        const int16_t v = int16_t(random() % values);
        for (int r = r0; r < std::min(rows, r0 + h); ++r)
            for (int c = c0; c < std::min(cols, c0 + w); ++c) image[r][c] = v;
    }
    return image;
}

// A comb: vertical teeth joined at the bottom, so that the teeth meet only in the last
// strip and every seam sees many roots that later become one.
Rows comb(int rows, int cols) {
    Rows image = filled(rows, cols, 0);
    // Even columns are 1 in every row and the last row is 1 throughout. With 37 rows and 40
    // columns, 20 separate teeth run down rows 0 to 35 and row 36 joins them; the zero columns
    // between them keep the teeth apart at either connectivity.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) image[r][c] = int16_t(c % 2 == 0 || r == rows - 1);
    return image;
}

// A spiral path of ones, one component that crosses every seam many times.
Rows spiral(int side) {
    Rows image = filled(side, side, 0);
    // Right, down, left, up, as steps in row and column; direction indexes both arrays.
    const int dr[] = {0, 1, 0, -1}, dc[] = {1, 0, -1, 0};
    int r = 0, c = 0, direction = 0, leg = side - 1;
    // The loop paints only after stepping, so the start pixel is set here. A side of 1 gives a leg
    // of 0 and leaves just this pixel.
    image[0][0] = 1;
    for (int legs = 1; leg > 0; ++legs) {
        for (int k = 0; k < leg; ++k) {
            r += dr[direction];
            c += dc[direction];
            image[r][c] = 1;
        }
        direction = (direction + 1) % 4;
        // The first three legs share one length, then every two legs are 2 shorter, which leaves a
        // row or column of zeros between the windings. For side 5: right 4, down 4, left 4, up 2
        // to (2, 0), right 2 to (2, 2), then leg is 0 and the path ends. An odd side keeps that
        // gap up to the end.
        if (legs >= 3 && legs % 2 == 1) leg -= 2;
    }
    return image;
}

// All that is compared of one engine run, held by value so that it outlives the engine. records[i]
// and features[i] belong to the same region.
struct Result {
    std::vector<int32_t> labels;
    std::vector<uint8_t> boundaries;
    std::vector<std::vector<int>> records;
    std::vector<ShapeFeatures> features;
    std::string report;
};

// Runs a fresh engine over the image and collects its output. The thread count and connectivity
// are set before generation, since everything read afterwards comes from that one pass. One tile
// by one tile goes through regionGeneration, any other tiling through regionGeneration2.
Result generated(const Rows& image, int threads, int tilesDown, int tilesAcross,
                 Connectivity connectivity = Connectivity::four) {
    RegionManagement engine(ImageRows::fromRows(image), true);
    engine.setThreads(threads, 1);
    engine.setConnectivity(connectivity);
    if (tilesDown == 1 && tilesAcross == 1) {
        engine.regionGeneration();
    } else {
        engine.regionGeneration2(tilesDown, tilesAcross);
    }
    Result result;
    result.labels = engine.writeImage();
    // The buffer must have its full size before its raw pointer is handed over. The filler 7 gives
    // a byte that markBoundaries leaves alone the same known value in both runs.
    result.boundaries.assign(result.labels.size(), 7);
    engine.markBoundaries(result.boundaries.data());
    // Objects come first, then background, each in the order of its map, so a change of order
    // alone makes the records differ.
    for (const RegionMap* map : {&engine.objectRegions(), &engine.backgroundRegions()}) {
        for (const RegionRecord& r : *map) {
            result.records.push_back({r.id, r.value, r.seed.row, r.seed.col, r.box.rowMin,
                                      r.box.colMin, r.box.rowMax, r.box.colMax});
            result.features.push_back(engine.featuresOf(r));
        }
    }
    result.report = reports::writeJSON(engine);
    return result;
}

void expectSame(const Result& got, const Result& want, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(got.labels, want.labels);
    EXPECT_EQ(got.boundaries, want.boundaries);
    EXPECT_EQ(got.records, want.records);
    // Guards the indexing below. A mismatch leaves only this helper, before the reports are
    // compared, and the calling test goes on.
    ASSERT_EQ(got.features.size(), want.features.size());
    for (size_t i = 0; i < got.features.size(); ++i) {
        // Comparing bytes is stricter than == on floats: 0.0 and -0.0 differ, while a NaN with the
        // same bits matches.
        EXPECT_EQ(std::memcmp(&got.features[i], &want.features[i], sizeof(ShapeFeatures)), 0)
            << "region " << i;
    }
    EXPECT_EQ(got.report, want.report);
}

TEST(ThreadedGeneration, StripsGiveTheOneThreadResultOnRandomImages) {
    std::mt19937 random(99);
    for (int trial = 0; trial < 150; ++trial) {
        // Down to one row, so that strips of a single row (more threads than rows) occur.
        const int rows = 1 + int(random() % (trial % 3 == 0 ? 8 : 48));
        const int cols = 1 + int(random() % 48);
        const Rows image = randomImage(random, rows, cols);
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            // One baseline per connectivity serves all seven thread counts.
            const Result one = generated(image, 1, 1, 1, connectivity);
            for (int threads = 2; threads <= 8; ++threads) {
                expectSame(generated(image, threads, 1, 1, connectivity), one,
                           "trial " + std::to_string(trial) + ", " + std::to_string(threads) +
                               " threads, connectivity " + std::to_string(int(connectivity)));
            }
        }
    }
}

TEST(ThreadedGeneration, TileRowsOnThreadsGiveTheOneThreadResult) {
    std::mt19937 random(5);
    for (int trial = 0; trial < 60; ++trial) {
        const int rows = 1 + int(random() % 40), cols = 1 + int(random() % 40);
        const Rows image = randomImage(random, rows, cols);
        // The tiling may have more tiles than the image has rows or columns. The baseline below
        // uses the same tiling, so the two sides differ in the thread count alone.
        const int down = 1 + int(random() % 6), across = 1 + int(random() % 4);
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            const Result one = generated(image, 1, down, across, connectivity);
            for (int threads : {2, 3, 8}) {
                expectSame(generated(image, threads, down, across, connectivity), one,
                           "trial " + std::to_string(trial) + ", " + std::to_string(threads) +
                               " threads, connectivity " + std::to_string(int(connectivity)));
            }
        }
    }
}

TEST(ThreadedGeneration, ComponentsCrossingEverySeamAreJoined) {
    for (const Rows& image : {comb(37, 40), spiral(61), filled(9, 5, 4)}) {
        const Result one = generated(image, 1, 1, 1);
        for (int threads = 2; threads <= 8; ++threads) {
            expectSame(generated(image, threads, 1, 1), one, std::to_string(threads) + " threads");
        }
    }
    RegionManagement engine(ImageRows::fromRows(spiral(61)), true);
    engine.setThreads(8, 1);
    engine.regionGeneration();
    // The comparisons above would also pass if both sides split the path alike, so the count
    // itself is pinned here. The path moves only sideways or up and down, which makes it one
    // component at either connectivity.
    EXPECT_EQ(engine.numRegions(), 1);
}

// The table's one pass over the runs, in row bands down to one row each: every band adds to
// the regions seeded in it and keeps apart the runs of regions seeded above it. Each region's
// sums must be those of a walk over its own runs, for both kinds and any number of bands.
TEST(ThreadedGeneration, RegionSumsInBandsAreEachRegionsSums) {
    std::mt19937 random(23);
    std::vector<Rows> images = {comb(37, 40), spiral(61), filled(9, 5, 4), filled(1, 1, 0)};
    for (int trial = 0; trial < 40; ++trial) {
        images.push_back(randomImage(random, 1 + int(random() % 48), 1 + int(random() % 48)));
    }
    using Kind = RegionManagement::RegionKind;
    for (size_t k = 0; k < images.size(); ++k) {
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            for (const auto [down, across] : {std::pair{1, 1}, std::pair{3, 2}}) {
                RegionManagement engine(ImageRows::fromRows(images[k]), true);
                // Generation stays on one thread; only the count given to regionSums varies below,
                // on the same finished engine.
                engine.setThreads(1, 1);
                engine.setConnectivity(connectivity);
                engine.regionGeneration2(down, across);
                for (const Kind kind : {Kind::objects, Kind::background}) {
                    const RegionMap& regions = kind == Kind::objects ? engine.objectRegions()
                                                                     : engine.backgroundRegions();
                    // 64 is more than the rows of any image here, the tallest being the spiral
                    // with 61.
                    for (int threads : {1, 2, 3, 8, 64}) {
                        SCOPED_TRACE("image " + std::to_string(k) + ", " +
                                     std::to_string(down * across) + " tiles, " +
                                     std::to_string(threads) + " threads, connectivity " +
                                     std::to_string(int(connectivity)) +
                                     (kind == Kind::objects ? ", objects" : ", background"));
                        const auto sums = engine.regionSums(kind, threads);
                        // sums is read by position, in the map's order, so its size must match
                        // before the loop indexes it.
                        ASSERT_EQ(sums.size(), regions.size());
                        size_t i = 0;
                        for (const RegionRecord& record : regions) {
                            const PixelSums want = engine.sumsOf(record);
                            EXPECT_EQ(std::memcmp(&sums[i++], &want, sizeof want), 0)
                                << "region " << record.id;
                        }
                    }
                }
            }
        }
    }
}

TEST(ThreadedGeneration, RemovalOnThreadsPaintsTheOneThreadImage) {
    std::mt19937 random(17);
    for (int trial = 0; trial < 40; ++trial) {
        const Rows image = randomImage(random, 1 + int(random() % 40), 1 + int(random() % 40));
        const int objects = int(random() % 6), holes = int(random() % 6);
        std::vector<int32_t> labels[2];
        for (int threads : {1, 4}) {
            // Each thread count gets a new engine, so that no removal starts from the result of
            // another. The setting covers generation and removal alike, and a difference can stem
            // from either.
            RegionManagement engine(ImageRows::fromRows(image), true);
            engine.setThreads(threads, 1);
            engine.regionGeneration();
            engine.removeSmallObjs(objects, holes);
            // Slot 1 holds the four-thread image and slot 0 the other, so this test must change
            // along with the list of thread counts.
            labels[threads == 4] = engine.writeImage();
        }
        EXPECT_EQ(labels[1], labels[0]) << "trial " << trial;
    }
}

}  // namespace
}  // namespace blobscope::testing
