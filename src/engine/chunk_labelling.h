// One chunk of a larger image, labelled by the engine with a one-pixel halo: its object
// regions with their exact sums, the object runs that paint its labels, and the object
// along each of its four faces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/region.h"
#include "engine/pixel_view.h"

namespace blobscope::chunks {

struct ChunkLabels {
    int32_t rows = 0;  // of the chunk, without its halo
    int32_t cols = 0;

    // Object runs in chunk coordinates, row by row: row r holds [rowStart[r], rowStart[r+1]).
    std::vector<int32_t> rowStart;
    std::vector<uint16_t> colFirst;
    std::vector<uint16_t> colLast;
    std::vector<int32_t> runObject;

    // Object regions in the order of their seeds, in chunk coordinates.
    std::vector<int32_t> value;
    std::vector<int32_t> seedRow, seedCol;
    std::vector<int32_t> rowMin, colMin, rowMax, colMax;
    std::vector<int64_t> sums;  // kSumFields per object, in the order of PixelSums

    // The object index at every pixel of the chunk's first and last row and column, -1 for
    // background.
    std::vector<int32_t> top, bottom, left, right;
};

constexpr size_t kSumFields = 9;

// Labels `window` of the row-major buffer `pixels` (`stride` values a row), whose extent
// `bounds` is the part of the image that was read: pixels outside `window` are neighbours
// only, and the edges of `bounds` are the image's edges. Both lie within 65536 pixels a side.
// Object regions are joined with `connectivity`.
ChunkLabels labelChunk(const int16_t* pixels, size_t stride, const Window& window,
                       const Window& bounds, Connectivity connectivity = Connectivity::four);

// Writes ids[object] over every object run of a chunk into `out` (rows x cols, zeroed).
void paintChunk(const int32_t* rowStart, const uint16_t* colFirst, const uint16_t* colLast,
                const int32_t* runObject, int32_t rows, int32_t cols, const int64_t* ids,
                int64_t* out);

}  // namespace blobscope::chunks
