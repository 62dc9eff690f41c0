/*
 * Takes the row runs, counts and boxes already gathered per region and derives what needs the
 * pixels themselves: masks, filled and convex areas, maximum Feret diameters, medians, coordinates
 * and pixel values. Hull geometry is done in exact integers on a half-pixel grid, where pixel (r,
 * c) has its centre at (2r, 2c) and its edges one unit away. Runs become a hull, the hull becomes
 * a column interval per row, and area, convex mask and diameter are all read from those intervals.
 * Outputs are sized before threads start, and each thread then writes only the slots of its own
 * regions. Hull points exported by measurePixels have the layout measureHulls reads.
 */
#include "features/region_pixels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace blobscope::features {
namespace {

// Positive when o, a, b turn from the u axis towards the v axis, zero when they are collinear.
// Integer arithmetic makes the collinear case exact, which convexHull needs to drop points lying
// on an edge.
int64_t cross(const HalfPoint& o, const HalfPoint& a, const HalfPoint& b) {
    return (a.u - o.u) * (b.v - o.v) - (a.v - o.v) * (b.u - o.u);
}

// Integer division truncates towards zero, so an inexact quotient of operands with opposite signs
// is lowered by one: -3 / 2 gives -1, and the result is -2. A negative divisor works too, as
// hullRows needs: floorDiv(-1, -2) is 0.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Negating before and after turns the floor into a ceiling: for -3 and 2, floorDiv(3, 2) is 1, so
// the result is -1.
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// One thread's scratch, reused region after region.
struct Scratch {
    std::vector<HalfPoint> points;
    // Inclusive first and last column for each row of the box; first > last marks a row without
    // pixels.
    std::vector<std::pair<int32_t, int32_t>> rows;
    // The box plus a margin of one cell: 0 is not reached, 1 is the region, 2 is background
    // reached from the margin.
    std::vector<uint8_t> grid;
    std::vector<int64_t> stack;
    std::vector<double> values;
};

// Marks the pixels of the box (with a margin of one) outside the region that are
// 8-connected to the margin; returns how many pixels of the box are not so marked.
int64_t fillRegion(const LabelRun* runs, size_t count, const int32_t* box, Scratch& s,
                   uint8_t* filled) {
    const int64_t h = box[2] - box[0], w = box[3] - box[1], W = w + 2;
    s.grid.assign(size_t((h + 2) * W), 0);
    for (size_t j = 0; j < count; ++j) {
        // Offsets from the box's corner, so that no pointer leaves the grid.
        uint8_t* line = s.grid.data() + (runs[j].row - box[0] + 1) * W + 1;
        std::fill(line + (runs[j].colBegin - box[1]), line + (runs[j].colEnd - box[1]), uint8_t(1));
    }
    // Counts only reached cells inside the box, so the margin never enters the area. A 3 x 3 ring
    // leaves 0 outside and gives 9; without one corner, the fill passes diagonally through the gap
    // to the centre, so 2 are outside and the result is 7.
    int64_t outside = 0;
    // Cell 0 is a margin corner, which the runs cannot cover because they are shifted by one. The
    // margin is a connected ring of background, so this single seed reaches openings on all four
    // sides of the box.
    s.stack.assign(1, 0);
    s.grid[0] = 2;
    while (!s.stack.empty()) {
        const int64_t at = s.stack.back();
        s.stack.pop_back();
        const int64_t r = at / W, c = at % W;
        if (r >= 1 && r <= h && c >= 1 && c <= w) ++outside;
        for (int64_t dr = -1; dr <= 1; ++dr) {
            for (int64_t dc = -1; dc <= 1; ++dc) {
                const int64_t nr = r + dr, nc = c + dc;
                if (nr < 0 || nr > h + 1 || nc < 0 || nc > w + 1) continue;
                uint8_t& cell = s.grid[size_t(nr * W + nc)];
                if (cell != 0) continue;
                // Marking on push rather than on pop keeps a cell from entering the stack twice,
                // so `outside` counts it once.
                cell = 2;
                s.stack.push_back(nr * W + nc);
            }
        }
    }
    // The output is h x w without the margin, hence the shift by one. Region pixels (1) and
    // enclosed holes (still 0) both become 1.
    if (filled != nullptr) {
        for (int64_t r = 0; r < h; ++r) {
            for (int64_t c = 0; c < w; ++c) filled[r * w + c] = s.grid[size_t((r + 1) * W + c + 1)] != 2;
        }
    }
    return h * w - outside;
}

// np.median of the values: the middle one, or the mean of the two middle ones; NaN if any is.
double medianOf(std::vector<double>& values) {
    // A NaN has no place in the ordering nth_element relies on, so it has to be caught before the
    // partition.
    for (const double v : values) {
        if (v != v) return v;
    }
    const size_t n = values.size(), half = n / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(half), values.end());
    const double upper = values[half];
    if (n % 2 == 1) return upper;
    // After nth_element nothing before `half` exceeds `upper`, so the largest value there is the
    // lower middle one. For {4, 1, 3, 2}, upper is 3, lower is 2 and the median 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(half));
    return (lower + upper) / 2;
}

