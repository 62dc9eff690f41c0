// The limits of labelling: runs never written past the room counted for them, even when the
// image changes after the count; no more runs than the labeller can index; and no more bands
// than the work is worth, whatever number of threads is asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "engine/image_labelling.h"
#include "engine/label_image.h"
#include "runtime/row_bands.h"
#include "engine/run_labeller.h"
#include "test_images.h"

namespace blobscope::testing {
namespace {

std::vector<uint8_t> randomBytes(std::mt19937& random, size_t count, unsigned levels) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) b = uint8_t(random() % levels);
    return bytes;
}

// Pixels of type T from small codes: for a type wider than 16 bits, the codes' values have
// equal 16-bit digests (1, 2^16 and 2^16 + 2^32 fold to 1 or 0), so that the joins must
// compare pixels to tell them apart.
template <class T>
std::vector<T> widened(const std::vector<uint8_t>& codes) {
    const uint64_t far = sizeof(T) == 8 ? (uint64_t(1) << 32) + (uint64_t(1) << 16) : 3;
    const T pool[] = {T(0), T(1), T(sizeof(T) > 2 ? uint64_t(1) << 16 : 2), T(far), T(4)};
    std::vector<T> pixels(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) pixels[i] = pool[codes[i] % 5];
    return pixels;
}

// Every row of `window` covered by its runs from rowStarts[row] on, left to right without
// gaps, and every label an earlier run of the window or the run itself.
void expectRowsCovered(const blobscope::Run* runs, size_t first, size_t end, const int32_t* rowStarts,
                       const Window& window) {
    for (int32_t r = window.rowBegin; r < window.rowEnd; ++r) {
        const size_t begin = size_t(rowStarts[r - window.rowBegin]);
        const size_t stop = r + 1 < window.rowEnd ? size_t(rowStarts[r + 1 - window.rowBegin]) : end;
        ASSERT_LT(begin, stop) << "row " << r;
        int32_t col = window.colBegin;
        for (size_t i = begin; i < stop; ++i) {
            ASSERT_EQ(runs[i].row, r);
            ASSERT_EQ(runs[i].colFirst, col);
            ASSERT_GE(runs[i].colLast, runs[i].colFirst);
            ASSERT_GE(runs[i].label, int32_t(first));
            ASSERT_LE(runs[i].label, int32_t(i));
            col = runs[i].colLast + 1;
        }
        ASSERT_EQ(col, window.colEnd) << "row " << r;
    }
}

// The runs are counted on one image and joined over another, as when a thread writes into
// the image between the two passes.
template <class T>
void expectJoinsWithinTheirLimit(Connectivity connectivity) {
    std::mt19937 random(41 + unsigned(sizeof(T)) + 10 * unsigned(connectivity));
    const blobscope::Run guard{7, 7, 7, 7, 7};
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + int(random() % 20), cols = 1 + int(random() % 40);
        const std::vector<T> counted =
            widened<T>(randomBytes(random, size_t(rows * cols), 1 + random() % 2));
        const std::vector<T> joined =
            widened<T>(randomBytes(random, size_t(rows * cols), 2 + random() % 4));
        const Window window{0, rows, 0, cols};
        const PixelView<T> before{counted.data(), size_t(cols)}, after{joined.data(), size_t(cols)};
        const size_t first = random() % 3, limit = first + RunLabeller::countRuns(before, window);
        std::vector<blobscope::Run> runs(limit + 64, guard);
        std::vector<int32_t> rowStarts(static_cast<size_t>(rows));
        const JoinCounts counts = RunLabeller::join(after, window, runs.data(), first, limit,
                                                    rowStarts.data(), connectivity);
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_LE(first + counts.runs, limit);
        for (size_t i = limit; i < runs.size(); ++i) {
            ASSERT_EQ(std::memcmp(&runs[i], &guard, sizeof(blobscope::Run)), 0) << "run " << i << " written";
        }
        expectRowsCovered(runs.data(), first, first + counts.runs, rowStarts.data(), window);
        size_t roots = 0;
        for (size_t i = first; i < first + counts.runs; ++i) roots += runs[i].label == int32_t(i);
        EXPECT_EQ(int64_t(roots), counts.objects + counts.background);
        // With room enough, the runs are the image's own.
        if (RunLabeller::countRuns(after, window) <= limit - first) {
            for (size_t i = first; i < first + counts.runs; ++i) {
                for (int c = runs[i].colFirst; c <= runs[i].colLast; ++c) {
                    ASSERT_EQ(runValue(joined[size_t(runs[i].row * cols + c)]), runs[i].value);
                }
            }
        }
    }
}

