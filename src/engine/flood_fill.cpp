#include "engine/region_management.h"

namespace blobscope {
namespace {

// Clears the visited bits of every pixel queued by one fill, also when the fill fails.
struct VisitedReset {
    std::vector<uint64_t>& bits;
    const std::vector<Pixel>& pixels;
    size_t first;
    size_t cols;
    ~VisitedReset() {
        for (size_t i = first; i < pixels.size(); ++i) {
            const size_t index = size_t(pixels[i].row) * cols + pixels[i].col;
            bits[index >> 6] &= ~(uint64_t(1) << (index & 63));
        }
    }
};

}  // namespace

void RegionManagement::floodFill(const Window& window, int32_t seedRow, int32_t seedCol,
                                 int32_t value, std::vector<Pixel>& pixels,
                                 std::vector<Pixel>& boundary) const {
    ensureVisitedGrid();
    const size_t cols = size_t(cols_);
    const int16_t* image = image_.data();
    uint64_t* bits = visited_.data();
    const size_t first = pixels.size();
    VisitedReset reset{visited_, pixels, first, cols};

    auto claim = [&](int32_t row, int32_t col) {
        const size_t index = size_t(row) * cols + size_t(col);
        bits[index >> 6] |= uint64_t(1) << (index & 63);
        pixels.push_back(Pixel{uint16_t(row), uint16_t(col)});
    };
    // Queues a same-valued unclaimed neighbour; reports whether it makes p a boundary pixel.
    auto examine = [&](int32_t row, int32_t col) {
        if (row < window.rowBegin || row >= window.rowEnd || col < window.colBegin ||
            col >= window.colEnd) {
            return true;
        }
        const size_t index = size_t(row) * cols + size_t(col);
        if (image[index] != value) return true;
        if (!(bits[index >> 6] & (uint64_t(1) << (index & 63)))) claim(row, col);
        return false;
    };

    // The pixel list is the queue: pixels are appended when claimed and taken in order.
    claim(seedRow, seedCol);
    for (size_t head = first; head < pixels.size(); ++head) {
        const Pixel p = pixels[head];
        const int32_t row = p.row, col = p.col;
        bool onBoundary = examine(row - 1, col);
        onBoundary |= examine(row + 1, col);
        onBoundary |= examine(row, col - 1);
        onBoundary |= examine(row, col + 1);
        if (onBoundary) boundary.push_back(p);
    }
}

void RegionManagement::boundaryOf(const RegionRecord& record, std::vector<Pixel>& boundary) const {
    fillQueue_.clear();
    floodFill(record.window, record.seed.row, record.seed.col, record.value, fillQueue_, boundary);
}

}  // namespace blobscope
