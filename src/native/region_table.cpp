#include "native/region_table.h"

namespace blobscope::native {

RegionTable regionTable(const RegionManagement& engine, bool background) {
    const RegionMap& regions = background ? engine.backgroundRegions() : engine.objectRegions();
    RegionTable table;
    for (auto& column : table.integers) column.reserve(regions.size());
    for (auto& column : table.floats) column.reserve(regions.size());
    for (auto& column : table.placement) column.reserve(regions.size());
    for (const RegionRecord& record : regions) {
        const ShapeFeatures f = engine.featuresOf(record);
        table.integers[0].push_back(record.id);
        for (size_t k = 0; k < FeatureFields<int32_t>::kIntegers.size(); ++k) {
            table.integers[1 + k].push_back(f.*FeatureFields<int32_t>::kIntegers[k].member);
        }
        for (size_t k = 0; k < FeatureFields<int32_t>::kFloats.size(); ++k) {
            table.floats[k].push_back(f.*FeatureFields<int32_t>::kFloats[k].member);
        }
        const Box& box = record.box;
        const int32_t placement[] = {record.value, record.seed.row, record.seed.col,
                                     box.rowMin,   box.colMin,      box.rowMax, box.colMax};
        for (size_t k = 0; k < table.placement.size(); ++k) table.placement[k].push_back(placement[k]);
    }
    return table;
}

}  // namespace blobscope::native
