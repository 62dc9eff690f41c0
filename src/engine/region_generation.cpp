// Region generation: every tile is labelled by runs (engine/run_labeller.h), then the
// regions are filed with their ids: objects 1..N, then background N+1..N+M, each in the
// order of their seeds, which is the order in which a pixel-by-pixel scan meets them.
#include <string>

#include "engine/progress.h"
#include "engine/region_management.h"

namespace blobscope {

void RegionManagement::regionGeneration() { generate(TileGeometry::whole(rows_, cols_)); }

void RegionManagement::regionGeneration2(int32_t tilesDown, int32_t tilesAcross) {
    generate(TileGeometry::tiled(rows_, cols_, tilesDown, tilesAcross, "regionGeneration2"));
}

void RegionManagement::generate(const TileGeometry& geometry) {
    requireInitialised();
    ensureVisitedGrid();
    objectRegions_.clear();
    backgroundRegions_.clear();
    runs_.clear();
    geometry_ = geometry;
    say("Scanning for foreground objects");
    try {
        // The labeller's scratch and the regions' sums live only as long as this call.
        RunLabeller labeller;
        std::vector<LabelledRegion> regions;
        const ImageView image{image_.data(), size_t(cols_)};
        for (int32_t k = 0; k < geometry.tilesDown(); ++k) {
            for (int32_t l = 0; l < geometry.tilesAcross(); ++l) {
                const Window tile = geometry.tile(k, l);
                labeller.label(image, tile, tile, runs_, regions);
            }
        }
        fileRegions(regions);
    } catch (...) {
        // Runs must never describe regions that the maps do not hold.
        runs_.clear();
        objectRegions_.clear();
        backgroundRegions_.clear();
        throw;
    }
    say("Number of object regions created: " + std::to_string(objectRegions_.size()));
    say("Scanning for background objects");
    say("Number of background regions created: " + std::to_string(backgroundRegions_.size()));
}

void RegionManagement::fileRegions(const std::vector<LabelledRegion>& regions) {
    size_t objects = 0;
    for (const LabelledRegion& region : regions) objects += region.value != 0;
    objectRegions_.reserve(objects);
    backgroundRegions_.reserve(regions.size() - objects);

    std::vector<int32_t> ids(regions.size());
    int32_t nextObject = 1, nextBackground = int32_t(objects) + 1;
    RegionRecord record;
    record.window = Window{0, rows_, 0, cols_};
    for (size_t d = 0; d < regions.size(); ++d) {
        const LabelledRegion& region = regions[d];
        const bool object = region.value != 0;
        record.id = ids[d] = object ? nextObject++ : nextBackground++;
        record.value = region.value;
        record.seed = region.seed;
        record.box = region.box;
        if (!geometry_.isWhole()) record.window = geometry_.tileHolding(region.seed);
        featuresFromSums(region.sums, record.features);
        (object ? objectRegions_ : backgroundRegions_).append(record);
    }
    for (Run& run : runs_) run.label = ids[size_t(run.label)];
}

}  // namespace blobscope
