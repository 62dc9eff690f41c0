#include "features/shape_features.h"

#include <cmath>
#include <cstdio>


namespace blobscope {
namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSixteenPiSquared = 157.91367041742973;
constexpr double kEllipseInvariant = 0.006332573977646111;  // 1 / (16 pi^2)
constexpr double kTriangleInvariant = 0.009259259259259259;  // 1 / 108
constexpr double kOrientationGuard = 0.000001;

// Second moment about an integer centre c from raw sums: sum (a - c)(b - d), exact.
double centralMoment(int64_t sumAB, int64_t sumA, int64_t sumB, int64_t n, int64_t c,
                     int64_t d) {
    __int128 m = __int128(sumAB) - __int128(d) * sumA - __int128(c) * sumB + __int128(n) * c * d;
    return double(m);
}

void computeFromSums(const PixelSums& s, ShapeFeatures& f) {
    const int64_t n = s.count;
    const int64_t nb = s.boundaryCount;
    f.pixel_area = int32_t(n);
    f.area = int32_t(n);
    f.perimeter = int32_t(nb);
    if (nb == 0) {
        std::fputs("Boundary of the region is empty\n", stdout);
        throw EmptyBoundary{};
    }
    const int64_t cx = s.boundarySumX / nb;
    const int64_t cy = s.boundarySumY / nb;
    f.centroid_X = int32_t(cx);
    f.centroid_Y = int32_t(cy);

    const double m00 = double(n);
    const double m20 = centralMoment(s.sumXX, s.sumX, s.sumX, n, cx, cx);
    const double m02 = centralMoment(s.sumYY, s.sumY, s.sumY, n, cy, cy);
    const double m11 = centralMoment(s.sumXY, s.sumX, s.sumY, n, cx, cy);

    const double root = std::sqrt((m11 * 4) * m11 + (m20 - m02) * (m20 - m02));
    f.length = float(2 * std::sqrt(2 * (m20 + m02 + root) / m00));
    f.width = float(2 * std::sqrt(2 * (m20 + m02 - root) / m00));
    // m00^4 is exact as a product of doubles while it stays below 2^53 (n < 9742).
    const double m00Squared = m00 * m00;
    const double m00Fourth = n < 9742 ? m00Squared * m00Squared : std::pow(m00, 4);
    const double invariant = (m20 * m02 - m11 * m11) / m00Fourth;

    const double a4 = double(n) * kFourPi;
    f.shapeIndex = float(std::sqrt(a4) / double(nb));
    f.compactness = float(a4 / double(nb * nb));

    f.elongatedness = f.width == 0 ? float(n) : f.length / f.width;
    if (f.length == 0) {
        f.asymmetry = 0;
    } else {
        const float q = f.width / f.length;
        f.asymmetry = float(1.0 - q);
    }
    if (m11 > -kOrientationGuard && m11 < kOrientationGuard) {
        f.orientation = 0;
    } else {
        f.orientation = float(0.5 * std::atan2(2 * m11, m20 - m02));
    }
    f.rectangularity = (f.width == 0 || f.length == 0) ? 0.0f : float(n) / (f.width * f.length);

    const double e = invariant * kSixteenPiSquared;
    f.ellipticity = float(invariant <= kEllipseInvariant ? e : 1.0 / e);
    const double t = invariant * 108;
    f.triangularity = float(invariant <= kTriangleInvariant ? t : 1.0 / t);
}

ShapeFeatures onePixelFeatures() {
    PixelSums sums;
    sums.count = 1;
    sums.boundaryCount = 1;
    ShapeFeatures features;
    computeFromSums(sums, features);
    return features;
}

}  // namespace

void featuresFromSums(const PixelSums& s, ShapeFeatures& f) {
    // One-pixel regions are common in noisy images and differ only in their centroid.
    if (s.count == 1 && s.boundaryCount == 1) {
        static const ShapeFeatures onePixel = onePixelFeatures();
        f = onePixel;
        f.centroid_X = int32_t(s.boundarySumX);
        f.centroid_Y = int32_t(s.boundarySumY);
        return;
    }
    computeFromSums(s, f);
}

}  // namespace blobscope
