/*
 * Flattens the boundaries of the engine's object regions into two arrays, summing the perimeters
 * first to reserve the space.
 */
#include "native/boundary_pixels.h"

namespace blobscope::native {

BoundaryPixels boundaryPixels(const RegionManagement& engine) {
    const RegionMap& regions = engine.objectRegions();
    BoundaryPixels out;
    size_t total = 0;
    for (const RegionRecord& record : regions) total += size_t(engine.featuresOf(record).perimeter);
    out.coords.reserve(2 * total);
    out.starts.reserve(regions.size() + 1);
    // The leading 0 gives every region both its ends: regions of 3 and 5 pixels yield starts 0, 3,
    // 8.
    out.starts.push_back(0);
    std::vector<Pixel> boundary;
    for (const RegionRecord& record : regions) {
        boundary.clear();
        engine.boundaryOf(record, boundary);
        for (const Pixel& p : boundary) {
            out.coords.push_back(p.row);
            out.coords.push_back(p.col);
        }
        out.starts.push_back(int64_t(out.coords.size() / 2));
    }
    return out;
}

}  // namespace blobscope::native
