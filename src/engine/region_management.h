// The region engine: the working image, the regions of the last generation, and the
// operations that label, clean and render the image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <string_view>

#include "engine/image_rows.h"
#include "engine/region.h"
#include "runtime/row_bands.h"
#include "engine/run_labeller.h"
#include "engine/tile_geometry.h"

namespace blobscope {

// How a small-object removal ended.
struct RemovalOutcome {
    int32_t cycles = 0;
    bool repeated = false;     // stopped because a cycle painted an image painted before
    bool interrupted = false;  // stopped because the interruption check asked to
};

// Asked between the cycles of a removal; true stops the removal there.
using InterruptionCheck = std::function<bool()>;

class RegionManagement {
public:
    // An engine over an empty image; region generation refuses it.
    RegionManagement();
    // Copies the image and prints the three initialisation lines. Throws
    // std::invalid_argument, before printing, for ragged rows or an oversized image.
    explicit RegionManagement(ImageRows image);
    // The same, printing nothing then or later when `quiet`.
    RegionManagement(ImageRows image, bool quiet);

    // A quiet engine prints nothing; callers that are not the module use one.
    void setQuiet(bool quiet) { quiet_ = quiet; }
    // Generations label the image in up to `threads` horizontal strips at once (whole
    // image) or in that many bands of tile rows (tiled), each on its own thread, but no more
    // bands than rows or than bands of `minBandPixels` pixels (runtime/row_bands.h; tests
    // lower it to cut small images into many strips); every result is the same as with one
    // thread, the default. Values below 1 count as 1.
    void setThreads(int threads, int64_t minBandPixels = kMinBandPixels) {
        threads_ = threads < 1 ? 1 : threads;
        minBandPixels_ = minBandPixels;
    }
    int threads() const { return threads_; }
    // Generations join object pixels with `connectivity` (4-connected by default, as the
    // module's regions are); background regions stay 4-connected either way.
    void setConnectivity(Connectivity connectivity) { connectivity_ = connectivity; }
    Connectivity connectivity() const { return connectivity_; }

    int32_t numRegions() const { return int32_t(objectRegions_.size()); }

    void regionGeneration();
    // Throws std::invalid_argument when a tile count is 0.
    void regionGeneration2(int32_t tilesDown, int32_t tilesAcross);

    // An interrupted removal leaves the image of its last cycle and that image's labelling.
    RemovalOutcome removeSmallObjs(int32_t thresholdForeground, int32_t thresholdBackground,
                                   const InterruptionCheck& interrupted = {});
    // Throws std::invalid_argument when a tile count is 0.
    RemovalOutcome removeSmallObjs2(int32_t thresholdForeground, int32_t thresholdBackground,
                                    int32_t tilesDown, int32_t tilesAcross,
                                    const InterruptionCheck& interrupted = {});

    // The label image, rows * cols ids row-major: object ids, 0 elsewhere.
    std::vector<int32_t> writeImage() const;
    void writeImage(int32_t* out) const;
    // Lets the image go, keeping the runs: for a caller whose last use of the engine is
    // writeImage(), so that the image and the label image are never held at once. Only
    // writeImage() and the counts may be called after it.
    void releaseImage() { PixelBuffer().swap(image_); }
    // 1 at every boundary pixel of an object region, 0 elsewhere (rows * cols, row-major).
    void markBoundaries(uint8_t* out) const;
    // The window of a filed region: the tile that holds its seed.
    Window windowOf(const RegionRecord& record) const { return geometry_.tileHolding(record.seed); }
    // The sums and the features of a filed region, formed from the generation's runs.
    PixelSums sumsOf(const RegionRecord& record) const;
    ShapeFeatures featuresOf(const RegionRecord& record) const;
    // The sums of every object region, indexed by id - 1: one pass over the runs. Tens of
    // megabytes on an image of many regions, in huge pages where the system has them.
    using SumsVector = std::vector<PixelSums, UninitialisedAllocator<PixelSums>>;
    SumsVector objectSums() const { return regionSums(RegionKind::objects, 1); }
    // The sums of every region of one kind, indexed by id - the kind's first id (1 for
    // objects, numRegions() + 1 for background), in one pass over the runs: a whole-image
    // generation's in row bands on up to `threads` threads, as many as a generation would
    // cut (setThreads), each band adding to the regions seeded in it and keeping apart
    // what it finds of regions seeded above it, which are added after. The same sums on
    // any number of threads.
    enum class RegionKind { objects, background };
    SumsVector regionSums(RegionKind kind, int threads) const;
    // The same sums handed over in ascending id as soon as one pass over the runs has left
    // a region's last row: use(first, last, sums, mask) for regions first..last - 1 (ids
    // first + 1..last), the sums of region i at sums[i & mask]. Ids follow the seeds down
    // the image in one whole-image tile, so only the regions between the first one not yet
    // handed over and the last one begun are held: a few thousand, in a ring, where
    // objectSums() holds them all.
    using SumsUse = std::function<void(size_t, size_t, const PixelSums*, size_t)>;
    void forEachObjectSums(const SumsUse& use) const;
    // The pixel count of every region, indexed by id (index 0 unused).
    std::vector<int32_t> regionAreas() const;

