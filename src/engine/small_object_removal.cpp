#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/region_management.h"

namespace blobscope {
namespace {

// A painted 0/1 image, packed one bit per pixel, with a hash for quick comparison.
struct PaintedImage {
    std::vector<uint64_t> bits;
    uint64_t hash = 0;

    explicit PaintedImage(const PixelBuffer& image) : bits((image.size() + 63) / 64, 0) {
        for (size_t i = 0; i < image.size(); ++i) {
            bits[i >> 6] |= uint64_t(image[i] != 0) << (i & 63);
        }
        hash = 1469598103934665603ull;
        for (uint64_t word : bits) hash = (hash ^ word) * 1099511628211ull;
    }
    bool operator==(const PaintedImage& other) const {
        return hash == other.hash && bits == other.bits;
    }
};

}  // namespace

RemovalOutcome RegionManagement::removeSmallObjs(int32_t thresholdForeground,
                                                 int32_t thresholdBackground) {
    return removeSmall(thresholdForeground, thresholdBackground, [this] { regionGeneration(); });
}

RemovalOutcome RegionManagement::removeSmallObjs2(int32_t thresholdForeground,
                                                  int32_t thresholdBackground, int32_t tilesDown,
                                                  int32_t tilesAcross) {
    const TileGeometry geometry =
        TileGeometry::tiled(rows_, cols_, tilesDown, tilesAcross, "removeSmallObjs2");
    return removeSmall(thresholdForeground, thresholdBackground, [&] { generate(geometry); });
}

// Cycles until one changes nothing. A painted image depends only on the one before, so
// once a cycle repeats an image painted earlier in the call the cycles would never end:
// the removal stops there, with image and maps from that cycle's relabelling.
template <class Relabel>
RemovalOutcome RegionManagement::removeSmall(int32_t thresholdForeground,
                                             int32_t thresholdBackground, Relabel relabel) {
    RemovalOutcome outcome;
    std::vector<PaintedImage> painted;
    for (;;) {
        const bool changed = paintKept(thresholdForeground, thresholdBackground);
        ++outcome.cycles;
        relabel();
        if (!changed) return outcome;
        PaintedImage current(image_);
        if (std::find(painted.begin(), painted.end(), current) != painted.end()) {
            outcome.repeated = true;
            return outcome;
        }
        painted.push_back(std::move(current));
    }
}

// Repaints the image from the maps: kept objects and filled holes become 1, all else 0.
// Returns whether an object was erased or a hole filled.
bool RegionManagement::paintKept(int32_t thresholdForeground, int32_t thresholdBackground) {
    // The areas come from the runs in one pass; index 0 stays unpainted.
    std::vector<int32_t> areas = regionAreas();
    std::vector<uint8_t> paint(areas.size(), 0);
    bool changed = false;
    for (const RegionRecord& r : objectRegions_) {
        const bool erase = areas[size_t(r.id)] < thresholdForeground;
        changed |= erase;
        paint[size_t(r.id)] = !erase;
    }
    for (const RegionRecord& r : backgroundRegions_) {
        const bool fill = areas[size_t(r.id)] < thresholdBackground;
        changed |= fill;
        paint[size_t(r.id)] = fill;
    }
    std::vector<int32_t>().swap(areas);
    int16_t* image = image_.data();
    const auto fillRun = [&](const Run& run, int16_t value) {
        int16_t* begin = image + size_t(run.row) * size_t(cols_) + run.colFirst;
        std::fill(begin, begin + (run.colLast - run.colFirst + 1), value);
    };
    if (geometry_.isWhole() && !runs_.empty()) {
        // The runs cover every pixel and still hold the values they were labelled with, so
        // only the runs whose value changes are written: in a later cycle, the erased
        // objects and the filled holes.
        for (const Run& run : runs_) {
            const int16_t value = paint[size_t(run.label)];
            if (run.value != value) fillRun(run, value);
        }
        return changed;
    }
    std::fill(image_.begin(), image_.end(), int16_t(0));
    for (const Run& run : runs_) {
        if (paint[size_t(run.label)]) fillRun(run, 1);
    }
    return changed;
}

}  // namespace blobscope
