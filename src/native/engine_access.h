// The engine calls this face relies on, in one place: a quiet engine labelled whole or by
// tiles, and what is read back from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/region_management.h"

namespace blobscope::native {

// Tiles down and across; none labels the whole image at once.
using Tiles = std::optional<std::pair<int32_t, int32_t>>;

// An inclusive bounding box.
struct BoundingBox {
    int32_t rowMin = 0;
    int32_t colMin = 0;
    int32_t rowMax = 0;
    int32_t colMax = 0;
};

// An engine over `image` that prints nothing, labelled as `tiles` says. `threads` > 0.
std::unique_ptr<RegionManagement> labelledEngine(ImageRows image, const Tiles& tiles,
                                                 int32_t threads);

// Runs the small-object removal on a labelled engine, with the same tiles.
RemovalOutcome removeSmall(RegionManagement& engine, int32_t minObject, int32_t minHole,
                           const Tiles& tiles);

ShapeFeatures featuresOf(const RegionManagement& engine, const RegionRecord& record);
BoundingBox boxOf(const RegionManagement& engine, const RegionRecord& record);

// rows * cols object ids, 0 elsewhere.
void writeLabels(const RegionManagement& engine, int32_t* out);
// rows * cols flags: 1 on the boundary pixels of object regions, 0 elsewhere.
void markBoundaries(const RegionManagement& engine, uint8_t* out);

}  // namespace blobscope::native
