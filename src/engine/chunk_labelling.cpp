/*
 * Labels one window of a larger buffer and repacks the result into flat arrays whose coordinates
 * start at the window's corner. The labeller yields runs and regions in buffer coordinates; the
 * runs feed per-region sums, and the non-zero regions are renumbered densely as objects. A second
 * walk over the runs then fills the four faces and a row-indexed run list. Painting needs only
 * that run list and a table with one id per object index, so ids can be chosen after labelling.
 */
#include "engine/chunk_labelling.h"

#include <algorithm>

#include "engine/region_sums.h"
#include "engine/run_labeller.h"

namespace blobscope::chunks {
namespace {

// Moves sums from buffer coordinates to chunk coordinates (origin shifted by y0, x0 >= 0);
// every term stays within 64 bits for a buffer of at most 65536 pixels a side.
void appendShifted(const PixelSums& s, int64_t y0, int64_t x0, std::vector<int64_t>& out) {
    const int64_t n = s.count, nb = s.boundaryCount;
    // Squares and products are expanded, so no pixel is visited again: for x = 5 and 6 with x0 =
    // 4, sumXX is 61 - 2*4*11 + 2*16 = 5, which is 1 + 4.
    out.insert(out.end(), {
        n,
        s.sumX - n * x0,
        s.sumY - n * y0,
        s.sumXX - 2 * x0 * s.sumX + n * x0 * x0,
        s.sumYY - 2 * y0 * s.sumY + n * y0 * y0,
        s.sumXY - x0 * s.sumY - y0 * s.sumX + n * x0 * y0,
        nb,
        s.boundarySumX - nb * x0,
        s.boundarySumY - nb * y0,
    });
}

}  // namespace

ChunkLabels labelChunk(const int16_t* pixels, size_t stride, const Window& window,
                       const Window& bounds, Connectivity connectivity) {
    std::vector<Run> runs;
    std::vector<LabelledRegion> regions;
    RunLabeller labeller;
    const ImageView image{pixels, stride};
    labeller.label(image, window, runs, regions, connectivity);
    // The sums of the objects, with boundary pixels judged against `bounds`: the halo
    // decides the pixels along the chunk's faces.
    std::vector<PixelSums> sums(regions.size());
    // Here a run's label is its region's index, background regions included.
    for (const Run& run : runs) {
        if (run.value != 0) addRunSums(image, run, window, bounds, sums[size_t(run.label)]);
    }

    ChunkLabels out;
    out.rows = window.rowEnd - window.rowBegin;
    out.cols = window.colEnd - window.colBegin;
    const int32_t y0 = window.rowBegin, x0 = window.colBegin;

    // Objects are the regions of non-zero value, numbered in seed order.
    std::vector<int32_t> objectOf(regions.size(), -1);
    for (size_t k = 0; k < regions.size(); ++k) {
        const LabelledRegion& region = regions[k];
        if (region.value == 0) continue;
        // Region values 0, 7, 0, 3 give objectOf -1, 0, -1, 1; the size must be read before the
        // push below.
        objectOf[k] = int32_t(out.value.size());
        out.value.push_back(region.value);
        out.seedRow.push_back(region.seed.row - y0);
        out.seedCol.push_back(region.seed.col - x0);
        out.rowMin.push_back(region.box.rowMin - y0);
        out.colMin.push_back(region.box.colMin - x0);
        out.rowMax.push_back(region.box.rowMax - y0);
        out.colMax.push_back(region.box.colMax - x0);
        appendShifted(sums[k], y0, x0, out.sums);
    }

    out.top.assign(size_t(out.cols), -1);
    out.bottom.assign(size_t(out.cols), -1);
    out.left.assign(size_t(out.rows), -1);
    out.right.assign(size_t(out.rows), -1);
    out.rowStart.assign(size_t(out.rows) + 1, 0);
    for (const Run& run : runs) {
        const int32_t object = objectOf[size_t(run.label)];
        const int32_t r = run.row - y0, a = run.colFirst - x0, b = run.colLast - x0;
        // The four tests are independent because one run can touch several faces, as in a chunk of
        // one row.
        if (a == 0) out.left[size_t(r)] = object;
        if (b == out.cols - 1) out.right[size_t(r)] = object;
        if (r == 0) std::fill(out.top.begin() + a, out.top.begin() + b + 1, object);
        if (r == out.rows - 1) std::fill(out.bottom.begin() + a, out.bottom.begin() + b + 1, object);
        if (object < 0) continue;
        // A column fits 16 bits, since a side of at most 65536 ends at column 65535.
        out.colFirst.push_back(uint16_t(a));
        out.colLast.push_back(uint16_t(b));
        out.runObject.push_back(object);
        ++out.rowStart[size_t(r) + 1];
    }
    // Counts become offsets: rows with 2, 0 and 1 object runs turn 0, 2, 0, 1 into 0, 2, 2, 3.
    for (size_t r = 0; r < size_t(out.rows); ++r) out.rowStart[r + 1] += out.rowStart[r];
    return out;
}

void paintChunk(const int32_t* rowStart, const uint16_t* colFirst, const uint16_t* colLast,
                const int32_t* runObject, int32_t rows, int32_t cols, const int64_t* ids,
                int64_t* out) {
    for (int32_t r = 0; r < rows; ++r) {
        int64_t* row = out + size_t(r) * size_t(cols);
        for (int32_t k = rowStart[r]; k < rowStart[r + 1]; ++k) {
            // colLast is inclusive, hence the + 1; pixels between runs are not written.
            std::fill(row + colFirst[k], row + colLast[k] + 1, ids[runObject[k]]);
        }
    }
}

}  // namespace blobscope::chunks
