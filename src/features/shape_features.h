// Shape features of one region: counts, boundary centroid, moment axes and the ratios
// built from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blobscope {

struct ShapeFeatures {
    int32_t pixel_area = 0;
    int32_t area = 0;
    int32_t centroid_X = 0;
    int32_t centroid_Y = 0;
    int32_t perimeter = 0;
    float thickness = 0;  // not measured: always 0
    float length = 0;
    float width = 0;
    float shapeIndex = 0;
    float compactness = 0;
    float elongatedness = 0;
    float asymmetry = 0;
    float orientation = 0;
    float fractal = 0;  // not measured: always 0
    float rectangularity = 0;
    float ellipticity = 0;
    float triangularity = 0;
};

// Exact integer sums over a region's pixels (X = col, Y = row) and over its boundary
// pixels: everything the features depend on. Sums of products stay below 2^63 for any
// region of at most 2^31 - 1 pixels with 16-bit coordinates.
struct PixelSums {
    int64_t count = 0;
    int64_t sumX = 0;
    int64_t sumY = 0;
    int64_t sumXX = 0;
    int64_t sumYY = 0;
    int64_t sumXY = 0;
    int64_t boundaryCount = 0;
    int64_t boundarySumX = 0;
    int64_t boundarySumY = 0;
};

// Thrown (after "Boundary of the region is empty" is printed) for a region without
// boundary pixels. Deliberately not a std::exception.
struct EmptyBoundary {};

// Fills `features` from the sums. Throws EmptyBoundary when boundaryCount is 0, after
// writing pixel_area, area and perimeter.
void featuresFromSums(const PixelSums& sums, ShapeFeatures& features);

}  // namespace blobscope
