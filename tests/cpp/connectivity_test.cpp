// 8-connected generations against a plain pixel-by-pixel labelling: objects joined through
// corners, background through edges only, ids in the order of the regions' first pixels,
// and boundary lists that hold exactly each region's edge pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/label_image.h"
#include "test_images.h"

namespace blobscope::testing {
namespace {

// Objects first, then background, each numbered in row-major order of their first pixel:
// every pixel's region id, by a breadth-first fill over the whole image.
std::vector<int32_t> referenceIds(const Rows& image, int32_t& objects) {
    const int rows = int(image.size()), cols = int(image[0].size());
    std::vector<int32_t> ids(size_t(rows * cols), 0);
    int32_t next = 0;
    for (bool object : {true, false}) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int16_t v = image[r][c];
                if ((v != 0) != object || ids[size_t(r * cols + c)] != 0) continue;
                ids[size_t(r * cols + c)] = ++next;
                std::vector<std::pair<int, int>> queue{{r, c}};
                for (size_t head = 0; head < queue.size(); ++head) {
                    const auto [pr, pc] = queue[head];
                    for (int dr = -1; dr <= 1; ++dr) {
                        for (int dc = -1; dc <= 1; ++dc) {
                            if ((dr != 0 && dc != 0 && !object) || (dr == 0 && dc == 0)) continue;
                            const int qr = pr + dr, qc = pc + dc;
                            if (qr < 0 || qr >= rows || qc < 0 || qc >= cols) continue;
                            int32_t& id = ids[size_t(qr * cols + qc)];
                            if (image[qr][qc] != v || id != 0) continue;
                            id = next;
                            queue.push_back({qr, qc});
                        }
                    }
                }
            }
        }
        if (object) objects = next;
    }
    return ids;
}

// Sparse objects of two values, and diagonal staircases that touch only at corners.
Rows cornerImage(std::mt19937& random, int rows, int cols) {
    Rows image = filled(rows, cols, 0);
    for (auto& row : image)
        for (auto& v : row) v = int16_t(random() % 5 == 0 ? 1 + random() % 2 : 0);
    for (int k = 0; k < 3; ++k) {
        int r = int(random() % unsigned(rows)), c = int(random() % unsigned(cols));
        const int step = random() % 2 ? 1 : -1;
        for (; r < rows && c >= 0 && c < cols; ++r, c += step) image[r][c] = 1;
    }
    return image;
}

TEST(Connectivity, EightConnectedGenerationsMatchAPixelByPixelLabelling) {
    std::mt19937 random(36);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = 1 + int(random() % 30), cols = 1 + int(random() % 30);
        const Rows image = cornerImage(random, rows, cols);
        int32_t objects = 0;
        const std::vector<int32_t> ids = referenceIds(image, objects);
        for (int threads : {1, 3, 30}) {
            RegionManagement engine(ImageRows::fromRows(image), true);
            engine.setThreads(threads, 1);  // a band a row at most: seams everywhere
            engine.setConnectivity(Connectivity::eight);
            engine.regionGeneration();
            ASSERT_EQ(engine.numRegions(), objects) << "trial " << trial;
            std::vector<int32_t> expected = ids;
            for (int32_t& id : expected) id = id <= objects ? id : 0;
            EXPECT_EQ(engine.writeImage(), expected) << "trial " << trial << ", " << threads;
            // Background ids follow the objects', in seed order.
            int32_t background = 0;
            for (int32_t id : ids) background = std::max(background, id);
            EXPECT_EQ(int32_t(engine.backgroundRegions().size()), background - objects);
            for (const RegionRecord& r : engine.backgroundRegions()) {
                EXPECT_EQ(ids[size_t(r.seed.row) * size_t(cols) + r.seed.col], r.id);
            }
        }
    }
}

