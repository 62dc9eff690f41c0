#include <cstring>
#include <memory>
#include <string_view>

#include "features/feature_names.h"
#include "reports/json_text.h"
#include "reports/reports.h"

namespace blobscope::reports {
namespace {

constexpr size_t kRecordSizeHint = 400;

// One entry, its members named by the feature list. The report writer below writes the same
// text from literals, for speed: the tests hold both to the same entries.
void writeRecord(JsonText& out, const RegionRecord& region, const ShapeFeatures& f) {
    out << "{\"" << kIdName << "\":" << int64_t(region.id);
    for (const auto& field : FeatureFields<int32_t>::kIntegers) {
        out << ",\"" << field.name << "\":" << int64_t(f.*field.member);
    }
    for (const auto& field : FeatureFields<int32_t>::kFloats) {
        out << ",\"" << field.name << "\":" << f.*field.member;
    }
    out << "}";
}

// Writes the records of a whole report. The text after the integer members (the twelve
// floats) depends only on the counts and moments of a region, which regions of the same
// shape share wherever they lie, so that text is kept in a small table keyed by them and
// the floats are computed and written only when it has no text for them.
class ReportWriter {
    // The table of tails, by the top bits of a hash of their key.
    static constexpr int kTailBits = 12;
    static constexpr size_t kTails = size_t(1) << kTailBits;

public:
    // The head of an entry: 73 characters of keys and seven integers of at most 11
    // characters; the tail: at most 312 characters.
    static constexpr size_t kHeadBytes = 73 + 7 * 11;
    static constexpr size_t kTailBytes = 320;
    static constexpr size_t kEntryBytes = kHeadBytes + kTailBytes;

    // Writes at `out`, which has room for 2 + regions * kEntryBytes characters.
    explicit ReportWriter(char* out)
        : out_(out),
          tails_(std::make_unique<Tail[]>(kTails)),
          shapes_(std::make_unique<Shape[]>(kShapes)) {
        // The moments of any one pixel, as the features take them: the tail does not depend
        // on where the pixel lies.
        PixelSums onePixel;
        onePixel.count = 1;
        onePixel.boundaryCount = 1;
        char* text = put(onePixelTail_.text, ",\"perimeter\":1");
        onePixelTail_.length =
            uint16_t(writeTail(momentsFromSums(onePixel), text) - onePixelTail_.text);
    }

    template <size_t N>
    void append(const char (&literal)[N]) { out_ = put(out_, literal); }

    // The integers are those of featuresFromMoments(moments): counts and centroid as int32.
    // The table slot of the text for `moments`, and a request to have it in cache: it is
    // asked for one region ahead, while the region before is written.
    size_t slotOf(const ShapeMoments& moments) const {
        const TailKey key = keyOf(moments);
        uint64_t words[5];
        std::memcpy(words, &key, sizeof key);
        // The moments differ mostly in their exponent bits, at the top of a word, and a
        // product carries bits only upwards: each word is folded down before it is mixed
        // in, and the slot comes from the top bits of the hash.
        uint64_t hash = 0;
        for (uint64_t w : words) hash = (hash ^ w ^ (w >> 32)) * 0x9e3779b97f4a7c15ull;
        return size_t(hash >> (64 - kTailBits));
    }

    void prefetch(size_t slot) const {
        const char* begin = reinterpret_cast<const char*>(&tails_[slot]);
        for (size_t line = 0; line < sizeof(Tail); line += 64) __builtin_prefetch(begin + line);
    }

    // Writes the entry of the next region, one of a single pixel at (x, y): ids run from 1
    // in the order entries are written.
    void onePixelEntry(bool first, int64_t x, int64_t y) {
        char* out = identity(first);
        // Only the centroid differs from one such entry to the next.
        out = put(out, ",\"pixel_area\":1,\"area\":1,\"centroid_X\":");
        out = writeInteger(out, int32_t(x));
        out = put(out, ",\"centroid_Y\":");
        out = writeInteger(out, int32_t(y));
        std::memcpy(out, onePixelTail_.text, onePixelTail_.length);
        out_ = out + onePixelTail_.length;
    }

