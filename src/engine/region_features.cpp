#include "engine/region.h"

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

}  // namespace blobscope
