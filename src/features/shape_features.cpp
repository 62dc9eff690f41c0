#include "features/shape_features.h"

#include <cmath>
#include <cstdio>
#include <type_traits>
#include <utility>


namespace blobscope {
namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSixteenPiSquared = 157.91367041742973;
constexpr double kEllipseInvariant = 0.006332573977646111;  // 1 / (16 pi^2)
constexpr double kTriangleInvariant = 0.009259259259259259;  // 1 / 108
constexpr double kOrientationGuard = 0.000001;

// Second moment about an integer centre c from raw sums: sum (a - c)(b - d), exact.
double centralMoment(__int128 sumAB, __int128 sumA, __int128 sumB, __int128 n, __int128 c,
                     __int128 d) {
    __int128 m = __int128(sumAB) - __int128(d) * sumA - __int128(c) * sumB + __int128(n) * c * d;
    return double(m);
}

// Regions of fewer pixels than this have their moments in 64-bit arithmetic.
constexpr int64_t kSmallRegion = int64_t(1) << 20;

double smallCentralMoment(int64_t sumAB, int64_t sumA, int64_t sumB, int64_t n, int64_t c,
                          int64_t d) {
    return double(sumAB - d * sumA - c * sumB + n * c * d);
}

// The boundary centroid, truncated, of sums whose boundaryCount is not 0. Coordinates are
// not negative, and the sums of all but very large regions fit 32 bits, where a division
// costs a fraction of a 64-bit one on some processors: the quotients are the same.
template <class Sums>
std::pair<int64_t, int64_t> boundaryCentroid(const Sums& s) {
    const auto fits = [](auto v) { return v >= 0 && v <= decltype(v)(UINT32_MAX); };
    if (fits(s.boundarySumX) && fits(s.boundarySumY) && fits(s.boundaryCount)) {
        const uint32_t n = uint32_t(s.boundaryCount);
        return {uint32_t(s.boundarySumX) / n, uint32_t(s.boundarySumY) / n};
    }
    return {int64_t(s.boundarySumX / s.boundaryCount), int64_t(s.boundarySumY / s.boundaryCount)};
}

// The moments of sums with boundary pixels, for either width.
template <class Sums>
ShapeMoments momentsOf(const Sums& s) {
    ShapeMoments m;
    m.count = s.count;
    m.boundaryCount = s.boundaryCount;
    // A centroid lies inside the image, so it fits 64 bits whatever the sums' width.
    const int64_t n = s.count;
    const auto [cx, cy] = boundaryCentroid(s);
    m.centroidX = cx;
    m.centroidY = cy;
    if constexpr (std::is_same_v<Sums, PixelSums>) {
        if (n < kSmallRegion) {
            // Every term is below 2^52 (16-bit coordinates): the same exact integers in 64
            // bits, which convert to the same doubles without the 128-bit conversion routine.
            m.m20 = smallCentralMoment(s.sumXX, s.sumX, s.sumX, n, cx, cx);
            m.m02 = smallCentralMoment(s.sumYY, s.sumY, s.sumY, n, cy, cy);
            m.m11 = smallCentralMoment(s.sumXY, s.sumX, s.sumY, n, cx, cy);
            return m;
        }
    }
    m.m20 = centralMoment(s.sumXX, s.sumX, s.sumX, n, cx, cx);
    m.m02 = centralMoment(s.sumYY, s.sumY, s.sumY, n, cy, cy);
    m.m11 = centralMoment(s.sumXY, s.sumX, s.sumY, n, cx, cy);
    return m;
}

// The twelve floats, which depend on the counts and the three moments alone.
template <class Features>
void floatsOf(const ShapeMoments& m, Features& f) {
    const int64_t n = m.count;
    const int64_t nb = m.boundaryCount;
    const double m00 = double(n);
    const double m20 = m.m20, m02 = m.m02, m11 = m.m11;

    const double root = std::sqrt((m11 * 4) * m11 + (m20 - m02) * (m20 - m02));
    f.length = float(2 * std::sqrt(2 * (m20 + m02 + root) / m00));
    f.width = float(2 * std::sqrt(2 * (m20 + m02 - root) / m00));
    // m00^4 is exact as a product of doubles while it stays below 2^53 (n < 9742).
    const double m00Squared = m00 * m00;
    const double m00Fourth = n < 9742 ? m00Squared * m00Squared : std::pow(m00, 4);
    const double invariant = (m20 * m02 - m11 * m11) / m00Fourth;

    const double a4 = double(n) * kFourPi;
    f.shapeIndex = float(std::sqrt(a4) / double(nb));
    f.compactness = float(a4 / double(__int128(nb) * nb));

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

template <class Features>
void fromMoments(const ShapeMoments& m, Features& f) {
    using Count = decltype(f.pixel_area);
    f.pixel_area = Count(m.count);
    f.area = Count(m.count);
    f.perimeter = Count(m.boundaryCount);
    f.centroid_X = Count(m.centroidX);
    f.centroid_Y = Count(m.centroidY);
    floatsOf(m, f);
}

// One body for both widths; `Count` is the type of the count and centroid fields.
template <class Sums, class Features>
void computeFromSums(const Sums& s, Features& f) {
    using Count = decltype(f.pixel_area);
    f.pixel_area = Count(s.count);
    f.area = Count(s.count);
    f.perimeter = Count(s.boundaryCount);
    if (s.boundaryCount == 0) {
        std::fputs("Boundary of the region is empty\n", stdout);
        throw EmptyBoundary{};
    }
    fromMoments(momentsOf(s), f);
}

template <class Sums, class Features>
Features onePixelFeatures() {
    Sums sums;
    sums.count = 1;
    sums.boundaryCount = 1;
    Features features;
    computeFromSums(sums, features);
    return features;
}

template <class Sums, class Features>
void featuresOf(const Sums& s, Features& f) {
    using Count = decltype(f.pixel_area);
    // One-pixel regions are common in noisy images and differ only in their centroid.
    if (s.count == 1 && s.boundaryCount == 1) {
        static const Features onePixel = onePixelFeatures<Sums, Features>();
        f = onePixel;
        f.centroid_X = Count(s.boundarySumX);
        f.centroid_Y = Count(s.boundarySumY);
        return;
    }
    computeFromSums(s, f);
}

}  // namespace

void featuresFromSums(const PixelSums& s, ShapeFeatures& f) { featuresOf(s, f); }

ShapeMoments momentsFromSums(const PixelSums& s) { return momentsOf(s); }

void featuresFromMoments(const ShapeMoments& m, ShapeFeatures& f) { fromMoments(m, f); }

void featuresFromSums(const WideSums& s, WideFeatures& f) { featuresOf(s, f); }

}  // namespace blobscope
