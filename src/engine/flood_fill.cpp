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

namespace {

// Clears the visited bits of a box, also when a fill inside it fails: the fill sets bits of
// its region's pixels only, and they all lie in its bounding box.
struct BoxReset {
    std::vector<uint64_t>& bits;
    const Box& box;
    size_t cols;
    ~BoxReset() {
        for (size_t r = box.rowMin; r <= box.rowMax; ++r) {
            const size_t first = r * cols + box.colMin, last = r * cols + box.colMax;
            const size_t w0 = first >> 6, w1 = last >> 6;
            const uint64_t lowMask = ~uint64_t(0) << (first & 63);
            const uint64_t highMask = ~uint64_t(0) >> (63 - (last & 63));
            if (w0 == w1) {
                bits[w0] &= ~(lowMask & highMask);
                continue;
            }
            bits[w0] &= ~lowMask;
            for (size_t w = w0 + 1; w < w1; ++w) bits[w] = 0;
            bits[w1] &= ~highMask;
        }
    }
};

// The queue of a breadth-first fill, kept as a ring: it holds only the fill's frontier.
class FrontierQueue {
public:
    explicit FrontierQueue(std::vector<Pixel>& storage) : ring_(storage) {
        if (ring_.size() < kInitial) ring_.resize(kInitial);
    }
    ~FrontierQueue() {
        // A queue grown for one huge region is not kept after its fill.
        if (ring_.size() > kKept) std::vector<Pixel>().swap(ring_);
    }
    bool empty() const { return count_ == 0; }
    void push(Pixel p) {
        if (count_ == ring_.size()) grow();
        ring_[(head_ + count_) & (ring_.size() - 1)] = p;
        ++count_;
    }
    Pixel pop() {
        const Pixel p = ring_[head_];
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
        return p;
    }

private:
    void grow() {
        std::vector<Pixel> larger(ring_.size() * 2);
        for (size_t k = 0; k < count_; ++k) larger[k] = ring_[(head_ + k) & (ring_.size() - 1)];
        ring_.swap(larger);
        head_ = 0;
    }
    static constexpr size_t kInitial = 1024;   // a power of two, as every later size
    static constexpr size_t kKept = 1 << 16;

    std::vector<Pixel>& ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace

// The same fill as floodFill, listing only the boundary pixels, with a queue as large as
// the fill's frontier rather than the region.
void RegionManagement::boundaryOf(const RegionRecord& record, std::vector<Pixel>& boundary) const {
    ensureVisitedGrid();
    const Window window = windowOf(record);
    const size_t cols = size_t(cols_);
    const int16_t* image = image_.data();
    uint64_t* bits = visited_.data();
    const int16_t value = int16_t(record.value);
    BoxReset reset{visited_, record.box, cols};
    FrontierQueue queue(fillQueue_);

    auto claim = [&](int32_t row, int32_t col, size_t index) {
        bits[index >> 6] |= uint64_t(1) << (index & 63);
        queue.push(Pixel{uint16_t(row), uint16_t(col)});
    };
    // Queues a same-valued unclaimed neighbour; reports whether it makes p a boundary pixel.
    auto examine = [&](int32_t row, int32_t col) {
        if (row < window.rowBegin || row >= window.rowEnd || col < window.colBegin ||
            col >= window.colEnd) {
            return true;
        }
        const size_t index = size_t(row) * cols + size_t(col);
        if (image[index] != value) return true;
        if (!(bits[index >> 6] & (uint64_t(1) << (index & 63)))) claim(row, col, index);
        return false;
    };

    claim(record.seed.row, record.seed.col, size_t(record.seed.row) * cols + record.seed.col);
    while (!queue.empty()) {
        const Pixel p = queue.pop();
        const int32_t row = p.row, col = p.col;
        bool onBoundary = examine(row - 1, col);
        onBoundary |= examine(row + 1, col);
        onBoundary |= examine(row, col - 1);
        onBoundary |= examine(row, col + 1);
        if (onBoundary) boundary.push_back(p);
    }
}

}  // namespace blobscope
