// Labelling a two-valued byte image (0 and one other value) by bits. Each
// row becomes a bitmask of its object pixels, 64 columns a word; its runs' starts and ends
// are the mask's rising and falling edges, walked a bit at a time. The object runs of the
// row above that a run touches are counted out of the edges of that row instead of being
// met by a walk over both rows, whose steps on images of short runs cannot be foreseen: a
// run [a, b] touches the runs of the row above that end at or after a - reach and start at
// or before b + reach (reach 1 with eight neighbours, 0 with four), a contiguous range of
// their indices. Background runs are not kept at all.
//
// On several threads the image is cut into bands of rows, each joined by bits on its own
// thread where its runs are bound to lie (a band's runs start at the bound of the rows
// above it), so that run indices are the same as one band's would be up to gaps between
// bands. Each seam is joined as soon as its two bands are, by a union-find that the threads
// share, whose links are swapped in atomically, the smaller root staying, so that a root is
// still its region's first run; then each band numbers its roots from the count of roots in
// the bands above it and writes its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/run_labeller.h"
#include "runtime/pixel_buffer.h"

namespace blobscope {

class MaskLabeller {
public:
    // Whether the rows x cols image holds no value but 0 and one other value, and so can be
    // labelled by label().
    static bool isTwoValued(PixelView<uint8_t> image, int32_t rows, int32_t cols);

    // Writes the label image of a two-valued rows x cols image to `out` (row-major, cols a
    // row): object pixels take their region's id, 1..N in the order of each region's first
    // pixel in row-major order, the background 0. Returns N, or -1, with nothing written,
    // where the image is not two-valued (checked by each band as it is joined). `streamed`:
    // `out` is written past the caches (for an image too large to stay in them). Throws
    // std::bad_alloc, before writing anything, where room for maxRunsOf(rows, cols) runs is
    // refused. An image changed by another thread meanwhile gives some labelling of its
    // object pixels, never more runs. `bands`: how many bands of rows to cut the image into,
    // each on a thread as onThreads() runs them (no more than one a row); the result is the
    // same for any number.
    int32_t label(PixelView<uint8_t> image, int32_t rows, int32_t cols, Connectivity connectivity,
                  int32_t* out, bool streamed, int64_t bands = 1);

    // The most object runs a rows x cols image may have, which label() makes room for; an
    // image whose bound exceeds RunLabeller::kMaxRuns (only one near the engine's largest)
    // must be labelled otherwise.
    static size_t maxRunsOf(int32_t rows, int32_t cols) {
        return size_t(rows) * ((size_t(cols) + 1) / 2);
    }

private:
    struct Band;
    int32_t labelBands(PixelView<uint8_t> image, int32_t rows, int32_t cols,
                       Connectivity connectivity, int32_t* out, bool streamed, int64_t bands);
    // Writes rows [rowBegin, rowEnd), whose runs end at `runEnd`, to `out` (the whole image);
    // a run's negative label -1 - k stands for crossingIds[k].
    void write(int32_t rowBegin, int32_t rowEnd, int32_t runEnd, int32_t cols, int32_t* out,
               bool streamed, const int32_t* crossingIds) const;

    // Of every object run in scan order: its first and last columns, and its union-find
    // parent (an earlier run of its region, itself for the region's first run) and then
    // its region's id.
    // Room for the most runs, left uninitialised: only the pages of runs written are ever
    // touched. Large ones come from the buffer pool (runtime/buffer_pool.h), so that the
    // next image of the same size finds its pages in place rather than faulting them in.
    std::vector<uint16_t, UninitialisedAllocator<uint16_t>> first_, last_;
    std::vector<int32_t, UninitialisedAllocator<int32_t>> label_;
    // Index of each row's first run; one more at the end. With several bands, a band's last
    // row ends at the band's own end instead, the bound of its runs lying between the two.
    std::vector<int32_t> rowStarts_;
};

}  // namespace blobscope
