#include <algorithm>

#include "engine/region_management.h"
#include "engine/row_bands.h"
#include "engine/run_boundary.h"
#include "engine/run_writing.h"

namespace blobscope {

std::vector<int32_t> RegionManagement::writeImage() const {
    std::vector<int32_t> labels(size_t(rows_) * size_t(cols_));
    writeImage(labels.data());
    return labels;
}

void RegionManagement::writeImage(int32_t* out) const {
    const size_t cols = size_t(cols_);
    // One whole-image tile covers every pixel with its runs, row after row; tiles may leave
    // pixels out, and their runs lie tile after tile.
    const bool covered = geometry_.isWhole() && !runs_.empty();
    if (!covered) {
        std::fill(out, out + size_t(rows_) * cols, 0);
        for (const Run& run : runs_) {
            if (run.value == 0) continue;
            std::fill(out + size_t(run.row) * cols + run.colFirst,
                      out + size_t(run.row) * cols + run.colLast + 1, run.label);
        }
        return;
    }
    forEachRowBand(rows_, cols_, threads_, [&](int32_t rowBegin, int32_t rowEnd) {
        const Run* run = runs_.data() + rowStarts_[size_t(rowBegin)];
        const Run* end = runs_.data() + rowStarts_[size_t(rowEnd)];
        const int32_t* bandEnd = out + size_t(rowEnd) * cols;
        for (; run != end; ++run) {
            writeRunSpilling(out + size_t(run->row) * cols + run->colFirst,
                             size_t(run->colLast - run->colFirst + 1),
                             run->value == 0 ? 0 : run->label, bandEnd);
        }
    });
}

void RegionManagement::markBoundaries(uint8_t* out) const {
    std::fill(out, out + size_t(rows_) * size_t(cols_), uint8_t(0));
    const ImageView image{image_.data(), size_t(cols_)};
    for (const Run& run : runs_) {
        if (run.value == 0) continue;
        const Window tile = geometry_.tileHolding(Pixel{run.row, run.colFirst});
        uint8_t* row = out + size_t(run.row) * size_t(cols_);
        visitRunBoundary(image, run, tile, tile,
                         [row](int64_t c, int64_t edge) { row[c] = uint8_t(edge); });
    }
}

}  // namespace blobscope
