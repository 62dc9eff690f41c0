// Pixel coordinates, the region records the engine files, and the maps that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/shape_features.h"
#include "runtime/pixel_buffer.h"

namespace blobscope {

struct Pixel {
    uint16_t row = 0;
    uint16_t col = 0;
};

inline bool operator==(Pixel a, Pixel b) { return a.row == b.row && a.col == b.col; }

// A scan window: rows [rowBegin, rowEnd) by columns [colBegin, colEnd).
struct Window {
    int32_t rowBegin = 0;
    int32_t rowEnd = 0;
    int32_t colBegin = 0;
    int32_t colEnd = 0;
};

// A bounding box, inclusive on all sides.
struct Box {
    uint16_t rowMin = 0;
    uint16_t colMin = 0;
    uint16_t rowMax = 0;
    uint16_t colMax = 0;
};

// One region with its pixel lists in flood-fill order, as the flood fill grows it.
struct Region {
    int32_t id = 0;
    std::vector<Pixel> pixels;
    std::vector<Pixel> boundary;
    int32_t value = 0;
    ShapeFeatures features;
};

// What a generation files for each region: 20 bytes, since images of small regions have
// hundreds of thousands of them. A region is the 4-connected component of `seed` among
// pixels of `value` inside the window of the tile holding the seed, so its pixel lists can
// be grown again, in the same order, and its features formed from the generation's runs,
// whenever a report needs them (RegionManagement::windowOf, featuresOf).
struct RegionRecord {
    int32_t id = 0;
    int32_t value = 0;
    Pixel seed;
    Box box;
};

// The exact sums of a region's pixel lists, and the features computed from them.
PixelSums sumPixels(const std::vector<Pixel>& pixels, const std::vector<Pixel>& boundary);
void computeFeatures(Region& region);

// Regions keyed by id. A generation hands out ids consecutively, so the map is a vector
// indexed by `id - firstId`, iterated in ascending id.
class RegionMap {
public:
    void clear() { records_.clear(); }
    void reserve(size_t n) { records_.reserve(n); }

    // Makes room for exactly `n` records with ids firstId.., every one of them to be written
    // through slot(): records kept from before are left as they were, not cleared first.
    // Storage much larger than needed (left by an earlier, larger generation) is released.
    void assign(size_t n, int32_t firstId) {
        if (records_.capacity() > 2 * n + 1024) Records().swap(records_);
        records_.resize(n);
        firstId_ = firstId;
    }
    RegionRecord& slot(int32_t id) { return records_[size_t(int64_t(id) - firstId_)]; }

    // Files a record; its id must follow the last filed id.
    void append(const RegionRecord& record) {
        if (records_.empty()) firstId_ = record.id;
        records_.push_back(record);
    }

    const RegionRecord* find(int32_t id) const {
        int64_t index = int64_t(id) - firstId_;
        if (index < 0 || index >= int64_t(records_.size())) return nullptr;
        return &records_[size_t(index)];
    }

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // Megabytes on an image of many regions, which an engine a call fills anew: from the
    // buffer pool, so that a fresh engine's records do not fault in fresh pages.
    using Records = std::vector<RegionRecord, UninitialisedAllocator<RegionRecord>>;
    Records::const_iterator begin() const { return records_.begin(); }
    Records::const_iterator end() const { return records_.end(); }

private:
    int32_t firstId_ = 1;
    Records records_;
};

}  // namespace blobscope
