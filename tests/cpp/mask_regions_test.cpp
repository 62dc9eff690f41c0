// The object regions of two-valued byte images by bits against a whole-image generation of
// the same values as 16-bit pixels: the same records and the same sums, for widths on both
// sides of a 64-column word, single rows and columns, rows of all-object pixels, padded
// rows, every density, either connectivity and int8 values.
#include <gtest/gtest.h>

#include <random>

#include "engine/mask_regions.h"
#include "engine/region_management.h"

namespace blobscope::testing {
namespace {

void expectSameSums(const PixelSums& a, const PixelSums& b, int32_t id) {
    EXPECT_EQ(a.count, b.count) << "region " << id;
    EXPECT_EQ(a.sumX, b.sumX) << "region " << id;
    EXPECT_EQ(a.sumY, b.sumY) << "region " << id;
    EXPECT_EQ(a.sumXX, b.sumXX) << "region " << id;
    EXPECT_EQ(a.sumYY, b.sumYY) << "region " << id;
    EXPECT_EQ(a.sumXY, b.sumXY) << "region " << id;
    EXPECT_EQ(a.boundaryCount, b.boundaryCount) << "region " << id;
    EXPECT_EQ(a.boundarySumX, b.boundarySumX) << "region " << id;
    EXPECT_EQ(a.boundarySumY, b.boundarySumY) << "region " << id;
}

void expectSameRegions(const std::vector<uint8_t>& bytes, size_t stride, int32_t rows,
                       int32_t cols, bool signedBytes, Connectivity connectivity) {
    std::vector<std::vector<int16_t>> wide(size_t(rows), std::vector<int16_t>(size_t(cols), 0));
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            const uint8_t b = bytes[size_t(r) * stride + size_t(c)];
            wide[size_t(r)][size_t(c)] = signedBytes ? int16_t(int8_t(b)) : int16_t(b);
        }
    }
    RegionManagement engine(ImageRows::fromRows(wide), true);
    engine.setConnectivity(connectivity);
    engine.regionGeneration();
    const RegionManagement::SumsVector expected = engine.objectSums();

    MaskRegions found;
    const int32_t count =
        found.label(PixelView<uint8_t>{bytes.data(), stride}, rows, cols, signedBytes, connectivity);
    ASSERT_EQ(count, engine.numRegions());
    ASSERT_EQ(found.records().size(), size_t(count));
    ASSERT_EQ(found.sums().size(), size_t(count));
    size_t i = 0;
    for (const RegionRecord& record : engine.objectRegions()) {
        const RegionRecord& got = found.records()[i];
        EXPECT_EQ(got.id, record.id);
        EXPECT_EQ(got.value, record.value);
        EXPECT_EQ(got.seed, record.seed) << "region " << record.id;
        EXPECT_EQ(got.box.rowMin, record.box.rowMin);
        EXPECT_EQ(got.box.colMin, record.box.colMin) << "region " << record.id;
        EXPECT_EQ(got.box.rowMax, record.box.rowMax) << "region " << record.id;
        EXPECT_EQ(got.box.colMax, record.box.colMax) << "region " << record.id;
        expectSameSums(found.sums()[i], expected[i], record.id);
        ++i;
    }
}

TEST(MaskRegions, FilesWhatAGenerationFiles) {
    std::mt19937 random(36);
    const int32_t sizes[] = {1, 2, 3, 63, 64, 65, 127, 128, 129, 200};
    for (int32_t rows : {1, 2, 3, 33}) {
        for (int32_t cols : sizes) {
            for (double fill : {0.0, 0.1, 0.5, 0.8, 1.0}) {
                const size_t stride = size_t(cols) + 5;  // rows that do not touch
                const auto value = uint8_t(1 + random() % 255);
                std::vector<uint8_t> bytes(size_t(rows) * stride, 7);
                std::bernoulli_distribution object(fill);
                for (int32_t r = 0; r < rows; ++r) {
                    // Every fourth row all object pixels: long runs across every word.
                    const bool full = r % 4 == 1;
                    for (int32_t c = 0; c < cols; ++c) {
                        bytes[size_t(r) * stride + size_t(c)] = full || object(random) ? value : 0;
                    }
                }
                for (bool signedBytes : {false, true}) {
                    for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
                        SCOPED_TRACE(::testing::Message()
                                     << rows << "x" << cols << ", fill " << fill << ", value "
                                     << int(value) << (signedBytes ? " int8" : "")
                                     << ", connectivity " << int(connectivity));
                        expectSameRegions(bytes, stride, rows, cols, signedBytes, connectivity);
                    }
                }
            }
        }
    }
}

TEST(MaskRegions, JoinsRegionsMetLateAndAtCorners) {
    // A comb whose teeth meet only in its last row, a diagonal chain, and a ring around a
    // hole, each region's first run hung on an earlier root as rows are joined.
    const std::vector<std::vector<uint8_t>> images = {
        {1, 0, 1, 0, 1,
         1, 0, 1, 0, 1,
         1, 1, 1, 1, 1},
        {1, 0, 0, 0,
         0, 1, 0, 0,
         0, 0, 1, 0,
         0, 1, 0, 1},
        {0, 1, 1, 1, 0,
         1, 1, 0, 1, 1,
         0, 1, 1, 1, 0},
    };
    const int32_t widths[] = {5, 4, 5};
    for (size_t k = 0; k < images.size(); ++k) {
        const auto cols = widths[k];
        const auto rows = int32_t(images[k].size()) / cols;
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            SCOPED_TRACE(::testing::Message() << "image " << k << ", connectivity " << int(connectivity));
            expectSameRegions(images[k], size_t(cols), rows, cols, false, connectivity);
        }
    }
}

}  // namespace
}  // namespace blobscope::testing
