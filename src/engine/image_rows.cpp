/*
 * Packs nested rows into one row-major buffer as wide as the first row, and turns ragged or
 * oversized images into exceptions. A short row does not stop the packing: it is padded and noted,
 * and requireRectangular() reports it later. The size refusals return their message as text, empty
 * when the size is accepted, and requireEngineLimits() throws it.
 */
#include "engine/image_rows.h"

#include <stdexcept>
#include <string>

namespace blobscope {

ImageRows ImageRows::fromRows(const std::vector<std::vector<int16_t>>& rows) {
    ImageRows image;
    image.rows = int64_t(rows.size());
    image.cols = rows.empty() ? 0 : int64_t(rows[0].size());
    image.values.reserve(size_t(image.rows * image.cols));
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (int64_t(row.size()) < image.cols) {
            // A negative shortRow means none has been met yet, so the error names the first short
            // row.
            if (image.shortRow < 0) {
                image.shortRow = int64_t(r);
                image.shortRowLength = int64_t(row.size());
            }
            image.values.insert(image.values.end(), row.begin(), row.end());
            // Zeros keep row r at offset r * cols: with 4 columns, a row 1 of 3 values leaves 7,
            // padded to 8.
            image.values.resize(size_t(int64_t(r + 1) * image.cols), 0);
        } else {
            // A longer row is cut to the first row's width.
            image.values.insert(image.values.end(), row.begin(), row.begin() + image.cols);
        }
    }
    return image;
}

void ImageRows::requireRectangular() const {
    if (shortRow >= 0) {
        throw std::invalid_argument("row " + std::to_string(shortRow) + " has " +
                                    std::to_string(shortRowLength) + " values, fewer than the " +
                                    std::to_string(cols) + " of the first row");
    }
    if (!materialized) {
        throw std::invalid_argument("image of " + std::to_string(rows) + " rows and " +
                                    std::to_string(cols) + " columns is too large");
    }
}

std::string ImageRows::pixelCountRefusal(int64_t pixels) {
    if (pixels <= kMaxPixels) return "";
    return "image of " + std::to_string(pixels) + " pixels exceeds the limit of " +
           std::to_string(kMaxPixels) + " pixels";
}

std::string ImageRows::sizeRefusal(int64_t rows, int64_t cols) {
    // Both sides are bounded before they are multiplied below.
    if (rows > kMaxSide || cols > kMaxSide) {
        return "image of " + std::to_string(rows) + " rows and " + std::to_string(cols) +
               " columns exceeds the limit of " + std::to_string(kMaxSide) + " rows and " +
               std::to_string(kMaxSide) + " columns";
    }
    return pixelCountRefusal(rows * cols);
}

void ImageRows::requireEngineLimits() const {
    // Size comes first, so an image both oversized and ragged is refused for its size.
    const std::string refusal = sizeRefusal(rows, cols);
    if (!refusal.empty()) throw std::invalid_argument(refusal);
    requireRectangular();
}

}  // namespace blobscope
