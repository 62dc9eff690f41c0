// Labelling two-valued byte images by bits against labelInPlace of the same values as 16-bit
// pixels, which one band labels by its run starts (checked against the run labeller in
// map_labeller_test.cpp, and that against a pixel-by-pixel labelling in
// connectivity_test.cpp): widths on both sides of a 64-column word, single rows and columns,
// padded rows, every density.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/label_image.h"
#include "engine/mask_labeller.h"

namespace blobscope::testing {
namespace {

TEST(MaskLabeller, LabelsAsTheRunLabellerDoes) {
    std::mt19937 random(36);
    const int32_t sizes[] = {1, 2, 3, 15, 16, 17, 62, 63, 64, 65, 127, 128, 129, 200};
    for (int32_t rows : {1, 2, 5, 33}) {
        for (int32_t cols : sizes) {
            for (double fill : {0.0, 0.1, 0.5, 0.8, 1.0}) {
                const size_t stride = size_t(cols) + 5;  // rows that do not touch
                const auto value = uint8_t(1 + random() % 255);
                std::vector<uint8_t> bytes(size_t(rows) * stride, 7);
                std::vector<int16_t> wide(size_t(rows) * size_t(cols));
                std::bernoulli_distribution object(fill);
                for (int32_t r = 0; r < rows; ++r) {
                    for (int32_t c = 0; c < cols; ++c) {
                        const uint8_t b = object(random) ? value : 0;
                        bytes[size_t(r) * stride + size_t(c)] = b;
                        wide[size_t(r) * size_t(cols) + size_t(c)] = int16_t(b);
                    }
                }
                const PixelView<uint8_t> view{bytes.data(), stride};
                ASSERT_TRUE(MaskLabeller::isTwoValued(view, rows, cols));
                for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
                    for (bool streamed : {false, true}) {
                        std::vector<int32_t> expected(size_t(rows) * size_t(cols), -1);
                        std::vector<int32_t> labels(expected.size(), -2);
                        const int32_t count =
                            labelInPlace(ImageView{wide.data(), size_t(cols)}, rows, cols, 1,
                                         expected.data(), connectivity);
                        EXPECT_EQ(MaskLabeller().label(view, rows, cols, connectivity,
                                                       labels.data(), streamed),
                                  count);
                        EXPECT_EQ(labels, expected)
                            << rows << "x" << cols << ", fill " << fill << ", connectivity "
                            << int(connectivity) << (streamed ? ", streamed" : "");
                    }
                }
            }
        }
    }
}

// The labels of a byte image by the run labeller, on one thread: what a mask's bands give.
std::vector<int32_t> runLabels(const std::vector<uint8_t>& bytes, int32_t rows, int32_t cols,
                               Connectivity connectivity, int32_t& count) {
    const std::vector<int16_t> wide(bytes.begin(), bytes.end());
    std::vector<int32_t> labels(bytes.size(), -1);
    count = labelInPlace(ImageView{wide.data(), size_t(cols)}, rows, cols, 1, labels.data(),
                         connectivity);
    return labels;
}

// Cut into bands, down to one a row where every seam decides the ids, a mask is labelled as
// in one band: random masks of widths on both sides of a 64-column word, streamed or not.
TEST(MaskLabeller, BandsLabelAsOneBandDoes) {
    std::mt19937 random(37);
    for (int32_t rows : {2, 3, 9, 40}) {
        for (int32_t cols : {1, 2, 63, 64, 65, 127, 128, 129}) {
            for (double fill : {0.2, 0.5, 0.9}) {
                std::vector<uint8_t> bytes(size_t(rows) * size_t(cols));
                std::bernoulli_distribution object(fill);
                for (uint8_t& b : bytes) b = object(random) ? 1 : 0;
                const PixelView<uint8_t> view{bytes.data(), size_t(cols)};
                for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
                    int32_t count = 0;
                    const std::vector<int32_t> expected =
                        runLabels(bytes, rows, cols, connectivity, count);
                    for (int64_t bands : {int64_t(2), int64_t(3), int64_t(rows), int64_t(1000)}) {
                        for (bool streamed : {false, true}) {
                            std::vector<int32_t> labels(bytes.size(), -2);
                            EXPECT_EQ(MaskLabeller().label(view, rows, cols, connectivity,
                                                           labels.data(), streamed, bands),
                                      count);
                            EXPECT_EQ(labels, expected)
                                << rows << "x" << cols << ", fill " << fill << ", " << bands
                                << " bands, connectivity " << int(connectivity)
                                << (streamed ? ", streamed" : "");
                        }
                    }
                }
            }
        }
    }
}