// Handles region k alone and writes only to its own slots in `out`, which is what lets threads
// share `out` without a lock. The vectors for the requested outputs must already have their final
// size, and `m` must hold the row runs.
void measureRegion(const LabelMeasures& m, const PixelRequest& request, const double* intensity,
                   int32_t cols, int32_t channels, const double spacing[2], size_t k,
                   Scratch& s, RegionPixels& out) {
    const LabelRun* runs = m.runs.data() + m.runStarts[k];
    const size_t count = size_t(m.runStarts[k + 1] - m.runStarts[k]);
    const int32_t* box = &m.box[4 * k];
    const int64_t w = box[3] - box[1];
    const int64_t imageAt = out.imageStarts.empty() ? 0 : out.imageStarts[k];
    if (request.image) {
        uint8_t* image = out.image.data() + imageAt;  // a region of no pixel may end the buffer
        for (size_t j = 0; j < count; ++j) {
            uint8_t* line = image + (runs[j].row - box[0]) * w;
            std::fill(line + (runs[j].colBegin - box[1]), line + (runs[j].colEnd - box[1]), uint8_t(1));
        }
    }
    if (request.convexArea || request.feret || request.convexImage) {
        // The convex area, the convex mask and the diameter share one hull and its row intervals,
        // so they describe the same set of pixels.
        const std::vector<HalfPoint> hull = pixelHull(runs, count);
        hullRows(hull, box[0], box[2], s.rows);
        int64_t area = 0;
        for (size_t r = 0; r < s.rows.size(); ++r) {
            const auto [first, last] = s.rows[r];
            if (first > last) continue;
            area += last - first + 1;
            if (request.convexImage) {
                // The hull reaches only half a pixel beyond the outermost centres, so first and
                // last stay within the box's columns and the fill stays within this region's mask.
                uint8_t* line = out.convexImage.data() + imageAt + int64_t(r) * w;
                std::fill(line + (first - box[1]), line + (last + 1 - box[1]), uint8_t(1));
            }
        }
        if (request.convexArea) out.convexArea[k] = area;
        if (request.feret) out.feret[k] = feretDiameter(s.rows, box[0], spacing);
    }
    if (request.filledArea || request.filledImage) {
        const int64_t filled = fillRegion(runs, count, box, s,
                                          request.filledImage ? out.filledImage.data() + imageAt : nullptr);
        if (request.filledArea) out.filledArea[k] = filled;
    }
    if (request.median) {
        for (int32_t c = 0; c < channels; ++c) {
            s.values.clear();
            for (size_t j = 0; j < count; ++j) {
                // Points at channel c of the row's first pixel; stepping by `channels` then stays
                // in that channel. The row is widened to 64 bits before multiplying so that large
                // images do not overflow.
                const double* pixels = intensity + (int64_t(runs[j].row) * cols) * channels + c;
                for (int32_t col = runs[j].colBegin; col < runs[j].colEnd; ++col) {
                    s.values.push_back(pixels[int64_t(col) * channels]);
                }
            }
            out.median[k * size_t(channels) + size_t(c)] = medianOf(s.values);
        }
    }
}

}  // namespace

