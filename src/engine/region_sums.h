// The feature sums of regions, formed from the runs of a generation when they are read.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/run_labeller.h"

namespace blobscope {

// Adds one run's pixels, and those of them that are boundary pixels (a 4-neighbour differs
// or lies outside `bounds`), to `sums`. `window` is the window the run was labelled in and
// `bounds` holds it; pixels between the two are read as neighbours only.
void addRunSums(ImageView image, const Run& run, const Window& window, const Window& bounds,
                PixelSums& sums);

// Adds runs of object regions to their sums, as addRunSums does, tile after tile. Made for
// one image width: a run's sum of squared columns is a difference of two prefix sums that
// are worked out once, instead of two cubic polynomials with a division for every run, and
// the vertical test of its inner pixels is read from marks made once for each row.
class ObjectRunSums {
public:
    explicit ObjectRunSums(int32_t cols);

    // Adds every run of [first, last) with a non-zero value to sums[(run.label - 1) & mask]:
    // runs labelled in `tile`, which also bounds them, labels object ids. A mask of all ones
    // indexes sums by id; a smaller one (a power of two less one) takes it as a ring.
    void add(ImageView image, const Run* first, const Run* last, const Window& tile,
             PixelSums* sums, size_t mask = ~size_t(0));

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

}  // namespace blobscope