TEST(Connectivity, BoundaryListsHoldEachRegionsEdgePixelsOnce) {
    std::mt19937 random(8);
    for (int trial = 0; trial < 60; ++trial) {
        const Rows image = cornerImage(random, 1 + int(random() % 25), 1 + int(random() % 25));
        RegionManagement engine(ImageRows::fromRows(image), true);
        engine.setConnectivity(Connectivity::eight);
        engine.regionGeneration();
        const std::vector<int32_t> labels = engine.writeImage();
        std::vector<uint8_t> edges(labels.size());
        engine.markBoundaries(edges.data());
        const size_t cols = size_t(engine.cols());
        for (const RegionRecord& r : engine.objectRegions()) {
            std::vector<Pixel> boundary;
            engine.boundaryOf(r, boundary);
            ASSERT_FALSE(boundary.empty());
            EXPECT_EQ(boundary.front(), r.seed);
            std::vector<size_t> listed, expected;
            for (Pixel p : boundary) listed.push_back(size_t(p.row) * cols + p.col);
            for (size_t i = 0; i < labels.size(); ++i) {
                if (labels[i] == r.id && edges[i]) expected.push_back(i);
            }
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, expected) << "trial " << trial << ", region " << r.id;
            EXPECT_EQ(engine.sumsOf(r).boundaryCount, int64_t(expected.size()));
        }
    }
}

// Wide values whose 16-bit digests collide (1, 2^16 and 2^32 + 2^16 fold to 1 or 0), laid
// out as small codes in an int16 image: labelled in place on any number of threads, a wide
// image gives the labels of its codes, with either connectivity.
template <class T>
void expectWideLabelsOfTheirCodes() {
    const T pool[] = {T(0), T(1), T(sizeof(T) > 2 ? uint64_t(1) << 16 : 2),
                      T(sizeof(T) == 8 ? (uint64_t(1) << 32) + (uint64_t(1) << 16) : 3),
                      T(~uint64_t(0))};
    std::mt19937 random(sizeof(T) * 7 + std::is_signed_v<T>);
    for (const auto& [rows, cols] : {std::pair{1, 1}, {5, 40}, {33, 17}, {700, 900}}) {
        std::vector<T> wide(size_t(rows) * size_t(cols));
        Rows codes = filled(rows, cols, 0);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int k = random() % 3 == 0 ? 0 : 1 + int(random() % 4);
                wide[size_t(r) * size_t(cols) + size_t(c)] = pool[k];
                codes[size_t(r)][size_t(c)] = int16_t(k);
            }
        }
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            RegionManagement engine(ImageRows::fromRows(codes), true);
            engine.setConnectivity(connectivity);
            engine.regionGeneration();
            for (int threads : {1, 3, 8}) {
                std::vector<int32_t> labels(wide.size(), -1);
                const int32_t count = labelInPlace(PixelView<T>{wide.data(), size_t(cols)}, rows,
                                                   cols, threads, labels.data(), connectivity, 1);
                EXPECT_EQ(count, engine.numRegions()) << rows << "x" << cols;
                EXPECT_EQ(labels, engine.writeImage())
                    << rows << "x" << cols << ", " << threads << " threads, connectivity "
                    << int(connectivity);
            }
        }
    }
}

TEST(Connectivity, WideImagesLabelledInPlaceKeepEqualDigestsApart) {
    expectWideLabelsOfTheirCodes<uint16_t>();
    expectWideLabelsOfTheirCodes<int32_t>();
    expectWideLabelsOfTheirCodes<uint32_t>();
    expectWideLabelsOfTheirCodes<int64_t>();
    expectWideLabelsOfTheirCodes<uint64_t>();
}