TEST(BoundedLabelling, JoinWritesNothingPastItsLimitWhateverTheImageHolds) {
    for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
        SCOPED_TRACE("connectivity " + std::to_string(int(connectivity)));
        expectJoinsWithinTheirLimit<uint8_t>(connectivity);
        expectJoinsWithinTheirLimit<int16_t>(connectivity);
        expectJoinsWithinTheirLimit<uint32_t>(connectivity);
        expectJoinsWithinTheirLimit<int64_t>(connectivity);
    }
}

TEST(BoundedLabelling, JoinRefusesRoomForFewerRunsThanRows) {
    const std::vector<uint8_t> bytes(12, 0);
    std::vector<blobscope::Run> runs(4);
    std::vector<int32_t> rowStarts(4);
    EXPECT_THROW(RunLabeller::join(PixelView<uint8_t>{bytes.data(), 3}, Window{0, 4, 0, 3},
                                   runs.data(), 1, 4, rowStarts.data()),
                 std::length_error);
}

struct Labelled {
    int32_t objects = 0;
    RunVector runs;
    std::vector<int32_t> rowStarts;
    RegionMap objectMap, backgroundMap;
};

// labelImage() over `pixels`, cut into bands of a row at least; with `change`, the runs are
// counted first and change(pixels) runs between the count and the labelling.
template <class T>
Labelled labelled(std::vector<T>& pixels, const TileGeometry& geometry, int threads,
                  Connectivity connectivity, void (*change)(std::vector<T>&), size_t cols) {
    Labelled out;
    LabellingOutput output{out.runs, out.rowStarts, out.objectMap, out.backgroundMap};
    if (change != nullptr) output.afterCounting = [&pixels, change] { change(pixels); };
    out.objects = labelImage(PixelView<T>{pixels.data(), cols}, geometry, threads, output,
                             connectivity, 1);
    return out;
}

template <class T>
void noChange(std::vector<T>&) {}
template <class T>
void toCheckerboard(std::vector<T>& pixels) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = T((i + i / 37) % 2);
}
template <class T>
void toZeros(std::vector<T>& pixels) { std::fill(pixels.begin(), pixels.end(), T(0)); }

// Room for the runs counted is what a generation gets where the system refuses room for one
// run a pixel. The same image gives the same labelling; an image given more runs after the
// count (a checkerboard, whose corners an 8-connected labelling joins) must not write past
// the room, and one given fewer (zeros) leaves the bands after a short one to move down onto
// runs not yet filed. Wide images are labelled where they lie, on the whole image alone.
template <class T>
void expectCountedRunsInTheirRoom(Connectivity connectivity, bool tiledToo) {
    std::mt19937 random(8 + unsigned(sizeof(T)));
    const int rows = 37, cols = 37;
    std::vector<std::pair<int, int>> tilings{{1, 1}};
    if (tiledToo) tilings.push_back({6, 2});
    for (const auto& [down, across] : tilings) {
        const TileGeometry geometry = down == 1 && across == 1
                                          ? TileGeometry::whole(rows, cols)
                                          : TileGeometry::tiled(rows, cols, down, across, "test");
        for (int threads : {1, 2, 5}) {
            SCOPED_TRACE(std::to_string(down) + "x" + std::to_string(across) + " tiles, " +
                         std::to_string(threads) + " threads, connectivity " +
                         std::to_string(int(connectivity)) + ", " + std::to_string(sizeof(T)) +
                         " bytes");
            const std::vector<T> image = widened<T>(randomBytes(random, size_t(rows * cols), 4));
            std::vector<T> copy = image;
            const Labelled reserved = labelled<T>(copy, geometry, threads, connectivity, nullptr, cols);
            copy = image;
            const Labelled counted = labelled<T>(copy, geometry, threads, connectivity, noChange<T>, cols);
            EXPECT_EQ(counted.objects, reserved.objects);
            ASSERT_EQ(counted.runs.size(), reserved.runs.size());
            EXPECT_EQ(std::memcmp(counted.runs.data(), reserved.runs.data(),
                                  reserved.runs.size() * sizeof(blobscope::Run)), 0);
            EXPECT_EQ(counted.rowStarts, reserved.rowStarts);

            for (auto change : {toCheckerboard<T>, toZeros<T>}) {
                std::vector<T> changing = image;
                if (change == toZeros<T>) toCheckerboard(changing);
                const Labelled after = labelled<T>(changing, geometry, threads, connectivity, change, cols);
                ASSERT_EQ(after.rowStarts.back(), int32_t(after.runs.size()));
                const int32_t regions = int32_t(after.objectMap.size() + after.backgroundMap.size());
                for (const blobscope::Run& run : after.runs) {
                    ASSERT_LT(run.row, rows);
                    ASSERT_LE(run.colFirst, run.colLast);
                    ASSERT_LT(run.colLast, cols);
                    ASSERT_GE(run.label, 1);
                    ASSERT_LE(run.label, regions);
                }
            }
        }
    }
}

