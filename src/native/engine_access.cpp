#include "native/engine_access.h"

#include <algorithm>
#include <cstring>

namespace blobscope::native {

std::unique_ptr<RegionManagement> labelledEngine(ImageRows image, const Tiles& tiles,
                                                 int32_t /*threads*/) {
    // An image without pixels has no regions; the engine refuses to label it.
    if (image.rows == 0 || image.cols == 0) return std::make_unique<RegionManagement>();
    auto engine = std::make_unique<RegionManagement>(std::move(image));
    if (tiles) {
        engine->regionGeneration2(tiles->first, tiles->second);
    } else {
        engine->regionGeneration();
    }
    return engine;
}

RemovalOutcome removeSmall(RegionManagement& engine, int32_t minObject, int32_t minHole,
                           const Tiles& tiles) {
    if (engine.rows() == 0 || engine.cols() == 0) return {};
    if (tiles) return engine.removeSmallObjs2(minObject, minHole, tiles->first, tiles->second);
    return engine.removeSmallObjs(minObject, minHole);
}

ShapeFeatures featuresOf(const RegionManagement&, const RegionRecord& record) {
    return record.features;
}

BoundingBox boxOf(const RegionManagement& engine, const RegionRecord& record) {
    std::vector<Pixel> pixels, boundary;
    engine.floodFill(record.window, record.seed.row, record.seed.col, record.value, pixels,
                     boundary);
    BoundingBox box{record.seed.row, record.seed.col, record.seed.row, record.seed.col};
    for (const Pixel& p : boundary) {
        box.rowMin = std::min<int32_t>(box.rowMin, p.row);
        box.colMin = std::min<int32_t>(box.colMin, p.col);
        box.rowMax = std::max<int32_t>(box.rowMax, p.row);
        box.colMax = std::max<int32_t>(box.colMax, p.col);
    }
    return box;
}

void writeLabels(const RegionManagement& engine, int32_t* out) {
    const std::vector<int32_t> labels = engine.writeImage();
    std::memcpy(out, labels.data(), labels.size() * sizeof(int32_t));
}

void markBoundaries(const RegionManagement& engine, uint8_t* out) {
    const size_t cols = size_t(engine.cols());
    std::fill(out, out + size_t(engine.rows()) * cols, uint8_t(0));
    std::vector<Pixel> boundary;
    for (const RegionRecord& record : engine.objectRegions()) {
        boundary.clear();
        engine.boundaryOf(record, boundary);
        for (const Pixel& p : boundary) out[size_t(p.row) * cols + p.col] = 1;
    }
}

}  // namespace blobscope::native
