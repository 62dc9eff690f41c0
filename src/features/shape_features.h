// Shape features of one region: counts, boundary centroid, moment axes and the ratios
// built from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blobscope {

// The features of one region. The engine's have 32-bit counts and centroids; those of
// regions beyond its limits have them in 64 bits (WideFeatures).
template <class Count>
struct BasicFeatures {
    Count pixel_area = 0;
    Count area = 0;
    Count centroid_X = 0;
    Count centroid_Y = 0;
    Count perimeter = 0;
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
using ShapeFeatures = BasicFeatures<int32_t>;
using WideFeatures = BasicFeatures<int64_t>;

// Exact integer sums over a region's pixels (X = col, Y = row) and over its boundary
// pixels: everything the features depend on.
template <class Sum>
struct BasicSums {
    int64_t count = 0;
    Sum sumX = 0;
    Sum sumY = 0;
    Sum sumXX = 0;
    Sum sumYY = 0;
    Sum sumXY = 0;
    int64_t boundaryCount = 0;
    Sum boundarySumX = 0;
    Sum boundarySumY = 0;
};
// Sums of products stay below 2^63 for any region of at most 2^31 - 1 pixels with 16-bit
// coordinates.
using PixelSums = BasicSums<int64_t>;
// Regions beyond the engine's limits (more than 65536 pixels a side or 2^31 - 1 pixels): at
// 10^6 pixels a side a region has up to 2^40 pixels, its coordinate sums need 60 bits and
// its sums of products 80, so they are held in 128 bits.
using WideSums = BasicSums<__int128>;

// Thrown (after "Boundary of the region is empty" is printed) for a region without
// boundary pixels. Deliberately not a std::exception.
struct EmptyBoundary {};

// Fills `features` from the sums. Throws EmptyBoundary when boundaryCount is 0, after
// writing pixel_area, area and perimeter.
void featuresFromSums(const PixelSums& sums, ShapeFeatures& features);

// What the features of a region with boundary pixels come from: its counts, its boundary
// centroid, and its second moments about that centroid. The twelve floats depend on the
// counts and the moments alone, so regions of one shape share them wherever they lie.
struct ShapeMoments {
    int64_t count = 0;
    int64_t boundaryCount = 0;
    int64_t centroidX = 0;
    int64_t centroidY = 0;
    double m20 = 0;
    double m02 = 0;
    double m11 = 0;
};

// The moments of sums whose boundaryCount is not 0.
ShapeMoments momentsFromSums(const PixelSums& sums);
// The features from the moments: what featuresFromSums gives for the same sums.
void featuresFromMoments(const ShapeMoments& moments, ShapeFeatures& features);

// The same computation over wide sums: for sums that also fit PixelSums every feature is
// bit-identical to featuresFromSums.
void featuresFromSums(const WideSums& sums, WideFeatures& features);

}  // namespace blobscope
