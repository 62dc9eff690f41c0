// Region generation: the image is labelled by runs (engine/image_labelling.h), then the
// regions are filed with their ids: objects 1..N, then background N+1..N+M, each in the
// order of their seeds, which is the order in which a pixel-by-pixel scan meets them.
#include <string>

#include "engine/image_labelling.h"
#include "runtime/progress.h"
#include "engine/region_management.h"

namespace blobscope {

void RegionManagement::regionGeneration() { generate(TileGeometry::whole(rows_, cols_)); }

void RegionManagement::regionGeneration2(int32_t tilesDown, int32_t tilesAcross) {
    generate(TileGeometry::tiled(rows_, cols_, tilesDown, tilesAcross, "regionGeneration2"));
}

void RegionManagement::generate(const TileGeometry& geometry) {
    requireInitialised();
    // The maps keep their records: labelling sizes them anew and writes every record, so
    // a generation after another one of about as many regions does not clear megabytes of
    // records only to write them again.
    runs_.clear();
    rowStarts_.clear();
    geometry_ = geometry;
    say("Scanning for foreground objects");
    try {
        labelImage(ImageView{image_.data(), size_t(cols_)}, geometry, threads_,
                   LabellingOutput{runs_, rowStarts_, objectRegions_, backgroundRegions_},
                   connectivity_, minBandPixels_);
    } catch (...) {
        // Runs must never describe regions that the maps do not hold.
        runs_.clear();
        rowStarts_.clear();
        objectRegions_.clear();
        backgroundRegions_.clear();
        throw;
    }
    say("Number of object regions created: " + std::to_string(objectRegions_.size()));
    say("Scanning for background objects");
    say("Number of background regions created: " + std::to_string(backgroundRegions_.size()));
}

}  // namespace blobscope
