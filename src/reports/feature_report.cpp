#include <cstring>
#include <memory>
#include <string_view>

#include "reports/json_text.h"
#include "reports/reports.h"

namespace blobscope::reports {
namespace {

constexpr size_t kRecordSizeHint = 400;

void writeRecord(JsonText& out, const RegionRecord& region, const ShapeFeatures& f) {
    out << "{\"ID\":" << int64_t(region.id)
        << ",\"pixel_area\":" << int64_t(f.pixel_area)
        << ",\"area\":" << int64_t(f.area)
        << ",\"centroid_X\":" << int64_t(f.centroid_X)
        << ",\"centroid_Y\":" << int64_t(f.centroid_Y)
        << ",\"perimeter\":" << int64_t(f.perimeter)
        << ",\"thickness\":" << f.thickness
        << ",\"length\":" << f.length
        << ",\"width\":" << f.width
        << ",\"shapeIndex\":" << f.shapeIndex
        << ",\"compactness\":" << f.compactness
        << ",\"elongatedness\":" << f.elongatedness
        << ",\"asymmetry\":" << f.asymmetry
        << ",\"orientation\":" << f.orientation
        << ",\"fractal\":" << f.fractal
        << ",\"rectangularity\":" << f.rectangularity
        << ",\"ellipticity\":" << f.ellipticity
        << ",\"triangularity\":" << f.triangularity << "}";
}

// Writes the records of a whole report. The text after the integer members depends only on
// the twelve floats, and regions of the same shape share them wherever they lie, so that
// text is kept in a small table keyed by the floats' bits.
class ReportWriter {
public:
    // The head of an entry: 73 characters of keys and seven integers of at most 11
    // characters; the tail: at most 312 characters.
    static constexpr size_t kHeadBytes = 73 + 7 * 11;
    static constexpr size_t kTailBytes = 320;
    static constexpr size_t kEntryBytes = kHeadBytes + kTailBytes;

    // Writes at `out`, which has room for 2 + regions * kEntryBytes characters.
    explicit ReportWriter(char* out) : out_(out), tails_(std::make_unique<Tail[]>(kTails)) {}

    template <size_t N>
    void append(const char (&literal)[N]) { out_ = put(out_, literal); }

    void entry(bool first, const RegionRecord& region, const ShapeFeatures& f) {
        char* out = out_;
        out = first ? put(out, "\"") : put(out, ",\"");
        out = writeInteger(out, region.id);
        out = put(out, "\":{\"ID\":");
        out = writeInteger(out, region.id);
        out = put(out, ",\"pixel_area\":");
        out = writeInteger(out, f.pixel_area);
        out = put(out, ",\"area\":");
        out = writeInteger(out, f.area);
        out = put(out, ",\"centroid_X\":");
        out = writeInteger(out, f.centroid_X);
        out = put(out, ",\"centroid_Y\":");
        out = writeInteger(out, f.centroid_Y);
        out = put(out, ",\"perimeter\":");
        out = writeInteger(out, f.perimeter);
        const Tail& tail = tailOf(f);
        std::memcpy(out, tail.text, tail.length);
        out_ = out + tail.length;
    }

    char* end() const { return out_; }

private:
    struct Tail {
        float key[12];
        uint16_t length = 0;  // 0: an empty slot
        char text[kTailBytes];
    };

    template <size_t N>
    static char* put(char* out, const char (&literal)[N]) {
        std::memcpy(out, literal, N - 1);
        return out + N - 1;
    }

    const Tail& tailOf(const ShapeFeatures& f) {
        const float key[12] = {f.thickness,     f.length,        f.width,     f.shapeIndex,
                               f.compactness,   f.elongatedness, f.asymmetry, f.orientation,
                               f.fractal,       f.rectangularity, f.ellipticity, f.triangularity};
        uint32_t words[12];
        std::memcpy(words, key, sizeof key);
        uint64_t hash = 1469598103934665603ull;
        for (uint32_t w : words) hash = (hash ^ w) * 1099511628211ull;
        Tail& tail = tails_[size_t(hash >> 40) & (kTails - 1)];
        if (tail.length != 0 && std::memcmp(tail.key, key, sizeof key) == 0) return tail;
        std::memcpy(tail.key, key, sizeof key);
        char* out = tail.text;
        out = put(out, ",\"thickness\":");
        out = writeFloat(out, f.thickness);
        out = put(out, ",\"length\":");
        out = writeFloat(out, f.length);
        out = put(out, ",\"width\":");
        out = writeFloat(out, f.width);
        out = put(out, ",\"shapeIndex\":");
        out = writeFloat(out, f.shapeIndex);
        out = put(out, ",\"compactness\":");
        out = writeFloat(out, f.compactness);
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
        out = put(out, "}");
        tail.length = uint16_t(out - tail.text);
        return tail;
    }

    static constexpr size_t kTails = 4096;  // a power of two

    char* out_;
    std::unique_ptr<Tail[]> tails_;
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
    const RegionMap& regions = engine.objectRegions();
    const std::vector<PixelSums> sums = engine.objectSums();
    ReportWriter writer(out);
    writer.append("{");
    bool first = true;
    ShapeFeatures features;
    for (const RegionRecord& region : regions) {
        featuresFromSums(sums[size_t(region.id - 1)], features);
        writer.entry(first, region, features);
        first = false;
    }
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
