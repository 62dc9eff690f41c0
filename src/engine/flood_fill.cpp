#include <algorithm>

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

// Examines the 4-neighbours of (row, col) in the fill's order: up, down, left, right.
// True when one of them makes the pixel a boundary pixel.
template <class Examine>
bool examineNeighbours(int32_t row, int32_t col, Examine&& examine) {
    bool onBoundary = examine(row - 1, col);
    onBoundary |= examine(row + 1, col);
    onBoundary |= examine(row, col - 1);
    onBoundary |= examine(row, col + 1);
    return onBoundary;
}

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
        if (examineNeighbours(p.row, p.col, examine)) boundary.push_back(p);
    }
}

namespace {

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
    static constexpr size_t kInitial = 1024;  // a power of two, as every later size
    static constexpr size_t kKept = 1 << 16;

    std::vector<Pixel>& ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// Two bits per pixel of a region's bounding box: whether the pixel belongs to the region
// (set from its runs) and whether the fill has claimed it. A fill then reads neither the
// image nor the engine's grid, only these bits. Each pair of words covers a block of 8 by 8
// pixels, so that the fill's frontier, which runs diagonally across rows, stays within few
// cache lines and pages.
class BoxBits {
public:
    using Words = std::vector<uint64_t, UninitialisedAllocator<uint64_t>>;

    BoxBits(Words& storage, const Box& box)
        : words_(storage), box_(box), height_(uint32_t(box.rowMax - box.rowMin + 1)),
          width_(uint32_t(box.colMax - box.colMin + 1)), blocksAcross_((size_t(width_) + 7) / 8) {
        words_.assign(2 * blocksAcross_ * ((size_t(height_) + 7) / 8), 0);
    }
    ~BoxBits() {
        if (words_.size() > kKept) Words().swap(words_);
    }
    void markMember(int32_t row, int32_t first, int32_t last) {
        const size_t r = size_t(row - box_.rowMin);
        uint64_t* line = words_.data() + 2 * blocksAcross_ * (r >> 3);
        const unsigned shift = unsigned(r & 7) * 8;
        for (size_t c = size_t(first - box_.colMin), end = size_t(last - box_.colMin); c <= end;) {
            const size_t blockEnd = std::min(end, c | 7);
            const uint64_t byte = (0xFFu << (c & 7)) & (0xFFu >> (7 - (blockEnd & 7)));
            line[2 * (c >> 3)] |= byte << shift;
            c = blockEnd + 1;
        }
    }
    // 0: outside the region; 1: in it and not yet claimed, which claims it; 2: claimed.
    int claim(int32_t row, int32_t col) {
        const uint32_t r = uint32_t(row - box_.rowMin), c = uint32_t(col - box_.colMin);
        if (r >= height_ || c >= width_) return 0;
        uint64_t* pair = words_.data() + 2 * (blocksAcross_ * (r >> 3) + (c >> 3));
        const uint64_t bit = uint64_t(1) << (((r & 7) << 3) | (c & 7));
        if (!(pair[0] & bit)) return 0;
        if (pair[1] & bit) return 2;
        pair[1] |= bit;
        return 1;
    }

private:
    static constexpr size_t kKept = 1 << 14;

    Words& words_;
    const Box box_;
    const uint32_t height_, width_;
    const size_t blocksAcross_;
};

}  // namespace

// The same fill as floodFill, listing only the boundary pixels. A pixel of the region is a
// boundary pixel exactly when a 4-neighbour is not in the region, since the region holds
// every same-valued pixel of its window that it touches; the queue is as large as the
// fill's frontier rather than the region.
void RegionManagement::boundaryOf(const RegionRecord& record, std::vector<Pixel>& boundary) const {
    BoxBits bits(boxBits_, record.box);
    forEachRunOf(record, [&](const Run& run) { bits.markMember(run.row, run.colFirst, run.colLast); });

    FrontierQueue queue(fillQueue_);
    bits.claim(record.seed.row, record.seed.col);
    queue.push(record.seed);
    const auto examine = [&](int32_t row, int32_t col) {
        const int state = bits.claim(row, col);
        if (state == 1) queue.push(Pixel{uint16_t(row), uint16_t(col)});
        return state == 0;
    };
    // An 8-connected object also grows through its corners; whether a pixel is a boundary
    // pixel still depends on its 4-neighbours alone.
    const bool corners = connectivity_ == Connectivity::eight && record.value != 0;
    while (!queue.empty()) {
        const Pixel p = queue.pop();
        if (examineNeighbours(p.row, p.col, examine)) boundary.push_back(p);
        if (corners) {
            examine(p.row - 1, p.col - 1);
            examine(p.row - 1, p.col + 1);
            examine(p.row + 1, p.col - 1);
            examine(p.row + 1, p.col + 1);
        }
    }
}

}  // namespace blobscope
