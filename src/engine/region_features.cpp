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
    ObjectRunSums runSums(cols_);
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

namespace {

// The ring that forEachObjectSums needs: a power of two at least the most regions held at
// once. Region i is held from the row of its seed until the pass leaves the last row of
// every region up to it, and every region seeded by then is held with it.
size_t heldRegions(const RegionMap& regions) {
    size_t most = 1, seeded = 0;
    int32_t lastRow = 0;
    const RegionRecord* records = regions.size() > 0 ? &*regions.begin() : nullptr;
    for (size_t i = 0; i < regions.size(); ++i) {
        lastRow = std::max<int32_t>(lastRow, records[i].box.rowMax);
        while (seeded < regions.size() && records[seeded].seed.row <= lastRow) ++seeded;
        most = std::max(most, seeded - i);
    }
    size_t ring = 1;
    while (ring < most) ring *= 2;
    return ring;
}

}  // namespace

void RegionManagement::forEachObjectSums(const SumsUse& use) const {
    const size_t count = objectRegions_.size();
    const size_t ring = geometry_.isWhole() ? heldRegions(objectRegions_) : count;
    if (ring >= count) {
        const SumsVector sums = objectSums();
        if (count > 0) use(0, count, sums.data(), ~size_t(0));
        return;
    }
    // One whole-image tile: ids follow the seeds in row-major order, and a region's runs
    // lie from its seed's row to its last row.
    const size_t mask = ring - 1;
    std::vector<PixelSums> sums(ring);
    const ImageView image{image_.data(), size_t(cols_)};
    const Window tile = geometry_.tile(0, 0);
    ObjectRunSums runSums(cols_);
    const RegionRecord* records = &*objectRegions_.begin();
    size_t next = 0;  // the first region not yet handed over
    for (int32_t r = 0; r < rows_; ++r) {
        runSums.add(image, runs_.data() + rowStarts_[size_t(r)],
                    runs_.data() + rowStarts_[size_t(r) + 1], tile, sums.data(), mask);
        size_t done = next;
        while (done < count && records[done].box.rowMax <= r) ++done;
        if (done == next) continue;
        use(next, done, sums.data(), mask);
        // Their places are taken by the regions that come next.
        for (; next < done; ++next) sums[next & mask] = PixelSums{};
    }
}

std::vector<int32_t> RegionManagement::regionAreas() const {
    std::vector<int32_t> areas(objectRegions_.size() + backgroundRegions_.size() + 1, 0);
    for (const Run& run : runs_) areas[size_t(run.label)] += run.colLast - run.colFirst + 1;
    return areas;
}

}  // namespace blobscope
