/*
 * Writes boundary pixels as one JSON object whose keys are running numbers, either for a single
 * object region or for all of them.
 */
#include "reports/json_text.h"
#include "reports/reports.h"

namespace blobscope::reports {
namespace {

constexpr size_t kEntrySizeHint = 40;

}  // namespace

std::string extractBoundary(const RegionManagement& engine, int32_t id) {
    const RegionRecord* region = engine.objectRegions().find(id);
    // An unknown id gives an empty object, not an error.
    if (region == nullptr) return "{}";
    std::vector<Pixel> boundary;
    engine.boundaryOf(*region, boundary);
    JsonText out(2 + boundary.size() * kEntrySizeHint);
    out << "{";
    int64_t key = 0;
    for (const Pixel& p : boundary) {
        // The comma goes before every entry but the first, giving "0":{"col":3,"row":5} and then
        // ,"1":{...} with no trailing comma.
        out << (key == 0 ? "\"" : ",\"") << key << "\":{\"col\":" << int64_t(p.col)
            << ",\"row\":" << int64_t(p.row) << "}";
        ++key;
    }
    out << "}";
    return out.take();
}

std::string extractAllBnd(const RegionManagement& engine) {
    // A first guess at the size; the text grows as needed.
    JsonText out(2 + engine.objectRegions().size() * 4 * (kEntrySizeHint + 12));
    out << "{";
    // Runs on across regions, so keys never repeat: after a region with 4 boundary pixels, the
    // next starts at key 4.
    int64_t key = 0;
    std::vector<Pixel> boundary;
    for (const RegionRecord& region : engine.objectRegions()) {
        // One vector serves all regions; clearing it keeps its capacity.
        boundary.clear();
        engine.boundaryOf(region, boundary);
        for (const Pixel& p : boundary) {
            out << (key == 0 ? "\"" : ",\"") << key << "\":{\"obid\":" << int64_t(region.id)
                << ",\"col\":" << int64_t(p.col) << ",\"row\":" << int64_t(p.row) << "}";
            ++key;
        }
    }
    out << "}";
    return out.take();
}

}  // namespace blobscope::reports
