/*
 * Sets up an engine from an image and guards its use: progress lines pass one quiet check, and
 * generation refuses an image without rows or columns.
 */
#include "engine/region_management.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/progress.h"

namespace blobscope {

RegionManagement::RegionManagement() = default;

RegionManagement::RegionManagement(ImageRows image) : RegionManagement(std::move(image), false) {}

RegionManagement::RegionManagement(ImageRows image, bool quiet) : quiet_(quiet) {
    // Stands outside the try, so a refused image throws out of the constructor and only accepted
    // sides are narrowed to int32_t.
    image.requireEngineLimits();
    image_ = std::move(image.values);
    say("Initlaizing the blob algorithm");
    try {
        rows_ = int32_t(image.rows);
        cols_ = int32_t(image.cols);
        say(std::to_string(rows_) + "," + std::to_string(cols_));
        ensureVisitedGrid();
    } catch (const std::exception&) {
        say("something is wrong preventing RegionManagement constructor to complete");
    }
    say("Finished initlaizing the blob algorithm");
}

void RegionManagement::say(std::string_view line) const {
    if (!quiet_) printLine(line);
}

void RegionManagement::ensureVisitedGrid() const {
    // Rounds up to whole words: 5 x 30 pixels give (150 + 63) / 64 = 3. A grid already that long
    // is not cleared here, so fills must leave their bits clear.
    const size_t words = (size_t(rows_) * size_t(cols_) + 63) / 64;
    if (visited_.size() != words) visited_.assign(words, 0);
}

void RegionManagement::requireInitialised() const {
    if (rows_ == 0 || cols_ == 0) {
        if (!quiet_) std::fputs("The class is not initialized properly\n", stdout);
        throw std::runtime_error("Unknown exception");
    }
}

}  // namespace blobscope
