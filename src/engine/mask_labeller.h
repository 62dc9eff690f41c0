// Labelling a two-valued byte image (0 and one other value) on one thread, by bits. Each
// row becomes a bitmask of its object pixels, 64 columns a word; its runs' starts and ends
// are the mask's rising and falling edges, walked a bit at a time. The object runs of the
// row above that a run touches are counted out of the edges of that row instead of being
// met by a walk over both rows, whose steps on images of short runs cannot be foreseen: a
// run [a, b] touches the runs of the row above that end at or after a - reach and start at
// or before b + reach (reach 1 with eight neighbours, 0 with four), a contiguous range of
// their indices. Background runs are not kept at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/run_labeller.h"

namespace blobscope {

class MaskLabeller {
public:
    // Whether the rows x cols image holds no value but 0 and one other value, and so can be
    // labelled by label().
    static bool isTwoValued(PixelView<uint8_t> image, int32_t rows, int32_t cols);

    // Writes the label image of a two-valued rows x cols image to `out` (row-major, cols a
    // row): object pixels take their region's id, 1..N in the order of each region's first
    // pixel in row-major order, the background 0. Returns N. `streamed`: `out` is written
    // past the caches (for an image too large to stay in them). Throws std::bad_alloc, before
    // writing anything, where room for maxRunsOf(rows, cols) runs is refused. An image changed
    // by another thread meanwhile gives some labelling of its object pixels, never more runs.
    int32_t label(PixelView<uint8_t> image, int32_t rows, int32_t cols, Connectivity connectivity,
                  int32_t* out, bool streamed);

    // The most object runs a rows x cols image may have, which label() makes room for; an
    // image whose bound exceeds RunLabeller::kMaxRuns (only one near the engine's largest)
    // must be labelled otherwise.
    static size_t maxRunsOf(int32_t rows, int32_t cols) {
        return size_t(rows) * ((size_t(cols) + 1) / 2);
    }

private:
    template <bool Eight>
    int32_t joinAll(PixelView<uint8_t> image, int32_t rows, int32_t cols);
    void write(int32_t rows, int32_t cols, int32_t* out, bool streamed);

    // Of every object run in scan order: its first and last columns, and its union-find
    // parent (an earlier run of its region, itself for the region's first run) and then
    // its region's id.
    // Allocated for the most runs and left uninitialised: only the pages of runs written are
    // ever touched, and they go back to the system when the call returns.
    std::unique_ptr<uint16_t[]> first_, last_;
    std::unique_ptr<int32_t[]> label_;
    std::vector<int32_t> rowStarts_;  // index of each row's first run; one more at the end
};

}  // namespace blobscope
