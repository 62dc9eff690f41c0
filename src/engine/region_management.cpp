#include "engine/region_management.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/progress.h"

namespace blobscope {

RegionManagement::RegionManagement() = default;

RegionManagement::RegionManagement(ImageRows image) {
    image.requireEngineLimits();
    image_ = std::move(image.values);
    printLine("Initlaizing the blob algorithm");
    try {
        rows_ = int32_t(image.rows);
        cols_ = int32_t(image.cols);
        printLine(std::to_string(rows_) + "," + std::to_string(cols_));
        ensureVisitedGrid();
    } catch (const std::exception&) {
        printLine("something is wrong preventing RegionManagement constructor to complete");
    }
    printLine("Finished initlaizing the blob algorithm");
}

void RegionManagement::ensureVisitedGrid() const {
    const size_t words = (size_t(rows_) * size_t(cols_) + 63) / 64;
    if (visited_.size() != words) visited_.assign(words, 0);
}

void RegionManagement::requireInitialised() const {
    if (rows_ == 0 || cols_ == 0) {
        std::fputs("The class is not initialized properly\n", stdout);
        throw std::runtime_error("Unknown exception");
    }
}

}  // namespace blobscope
