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

}  // namespace

std::string regionToJSON(const RegionRecord& region, const ShapeFeatures& features) {
    JsonText out(kRecordSizeHint);
    writeRecord(out, region, features);
    return out.take();
}

std::string writeJSON(const RegionManagement& engine) {
    const RegionMap& regions = engine.objectRegions();
    JsonText out(2 + regions.size() * (kRecordSizeHint + 16));
    out << "{";
    const std::vector<PixelSums> sums = engine.objectSums();
    bool first = true;
    ShapeFeatures features;
    for (const RegionRecord& region : regions) {
        out << (first ? "\"" : ",\"") << int64_t(region.id) << "\":";
        featuresFromSums(sums[size_t(region.id - 1)], features);
        writeRecord(out, region, features);
        first = false;
    }
    out << "}";
    return out.take();
}

}  // namespace blobscope::reports
