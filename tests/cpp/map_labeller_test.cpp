// Labelling images of any integer values by their rows' run starts (MapLabeller), with AVX2
// and with the compares of every x86-64 machine, against the engine's run labeller
// (labelImage, checked against a pixel-by-pixel labelling in connectivity_test.cpp) of the
// same image: values that differ only in their high bits, widths on both sides of a vector
// and of a 64-column word, single-pixel runs and runs across many words, padded rows.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>
#include <vector>

#include "engine/image_labelling.h"
#include "engine/map_labeller.h"

namespace blobscope::testing {
namespace {

// The run labeller's label image of `image` on one band.
template <class T>
std::vector<int32_t> runLabellerLabels(PixelView<T> image, int32_t rows, int32_t cols,
                                       Connectivity connectivity, int32_t& count) {
    RunVector runs;
    std::vector<int32_t> rowStarts;
    RegionMap objects, background;
    std::vector<int32_t> labels(size_t(rows) * size_t(cols), -1);
    LabellingOutput output{runs, rowStarts, objects, background, false};
    output.labels = labels.data();
    count = labelImage(image, TileGeometry::whole(rows, cols), 1, output, connectivity);
    return labels;
}

template <class T>
void expectTheRunLabellersLabels() {
    using U = std::make_unsigned_t<T>;
    constexpr int kBits = 8 * int(sizeof(T));
    // 3 and values that differ from it in the top bit alone, or in the upper half alone
    // (where a compare of the lower halves alone would join them).
    const U low = 3, top = U(U(1) << (kBits - 1)), upperHalf = U(U(1) << (kBits / 2));
    const T pool[] = {T(0), T(low), static_cast<T>(U(low | top)), static_cast<T>(U(low | upperHalf)),
                      static_cast<T>(U(~U(0)))};
    std::mt19937 random(sizeof(T) * 11 + std::is_signed_v<T>);
    const int32_t widths[] = {1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 127, 128, 129, 300};
    for (int32_t rows : {1, 2, 9}) {
        for (int32_t cols : widths) {
            // Runs of 1 pixel (every pixel drawn), of up to 8 and of up to 150.
            for (int32_t longest : {1, 8, 150}) {
                const size_t stride = size_t(cols) + 3;  // rows that do not touch
                std::vector<T> pixels(size_t(rows) * stride, pool[1]);
                for (int32_t r = 0; r < rows; ++r) {
                    for (int32_t c = 0; c < cols;) {
                        const T value = pool[random() % 5];
                        const int32_t length = 1 + int32_t(random() % uint32_t(longest));
                        for (int32_t end = std::min(cols, c + length); c < end; ++c) {
                            pixels[size_t(r) * stride + size_t(c)] = value;
                        }
                    }
                }
                const PixelView<T> view{pixels.data(), stride};
                for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
                    int32_t count = 0;
                    const std::vector<int32_t> expected =
                        runLabellerLabels(view, rows, cols, connectivity, count);
                    for (bool avx2 : {true, false}) {
                        for (bool streamed : {false, true}) {
                            std::vector<int32_t> labels(expected.size(), -2);
                            EXPECT_EQ(MapLabeller(avx2).label(view, rows, cols, connectivity,
                                                              labels.data(), streamed),
                                      count);
                            EXPECT_EQ(labels, expected)
                                << rows << "x" << cols << ", runs up to " << longest
                                << ", connectivity " << int(connectivity)
                                << (avx2 ? "" : ", without AVX2") << (streamed ? ", streamed" : "");
                        }
                    }
                }
            }
        }
    }
}

TEST(MapLabeller, LabelsEveryIntegerTypeAsTheRunLabellerDoes) {
    expectTheRunLabellersLabels<int8_t>();
    expectTheRunLabellersLabels<uint8_t>();
    expectTheRunLabellersLabels<int16_t>();
    expectTheRunLabellersLabels<uint16_t>();
    expectTheRunLabellersLabels<int32_t>();
    expectTheRunLabellersLabels<uint32_t>();
    expectTheRunLabellersLabels<int64_t>();
    expectTheRunLabellersLabels<uint64_t>();
}

// A run over more than four runs of the row above, several of its value: they are all
// joined into one region, under the first of their labels.
TEST(MapLabeller, JoinsEveryRunAboveAWideRun) {
    const int32_t rows = 3, cols = 40;
    std::vector<int32_t> pixels(size_t(rows) * cols, 5);
    for (int32_t c = 0; c < cols; ++c) pixels[size_t(c)] = c % 4 == 3 ? 0 : 5 + c % 4 % 2 * 2;
    int32_t count = 0;
    const std::vector<int32_t> expected =
        runLabellerLabels(PixelView<int32_t>{pixels.data(), size_t(cols)}, rows, cols,
                          Connectivity::four, count);
    std::vector<int32_t> labels(expected.size());
    EXPECT_EQ(MapLabeller().label(PixelView<int32_t>{pixels.data(), size_t(cols)}, rows, cols,
                                  Connectivity::four, labels.data(), false),
              count);
    EXPECT_EQ(labels, expected);
}

}  // namespace
}  // namespace blobscope::testing
