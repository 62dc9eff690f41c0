// Labelling by runs. A window is scanned row by row into horizontal runs of equal values;
// runs that touch vertically with the same value are joined by union-find (the smaller run
// index wins, so a component's root is the run holding its first pixel in scan order), and
// every feature sum is added run by run. The labeller owns only its scratch: callers keep
// the runs and regions it appends, and may run one labeller per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/region.h"

namespace blobscope {

// A row-major image of 16-bit values: pixel (r, c) is pixels[r * stride + c].
struct ImageView {
    const int16_t* pixels = nullptr;
    size_t stride = 0;
};

// A horizontal run of equal values inside one window; `label` indexes the labeller's
// regions after labelling, and callers may overwrite it with region ids.
struct Run {
    uint16_t row;
    uint16_t colFirst;
    uint16_t colLast;
    int16_t value;
    int32_t label;
};

// One 4-connected region of a window, as labelling found it.
struct LabelledRegion {
    PixelSums sums;
    Pixel seed;  // its first pixel in row-major order
    int32_t value = 0;
    Box box;
};

class RunLabeller {
public:
    // Labels `window` of `image`, appending its runs (row-major) to `runs` and its regions
    // (in the order of their seeds) to `regions`; each run's label is the index of its
    // region in `regions`. A pixel is a boundary pixel when a 4-neighbour differs or lies
    // outside `bounds`, which holds `window`; pixels of `image` between the two are read
    // only as neighbours. With `bounds` equal to `window`, the window's edge is the
    // boundary, as for a tile.
    void label(ImageView image, const Window& window, const Window& bounds,
               std::vector<Run>& runs, std::vector<LabelledRegion>& regions);

private:
    size_t scanRow(ImageView image, int32_t row, const Window& window, std::vector<Run>& runs);
    void joinWithRowAbove(const std::vector<Run>& runs, size_t above, size_t here);
    void resolveRegions(ImageView image, const Window& window, const Window& bounds,
                        std::vector<Run>& runs, std::vector<LabelledRegion>& regions);

    size_t windowStart_ = 0;         // index in `runs` of the window's first run
    std::vector<int32_t> parent_;    // union-find over the window's runs
    std::vector<int32_t> starts_;    // run starts of the row being scanned
};

}  // namespace blobscope
