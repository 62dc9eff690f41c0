// The region table: one row per region, as columns of plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/region_management.h"
#include "features/feature_names.h"
#include "runtime/pixel_buffer.h"

namespace blobscope::native {

struct RegionTable {
    // Report order: the id and the integer features, then the float features.
    static constexpr auto kIntegerFeatures = kIntegerNames;
    static constexpr auto kFloatFeatures = kFloatNames;
    // After the features: the region's value, its first pixel in row-major order and its
    // inclusive bounding box.
    static constexpr std::array<const char*, 7> kPlacement = {
        "value", "seed_row", "seed_col", "row_min", "col_min", "row_max", "col_max"};

    static constexpr size_t kColumns =
        kIntegerFeatures.size() + kFloatFeatures.size() + kPlacement.size();

    // The columns one after another in one buffer, in the order of the names, each of
    // `rows` 4-byte values (int32_t, float for the float features). Every value is written
    // once, so nothing is cleared first; the buffer comes from the buffer pool when it is
    // large, and the NumPy arrays of the result share it.
    using Cells = std::vector<std::byte, UninitialisedAllocator<std::byte>>;
    size_t rows = 0;
    Cells cells;

    int32_t* integers(size_t k) { return column<int32_t>(k); }
    float* floats(size_t k) { return column<float>(kIntegerFeatures.size() + k); }
    int32_t* placement(size_t k) {
        return column<int32_t>(kIntegerFeatures.size() + kFloatFeatures.size() + k);
    }

private:
    template <class T>
    T* column(size_t k) {
        static_assert(sizeof(T) == 4);
        return reinterpret_cast<T*>(cells.data() + k * rows * 4);
    }
};

// The table of the engine's object regions, or of its background regions: their sums in
// one pass over the runs, then the rows in stretches of regions, on up to `threads` threads.
RegionTable regionTable(const RegionManagement& engine, bool background, int threads);

// The table of `count` regions from their records and sums, records[i] and sums[i] those of
// the table's row i.
RegionTable regionTable(const RegionRecord* records, const PixelSums* sums, size_t count,
                        int threads);

}  // namespace blobscope::native
