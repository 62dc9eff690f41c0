// Labelling two-valued byte images by bits against the engine's labelling by runs of the
// same values as 16-bit pixels (checked against a pixel-by-pixel labelling in
// connectivity_test.cpp): widths
// on both sides of a 64-column word, single rows and columns, padded rows, every density.
#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace blobscope::testing
