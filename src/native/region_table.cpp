/*
 * Turns the engine's region records into columns. Each record's values are gathered into three
 * local arrays and appended to all columns in one pass, so the columns stay equally long and row i
 * describes the same region in each.
 */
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
        // The position here picks the column, so the order must match kIntegerFeatures: index 5 is
        // the perimeter in both. The same holds for `floats` and `placement` with their name
        // lists; a value added to one side alone would mislabel columns or read past the array.
        const int32_t integers[] = {record.id, f.pixel_area, f.area, f.centroid_X, f.centroid_Y,
                                    f.perimeter};
        const float floats[] = {f.thickness,     f.length,        f.width,     f.shapeIndex,
                                f.compactness,   f.elongatedness, f.asymmetry, f.orientation,
                                f.fractal,       f.rectangularity, f.ellipticity,
                                f.triangularity};
        const Box& box = record.box;
        const int32_t placement[] = {record.value, record.seed.row, record.seed.col,
                                     box.rowMin,   box.colMin,      box.rowMax, box.colMax};
        for (size_t k = 0; k < table.integers.size(); ++k) table.integers[k].push_back(integers[k]);
        for (size_t k = 0; k < table.floats.size(); ++k) table.floats[k].push_back(floats[k]);
        for (size_t k = 0; k < table.placement.size(); ++k) table.placement[k].push_back(placement[k]);
    }
    return table;
}

}  // namespace blobscope::native
