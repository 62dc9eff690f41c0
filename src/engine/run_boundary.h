// Which pixels of a run are boundary pixels: a 4-neighbour differs or lies outside
// `bounds`. The labeller's sums and the boundary image both walk runs with this rule.
#pragma once

#include <cstdint>

#include "engine/run_labeller.h"

namespace blobscope {

// Calls onPixel(col, isBoundary) for every pixel of `run`, left to right, with isBoundary
// 0 or 1. `window` is the window the run was labelled in and `bounds` holds it; pixels
// between the two are read as neighbours only.
template <class OnPixel>
inline void visitRunBoundary(ImageView image, const Run& run, const Window& window,
                             const Window& bounds, OnPixel&& onPixel) {
    const int64_t r = run.row, a = run.colFirst, b = run.colLast;
    if (r == bounds.rowBegin || r == bounds.rowEnd - 1) {
        for (int64_t c = a; c <= b; ++c) onPixel(c, int64_t(1));
        return;
    }
    const int16_t* row = image.pixels + size_t(r) * image.stride;
    const int16_t* above = row - image.stride;
    const int16_t* below = row + image.stride;
    const int16_t v = run.value;
    auto vertical = [&](int64_t c) -> int64_t { return (above[c] != v) | (below[c] != v); };
    // A run is maximal in its window, so its ends are boundary pixels unless it reaches a
    // window edge with more of the image (inside `bounds`) beyond it.
    const bool leftEnd = a > window.colBegin || a == bounds.colBegin || row[a - 1] != v;
    const bool rightEnd = b < window.colEnd - 1 || b == bounds.colEnd - 1 || row[b + 1] != v;
    onPixel(a, leftEnd || (a == b && rightEnd) ? int64_t(1) : vertical(a));
    for (int64_t c = a + 1; c < b; ++c) onPixel(c, vertical(c));
    if (b > a) onPixel(b, rightEnd ? int64_t(1) : vertical(b));
}

}  // namespace blobscope
