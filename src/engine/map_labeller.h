// Labelling an image of any integer values (a label map, a segmentation, a byte image of
// several values) on one thread, for its label image alone. Each row's run starts are found
// as a bitmask, 64 columns a word, by vector compares of every column with its left
// neighbour; every run, background runs too, is kept as its first column and a union-find
// parent in two flat arrays, apart from the values, which only the row being joined and the
// row above it need. The runs of the row above that a run touches are a contiguous range of
// that row's runs, counted out of its bitmask (the run holding column c is the number of
// starts in columns 1..c), so no walk over both rows is taken. The object regions come out
// as the run labeller gives them: ids 1..N in the order of each region's first pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/pixel_view.h"
#include "runtime/pixel_buffer.h"

namespace blobscope {

class MapLabeller {
public:
    // `avx2` false: the row's starts are found by the compares of every x86-64 machine (SSE2)
    // even where AVX2 is at hand, as tests ask for to reach them.
    explicit MapLabeller(bool avx2 = true) : avx2_(avx2) {}

    // Writes the label image of a rows x cols image to `out` (row-major, cols a row): the
    // pixels of an object region (non-zero, `connectivity` neighbours of one value) take its
    // id, 1..N in the order of each region's first pixel in row-major order, the background
    // 0. Returns N. `streamed`: `out` is written past the caches (for an image too large to
    // stay in them). T is any integer type of 8 to 64 bits; cols is at most 65536. Throws
    // std::bad_alloc, before writing anything, where room for maxRunsOf(rows, cols) runs is
    // refused. An image changed by another thread meanwhile gives some labelling of its
    // pixels, never more runs.
    template <class T>
    int32_t label(PixelView<T> image, int32_t rows, int32_t cols, Connectivity connectivity,
                  int32_t* out, bool streamed);

    // The run indices a rows x cols image may take: a run a pixel, and index 0, which every
    // background run points at. An image whose bound exceeds RunLabeller::kMaxRuns (only
    // one near the engine's largest) must be labelled otherwise.
    static size_t maxRunsOf(int32_t rows, int32_t cols) {
        return size_t(rows) * size_t(cols) + 1;
    }

private:
    void write(int32_t rows, int32_t cols, int32_t* out, bool streamed);

    bool avx2_;

    // Of every run in scan order: its first column and its provisional label (0 for the
    // background). Of every provisional label: its union-find parent (a smaller label of its
    // region, itself for its region's first), and then its region's id. Reserved for the
    // most runs and left uninitialised: only the pages written are ever touched.
    std::vector<uint16_t, UninitialisedAllocator<uint16_t>> first_;
    std::vector<int32_t, UninitialisedAllocator<int32_t>> label_;
    std::vector<int32_t, UninitialisedAllocator<int32_t>> parent_;
    std::vector<int32_t> rowStarts_;  // index of each row's first run; one more at the end
};

}  // namespace blobscope
