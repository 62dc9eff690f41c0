#include <algorithm>

#include "engine/region_management.h"
#include "engine/region_sums.h"

namespace blobscope {

PixelSums sumPixels(const std::vector<Pixel>& pixels, const std::vector<Pixel>& boundary) {
    PixelSums s;
    s.count = int64_t(pixels.size());
    for (const Pixel& p : pixels) {
        const int64_t x = p.col, y = p.row;
        s.sumX += x;
        s.sumY += y;
        s.sumXX += x * x;
        s.sumYY += y * y;
        s.sumXY += x * y;
    }
    s.boundaryCount = int64_t(boundary.size());
    for (const Pixel& p : boundary) {
        s.boundarySumX += p.col;
        s.boundarySumY += p.row;
    }
    return s;
}

void computeFeatures(Region& region) {
    featuresFromSums(sumPixels(region.pixels, region.boundary), region.features);
}

PixelSums RegionManagement::sumsOf(const RegionRecord& record) const {
    PixelSums sums;
    const Window tile = windowOf(record);
    const ImageView image{image_.data(), size_t(cols_)};
    forEachRunOf(record, [&](const Run& run) { addRunSums(image, run, tile, tile, sums); });
    return sums;
}

ShapeFeatures RegionManagement::featuresOf(const RegionRecord& record) const {
    ShapeFeatures features;
    featuresFromSums(sumsOf(record), features);
    return features;
}

RegionManagement::SumsVector RegionManagement::objectSums() const {
    SumsVector sums(objectRegions_.size());  // each element zero: PixelSums initialises its members
    if (runs_.empty()) return sums;
    const ImageView image{image_.data(), size_t(cols_)};
    // Runs are stored tile by tile: each tile's runs are one stretch.
    const size_t height = size_t(geometry_.tileHeight());
    const ObjectRunSums runSums(cols_);
    for (int32_t k = 0; k < geometry_.tilesDown(); ++k) {
        for (int32_t l = 0; l < geometry_.tilesAcross(); ++l) {
            const size_t slot = (size_t(k) * size_t(geometry_.tilesAcross()) + size_t(l)) * height;
            runSums.add(image, runs_.data() + rowStarts_[slot],
                        runs_.data() + rowStarts_[slot + height], geometry_.tile(k, l),
                        sums.data());
        }
    }
    return sums;
}

std::vector<int32_t> RegionManagement::regionAreas() const {
    std::vector<int32_t> areas(objectRegions_.size() + backgroundRegions_.size() + 1, 0);
    for (const Run& run : runs_) areas[size_t(run.label)] += run.colLast - run.colFirst + 1;
    return areas;
}

}  // namespace blobscope
