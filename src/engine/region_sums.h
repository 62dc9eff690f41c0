// The feature sums of regions, formed from the runs of a generation when they are read.
#pragma once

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
// are worked out once, instead of two cubic polynomials with a division for every run.
class ObjectRunSums {
public:
    explicit ObjectRunSums(int32_t cols);

    // Adds every run of [first, last) with a non-zero value to sums[(run.label - 1) & mask]:
    // runs labelled in `tile`, which also bounds them, labels object ids. A mask of all ones
    // indexes sums by id; a smaller one (a power of two less one) takes it as a ring.
    void add(ImageView image, const Run* first, const Run* last, const Window& tile,
             PixelSums* sums, size_t mask = ~size_t(0)) const;

private:
    std::vector<int64_t> squares_;  // [c]: the sum of k * k for k < c
};

}  // namespace blobscope