    // Grows the 4-connected component of the seed among pixels of `value` inside
    // `window`, appending its pixels in breadth-first order (neighbours up, down, left,
    // right) and its boundary pixels, in the same order, to the two lists.
    void floodFill(const Window& window, int32_t seedRow, int32_t seedCol, int32_t value,
                   std::vector<Pixel>& pixels, std::vector<Pixel>& boundary) const;
    // The boundary list of a filed region, in the order of a breadth-first fill from its
    // seed: neighbours up, down, left, right, and for a region of an 8-connected generation
    // then up-left, up-right, down-left, down-right.
    void boundaryOf(const RegionRecord& record, std::vector<Pixel>& boundary) const;

    int32_t rows() const { return rows_; }
    int32_t cols() const { return cols_; }
    const PixelBuffer& image() const { return image_; }
    const RegionMap& objectRegions() const { return objectRegions_; }
    const RegionMap& backgroundRegions() const { return backgroundRegions_; }

private:
    // Prints the not-initialised line and throws for an image without rows or columns.
    void requireInitialised() const;
    void ensureVisitedGrid() const;
    void say(std::string_view line) const;
    void generate(const TileGeometry& geometry);
    template <class Relabel>
    RemovalOutcome removeSmall(int32_t thresholdForeground, int32_t thresholdBackground,
                               Relabel relabel, const InterruptionCheck& interrupted);
    bool paintKept(int32_t thresholdForeground, int32_t thresholdBackground);
    // Calls visit(run) for every run of a filed region, row by row: its runs lie in the
    // rows of its box, in its tile, and within a row are found by their columns.
    template <class Visit>
    void forEachRunOf(const RegionRecord& record, Visit&& visit) const;

    PixelBuffer image_;
    mutable std::vector<uint64_t> visited_;  // one bit per pixel, clear between fills
    mutable std::vector<Pixel> fillQueue_;   // boundaryOf's frontier, a ring buffer
    // boundaryOf's region and claimed bits
    mutable std::vector<uint64_t, UninitialisedAllocator<uint64_t>> boxBits_;
    int32_t rows_ = 0;
    int32_t cols_ = 0;
    bool quiet_ = false;
    int threads_ = 1;
    Connectivity connectivity_ = Connectivity::four;
    int64_t minBandPixels_ = kMinBandPixels;
    RegionMap objectRegions_;
    RegionMap backgroundRegions_;

    // The runs of the last generation, in tile order and row-major within a tile; they
    // cover exactly the pixels of the filed regions, and their labels are region ids.
    RunVector runs_;
    // The index of the first run of every tile row (TileGeometry::tileRowIndex), and the
    // number of runs at the end.
    std::vector<int32_t> rowStarts_;
    TileGeometry geometry_;
};

template <class Visit>
void RegionManagement::forEachRunOf(const RegionRecord& record, Visit&& visit) const {
    const Box& box = record.box;
    for (int32_t r = box.rowMin; r <= box.rowMax; ++r) {
        const size_t slot = geometry_.tileRowIndex(record.seed, r);
        const Run* end = runs_.data() + rowStarts_[slot + 1];
        const Run* run = std::lower_bound(runs_.data() + rowStarts_[slot], end, box.colMin,
                                          [](const Run& x, uint16_t col) { return x.colLast < col; });
        for (; run != end && run->colFirst <= box.colMax; ++run) {
            if (run->label == record.id) visit(*run);
        }
    }
}

}  // namespace blobscope
