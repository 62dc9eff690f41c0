// The measurements that need a region's own pixels (convex hull, filled area, Feret
// diameter, median, the region's images and coordinates), region by region from the row
// runs that the pass over the label image gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "features/label_measures.h"

namespace blobscope::features {

// A point in half-pixel units: u = 2 * row, v = 2 * column.
struct HalfPoint {
    int64_t u;
    int64_t v;
    bool operator<(const HalfPoint& o) const { return u != o.u ? u < o.u : v < o.v; }
    bool operator==(const HalfPoint& o) const { return u == o.u && v == o.v; }
};

// The convex hull of `points`, counter-clockwise in (u, v), without collinear points.
std::vector<HalfPoint> convexHull(std::vector<HalfPoint> points);

// The hull of a region's pixels taken as diamonds (each pixel's centre moved half a pixel up,
// down, left and right): from the first and last pixel of each row of its runs.
std::vector<HalfPoint> pixelHull(const LabelRun* runs, size_t count);

// For each row of rowBegin .. rowEnd - 1, the first and last column whose pixel centre lies
// in or on the hull (first > last where none does).
void hullRows(const std::vector<HalfPoint>& hull, int32_t rowBegin, int32_t rowEnd,
              std::vector<std::pair<int32_t, int32_t>>& rows);

// The largest distance between the midpoints of the edges that separate the pixels of a
// row- and column-convex set (given by its rows, from rowBegin) from the others, rows and
// columns scaled by `spacing`.
double feretDiameter(const std::vector<std::pair<int32_t, int32_t>>& rows, int32_t rowBegin,
                     const double spacing[2]);

// What measurePixels computes; only what is asked.
struct PixelRequest {
    bool convexArea = false;
    bool feret = false;
    bool filledArea = false;
    bool median = false;
    bool coords = false;
    bool image = false;
    bool convexImage = false;
    bool filledImage = false;
    bool hullPoints = false;  // the vertices of each region's pixelHull
    bool values = false;      // each region's intensity values, pixel by pixel
};

struct RegionPixels {
    std::vector<int64_t> convexArea, filledArea;  // pixels
    std::vector<double> feret;                    // in units of `spacing`
    std::vector<double> median;                   // channels per region
    std::vector<int64_t> coords;                  // row, column of every pixel, regions in order
    std::vector<int64_t> imageStarts;             // regions + 1 offsets: the boxes' areas
    std::vector<uint8_t> image, convexImage, filledImage;  // each region's box, row-major
    std::vector<int64_t> hullPoints;  // u, v of each vertex, regions in order
    std::vector<int64_t> hullStarts;  // regions + 1 offsets into the vertices
    std::vector<double> values;       // channels per pixel, regions in order, rows as the runs
};

// The pixels of each region whose centre lies in or on the hull of the given points (the
// hull of hulls), and the Feret diameter of those pixels (see feretDiameter).
struct HullMeasures {
    std::vector<int64_t> area;
    std::vector<double> feret;
};
HullMeasures measureHulls(const std::vector<int64_t>& points, const std::vector<int64_t>& starts,
                          const double spacing[2], int32_t threads);

// From the runs, boxes and counts of `measures` (made with runs); `intensity` as for
// measureLabels (needed for the median only). Regions are split over up to `threads` threads.
RegionPixels measurePixels(const LabelMeasures& measures, const PixelRequest& request,
                           const double* intensity, int32_t cols, int32_t channels,
                           const double spacing[2], int32_t threads);

}  // namespace blobscope::features