TEST(BoundedLabelling, CountedRunsGiveTheReservedResultAndStayInTheirRoom) {
    for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
        expectCountedRunsInTheirRoom<uint8_t>(connectivity, true);
        expectCountedRunsInTheirRoom<int16_t>(connectivity, true);
        expectCountedRunsInTheirRoom<uint16_t>(connectivity, false);
        expectCountedRunsInTheirRoom<int32_t>(connectivity, false);
        expectCountedRunsInTheirRoom<uint64_t>(connectivity, false);
    }
}

TEST(BoundedLabelling, LabelRefusesMoreRunsThanItCanIndexBeforeLabelling) {
    // A checkerboard of 4 x 4 splits into 16 runs.
    Rows board = filled(4, 4, 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) board[size_t(r)][size_t(c)] = int16_t((r + c) % 2);
    std::vector<int16_t> values;
    for (const auto& row : board) values.insert(values.end(), row.begin(), row.end());
    const ImageView image{values.data(), 4};
    std::vector<blobscope::Run> runs;
    std::vector<LabelledRegion> regions;
    for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
        EXPECT_THROW(RunLabeller::label(image, Window{0, 4, 0, 4}, runs, regions, connectivity, 15),
                     std::length_error);
        EXPECT_TRUE(runs.empty() && regions.empty());
    }
    RunLabeller::label(image, Window{0, 4, 0, 4}, runs, regions, Connectivity::four, 16);
    EXPECT_EQ(runs.size(), 16u);
    EXPECT_EQ(regions.size(), 16u);
    // The runs already held count against the limit.
    EXPECT_THROW(RunLabeller::label(image, Window{0, 1, 0, 4}, runs, regions, Connectivity::four, 19),
                 std::length_error);
    EXPECT_EQ(runs.size(), 16u);
    EXPECT_EQ(RunLabeller::kMaxRuns, size_t(INT32_MAX));
}

TEST(BoundedLabelling, BandsAreCappedByTheWorkWhateverIsAsked) {
    struct Case {
        int32_t rows, cols, down, across;
        int threads;
        int64_t bands;
    };
    const Case cases[] = {
        {65536, 8, 1, 1, 1000000, 65536 * 8 / kMinBandPixels},  // one band a row before
        {65536, 8, 1, 1, 1, 1},
        {8, 65536, 1, 1, 1000000, 8},                           // no more than rows
        {4096, 4096, 1, 1, 12, 12},                              // as asked where work is ample
        {100, 100, 1, 1, 64, 1},                                 // too little work to share
        {8192, 8192, 64, 3, 1000000, 64},                        // no more than tile rows
        {4096, 64, 1024, 1, 1000000, 4096 * 64 / kMinBandPixels},  // pixels before tile rows
        {0, 5, 1, 1, 8, 0},
    };
    for (const Case& c : cases) {
        const TileGeometry geometry = c.down == 1 && c.across == 1
                                          ? TileGeometry::whole(c.rows, c.cols)
                                          : TileGeometry::tiled(c.rows, c.cols, c.down, c.across, "test");
        EXPECT_EQ(labellingBands(geometry, c.threads), c.bands)
            << c.rows << "x" << c.cols << " in " << c.down << "x" << c.across << ", " << c.threads;
    }
    // Tests lower the floor to cut small images into a band a row.
    EXPECT_EQ(labellingBands(TileGeometry::whole(5, 3), 8, 1), 5);
}

TEST(BoundedLabelling, AMillionThreadsLabelAsOneDoes) {
    std::mt19937 random(2);
    const int32_t rows = 65536, cols = 8;
    const std::vector<uint8_t> bytes = randomBytes(random, size_t(rows) * size_t(cols), 2);
    std::vector<int32_t> one(bytes.size()), many(bytes.size());
    const PixelView<uint8_t> image{bytes.data(), size_t(cols)};
    for (Connectivity connectivity : {Connectivity::four, Connectivity::eight}) {
        EXPECT_EQ(labelInPlace(image, rows, cols, 1000000, many.data(), connectivity),
                  labelInPlace(image, rows, cols, 1, one.data(), connectivity));
        EXPECT_EQ(many, one);
    }
}

}  // namespace
}  // namespace blobscope::testing
