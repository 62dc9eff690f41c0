#include <algorithm>

#include "engine/region_management.h"
#include "engine/row_bands.h"
#include "engine/run_boundary.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blobscope {

std::vector<int32_t> RegionManagement::writeImage() const {
    std::vector<int32_t> labels(size_t(rows_) * size_t(cols_));
    writeImage(labels.data());
    return labels;
}

namespace {

// Writes `value` over [begin, begin + length). Where at least eight more pixels may be
// written, the first eight are stored at once, spilling over pixels after the run that a
// later run of the same band writes again: on images of short runs that spares a loop per
// run.
inline void writeRun(int32_t* begin, size_t length, int32_t value, const int32_t* spillLimit) {
#if defined(__SSE2__)
    if (begin + 8 <= spillLimit) {
        const __m128i v = _mm_set1_epi32(value);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(begin), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(begin + 4), v);
        if (length > 8) std::fill(begin + 8, begin + length, value);
        return;
    }
#else
    (void)spillLimit;
#endif
    std::fill(begin, begin + length, value);
}

// Images below this many pixels are written on one thread.
constexpr size_t kPixelsPerThread = size_t(1) << 20;

}  // namespace

void RegionManagement::writeImage(int32_t* out) const {
    const size_t cols = size_t(cols_);
    // One whole-image tile covers every pixel with its runs, row after row; tiles may leave
    // pixels out, and their runs lie tile after tile.
    const bool covered = geometry_.isWhole() && !runs_.empty();
    if (!covered) {
        std::fill(out, out + size_t(rows_) * cols, 0);
        for (const Run& run : runs_) {
            if (run.value == 0) continue;
            std::fill(out + size_t(run.row) * cols + run.colFirst,
                      out + size_t(run.row) * cols + run.colLast + 1, run.label);
        }
        return;
    }
    const size_t pixels = size_t(rows_) * cols;
    const int threads = pixels >= 2 * kPixelsPerThread ? threads_ : 1;
    const int32_t minRows = int32_t(std::max<size_t>(1, kPixelsPerThread / cols));
    forEachRowBand(rows_, threads, minRows, [&](int32_t rowBegin, int32_t rowEnd) {
        const Run* run = runs_.data() + rowStarts_[size_t(rowBegin)];
        const Run* end = runs_.data() + rowStarts_[size_t(rowEnd)];
        const int32_t* bandEnd = out + size_t(rowEnd) * cols;
        for (; run != end; ++run) {
            writeRun(out + size_t(run->row) * cols + run->colFirst,
                     size_t(run->colLast - run->colFirst + 1), run->value == 0 ? 0 : run->label,
                     bandEnd);
        }
    });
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
