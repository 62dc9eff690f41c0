#include "engine/label_image.h"

#include <algorithm>
#include <new>

#include "engine/image_labelling.h"
#include "engine/map_labeller.h"
#include "engine/mask_labeller.h"
#include "engine/region_management.h"
#include "runtime/row_bands.h"
#include "engine/run_boundary.h"
#include "runtime/run_writing.h"

namespace blobscope {
namespace {

// Label images of at least this size are streamed past the caches: larger than the
// last-level cache, what is written would not stay there anyway.
constexpr size_t kStreamedBytes = size_t(32) << 20;

// Writes the labels of the runs [run, end) into `rows`, rows of `width` whose first is image
// row `firstRow`; `limit` ends the storage that runs may spill into (see writeRunSpilling).
void fillRuns(const Run* run, const Run* end, int32_t* rows, int32_t firstRow, size_t width,
              const int32_t* limit) {
    for (; run != end; ++run) {
        writeRunSpilling(rows + size_t(run->row - firstRow) * width + run->colFirst,
                         size_t(run->colLast - run->colFirst + 1),
                         run->value == 0 ? 0 : run->label, limit);
    }
}

}  // namespace

void writeLabels(const RunVector& runs, const std::vector<int32_t>& rowStarts,
                 const TileGeometry& geometry, int32_t rows, int32_t cols, int threads,
                 int32_t* out) {
    const size_t width = size_t(cols);
    // One whole-image tile covers every pixel with its runs, row after row; tiles may leave
    // pixels out, and their runs lie tile after tile.
    const bool covered = geometry.isWhole() && !runs.empty();
    if (!covered) {
        std::fill(out, out + size_t(rows) * width, 0);
        for (const Run& run : runs) {
            if (run.value == 0) continue;
            std::fill(out + size_t(run.row) * width + run.colFirst,
                      out + size_t(run.row) * width + run.colLast + 1, run.label);
        }
        return;
    }
    // The runs of a whole-image tile lie row after row: those of row r start here.
    const auto runsFrom = [&](int32_t r) { return runs.data() + rowStarts[size_t(r)]; };
    if (size_t(rows) * width * sizeof(int32_t) < kStreamedBytes) {
        forEachRowBand(rows, cols, threads, [&](int32_t rowBegin, int32_t rowEnd) {
            fillRuns(runsFrom(rowBegin), runsFrom(rowEnd), out, 0, width,
                     out + size_t(rowEnd) * width);
        });
        return;
    }
    // A label image larger than the caches is written a row at a time into a cached row,
    // which is then streamed out (see copyStreaming).
    forEachRowBand(rows, cols, threads, [&](int32_t rowBegin, int32_t rowEnd) {
        std::vector<int32_t> row(width + 64 / sizeof(int32_t));
        const int32_t* rowLimit = row.data() + row.size();
        for (int32_t r = rowBegin; r < rowEnd; ++r) {
            fillRuns(runsFrom(r), runsFrom(r + 1), row.data(), r, width, rowLimit);
            copyStreaming(row.data(), out + size_t(r) * width, width);
        }
        finishStreaming();
    });
}

template <class T>
int32_t labelInPlace(PixelView<T> image, int32_t rows, int32_t cols, int threads, int32_t* out,
                     Connectivity connectivity, int64_t minBandPixels) {
    const TileGeometry whole = TileGeometry::whole(rows, cols);
    const bool streamed = size_t(rows) * size_t(cols) * sizeof(int32_t) >= kStreamedBytes;
    // A byte mask goes by bits (MaskLabeller), in the bands the run labeller would cut it
    // into, with the same ids; a byte image of more values, by runs.
    if constexpr (sizeof(T) == 1) {
        const PixelView<uint8_t> bytes{reinterpret_cast<const uint8_t*>(image.pixels), image.stride};
        if (MaskLabeller::maxRunsOf(rows, cols) <= RunLabeller::kMaxRuns) {
            const int64_t bands = labellingBands(whole, labelStripThreads(threads), minBandPixels);
            try {
                const int32_t objects =
                    MaskLabeller().label(bytes, rows, cols, connectivity, out, streamed, bands);
                if (objects >= 0) return objects;
            } catch (const std::bad_alloc&) {
                // Room for the most runs refused: the run labeller counts them first.
            }
        }
    }
    // Any other image on one band goes by its run starts' bitmasks (MapLabeller).
    if (labellingBands(whole, threads, minBandPixels) <= 1 &&
        MapLabeller::maxRunsOf(rows, cols) <= RunLabeller::kMaxRuns) {
        try {
            return MapLabeller().label(image, rows, cols, connectivity, out, streamed);
        } catch (const std::bad_alloc&) {
            // Room for a run a pixel refused: the run labeller counts them first.
        }
    }
    RunVector runs;
    std::vector<int32_t> rowStarts;
    RegionMap objects, background;
    // Written as the runs take their ids, by every band on its own thread.
    LabellingOutput output{runs, rowStarts, objects, background, false};
    output.labels = out;
    output.streamLabels = streamed;
    return labelImage(image, whole, threads, output, connectivity, minBandPixels);
}

#define BLOBSCOPE_LABEL_IN_PLACE(T)                                                         \
    template int32_t labelInPlace(PixelView<T>, int32_t, int32_t, int, int32_t*, Connectivity, \
                                  int64_t);
BLOBSCOPE_LABEL_IN_PLACE(int8_t)
BLOBSCOPE_LABEL_IN_PLACE(uint8_t)
BLOBSCOPE_LABEL_IN_PLACE(int16_t)
BLOBSCOPE_LABEL_IN_PLACE(uint16_t)
BLOBSCOPE_LABEL_IN_PLACE(int32_t)
BLOBSCOPE_LABEL_IN_PLACE(uint32_t)
BLOBSCOPE_LABEL_IN_PLACE(int64_t)
BLOBSCOPE_LABEL_IN_PLACE(uint64_t)
#undef BLOBSCOPE_LABEL_IN_PLACE

std::vector<int32_t> RegionManagement::writeImage() const {
    std::vector<int32_t> labels(size_t(rows_) * size_t(cols_));
    writeImage(labels.data());
    return labels;
}

void RegionManagement::writeImage(int32_t* out) const {
    writeLabels(runs_, rowStarts_, geometry_, rows_, cols_, threads_, out);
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
