/*
 * Builds the region table, one row per region and one column per feature, from the regions'
 * records and pixel sums. The overload that takes an engine fetches both and passes them to the
 * other, which sizes the cells and shares the rows out among threads. Each thread runs writeRows
 * on its own stretch of rows, so the threads write to the same columns but never to the same cell.
 */
#include "native/region_table.h"

#include <algorithm>
#include <iterator>

#include "features/shape_cache.h"
#include "runtime/row_bands.h"

namespace blobscope::native {
namespace {

// The fewest rows worth a stretch of the table on a thread of its own.
constexpr size_t kRowsPerPart = size_t(1) << 14;

// Writes rows [first, last) of the table from the regions' records and sums.
void writeRows(RegionTable& table, const RegionRecord* records, const PixelSums* sums,
               size_t first, size_t last) {
    int32_t* ints[RegionTable::kIntegerFeatures.size()];
    float* floats[RegionTable::kFloatFeatures.size()];
    int32_t* place[RegionTable::kPlacement.size()];
    for (size_t k = 0; k < std::size(ints); ++k) ints[k] = table.integers(k);
    for (size_t k = 0; k < std::size(floats); ++k) floats[k] = table.floats(k);
    for (size_t k = 0; k < std::size(place); ++k) place[k] = table.placement(k);
    // One cache per call, so that threads do not share it.
    ShapeCache shapes;
    for (size_t i = first; i < last; ++i) {
        const RegionRecord& record = records[i];
        ShapeFeatures f;
        shapes.featuresOf(sums[i], f);
        ints[0][i] = record.id;
        constexpr auto& integerFields = FeatureFields<int32_t>::kIntegers;
        constexpr auto& floatFields = FeatureFields<int32_t>::kFloats;
        // Column 0 holds the id, so the fields start at column 1.
        for (size_t k = 0; k < integerFields.size(); ++k) ints[1 + k][i] = f.*integerFields[k].member;
        for (size_t k = 0; k < floatFields.size(); ++k) floats[k][i] = f.*floatFields[k].member;
        const Box& box = record.box;
        // This order must match the names in kPlacement, which Python reads.
        place[0][i] = record.value;
        place[1][i] = record.seed.row;
        place[2][i] = record.seed.col;
        place[3][i] = box.rowMin;
        place[4][i] = box.colMin;
        place[5][i] = box.rowMax;
        place[6][i] = box.colMax;
    }
}

}  // namespace

RegionTable regionTable(const RegionManagement& engine, bool background, int threads) {
    const RegionMap& regions = background ? engine.backgroundRegions() : engine.objectRegions();
    // Without a first record, begin() below could not be dereferenced.
    if (regions.empty()) return regionTable(nullptr, nullptr, 0, threads);
    using Kind = RegionManagement::RegionKind;
    const RegionManagement::SumsVector sums =
        engine.regionSums(background ? Kind::background : Kind::objects, threads);
    return regionTable(&*regions.begin(), sums.data(), regions.size(), threads);
}

RegionTable regionTable(const RegionRecord* records, const PixelSums* sums, size_t count,
                        int threads) {
    RegionTable table;
    table.rows = count;
    table.cells.resize(RegionTable::kColumns * count * 4);
    if (count == 0) return table;
    // For 50000 rows and 8 threads, 50000 / 16384 gives 3 parts; 10000 rows give 0, raised to 1.
    const size_t parts = std::clamp<size_t>(count / kRowsPerPart, 1, size_t(std::max(threads, 1)));
    onThreads(parts, [&](size_t k) {
        writeRows(table, records, sums, k * count / parts, (k + 1) * count / parts);
    });
    return table;
}

}  // namespace blobscope::native