// Builds the hull as two monotone chains over the sorted points. Corners come out once each, in an
// order where the turns have a positive cross product; hullRows relies on that direction to tell
// inside from outside. Fewer than three distinct points are returned as they are, and a longer
// collinear set shrinks to its two ends.
std::vector<HalfPoint> convexHull(std::vector<HalfPoint> points) {
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const size_t n = points.size();
    if (n < 3) return points;
    std::vector<HalfPoint> hull(2 * n);
    size_t k = 0;
    // First chain, from the smallest point to the largest. A point that makes a right turn or lies
    // on a straight line is popped before the next is added.
    for (size_t i = 0; i < n; ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    // Second chain, back from the largest point, which is already in place, so the loop begins at
    // n - 2. `lower` keeps the pops from eating into the first chain.
    for (size_t i = n - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    // The second chain ends by adding the starting point again, so the last entry is dropped.
    hull.resize(k - 1);
    return hull;
}

// Uses the midpoints of pixel edges rather than corners, so a lone pixel at (0, 0) becomes the
// diamond (-1, 0), (0, -1), (1, 0), (0, 1). Runs must be in row-major order, because those of one
// row are grouped by adjacency. Only a row's first and last pixels contribute: the points of those
// between lie on segments joining theirs.
std::vector<HalfPoint> pixelHull(const LabelRun* runs, size_t count) {
    std::vector<HalfPoint> points;
    for (size_t j = 0; j < count;) {
        const int64_t row = runs[j].row, first = runs[j].colBegin;
        size_t last = j;
        while (last + 1 < count && runs[last + 1].row == row) ++last;
        const int64_t end = runs[last].colEnd - 1;
        // In a row one pixel wide both columns are equal and the points repeat; convexHull removes
        // the duplicates.
        for (const int64_t col : {first, end}) {
            points.push_back({2 * row - 1, 2 * col});
            points.push_back({2 * row + 1, 2 * col});
        }
        points.push_back({2 * row, 2 * first - 1});
        points.push_back({2 * row, 2 * end + 1});
        j = last + 1;
    }
    return convexHull(std::move(points));
}

// For each row, intersects the half-planes left of the hull's edges and keeps the columns whose
// centres satisfy all of them, boundary included. The hull must have the direction convexHull
// produces. For the diamond of a lone pixel at (0, 0), the edges with du > 0 give ceil(-1 / 2) = 0
// and those with du < 0 give floor(-1 / -2) = 0, so row 0 holds column 0 alone.
void hullRows(const std::vector<HalfPoint>& hull, int32_t rowBegin, int32_t rowEnd,
              std::vector<std::pair<int32_t, int32_t>>& rows) {
    rows.clear();
    const size_t n = hull.size();
    for (int32_t r = rowBegin; r < rowEnd; ++r) {
        int64_t first = std::numeric_limits<int64_t>::min(), last = std::numeric_limits<int64_t>::max();
        for (size_t i = 0; i < n && first <= last; ++i) {
            const HalfPoint& a = hull[i];
            const HalfPoint& b = hull[(i + 1) % n];
            const int64_t du = b.u - a.u, dv = b.v - a.v;
            // cross(a, b, (2r, 2c)) >= 0:  du * 2c >= dv * (2r - a.u) + du * a.v
            const int64_t bound = dv * (2 * int64_t(r) - a.u) + du * a.v;
            // Dividing by 2 * du leaves the column. A negative du reverses the inequality, so such
            // an edge bounds the interval from above. An edge along a row has du = 0 and says
            // nothing about columns: it either admits the whole row or empties it.
            if (du > 0) {
                first = std::max(first, ceilDiv(bound, 2 * du));
            } else if (du < 0) {
                last = std::min(last, floorDiv(bound, 2 * du));
            } else if (bound > 0) {
                first = 1, last = 0;
            }
        }
        rows.emplace_back(int32_t(first), int32_t(last));
    }
}

// Largest distance between edge midpoints of the pixels in the intervals, in units of `spacing`
// (row, then column). A lone pixel at unit spacing measures 1, and two side by side measure 2,
// from v = -1 to v = 3. Returns 0 if all rows are empty.
double feretDiameter(const std::vector<std::pair<int32_t, int32_t>>& rows, int32_t rowBegin,
                     const double spacing[2]) {
    int32_t colLow = std::numeric_limits<int32_t>::max(), colHigh = std::numeric_limits<int32_t>::min();
    for (const auto& [first, last] : rows) {
        if (first > last) continue;
        colLow = std::min(colLow, first);
        colHigh = std::max(colHigh, last);
    }
    if (colLow > colHigh) return 0;
    const size_t width = size_t(colHigh - colLow + 1);
    // Topmost and bottommost row per column. The starting extremes leave top > bottom in a column
    // no row covers, which is how the later loop recognises and skips it.
    std::vector<int64_t> top(width, std::numeric_limits<int64_t>::max()), bottom(width, std::numeric_limits<int64_t>::min());
    std::vector<HalfPoint> points;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [first, last] = rows[i];
        if (first > last) continue;
        const int64_t r = rowBegin + int64_t(i);
        points.push_back({2 * r, 2 * int64_t(first) - 1});
        points.push_back({2 * r, 2 * int64_t(last) + 1});
        for (int32_t c = first; c <= last; ++c) {
            top[size_t(c - colLow)] = std::min(top[size_t(c - colLow)], r);
            bottom[size_t(c - colLow)] = std::max(bottom[size_t(c - colLow)], r);
        }
    }
    for (size_t c = 0; c < width; ++c) {
        if (top[c] > bottom[c]) continue;
        const int64_t col = colLow + int64_t(c);
        points.push_back({2 * top[c] - 1, 2 * col});
        points.push_back({2 * bottom[c] + 1, 2 * col});
    }
    // Comparing all pairs is quadratic, so the points are cut down to hull corners first. This is
    // valid for unequal spacing too: scaling the axes keeps corners as corners, and the farthest
    // pair is always among them.
    const std::vector<HalfPoint> hull = convexHull(std::move(points));
    double best = 0;
    for (size_t i = 0; i < hull.size(); ++i) {
        for (size_t j = i + 1; j < hull.size(); ++j) {
            // Halving turns half-pixel units into pixels before the spacing applies. Squared
            // distances are compared, so one root at the end is enough.
            const double du = double(hull[i].u - hull[j].u) / 2 * spacing[0];
            const double dv = double(hull[i].v - hull[j].v) / 2 * spacing[1];
            best = std::max(best, du * du + dv * dv);
        }
    }
    return std::sqrt(best);
}

// Fills the outputs that are simple concatenations on the calling thread, then shares the
// per-region work among threads. `m` must hold the runs, grouped by region in the same order as
// `count` and `box`; `intensity` is read only for values and medians.
RegionPixels measurePixels(const LabelMeasures& m, const PixelRequest& request,
                           const double* intensity, int32_t cols, int32_t channels,
                           const double spacing[2], int32_t threads) {
    RegionPixels out;
    const size_t regions = m.count.size();
    if (request.convexArea) out.convexArea.assign(regions, 0);
    if (request.filledArea) out.filledArea.assign(regions, 0);
    if (request.feret) out.feret.assign(regions, 0);
    if (request.median) out.median.assign(regions * size_t(channels), 0);
    if (request.image || request.convexImage || request.filledImage) {
        // Running offsets shared by all three mask kinds: region k's mask is a row-major block the
        // size of its box. Boxes of 2 x 3 and 4 x 4 give starts 0, 6, 22.
        out.imageStarts.assign(regions + 1, 0);
        for (size_t k = 0; k < regions; ++k) {
            const int32_t* box = &m.box[4 * k];
            out.imageStarts[k + 1] = out.imageStarts[k] + int64_t(box[2] - box[0]) * (box[3] - box[1]);
        }
        const size_t total = size_t(out.imageStarts[regions]);
        if (request.image) out.image.assign(total, 0);
        if (request.convexImage) out.convexImage.assign(total, 0);
        if (request.filledImage) out.filledImage.assign(total, 0);
    }
    if (request.coords) {
        int64_t pixels = 0;
        for (const int64_t n : m.count) pixels += n;
        // Two entries per pixel, row then column. The loop writes by index, so the runs must cover
        // exactly as many pixels as the counts add up to.
        out.coords.resize(size_t(2 * pixels));
        size_t at = 0;
        for (const LabelRun& run : m.runs) {
            for (int32_t c = run.colBegin; c < run.colEnd; ++c) {
                out.coords[at++] = run.row;
                out.coords[at++] = c;
            }
        }
    }
    if (request.values) {
        for (const LabelRun& run : m.runs) {
            const double* pixels = intensity + (int64_t(run.row) * cols + run.colBegin) * channels;
            out.values.insert(out.values.end(), pixels, pixels + int64_t(run.colEnd - run.colBegin) * channels);
        }
    }
    // Each start depends on the size of the hulls before it, so this part is done in sequence.
    // Starts count points, not numbers: point j is at entries 2j and 2j + 1.
    if (request.hullPoints) {
        out.hullStarts.assign(regions + 1, 0);
        for (size_t k = 0; k < regions; ++k) {
            const LabelRun* runs = m.runs.data() + m.runStarts[k];
            const std::vector<HalfPoint> hull = pixelHull(runs, size_t(m.runStarts[k + 1] - m.runStarts[k]));
            out.hullStarts[k + 1] = out.hullStarts[k] + int64_t(hull.size());
            for (const HalfPoint& p : hull) {
                out.hullPoints.push_back(p.u);
                out.hullPoints.push_back(p.v);
            }
        }
    }
    PixelRequest perRegion = request;
    perRegion.hullPoints = false;
    // Allows one thread per 64 regions, so small inputs do not pay for starting threads: 200
    // regions with 8 threads requested use 3. The lower limit of 1 also keeps the divisions below
    // from dividing by zero.
    threads = int32_t(std::max<size_t>(1, std::min<size_t>(size_t(threads), regions / 64)));
    std::vector<std::thread> workers;
    const auto work = [&](int32_t part) {
        Scratch scratch;
        // Consecutive parts share their boundary, so no region is skipped or done twice: 200
        // regions in 3 parts split at 66 and 133.
        const size_t begin = regions * size_t(part) / size_t(threads);
        const size_t end = regions * size_t(part + 1) / size_t(threads);
        for (size_t k = begin; k < end; ++k) {
            measureRegion(m, perRegion, intensity, cols, channels, spacing, k, scratch, out);
        }
    };
    for (int32_t part = 1; part < threads; ++part) workers.emplace_back(work, part);
    work(0);
    // The workers hold references to locals of this function, so they must finish before it
    // returns.
    for (auto& worker : workers) worker.join();
    return out;
}

// Computes convex area and diameter from hull points alone, without pixels. Points from several
// pieces of one region may simply be concatenated if they share an origin, since the hull of the
// pieces' hull points is the hull of the whole. `starts` has one more entry than there are
// regions; a region without points keeps 0 for both results.
HullMeasures measureHulls(const std::vector<int64_t>& points, const std::vector<int64_t>& starts,
                          const double spacing[2], int32_t threads) {
    const size_t regions = starts.empty() ? 0 : starts.size() - 1;
    HullMeasures out;
    out.area.assign(regions, 0);
    out.feret.assign(regions, 0);
    threads = int32_t(std::max<size_t>(1, std::min<size_t>(size_t(threads), regions / 64)));
    const auto work = [&](int32_t part) {
        std::vector<std::pair<int32_t, int32_t>> rows;
        std::vector<HalfPoint> given;
        for (size_t k = regions * size_t(part) / size_t(threads);
             k < regions * size_t(part + 1) / size_t(threads); ++k) {
            given.clear();
            for (int64_t j = starts[k]; j < starts[k + 1]; ++j) {
                given.push_back({points[size_t(2 * j)], points[size_t(2 * j + 1)]});
            }
            if (given.empty()) continue;
            const std::vector<HalfPoint> hull = convexHull(given);
            int64_t low = hull[0].u, high = hull[0].u;
            for (const HalfPoint& p : hull) low = std::min(low, p.u), high = std::max(high, p.u);
            const auto rowBegin = int32_t(-floorDiv(-low, 2)), rowEnd = int32_t(floorDiv(high, 2) + 1);
            hullRows(hull, rowBegin, rowEnd, rows);
            // An empty row may have last well below first, so its length is clamped at 0 instead
            // of being subtracted from the area.
            for (const auto& [first, last] : rows) out.area[k] += std::max(0, last - first + 1);
            out.feret[k] = feretDiameter(rows, rowBegin, spacing);
        }
    };
    std::vector<std::thread> workers;
    for (int32_t part = 1; part < threads; ++part) workers.emplace_back(work, part);
    work(0);
    for (auto& worker : workers) worker.join();
    return out;
}

}  // namespace blobscope::features
