#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reports/json_text.h"
#include "reports/reports.h"
#include "test_images.h"

namespace blobscope::testing {
namespace {

// Region 1: one pixel at the origin; region 2: a 2x2 square at rows 1-2, cols 2-3.
Rows twoRegions() { return {{1, 0, 0, 0}, {0, 0, 2, 2}, {0, 0, 2, 2}}; }

TEST(FeatureReport, TwoRegionExample) {
    RegionManagement engine = engineOver(twoRegions());
    engine.regionGeneration();
    EXPECT_EQ(reports::writeJSON(engine),
              "{\"1\":{\"ID\":1,\"pixel_area\":1,\"area\":1,\"centroid_X\":0,\"centroid_Y\":0,"
              "\"perimeter\":1,\"thickness\":0,\"length\":0,\"width\":0,\"shapeIndex\":3.54491,"
              "\"compactness\":12.5664,\"elongatedness\":1,\"asymmetry\":0,\"orientation\":0,"
              "\"fractal\":0,\"rectangularity\":0,\"ellipticity\":0,\"triangularity\":0},"
              "\"2\":{\"ID\":2,\"pixel_area\":4,\"area\":4,\"centroid_X\":2,\"centroid_Y\":1,"
              "\"perimeter\":4,\"thickness\":0,\"length\":3.4641,\"width\":2,"
              "\"shapeIndex\":1.77245,\"compactness\":3.14159,\"elongatedness\":1.73205,"
              "\"asymmetry\":0.42265,\"orientation\":0.785398,\"fractal\":0,"
              "\"rectangularity\":0.57735,\"ellipticity\":0.54038,\"triangularity\":0.790123}}");
}

TEST(FeatureReport, EmptyBeforeGenerationAndWithoutObjects) {
    EXPECT_EQ(reports::writeJSON(RegionManagement()), "{}");
    RegionManagement engine = engineOver(filled(2, 2, 0));
    engine.regionGeneration();
    EXPECT_EQ(reports::writeJSON(engine), "{}");
    EXPECT_EQ(reports::extractAllBnd(engine), "{}");
}

TEST(FeatureReport, WrittenInPlaceWithinItsBoundAndNoFurther) {
    // Many regions of many shapes, tiled so that regions are cut at tile edges.
    Rows image = filled(37, 41, 0);
    for (int r = 0; r < 37; ++r) {
        for (int c = 0; c < 41; ++c) image[r][c] = int16_t((r * 7 + c * c * 3 + r * c) % 5);
    }
    RegionManagement engine = engineOver(image);
    engine.regionGeneration2(3, 2);
    ASSERT_GT(engine.numRegions(), 100);
    const std::string expected = reports::writeJSON(engine);
    const size_t bound = reports::featureReportBound(engine);
    ASSERT_LE(expected.size(), bound);
    std::string storage(bound + 64, '#');
    const size_t length = reports::writeJSON(engine, storage.data());
    EXPECT_EQ(storage.substr(0, length), expected);
    EXPECT_EQ(storage.find_first_not_of('#', length), std::string::npos);
}

// The report of `engine` written region by region from each region's own features.
std::string reportOfEachRegionAlone(const RegionManagement& engine) {
    std::string expected = "{";
    for (const RegionRecord& record : engine.objectRegions()) {
        const std::string entry = reports::regionToJSON(record, engine.featuresOf(record));
        expected += (expected.size() > 1 ? ",\"" : "\"") + std::to_string(record.id) + "\":" + entry;
    }
    return expected + "}";
}

// A quantised smooth random field: regions of many sizes and outlines.
Rows smoothField(int side) {
    std::mt19937 random(11);
    const int radius = 3;
    std::vector<int> noise(size_t(side * side));
    for (int& v : noise) v = int(random() % 256);
    Rows image = filled(side, side, 0);
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            int sum = 0;
            for (int dr = -radius; dr <= radius; ++dr) {
                for (int dc = -radius; dc <= radius; ++dc) {
                    sum += noise[size_t(((r + dr + side) % side) * side + (c + dc + side) % side)];
                }
            }
            // Levels about a third of the field's spread apart around its mean.
            image[size_t(r)][size_t(c)] = int16_t(std::clamp((sum - 6247) / 200 + 2, 0, 4));
        }
    }
    return image;
}

