#include <algorithm>

#include "engine/region_management.h"
#include "engine/run_boundary.h"

namespace blobscope {

std::vector<int32_t> RegionManagement::writeImage() const {
    std::vector<int32_t> labels(size_t(rows_) * size_t(cols_));
    writeImage(labels.data());
    return labels;
}

void RegionManagement::writeImage(int32_t* out) const {
    // One whole-image tile covers every pixel with its runs; tiles may leave pixels out.
    const bool covered = geometry_.isWhole() && !runs_.empty();
    if (!covered) std::fill(out, out + size_t(rows_) * size_t(cols_), 0);
    for (const Run& run : runs_) {
        if (run.value == 0 && !covered) continue;
        int32_t* begin = out + size_t(run.row) * size_t(cols_) + run.colFirst;
        std::fill(begin, begin + (run.colLast - run.colFirst + 1), run.value == 0 ? 0 : run.label);
    }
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
