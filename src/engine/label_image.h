// Label images from a generation's runs.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/row_bands.h"
#include "engine/run_labeller.h"
#include "engine/tile_geometry.h"

namespace blobscope {

// Writes the rows x cols label image of a generation's runs to `out`: every object run's
// pixels take its region's id, every other pixel 0 (background runs, and pixels outside
// every tile). `rowStarts` as the generation left it; a whole-image generation's image is
// written by row bands on up to `threads` threads.
void writeLabels(const RunVector& runs, const std::vector<int32_t>& rowStarts,
                 const TileGeometry& geometry, int32_t rows, int32_t cols, int threads,
                 int32_t* out);

// Labels an image where it lies, without the engine's copy of it, and writes its label
// image to `out`: the ids that a RegionManagement over the same values gives its object
// regions with the same connectivity, 0 elsewhere. Returns the number of object regions.
// T is any integer type of 8 to 64 bits; rows and cols within the engine's limits. Only the
// runs' ids are worked out: no region records, and nothing of the generation is kept.
// `minBandPixels` as labelImage() takes it.
template <class T>
int32_t labelInPlace(PixelView<T> image, int32_t rows, int32_t cols, int threads, int32_t* out,
                     Connectivity connectivity = Connectivity::four,
                     int64_t minBandPixels = kMinBandPixels);

}  // namespace blobscope
