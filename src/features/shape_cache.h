// The features of regions from their sums, the twelve floats kept for the shapes met
// lately: they depend on a region's counts and moments alone (featuresFromMoments), which
// the regions of one shape share wherever they lie, and an image of many small regions
// holds few shapes many times over. The floats are computed only where the table has none
// for the moments, so every feature is what featuresFromSums gives. One instance per thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "features/shape_features.h"

namespace blobscope {

class ShapeCache {
    static constexpr int kBits = 11;
    static constexpr size_t kSlots = size_t(1) << kBits;

public:
    ShapeCache() : slots_(std::make_unique<Slot[]>(kSlots)) {}

    // featuresFromSums(sums, features), the floats from the table where it has them.
    void featuresOf(const PixelSums& sums, ShapeFeatures& features) {
        if (sums.boundaryCount == 0 || (sums.count == 1 && sums.boundaryCount == 1)) {
            featuresFromSums(sums, features);  // one pixel; or throws, for an empty boundary
            return;
        }
        const ShapeMoments moments = momentsFromSums(sums);
        const Key key{moments.count, moments.boundaryCount, moments.m20, moments.m02, moments.m11};
        Slot& slot = slots_[slotOf(key)];
        if (!slot.used || std::memcmp(&slot.key, &key, sizeof key) != 0) {
            featuresFromMoments(moments, slot.features);
            slot.key = key;
            slot.used = true;
        }
        features = slot.features;
        // The integers differ between regions of one shape: the centroid.
        features.centroid_X = int32_t(moments.centroidX);
        features.centroid_Y = int32_t(moments.centroidY);
    }

private:
    // What the floats depend on, as featuresFromMoments reads it; no padding, so that keys
    // compare as bytes.
    struct Key {
        int64_t count;
        int64_t boundaryCount;
        double m20, m02, m11;
    };
    struct Slot {
        Key key{};
        bool used = false;
        ShapeFeatures features;
    };

    // The moments differ mostly in their exponent bits, at the top of a word, and a product
    // carries bits only upwards: each word is folded down before it is mixed in, and the
    // slot comes from the top bits of the hash.
    static size_t slotOf(const Key& key) {
        uint64_t words[5];
        std::memcpy(words, &key, sizeof key);
        uint64_t hash = 0;
        for (uint64_t w : words) hash = (hash ^ w ^ (w >> 32)) * 0x9e3779b97f4a7c15ull;
        return size_t(hash >> (64 - kBits));
    }

    std::unique_ptr<Slot[]> slots_;
};

}  // namespace blobscope