// Masks whose seams decide in the ways a random mask seldom shows, cut into a band a row and
// into two: seams crossed only at corners; roots of the upper bands joined only through the
// rows below them (a comb), so that ids hang on roots several bands up; a snake that crosses
// every seam back and forth; empty rows between bands.
TEST(MaskLabeller, SeamsJoinAtCornersAndFromBelow) {
    const std::vector<std::vector<std::string>> pictures = {
        {"#.#.#.#.", ".#.#.#.#", "#.#.#.#.", ".#.#.#.#"},
        {".....#", "....#.", "...#..", "..#...", ".#....", "#....."},
        {"#.#.#.#", "#.#.#.#", "#.#.#.#", "#.#.#.#", "#######"},
        {"#.#.#.#", ".#.#.#.", "..#.#..", "...#..."},
        {"#####.#", "....#.#", ".####.#", ".#....#", ".######"},
        {"#..#", "....", "....", ".##.", "#..#"},
    };
    for (const auto& picture : pictures) {
        const auto rows = int32_t(picture.size()), cols = int32_t(picture[0].size());
        std::vector<uint8_t> bytes(size_t(rows) * size_t(cols));
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t c = 0; c < cols; ++c) {
                bytes[size_t(r * cols + c)] = picture[size_t(r)][size_t(c)] == '#' ? 9 : 0;
            }
        }
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            int32_t count = 0;
            const std::vector<int32_t> expected = runLabels(bytes, rows, cols, connectivity, count);
            for (int64_t bands : {int64_t(2), int64_t(rows)}) {
                std::vector<int32_t> labels(bytes.size(), -2);
                EXPECT_EQ(MaskLabeller().label(PixelView<uint8_t>{bytes.data(), size_t(cols)}, rows,
                                               cols, connectivity, labels.data(), false, bands),
                          count);
                EXPECT_EQ(labels, expected) << picture[0] << ", " << bands << " bands, connectivity "
                                            << int(connectivity);
            }
        }
    }
}

TEST(MaskLabeller, TellsTwoValuedImagesApart) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool twoValued;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, true},
        {{0, 9, 9, 0}, true},
        {{255, 255, 255, 255}, true},
        {{0, 1, 2, 0}, false},
        {{3, 0, 0, 4}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskLabeller::isTwoValued(PixelView<uint8_t>{c.bytes.data(), 2}, 2, 2), c.twoValued);
    }
    // A third value far into a wide row, where sixteen columns are compared at a time.
    std::vector<uint8_t> wide(3 * 100, 0);
    for (size_t k = 0; k < wide.size(); k += 3) wide[k] = 1;
    EXPECT_TRUE(MaskLabeller::isTwoValued(PixelView<uint8_t>{wide.data(), 100}, 3, 100));
    wide[250] = 2;
    EXPECT_FALSE(MaskLabeller::isTwoValued(PixelView<uint8_t>{wide.data(), 100}, 3, 100));
}

// Cut into bands, each two-valued on its own, an image is labelled by bits only where their
// values agree (bands of 0 alone agree with any); otherwise nothing is written.
TEST(MaskLabeller, GivesUpOnBandsOfOtherValues) {
    struct Case {
        std::string rows;  // the value of every pixel of each row
        bool twoValued;
    };
    const std::vector<Case> cases = {{"0000", true},  {"0505", true}, {"5000", true},
                                     {"1122", false}, {"0102", false}, {"7777", true},
                                     {"7773", false}};
    for (const Case& c : cases) {
        const int32_t rows = int32_t(c.rows.size()), cols = 40;
        std::vector<uint8_t> bytes;
        for (char v : c.rows) bytes.insert(bytes.end(), size_t(cols), uint8_t(v - '0'));
        const PixelView<uint8_t> view{bytes.data(), size_t(cols)};
        int32_t count = 0;
        const std::vector<int32_t> expected =
            c.twoValued ? runLabels(bytes, rows, cols, Connectivity::eight, count)
                        : std::vector<int32_t>(bytes.size(), -2);
        if (!c.twoValued) count = -1;
        for (int64_t bands : {int64_t(1), int64_t(2), int64_t(4)}) {
            std::vector<int32_t> labels(bytes.size(), -2);
            EXPECT_EQ(MaskLabeller().label(view, rows, cols, Connectivity::eight, labels.data(),
                                           false, bands),
                      count)
                << c.rows << ", " << bands << " bands";
            EXPECT_EQ(labels, expected) << c.rows << ", " << bands << " bands";
        }
    }
}

}  // namespace
}  // namespace blobscope::testing
