// The feature sums of regions, formed from the runs of a generation when they are read.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/run_labeller.h"

namespace blobscope {

// Adds one run's pixels, and those of them that are boundary pixels (a 4-neighbour differs
// or lies outside `bounds`), to `sums`. `window` is the window the run was labelled in and
// `bounds` holds it; pixels between the two are read as neighbours only.
void addRunSums(ImageView image, const Run& run, const Window& window, const Window& bounds,
                PixelSums& sums);

// Adds up sums of runs, tile after tile. Made for one image width: a run's sum of squared
// columns is a difference of two prefix sums that are worked out once, instead of two cubic
// polynomials with a division for every run, and the vertical test of its inner pixels is
// read from marks made once for each row. One instance per thread.
class RunSums {
public:
    explicit RunSums(int32_t cols);

    // Adds every run of [first, last), as addRunSums does, to the sums that sumsFor(run)
    // points to, or to none where it gives null: runs labelled in `tile`, which also bounds
    // them, in row-major order.
    template <class SumsFor>
    void add(ImageView image, const Run* first, const Run* last, const Window& tile,
             SumsFor&& sumsFor);

    // Adds every run of [first, last) with a non-zero value to sums[(run.label - 1) & mask]:
    // labels are object ids. A mask of all ones indexes sums by id; a smaller one (a power
    // of two less one) takes it as a ring.
    void addObjects(ImageView image, const Run* first, const Run* last, const Window& tile,
                    PixelSums* sums, size_t mask = ~size_t(0)) {
        add(image, first, last, tile, [sums, mask](const Run& run) {
            return run.value == 0 ? nullptr : sums + (size_t(run.label - 1) & mask);
        });
    }

private:
    // Marks, for the columns of `tile` in row r, the pixels whose vertical neighbours
    // differ from them or lie outside the tile: every pixel of its first and last rows.
    void markRowEdges(ImageView image, int64_t r, const Window& tile);

    // By a run's length (kWordRun for any longer), the bytes to keep of the eight marks
    // after its first pixel: those of the pixels between its ends.
    static constexpr int64_t kWordRun = 10;
    static constexpr uint64_t kInnerMasks[kWordRun + 1] = {
        0, 0, 0, 0x01, 0x0101, 0x010101, 0x01010101, 0x0101010101, 0x010101010101,
        0x01010101010101, 0x0101010101010101};
    static constexpr size_t kRowEdgesSlack = 8;  // the word read past a run's end

    std::vector<int64_t> squares_;  // [c]: the sum of k * k for k < c
    std::vector<uint8_t> rowEdges_;  // [c]: 1 where a pixel of the row is marked
};

// Adds the sums `part` to `sums`: the sums of a region whose runs were summed in parts.
inline void addSums(PixelSums& sums, const PixelSums& part) {
    sums.count += part.count;
    sums.sumX += part.sumX;
    sums.sumY += part.sumY;
    sums.sumXX += part.sumXX;
    sums.sumYY += part.sumYY;
    sums.sumXY += part.sumXY;
    sums.boundaryCount += part.boundaryCount;
    sums.boundarySumX += part.boundarySumX;
    sums.boundarySumY += part.boundarySumY;
}

namespace run_sums_detail {

// The sum of the columns a..b of a run of n = b - a + 1 pixels: half an even product.
inline int64_t columnSum(int64_t a, int64_t b, int64_t n) {
    return int64_t(uint64_t((a + b) * n) >> 1);
}

// The n pixels of a run of row r whose columns sum to sumX and their squares to sumXX.
inline void addPixels(int64_t r, int64_t n, int64_t sumX, int64_t sumXX, PixelSums& s) {
    s.count += n;
    s.sumX += sumX;
    s.sumXX += sumXX;
    s.sumY += r * n;
    s.sumYY += r * r * n;
    s.sumXY += r * sumX;
}

// The eight bytes at `bytes` as a word, the first lowest, whatever the machine's byte order.
inline uint64_t marksAt(const uint8_t* bytes) {
    uint64_t word;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&word, bytes, sizeof word);
#else
    word = 0;
    for (int k = 7; k >= 0; --k) word = word << 8 | bytes[k];
#endif
    return word;
}

}  // namespace run_sums_detail

template <class SumsFor>
void RunSums::add(ImageView image, const Run* first, const Run* last, const Window& tile,
                  SumsFor&& sumsFor) {
    using namespace run_sums_detail;
    const int64_t* squares = squares_.data();
    const uint8_t* edges = rowEdges_.data();
    int64_t markedRow = -1;
    for (const Run* run = first; run != last; ++run) {
        PixelSums* target = sumsFor(*run);
        if (target == nullptr) continue;
        PixelSums& s = *target;
        const int64_t r = run->row, a = run->colFirst, b = run->colLast;
        if (r != markedRow) {
            markRowEdges(image, r, tile);
            markedRow = r;
        }
        const int64_t n = b - a + 1;
        const int64_t sumX = columnSum(a, b, n);
        addPixels(r, n, sumX, squares[b + 1] - squares[a], s);
        // Both ends of a run are boundary pixels (it is maximal in its window, which bounds
        // it), and so is a pixel between them that the row's marks say is. The marks of the
        // first eight pixels between are read as one word, masked by the run's length, and
        // counted with two products: runs of a noisy image are mostly that short.
        const int64_t twoEnds = int64_t(n > 1);
        const uint64_t marks = marksAt(edges + a + 1) & kInnerMasks[n < kWordRun ? n : kWordRun];
        const int64_t innerCount = int64_t((marks * 0x0101010101010101ull) >> 56);
        const int64_t innerOffsets = int64_t((marks * 0x0001020304050607ull) >> 56);
        int64_t edgeCount = 1 + twoEnds + innerCount;
        int64_t edgeSumX = a + (b & -twoEnds) + (a + 1) * innerCount + innerOffsets;
        if (n > kWordRun) {
            for (int64_t c = a + 9; c < b; ++c) {
                const int64_t edge = edges[c];
                edgeCount += edge;
                edgeSumX += c & -edge;
            }
        }
        s.boundaryCount += edgeCount;
        s.boundarySumX += edgeSumX;
        s.boundarySumY += r * edgeCount;
    }
}

}  // namespace blobscope