// Rows that switch between noise of 0 and two values, where the background has many runs
// and the walk over the object runs alone is taken, and dense rows of two values with a rare
// 0, where the walk over all runs is: labelled in place (the background left unjoined), every
// object pixel has the id of a pixel-by-pixel labelling and every background pixel 0, on one
// thread and several, with either connectivity.
TEST(Connectivity, LabelImagesWithTheBackgroundUnjoinedAsAPixelFillGivesThem) {
    std::mt19937 random(36);
    for (const auto& [rows, cols] : {std::pair{1, 1}, {2, 3}, {40, 33}, {257, 301}}) {
        Rows image = filled(rows, cols, 0);
        for (int r = 0; r < rows; ++r) {
            const bool noisy = (r / (1 + int(random() % 4))) % 2 == 0;
            for (int c = 0; c < cols; ++c) {
                const unsigned draw = random() % 16;
                const bool zero = noisy ? draw % 4 < 2 : draw == 0;
                image[size_t(r)][size_t(c)] = int16_t(zero ? 0 : 1 + draw % 2);
            }
        }
        std::vector<uint8_t> bytes(size_t(rows) * size_t(cols));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                bytes[size_t(r) * size_t(cols) + size_t(c)] = uint8_t(image[size_t(r)][size_t(c)]);
        for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
            int32_t objects = 0;
            std::vector<int32_t> expected = connectivity == Connectivity::eight
                                                ? referenceIds(image, objects)
                                                : std::vector<int32_t>();
            if (connectivity == Connectivity::four) {
                RegionManagement engine(ImageRows::fromRows(image), true);
                engine.regionGeneration();
                expected = engine.writeImage();
                objects = engine.numRegions();
            }
            for (int32_t& id : expected) id = id <= objects ? id : 0;
            for (int threads : {1, 4}) {
                std::vector<int32_t> labels(bytes.size(), -1);
                EXPECT_EQ(labelInPlace(PixelView<uint8_t>{bytes.data(), size_t(cols)}, rows, cols,
                                       threads, labels.data(), connectivity, 1),
                          objects);
                EXPECT_EQ(labels, expected) << rows << "x" << cols << ", " << threads
                                            << " threads, connectivity " << int(connectivity);
            }
        }
    }
}

// Label images cut into one band a row, where seams decide the ids: two roots of one band
// joined only through the rows below it (the second is hung on the first, in its own band,
// and the region after them in that band must still take the next id), a region that
// crosses every seam, and chains that cross seams only at corners. '#' is 1, '+' is 2.
TEST(Connectivity, SeamsGiveTheIdsOfOneBand) {
    const std::vector<std::vector<std::string>> pictures = {
        {"#.#.#", "#.#.#", "###.#"},
        {"#.#..#.#", "#.#..#.#", "#.#..###", "###....."},
        {"#......#", ".#....#.", "..#..#..", "...##...", "..+..+.."},
        {"#.#.#.#.", ".#.#.#.#", "#.#.#.#.", ".#.#.#.#"},
        {"++..##", "..++..", "##..++", "..##.."},
    };
    for (const auto& picture : pictures) {
        const int rows = int(picture.size()), cols = int(picture[0].size());
        Rows image = filled(rows, cols, 0);
        std::vector<uint8_t> bytes(size_t(rows * cols));
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const char p = picture[size_t(r)][size_t(c)];
                image[size_t(r)][size_t(c)] = int16_t(p == '#' ? 1 : p == '+' ? 2 : 0);
                bytes[size_t(r * cols + c)] = uint8_t(image[size_t(r)][size_t(c)]);
            }
        }
        int32_t objects = 0;
        std::vector<int32_t> expected = referenceIds(image, objects);
        for (int32_t& id : expected) id = id <= objects ? id : 0;
        for (int threads : {1, 2, rows}) {
            std::vector<int32_t> labels(bytes.size(), -1);
            EXPECT_EQ(labelInPlace(PixelView<uint8_t>{bytes.data(), size_t(cols)}, rows, cols,
                                   threads, labels.data(), Connectivity::eight, 1),
                      objects);
            EXPECT_EQ(labels, expected) << picture[0] << ", " << threads << " threads";
        }
    }
}

// A label image larger than the caches, labelled in one band, is streamed out row by row as
// its runs take their ids: the same as the one that several bands write from the runs.
TEST(Connectivity, AStreamedLabelImageIsTheOneSeveralBandsWrite) {
    std::mt19937 random(38);
    const int32_t rows = 2900, cols = 2900;  // 33.6 MB of labels
    std::vector<uint8_t> bytes(size_t(rows) * size_t(cols));
    for (uint8_t& b : bytes) b = uint8_t(random() % 2);
    for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
        std::vector<int32_t> one(bytes.size(), -1), several(bytes.size(), -2);
        const PixelView<uint8_t> view{bytes.data(), size_t(cols)};
        EXPECT_EQ(labelInPlace(view, rows, cols, 1, one.data(), connectivity),
                  labelInPlace(view, rows, cols, 6, several.data(), connectivity));
        EXPECT_TRUE(one == several) << "connectivity " << int(connectivity);
    }
}

}  // namespace
}  // namespace blobscope::testing