    // Writes the entry of the next region, of more than one pixel, whose text is asked for
    // at `slot` (slotOf(moments)).
    void entry(bool first, const ShapeMoments& moments, size_t slot) {
        char* out = identity(first);
        char areaText[16] = {};
        const size_t areaLength = size_t(writeInteger(areaText, int32_t(moments.count)) - areaText);
        out = put(out, ",\"pixel_area\":");
        out = putNumber(out, areaText, areaLength);
        out = put(out, ",\"area\":");
        out = putNumber(out, areaText, areaLength);
        out = put(out, ",\"centroid_X\":");
        out = writeInteger(out, int32_t(moments.centroidX));
        out = put(out, ",\"centroid_Y\":");
        out = writeInteger(out, int32_t(moments.centroidY));
        out = put(out, ",\"perimeter\":");
        out = writeInteger(out, int32_t(moments.boundaryCount));
        const Tail& tail = tailOf(moments, slot);
        std::memcpy(out, tail.text, tail.length);
        out_ = out + tail.length;
    }

    char* end() const { return out_; }

private:
    // The start of the next entry, to the id member's value: its id, which the counter
    // gives, twice.
    char* identity(bool first) {
        char* out = out_;
        out = first ? put(out, "\"") : put(out, ",\"");
        const char* const idText = nextId_.advance();
        const size_t idLength = nextId_.length();
        // Copied whole from the counter's buffer: the characters past the number are
        // overwritten by what follows.
        out = putNumber(out, idText, idLength);
        out = put(out, "\":{\"ID\":");
        return putNumber(out, idText, idLength);
    }

    // What the floats depend on, as featuresFromMoments reads it.
    struct TailKey {
        int64_t count;
        int64_t boundaryCount;
        double m20, m02, m11;
    };
    struct Tail {
        TailKey key;
        uint16_t length = 0;  // 0: an empty slot
        char text[kTailBytes];
    };

    template <size_t N>
    static char* put(char* out, const char (&literal)[N]) {
        std::memcpy(out, literal, N - 1);
        return out + N - 1;
    }

    // Copies 16 bytes from `text`: those past `length` land where the next literal goes.
    static char* putNumber(char* out, const char* text, size_t length) {
        std::memcpy(out, text, 16);
        return out + length;
    }

    // The decimal text of a counter from 0, kept as text: one more is, most of the time, a
    // change of the last digit, where writing the number anew takes a division a pair.
    class DecimalCounter {
    public:
        // Counts one more; returns the text, with 16 bytes readable from it.
        const char* advance() {
            size_t k = kLast;
            while (digits_[k] == '9') digits_[k--] = '0';
            if (k < first_) {
                digits_[k] = '1';
                first_ = k;
            } else {
                ++digits_[k];
            }
            return digits_ + first_;
        }
        size_t length() const { return kLast + 1 - first_; }

    private:
        static constexpr size_t kLast = 15;  // room for any 32-bit count
        char digits_[kLast + 1 + 16] = "0000000000000000";
        size_t first_ = kLast;
    };

    static TailKey keyOf(const ShapeMoments& moments) {
        return TailKey{moments.count, moments.boundaryCount, moments.m20, moments.m02,
                       moments.m11};
    }

    const Tail& tailOf(const ShapeMoments& moments, size_t slot) {
        const TailKey key = keyOf(moments);
        Tail& tail = tails_[slot];
        if (tail.length != 0 && std::memcmp(&tail.key, &key, sizeof key) == 0) return tail;
        tail.key = key;
        tail.length = uint16_t(writeTail(moments, tail.text) - tail.text);
        return tail;
    }

    // Writes the text after the integer members of an entry of `moments` at `out`, which
    // has room for kTailBytes; returns the end.
    char* writeTail(const ShapeMoments& moments, char* out) {
        ShapeFeatures f;
        featuresFromMoments(moments, f);
        out = put(out, ",\"thickness\":");
        out = writeFloat(out, f.thickness);
        out = put(out, ",\"length\":");
        out = writeFloat(out, f.length);
        out = put(out, ",\"width\":");
        out = writeFloat(out, f.width);
        // At most 57 characters come before it, so the whole copy stays inside the tail.
        const Shape& shape = shapeOf(moments, f);
        std::memcpy(out, shape.text, sizeof shape.text);
        out += shape.length;
        out = put(out, ",\"elongatedness\":");
        out = writeFloat(out, f.elongatedness);
        out = put(out, ",\"asymmetry\":");
        out = writeFloat(out, f.asymmetry);
        out = put(out, ",\"orientation\":");
        out = writeFloat(out, f.orientation);
        out = put(out, ",\"fractal\":");
        out = writeFloat(out, f.fractal);
        out = put(out, ",\"rectangularity\":");
        out = writeFloat(out, f.rectangularity);
        out = put(out, ",\"ellipticity\":");
        out = writeFloat(out, f.ellipticity);
        out = put(out, ",\"triangularity\":");
        out = writeFloat(out, f.triangularity);
        return put(out, "}");
    }

