// The object regions of a two-valued byte image (0 and one other value) with their records
// and sums, on one thread, by bits and without a 16-bit copy of the image: what a whole-image
// generation files for its object regions (RegionRecord) and what regionSums() adds up for
// them, the same values in the same order, for a caller that wants the region table alone.
// The image is read once into a bitmask of its object pixels, 64 columns a word. Each row's
// runs are its rising and falling edges, and a run is joined with the runs of the row above
// that it touches, a contiguous range of their indices counted out of that row's edges (as
// MaskLabeller does). One forward pass over the runs then gives the ids, files the records
// and adds the sums; a run's boundary pixels are its pixels less those whose four
// neighbours are all object pixels, which the bitmask gives a word at a time. The
// background is neither joined nor summed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/region.h"
#include "engine/run_labeller.h"

namespace blobscope {

class MaskRegions {
public:
    using Records = std::vector<RegionRecord, UninitialisedAllocator<RegionRecord>>;
    using Sums = std::vector<PixelSums, UninitialisedAllocator<PixelSums>>;

    // Labels a two-valued rows x cols image (MaskLabeller::isTwoValued), its bytes int8
    // values where `signedBytes`, object regions with `connectivity`: afterwards
    // records()[i] and sums()[i] are those of region i + 1, ids 1..N in the order of each
    // region's first pixel in row-major order. Returns N. Needs MaskLabeller::maxRunsOf(rows, cols) <=
    // RunLabeller::kMaxRuns and sides within the engine's limits; throws std::bad_alloc where
    // room is refused. An image changed by another thread meanwhile gives some regions of
    // its object pixels, never more runs than room was made for.
    int32_t label(PixelView<uint8_t> image, int32_t rows, int32_t cols, bool signedBytes,
                  Connectivity connectivity);

    const Records& records() const { return records_; }
    const Sums& sums() const { return sums_; }

private:
    size_t words_ = 0;  // a row of the bitmask: its columns, then at least one clear word
    // The object pixels, row after row: column c of a row at bit c % 64 of its word c / 64.
    std::vector<uint64_t, UninitialisedAllocator<uint64_t>> bits_;
    // Of every object run in scan order: its first and last columns, and its union-find
    // parent (an earlier run of its region, itself for the region's first run), then its id.
    std::vector<uint16_t, UninitialisedAllocator<uint16_t>> first_, last_;
    std::vector<int32_t, UninitialisedAllocator<int32_t>> label_;
    std::vector<int32_t> rowStarts_;  // index of each row's first run; one more at the end
    Records records_;
    Sums sums_;
};

}  // namespace blobscope
