// Every object region's boundary pixels, in flood-fill order, concatenated in ascending id.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/region_management.h"

namespace blobscope::native {

struct BoundaryPixels {
    std::vector<int32_t> coords;  // row, col of each pixel
    std::vector<int64_t> starts;  // region k's pixels are [starts[k], starts[k + 1])
};

BoundaryPixels boundaryPixels(const RegionManagement& engine);

}  // namespace blobscope::native
