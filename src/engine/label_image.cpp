#include <algorithm>

#include "engine/region_management.h"

namespace blobscope {

std::vector<int32_t> RegionManagement::writeImage() const {
    std::vector<int32_t> labels(size_t(rows_) * size_t(cols_), 0);
    int32_t* out = labels.data();
    for (const Run& run : runs_) {
        if (run.value == 0) continue;
        int32_t* begin = out + size_t(run.row) * size_t(cols_) + run.colFirst;
        std::fill(begin, begin + (run.colLast - run.colFirst + 1), run.label);
    }
    return labels;
}

}  // namespace blobscope
