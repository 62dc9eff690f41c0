#include "fuzz_case.h"

#include "byte_reader.h"

#include <iterator>
#include <limits>

namespace blobscope::fuzz {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Small deterministic generator for images larger than the input could spell out.
struct XorShift {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

int32_t pickTileCount(ByteReader& in, int32_t rows, int32_t cols) {
    const int32_t table[] = {1, 2, 3, 4, 0, -1, -2, 5, 7, kMax, kMin, rows, rows + 1, cols, cols + 1};
    const uint8_t code = in.inRange<uint8_t>(0, sizeof table / sizeof *table);
    if (code == sizeof table / sizeof *table) return in.any<int8_t>();
    return table[code];
}

int32_t pickThreshold(ByteReader& in) {
    const int32_t table[] = {0, 1, 2, 3, 4, 5, 8, 16, 64, -1, kMin, kMax};
    const uint8_t code = in.inRange<uint8_t>(0, sizeof table / sizeof *table);
    if (code == sizeof table / sizeof *table) return in.any<uint16_t>();
    return table[code];
}

void pickShape(ByteReader& in, FuzzCase& c) {
    switch (in.inRange(0, 15)) {
        case 0:  // one or two rows up to and past the widest image
            c.rows = in.inRange(1, 2);
            c.cols = in.flag() ? 65535 + in.inRange(0, 2)
                                      : in.inRange(1, 4096);
            break;
        case 1:  // one or two columns, likewise tall
            c.cols = in.inRange(1, 2);
            c.rows = in.flag() ? 65535 + in.inRange(0, 2)
                                      : in.inRange(1, 4096);
            break;
        case 2:
            c.rows = in.inRange(1, 160);
            c.cols = in.inRange(1, 160);
            break;
        default:
            c.rows = in.inRange(0, 24);
            c.cols = in.inRange(0, 24);
    }
}

std::vector<int16_t> pickPalette(ByteReader& in) {
    const int16_t notable[] = {1, 2, -1, 32767, -32768, 7, 0};
    std::vector<int16_t> palette = {0};
    const int size = in.inRange(1, 4);
    while (int(palette.size()) < size) {
        palette.push_back(in.flag()
                              ? notable[in.inRange<size_t>(0, std::size(notable) - 1)]
                              : in.any<int16_t>());
    }
    return palette;
}

Op pickOp(ByteReader& in, int32_t rows, int32_t cols) {
    Op op{OpKind(in.inRange(0, 4))};
    op.thresholdForeground = pickThreshold(in);
    op.thresholdBackground = pickThreshold(in);
    op.tilesDown = pickTileCount(in, rows, cols);
    op.tilesAcross = pickTileCount(in, rows, cols);
    op.id = in.flag() ? in.any<int32_t>() : in.inRange(-2, 40);
    return op;
}

// Pixels either spelled out one input byte each, or grown from a seed as blobs: each pixel
// copies its left or upper neighbour with a chosen probability, else takes a palette value.
void fillValues(ByteReader& in, const std::vector<int16_t>& palette, FuzzCase& c) {
    const size_t count = size_t(c.rows) * size_t(c.cols);
    c.values.assign(count, 0);
    const bool spelled = count <= 2048 && in.flag();
    XorShift random{in.any<uint32_t>() | 1u};
    // Large images get large blobs: checking tens of thousands of regions per step would
    // leave little time for anything else.
    const uint32_t keep = count > 4096 ? 252 + in.any<uint8_t>() % 4 : in.any<uint8_t>();
    const std::vector<uint8_t> bytes = in.remainingBytes();
    for (size_t i = 0; i < count; ++i) {
        if (spelled) {
            if (i < bytes.size()) c.values[i] = palette[bytes[i] % palette.size()];
            continue;
        }
        const uint32_t r = random.next();
        const size_t col = i % size_t(c.cols);
        if ((r & 255) < keep && (col > 0 || i >= size_t(c.cols))) {
            const bool left = col > 0 && (i < size_t(c.cols) || (r & 256));
            c.values[i] = c.values[left ? i - 1 : i - size_t(c.cols)];
        } else {
            c.values[i] = palette[(r >> 9) % palette.size()];
        }
    }
}

// Rows for fromRows: the rectangle, with some rows made longer (the excess must be ignored)
// or one row made shorter (must be refused).
void makeNestedRows(uint8_t raggedness, uint32_t seed, const std::vector<int16_t>& palette,
                    FuzzCase& c) {
    XorShift random{seed | 1u};
    c.nestedRows.resize(size_t(c.rows));
    for (int32_t r = 0; r < c.rows; ++r) {
        auto& row = c.nestedRows[size_t(r)];
        row.assign(c.values.begin() + ptrdiff_t(r) * c.cols,
                   c.values.begin() + ptrdiff_t(r + 1) * c.cols);
        if (r == 0 || raggedness == 0) continue;
        const uint32_t dice = random.next();
        if (raggedness == 1 && dice % 3 == 0) {
            for (uint32_t extra = 1 + (dice >> 8) % 3; extra > 0; --extra) {
                row.push_back(palette[random.next() % palette.size()]);
            }
        } else if (raggedness == 2 && dice % 5 == 0 && !row.empty()) {
            row.resize(row.size() - 1 - (dice >> 8) % row.size());
        }
    }
}

}  // namespace

FuzzCase decodeFuzzCase(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    FuzzCase c;
    const uint8_t construction = in.inRange(0, 7);
    c.construction = construction == 0   ? Construction::Default
                     : construction <= 3 ? Construction::NestedRows
                                         : Construction::FlatImage;
    if (c.construction != Construction::Default) pickShape(in, c);
    const uint8_t raggedness = in.inRange(0, 2);
    const uint32_t raggedSeed = in.any<uint32_t>();
    const std::vector<int16_t> palette = pickPalette(in);
    // Every step on a large image is checked pixel by pixel: keep such sequences short.
    const bool large = int64_t(c.rows) * c.cols > 4096;
    const int opCount = in.inRange(1, large ? 3 : 8);
    for (int i = 0; i < opCount; ++i) c.ops.push_back(pickOp(in, c.rows, c.cols));
    fillValues(in, palette, c);
    if (c.construction == Construction::NestedRows) {
        makeNestedRows(raggedness, raggedSeed, palette, c);
    }
    return c;
}

}  // namespace blobscope::fuzz