    // The text of shapeIndex and compactness, which depend on the two counts alone: few
    // pairs of them recur across the tails that miss, so this much smaller table keeps most.
    struct Shape {
        int64_t count = 0;
        int64_t boundaryCount = 0;
        uint8_t length = 0;  // 0: an empty slot
        char text[64] = {};  // copied whole: at most 53 characters are used
    };

    const Shape& shapeOf(const ShapeMoments& moments, const ShapeFeatures& f) {
        const uint64_t hash = uint64_t(moments.count) * 0x9e3779b97f4a7c15ull ^
                              uint64_t(moments.boundaryCount) * 0xc2b2ae3d27d4eb4full;
        Shape& shape = shapes_[size_t(hash >> (64 - kShapeBits))];
        if (shape.length != 0 && shape.count == moments.count &&
            shape.boundaryCount == moments.boundaryCount) {
            return shape;
        }
        shape.count = moments.count;
        shape.boundaryCount = moments.boundaryCount;
        char* out = shape.text;
        out = put(out, ",\"shapeIndex\":");
        out = writeFloat(out, f.shapeIndex);
        out = put(out, ",\"compactness\":");
        out = writeFloat(out, f.compactness);
        shape.length = uint8_t(out - shape.text);
        return shape;
    }

    static constexpr int kShapeBits = 9;
    static constexpr size_t kShapes = size_t(1) << kShapeBits;

    char* out_;
    DecimalCounter nextId_;
    struct {
        uint16_t length = 0;
        char text[16 + kTailBytes];
    } onePixelTail_;  // the text after the centroid of every one-pixel entry
    std::unique_ptr<Tail[]> tails_;
    std::unique_ptr<Shape[]> shapes_;
};

}  // namespace

std::string regionToJSON(const RegionRecord& region, const ShapeFeatures& features) {
    JsonText out(kRecordSizeHint);
    writeRecord(out, region, features);
    return out.take();
}

size_t featureReportBound(const RegionManagement& engine) {
    return 2 + engine.objectRegions().size() * ReportWriter::kEntryBytes;
}

size_t writeJSON(const RegionManagement& engine, char* out) {
    ReportWriter writer(out);
    writer.append("{");
    // A region of more than one pixel is written when the next one arrives, so that its
    // table slot is asked for in time; a one-pixel region needs none and is written at
    // once, after the one pending if there is one. What is pending at the end is written
    // after the pass.
    ShapeMoments pending;
    size_t pendingSlot = 0;
    bool pendingFirst = false, hasPending = false;
    engine.forEachObjectSums([&](size_t first, size_t last, const PixelSums* sums, size_t mask) {
        for (size_t index = first; index < last; ++index) {
            const PixelSums& regionSums = sums[index & mask];
            if (regionSums.boundaryCount == 0) {
                ShapeFeatures features;
                featuresFromSums(regionSums, features);  // reports the empty boundary and throws
            }
            // Object ids run from 1 to the number of regions, in the order of the pass, and
            // entries are written in that order: a pending region is written first.
            if (regionSums.count == 1 && regionSums.boundaryCount == 1) {
                // Its text needs no table: written at once.
                if (hasPending) writer.entry(pendingFirst, pending, pendingSlot);
                writer.onePixelEntry(index == 0, regionSums.sumX, regionSums.sumY);
                hasPending = false;
            } else {
                const ShapeMoments moments = momentsFromSums(regionSums);
                const size_t slot = writer.slotOf(moments);
                writer.prefetch(slot);
                if (hasPending) writer.entry(pendingFirst, pending, pendingSlot);
                pending = moments;
                pendingSlot = slot;
                pendingFirst = index == 0;
                hasPending = true;
            }
        }
    });
    if (hasPending) writer.entry(pendingFirst, pending, pendingSlot);
    writer.append("}");
    return size_t(writer.end() - out);
}

std::string writeJSON(const RegionManagement& engine) {
    // Uninitialised storage for the bound: only the pages written are touched.
    const size_t bound = featureReportBound(engine);
    const std::unique_ptr<char[]> storage(new char[bound]);
    adviseHugePages(storage.get(), bound);
    return std::string(storage.get(), writeJSON(engine, storage.get()));
}

}  // namespace blobscope::reports