// The report keeps the text of shapes it has written in tables smaller than the number of
// shapes here; every entry must still be the text of that region written on its own.
TEST(FeatureReport, EntriesFromTheTablesAreThoseOfEachRegionAlone) {
    RegionManagement engine = engineOver(smoothField(600));
    engine.regionGeneration();
    std::set<std::pair<int32_t, int32_t>> counts;
    std::set<std::string> tails;
    for (const RegionRecord& record : engine.objectRegions()) {
        const ShapeFeatures features = engine.featuresOf(record);
        counts.insert({features.pixel_area, features.perimeter});
        const std::string entry = reports::regionToJSON(record, features);
        tails.insert(std::to_string(features.pixel_area) + entry.substr(entry.find("thickness")));
    }
    ASSERT_GT(counts.size(), 512u);  // more than the table of counts holds
    ASSERT_GT(tails.size(), 4096u);  // more than the table of float texts holds
    EXPECT_EQ(reports::writeJSON(engine), reportOfEachRegionAlone(engine));
}

// Binary noise: about half its regions are single pixels, which the report writes without
// their moments, between regions of other shapes; the ids pass every power of ten to 10^4.
TEST(FeatureReport, NoiseEntriesAreThoseOfEachRegionAlone) {
    std::mt19937 random(5);
    Rows image = filled(430, 421, 0);
    for (auto& row : image) {
        for (int16_t& v : row) v = int16_t(random() % 2 ? 3 : 0);
    }
    RegionManagement engine = engineOver(image);
    engine.regionGeneration();
    int onePixel = 0;
    for (const RegionRecord& record : engine.objectRegions()) {
        onePixel += engine.featuresOf(record).pixel_area == 1 ? 1 : 0;
    }
    ASSERT_GT(engine.objectRegions().size(), 10000u);
    ASSERT_GT(onePixel, 1000);
    EXPECT_EQ(reports::writeJSON(engine), reportOfEachRegionAlone(engine));
}

