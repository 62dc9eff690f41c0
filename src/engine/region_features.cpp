#include <algorithm>
#include <unordered_map>

#include "engine/region_management.h"
#include "engine/region_sums.h"
#include "runtime/row_bands.h"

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

namespace {

// What a band of rows finds of regions seeded above it: their sums over the band's runs.
class EarlierRegionSums {
public:
    PixelSums* of(int32_t id) {
        if (id != lastId_) {
            last_ = &sums_[id];  // a new entry is zero
            lastId_ = id;
        }
        return last_;
    }
    const std::unordered_map<int32_t, PixelSums>& sums() const { return sums_; }

private:
    std::unordered_map<int32_t, PixelSums> sums_;  // its elements stay where they are
    int32_t lastId_ = -1;
    PixelSums* last_ = nullptr;
};

}  // namespace

RegionManagement::SumsVector RegionManagement::regionSums(RegionKind kind, int threads) const {
    const bool background = kind == RegionKind::background;
    const RegionMap& regions = background ? backgroundRegions_ : objectRegions_;
    SumsVector sums(regions.size());  // each element zero: PixelSums initialises its members
    if (runs_.empty() || regions.empty()) return sums;
    const int32_t firstId = background ? numRegions() + 1 : 1;
    PixelSums* const all = sums.data();
    // A run of the kind asked for: its value is 0 exactly for background.
    const auto wanted = [background](const Run& run) { return (run.value == 0) == background; };
    const ImageView image{image_.data(), size_t(cols_)};
    const int64_t bands = geometry_.isWhole()
        ? bandCount(rows_, int64_t(rows_) * cols_, threads < 1 ? 1 : threads, minBandPixels_) : 1;
    if (bands <= 1) {
        // Runs are stored tile by tile: each tile's runs are one stretch.
        const size_t height = size_t(geometry_.tileHeight());
        RunSums runSums(cols_);
        const auto sumsFor = [&](const Run& run) {
            return wanted(run) ? all + (run.label - firstId) : nullptr;
        };
        for (int32_t k = 0; k < geometry_.tilesDown(); ++k) {
            for (int32_t l = 0; l < geometry_.tilesAcross(); ++l) {
                const size_t slot = (size_t(k) * size_t(geometry_.tilesAcross()) + size_t(l)) * height;
                runSums.add(image, runs_.data() + rowStarts_[slot],
                            runs_.data() + rowStarts_[slot + height], geometry_.tile(k, l), sumsFor);
            }
        }
        return sums;
    }
    // One whole-image tile: ids follow the seeds down the image, so the regions seeded in a
    // band are those from the first seeded at or below its first row, and no other band
    // adds to them directly.
    const Window tile = geometry_.tile(0, 0);
    const RegionRecord* records = &*regions.begin();
    std::vector<EarlierRegionSums> earlier(static_cast<size_t>(bands));
    onThreads(size_t(bands), [&](size_t b) {
        const auto rowBegin = int32_t(int64_t(b) * rows_ / bands);
        const auto rowEnd = int32_t((int64_t(b) + 1) * rows_ / bands);
        const int32_t seededFrom = firstId + int32_t(std::partition_point(
            records, records + regions.size(),
            [rowBegin](const RegionRecord& record) { return record.seed.row < rowBegin; }) - records);
        EarlierRegionSums& above = earlier[b];
        RunSums runSums(cols_);
        runSums.add(image, runs_.data() + rowStarts_[size_t(rowBegin)],
                    runs_.data() + rowStarts_[size_t(rowEnd)], tile, [&](const Run& run) {
                        if (!wanted(run)) return static_cast<PixelSums*>(nullptr);
                        return run.label >= seededFrom ? all + (run.label - firstId)
                                                       : above.of(run.label);
                    });
    });
    for (const EarlierRegionSums& band : earlier) {
        for (const auto& [id, part] : band.sums()) addSums(sums[size_t(id - firstId)], part);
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
    RunSums runSums(cols_);
    const RegionRecord* records = &*objectRegions_.begin();
    size_t next = 0;  // the first region not yet handed over
    for (int32_t r = 0; r < rows_; ++r) {
        runSums.addObjects(image, runs_.data() + rowStarts_[size_t(r)],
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
