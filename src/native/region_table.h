// The region table: one row per region, as columns of plain values.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/region_management.h"
#include "features/feature_names.h"

namespace blobscope::native {

struct RegionTable {
    // Report order: the id and the integer features, then the float features.
    static constexpr auto kIntegerFeatures = kIntegerNames;
    static constexpr auto kFloatFeatures = kFloatNames;
    // After the features: the region's value, its first pixel in row-major order and its
    // inclusive bounding box.
    static constexpr std::array<const char*, 7> kPlacement = {
        "value", "seed_row", "seed_col", "row_min", "col_min", "row_max", "col_max"};

    std::array<std::vector<int32_t>, kIntegerFeatures.size()> integers;
    std::array<std::vector<float>, kFloatFeatures.size()> floats;
    std::array<std::vector<int32_t>, kPlacement.size()> placement;
};

// The table of the engine's object regions, or of its background regions.
RegionTable regionTable(const RegionManagement& engine, bool background);

}  // namespace blobscope::native
