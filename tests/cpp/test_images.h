// Small helpers shared by the engine tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/region_management.h"

namespace blobscope::testing {

using Rows = std::vector<std::vector<int16_t>>;

inline RegionManagement engineOver(const Rows& rows) {
    return RegionManagement(ImageRows::fromRows(rows));
}

inline Rows filled(int rows, int cols, int16_t value) {
    return Rows(size_t(rows), std::vector<int16_t>(size_t(cols), value));
}

inline std::string g6(float value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", double(value));
    return buffer;
}

// The region of `value` grown from a seed over the whole image, features computed.
inline Region grownRegion(const RegionManagement& engine, int row, int col, int value) {
    Region region;
    region.value = value;
    engine.floodFill(Window{0, engine.rows(), 0, engine.cols()}, row, col, value, region.pixels,
                     region.boundary);
    computeFeatures(region);
    return region;
}

}  // namespace blobscope::testing
