// The feature sums of regions, formed from the runs of a generation when they are read.
#pragma once

#include "engine/run_labeller.h"

namespace blobscope {

// Adds one run's pixels, and those of them that are boundary pixels (a 4-neighbour differs
// or lies outside `bounds`), to `sums`. `window` is the window the run was labelled in and
// `bounds` holds it; pixels between the two are read as neighbours only.
void addRunSums(ImageView image, const Run& run, const Window& window, const Window& bounds,
                PixelSums& sums);

// Adds every run of [first, last) with a non-zero value to sums[run.label - 1], as
// addRunSums does: runs labelled in `tile`, which also bounds them, labels object ids.
void addObjectRunSums(ImageView image, const Run* first, const Run* last, const Window& tile,
                      PixelSums* sums);

}  // namespace blobscope
