// The sums behind the standard region measurements, for every label of a label image at
// once, in one pass over the image. A region is every pixel of one positive label, whatever
// its connectivity; labels of 0 and below are background.
#pragma once

#include <cstdint>
#include <vector>

namespace blobscope::features {

// What the pass sums besides counts and boxes; nothing else is computed.
struct MeasureRequest {
    bool moments = false;    // raw moments of every order up to 3 in each axis
    bool border = false;     // border pixels by the class of their neighbourhood (perimeter)
    bool windows = false;    // 2 x 2 window codes (Crofton perimeter, Euler number)
    bool runs = false;       // the row runs, for the measurements that need the pixels
    bool intensity = false;  // mean, spread, min and max per channel
    bool weighted = false;   // intensity-weighted raw moments per channel
    // The part of the image measured, [rowBegin, rowEnd) x [colBegin, colEnd); the rest is a
    // margin whose labels decide which measured pixels are on a border (a chunk's neighbours
    // two pixels deep). The 2 x 2 windows measured are those whose bottom-right pixel lies in
    // the part, or below or right of it where the part reaches the image's last row or column.
    // rowEnd < 0: the whole image.
    int32_t rowBegin = 0, rowEnd = -1, colBegin = 0, colEnd = -1;
};

// A run of one label in one row: columns colBegin .. colEnd - 1.
struct LabelRun {
    int32_t row;
    int32_t colBegin;
    int32_t colEnd;
};

constexpr int kMoments = 16;       // index p * 4 + q: row power p, column power q, up to 3
constexpr int kWindowCodes = 16;   // 8 top-left + 2 top-right + 4 bottom-left + 1 bottom-right
constexpr int kBorderClasses = 3;  // border pixels weighted 1, sqrt(2) and (1 + sqrt(2)) / 2

// One row per present label, in ascending label. Moments are about the region's first pixel
// in row-major order (`reference`), so they keep the precision of the region's own extent.
struct LabelMeasures {
    std::vector<uint64_t> labels;    // the labels' values (all positive)
    std::vector<int64_t> count;
    std::vector<int32_t> box;        // 4 per region: row min, col min, row max + 1, col max + 1
    std::vector<int32_t> reference;  // 2 per region: row and column of the first pixel
    std::vector<double> moments;     // kMoments per region
    std::vector<int64_t> border;     // kBorderClasses per region
    std::vector<int64_t> windows;    // kWindowCodes per region; code 0 and 15 are not counted
    int32_t channels = 0;
    // channels per region: mean, sum of squared deviations from it, min and max; `nan` is 1
    // where a channel holds a NaN (min and max are then those of the other values).
    std::vector<double> intensityMean, intensitySpread, intensityMin, intensityMax;
    std::vector<uint8_t> intensityNan;
    std::vector<double> weighted;  // kMoments per channel per region: [region][channel][moment]
    std::vector<int64_t> runStarts;  // regions + 1 offsets into `runs`
    std::vector<LabelRun> runs;      // each region's runs in row-major order
};

// Sums over a row-major label image of `rows` x `cols` elements of type Label (any 8-, 16-,
// 32- or 64-bit integer). `intensity` is null or row-major rows x cols x `channels` doubles.
// The rows are split into bands summed on up to `threads` threads.
template <class Label>
LabelMeasures measureLabels(const Label* labels, int32_t rows, int32_t cols,
                            const double* intensity, int32_t channels,
                            const MeasureRequest& request, int32_t threads);

}  // namespace blobscope::features
