// An image handed in as rows: the first `cols` values of every row, row-major, plus what
// the caller's rows looked like where they do not make a rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/pixel_buffer.h"

namespace blobscope {

struct ImageRows {
    PixelBuffer values;  // rows * cols values, unless `materialized` is false
    int64_t rows = 0;
    int64_t cols = 0;             // length of the first row, 0 without rows
    int64_t shortRow = -1;        // first row with fewer than `cols` values, or -1
    int64_t shortRowLength = 0;
    bool materialized = true;     // false when the image was too large to copy

    static ImageRows fromRows(const std::vector<std::vector<int16_t>>& rows);

    // Throws std::invalid_argument for a row shorter than the first one, or an image
    // whose values were not copied.
    void requireRectangular() const;
    // Throws std::invalid_argument unless the image fits 16-bit coordinates and a
    // 32-bit pixel count.
    void requireEngineLimits() const;

    static constexpr int64_t kMaxSide = 65536;
    static constexpr int64_t kMaxPixels = 2147483647;

    // The refusal of an image of rows x cols beyond these limits (its sides first, then its
    // pixel count), or "" for one within them; the refusal of `pixels` beyond kMaxPixels.
    static std::string sizeRefusal(int64_t rows, int64_t cols);
    static std::string pixelCountRefusal(int64_t pixels);
};

}  // namespace blobscope