TEST(BoundaryReport, OneRegionAndAllRegions) {
    // Region 1: boundary (2,5), (2,6); region 2: the pixel (7,1).
    Rows image = filled(9, 8, 0);
    image[2][5] = image[2][6] = 1;
    image[7][1] = 4;
    RegionManagement engine = engineOver(image);
    engine.regionGeneration();
    EXPECT_EQ(reports::extractBoundary(engine, 1),
              "{\"0\":{\"col\":5,\"row\":2},\"1\":{\"col\":6,\"row\":2}}");
    EXPECT_EQ(reports::extractAllBnd(engine),
              "{\"0\":{\"obid\":1,\"col\":5,\"row\":2},\"1\":{\"obid\":1,\"col\":6,\"row\":2},"
              "\"2\":{\"obid\":2,\"col\":1,\"row\":7}}");
    for (int32_t id : {0, -1, 3, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(reports::extractBoundary(engine, id), "{}") << id;
    }
}

TEST(BoundaryReport, TiledRegionsReportTheirTileEdges) {
    RegionManagement engine = engineOver(filled(4, 4, 1));
    engine.regionGeneration2(2, 2);
    EXPECT_EQ(reports::extractBoundary(engine, 4),
              "{\"0\":{\"col\":2,\"row\":2},\"1\":{\"col\":2,\"row\":3},"
              "\"2\":{\"col\":3,\"row\":2},\"3\":{\"col\":3,\"row\":3}}");
}

TEST(BoundaryReport, LargeCoordinatesPrintUnsigned) {
    Rows image = filled(1, 65536, 0);
    image[0][65535] = 1;
    RegionManagement engine = engineOver(image);
    engine.regionGeneration();
    EXPECT_EQ(reports::extractBoundary(engine, 1), "{\"0\":{\"col\":65535,\"row\":0}}");
}

TEST(JsonText, FloatsPrintAsPrintfG6) {
    const float values[] = {0.0f, 2.0f, 3.4641016f, 0.7853982f, 12.566371f, -0.5235988f,
                            100000.0f, 1234567.0f, 0.0000123f, 1e-5f, 999999.5f, 0.0001f,
                            -0.0f, 3.0e38f, 1.17549435e-38f, 16777216.0f, 0.1f, 123456.7f};
    // Small texts format each value; large ones go through the cache, twice per value here.
    for (size_t expectedSize : {size_t(8), size_t(1) << 20}) {
        reports::JsonText text(expectedSize);
        std::string expected;
        for (int round = 0; round < 2; ++round) {
            for (float v : values) {
                text << v << ",";
                expected += g6(v) + ",";
            }
        }
        EXPECT_EQ(text.take(), expected) << expectedSize;
    }
    reports::JsonText text(8);
    text << int64_t(-2147483647 - 1) << "," << int64_t(0);
    EXPECT_EQ(text.take(), "-2147483648,0");
}

// The float writer decides the rounding itself near the range the features take; around
// powers of ten, halfway cases and the ends of its short way is where it could go wrong.
TEST(NumberText, FloatsAsPrintfG6WritesThem) {
    std::vector<float> values;
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 40009) {
        float v;
        const uint32_t word = uint32_t(bits);
        std::memcpy(&v, &word, sizeof v);
        values.push_back(v);
    }
    auto withNeighbours = [&](float v) {
        float below = v, above = v;
        for (int k = 0; k < 3; ++k) {
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, std::numeric_limits<float>::infinity());
            values.insert(values.end(), {below, above});
        }
        values.push_back(v);
    };
    for (int e = -20; e <= 30; ++e) {
        const double power = std::pow(10.0, e);
        withNeighbours(float(power));
        withNeighbours(float(power * 0.9999995));  // rounds up to the power at six digits
        withNeighbours(float(power * 1.000005));   // halfway at six digits
    }
    // The ends of the binary exponents written the short way.
    for (int b : {-15, -14, -13, 19, 20, 21}) withNeighbours(std::ldexp(1.0f, b));
    for (float tie : {100000.5f, 123456.5f, 999999.5f, 1000005.0f, 1234565.0f, 1234575.0f,
                      12345650.0f, 99999950.0f, 0.5f, 0.25f, 0.125f, 1.5f}) {
        withNeighbours(tie);
    }
    values.insert(values.end(), {std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(), -0.0f});
    for (float v : values) {
        for (float signed_ : {v, -v}) {
            char text[32];
            std::memset(text, '#', sizeof text);
            const std::string written(text, reports::writeFloat(text, signed_));
            // +0 is written as "0", as "%.6g" writes it too.
            ASSERT_EQ(written, g6(signed_)) << std::hexfloat << signed_;
            // It may write scratch past its end, but within the 16 bytes callers leave it.
            ASSERT_EQ(std::string(text + 16, 16), std::string(16, '#'))
                << std::hexfloat << signed_;
        }
    }
}

TEST(NumberText, IntegersInPlainDecimal) {
    std::vector<int32_t> values = {0, std::numeric_limits<int32_t>::max(),
                                   std::numeric_limits<int32_t>::min()};
    for (int64_t power = 1; power <= 1000000000; power *= 10) {
        for (int64_t v : {power - 1, power, power + 1, -power, 7 * power}) {
            if (v <= std::numeric_limits<int32_t>::max()) values.push_back(int32_t(v));
        }
    }
    for (int64_t v = std::numeric_limits<int32_t>::min(); v <= std::numeric_limits<int32_t>::max();
         v += 999983) {
        values.push_back(int32_t(v));
    }
    for (int32_t v : values) {
        char text[16];
        ASSERT_EQ(std::string(text, reports::writeInteger(text, v)), std::to_string(v));
    }
}

}  // namespace
}  // namespace blobscope::testing
