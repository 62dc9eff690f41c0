/*
 * Aborts the process at the first disagreement found in an engine. checkInvariants judges the
 * engine by itself: it checks the ids, regrows the regions into a map from pixel to region id, and
 * hands that map to the label image and boundary checks, whose counts and entries then feed the
 * report checks. Later steps rely on what earlier ones established, so their order matters.
 * checkAgainstNaive instead demands equality with a second labelling, value by value and text by
 * text. Failures go through broken, which prints the context last stored by setCheckContext, so a
 * caller sets it before the work it describes.
 */
#include "engine_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "compact_json.h"
#include "features/feature_names.h"
#include "reports/reports.h"

namespace blobscope::fuzz {
namespace {

// A fixed buffer: a string kept across inputs would look like a leak to libFuzzer.
char checkContext[256];

std::string mismatch(const std::string& what, const std::string& got, const std::string& want) {
    // If one text is a prefix of the other, the loop stops at the shorter length, so `at` never
    // exceeds either size and both substr calls below start within range.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // Up to 60 characters of agreeing text lead in to the difference: at offset 100 the excerpts
    // cover 40 to 199, at offset 10 they start at 0.
    const size_t from = at > 60 ? at - 60 : 0;
    return what + " differs at offset " + std::to_string(at) + "\n  got:  ..." +
           got.substr(from, 160) + "\n  want: ..." + want.substr(from, 160);
}

JsonValue parsed(const std::string& text, const std::string& what) {
    std::string error;
    std::optional<JsonValue> value = parseCompactJson(text, error);
    // FUZZ_REQUIRE builds its message only when the condition fails, and broken does not return,
    // so the dereference below always finds a value.
    FUZZ_REQUIRE(value.has_value(), what + " is not compact JSON: " + error + "\n  " + text.substr(0, 200));
    return *value;
}

// The region id travels with each pixel so that entries gathered region by region compare directly
// with those of the combined report.
struct BoundaryEntry {
    long long id, col, row;
    bool operator==(const BoundaryEntry& o) const { return id == o.id && col == o.col && row == o.row; }
};

// Windows are half-open: with rowBegin 2 and rowEnd 5, rows 2, 3 and 4 are inside and row 5 is
// not.
bool insideWindow(const Window& w, int64_t row, int64_t col) {
    return row >= w.rowBegin && row < w.rowEnd && col >= w.colBegin && col < w.colEnd;
}

// A pixel lies on its region's boundary when a 4-neighbour is outside the window or of
// another value.
bool onBoundary(const RegionManagement& engine, const Window& w, int64_t row, int64_t col,
                int32_t value) {
    const int64_t offsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (const auto& d : offsets) {
        const int64_t r = row + d[0], c = col + d[1];
        // This test comes before the image lookup because a neighbour can have row or column -1,
        // which would turn into a wrong index.
        if (!insideWindow(w, r, c)) return true;
        if (engine.image()[size_t(r) * size_t(engine.cols()) + size_t(c)] != value) return true;
    }
    return false;
}

// The entries of one region's boundary report, checked for keys 0, 1, ... and members
// "col" then "row".
std::vector<BoundaryEntry> boundaryEntries(const RegionManagement& engine, int32_t id) {
    const std::string text = reports::extractBoundary(engine, id);
    FUZZ_REQUIRE(reports::extractBoundary(engine, id) == text, "extractBoundary changed on a second call");
    const JsonValue report = parsed(text, "extractBoundary(" + std::to_string(id) + ")");
    std::vector<BoundaryEntry> entries;
    for (const auto& [key, entry] : report.members) {
        // The key is compared before the entry is appended, so the size is the index expected
        // next: "0" for the first entry, "1" for the second.
        FUZZ_REQUIRE(key == std::to_string(entries.size()), "extractBoundary key " + key + " out of sequence");
        FUZZ_REQUIRE(entry.members.size() == 2 && entry.members[0].first == "col" &&
                         entry.members[1].first == "row",
                     "extractBoundary entry is not {col,row}");
        entries.push_back({id, *entry.integer("col"), *entry.integer("row")});
    }
    return entries;
}

// An engine record in the report's form, written here with printf so that background
// records, which no report shows, are compared in full as well.
std::string recordText(const RegionManagement& engine, const RegionRecord& r) {
    // The field tables supply both the names and the order of the members. The result is compared
    // byte for byte with naiveRecord, so number formats matter: floats carry six significant
    // digits.
    const ShapeFeatures f = engine.featuresOf(r);
    std::string text = std::string("{\"") + kIdName + "\":" + std::to_string(r.id);
    char member[64];
    for (const auto& field : FeatureFields<int32_t>::kIntegers) {
        std::snprintf(member, sizeof member, ",\"%s\":%d", field.name, f.*field.member);
        text += member;
    }
    for (const auto& field : FeatureFields<int32_t>::kFloats) {
        std::snprintf(member, sizeof member, ",\"%s\":%.6g", field.name,
                      double(f.*field.member));
        text += member;
    }
    return text + "}";
}

}  // namespace

// BLOBSCOPE_FUZZ_TRACE=1 prints every step, to follow a saved input through.
void setCheckContext(std::string context) {
    // The environment is read on the first call only; changing the variable later in the process
    // has no effect.
    static const bool trace = std::getenv("BLOBSCOPE_FUZZ_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "step: %s\n", context.c_str());
    // Longer contexts are cut to 255 characters plus the terminator. Passing the text through "%s"
    // keeps a percent sign in it from being read as a format.
    std::snprintf(checkContext, sizeof checkContext, "%s", context.c_str());
}

void broken(const std::string& what) {
    std::fprintf(stderr, "\n*** broken while checking %s:\n%s\n", checkContext, what.c_str());
    // std::abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

bool EngineReadout::operator==(const EngineReadout& o) const {
    return image == o.image && labels == o.labels && featureReport == o.featureReport &&
           allBoundaries == o.allBoundaries && objectCount == o.objectCount;
}

// Copies the image and builds the reports anew, so the result is a snapshot that later operations
// on the engine do not alter. Comparing two of them shows whether a call changed anything
// readable.
EngineReadout readOut(const RegionManagement& engine) {
    return EngineReadout{std::vector<int16_t>(engine.image().begin(), engine.image().end()),
                         engine.writeImage(), reports::writeJSON(engine),
                         reports::extractAllBnd(engine), engine.numRegions()};
}

namespace {

// Ids: objects 1..N, then background N+1..N+M, each map in ascending id. Returns N + M.
int32_t checkIds(const RegionManagement& engine) {
    FUZZ_REQUIRE(size_t(engine.numRegions()) == engine.objectRegions().size(),
                 "numRegions is not the object count");
    // One counter runs through both loops. With 3 objects and 2 background regions it expects 1,
    // 2, 3 and then 4, 5, and the function returns 5.
    int32_t nextId = 1;
    for (const RegionRecord& r : engine.objectRegions()) {
        // The increment may stand inside the macro because FUZZ_REQUIRE evaluates its condition
        // exactly once.
        FUZZ_REQUIRE(r.id == nextId++ && r.value != 0, "object ids are not 1..N or an object has value 0");
    }
    for (const RegionRecord& r : engine.backgroundRegions()) {
        FUZZ_REQUIRE(r.id == nextId++ && r.value == 0, "background ids do not follow the objects");
    }
    return nextId - 1;
}

// The regions, grown again from their records, cover every scanned pixel exactly once:
// returns the id of the region of every pixel, 0 where none.
std::vector<int32_t> checkCover(const RegionManagement& engine, const std::vector<bool>& scanned) {
    const size_t cols = size_t(engine.cols()), count = engine.image().size();
    // 0 can mean "no region" because checkIds has already established that ids start at 1.
    std::vector<int32_t> owner(count, 0);
    for (const RegionMap* map : {&engine.objectRegions(), &engine.backgroundRegions()}) {
        for (const RegionRecord& r : *map) {
            std::vector<Pixel> pixels, boundary;
            // Growing from the seed must reproduce the region by itself, so a wrong seed, window
            // or value in the record shows up as a wrong size, a foreign pixel or an overlap.
            engine.floodFill(engine.windowOf(r), r.seed.row, r.seed.col, r.value, pixels, boundary);
            FUZZ_REQUIRE(int64_t(pixels.size()) == engine.featuresOf(r).pixel_area &&
                             int64_t(boundary.size()) == engine.featuresOf(r).perimeter,
                         "region " + std::to_string(r.id) + " does not have the size or perimeter it reports");
            for (const Pixel& p : pixels) {
                const size_t index = size_t(p.row) * cols + p.col;
                // The window test stands first, so the image is read only for a pixel inside the
                // region's window.
                FUZZ_REQUIRE(insideWindow(engine.windowOf(r), p.row, p.col) && engine.image()[index] == r.value,
                             "region " + std::to_string(r.id) + " holds a pixel outside its window or value");
                // This also catches a pixel that the fill lists twice for the same region, since
                // its first visit has already set the owner.
                FUZZ_REQUIRE(owner[index] == 0, "pixel (" + std::to_string(p.row) + "," +
                                                    std::to_string(p.col) + ") is in two regions");
                owner[index] = r.id;
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // The comparison works both ways: a scanned pixel without a region fails, and so does a
        // region reaching a pixel that no tile covered.
        FUZZ_REQUIRE((owner[i] != 0) == scanned[i],
                     "pixel " + std::to_string(i) + (scanned[i] ? " was scanned but is in no region"
                                                                : " is in a region but lies in no tile"));
    }
    return owner;
}

// The label image shows each object's id on exactly its pixels; returns it and the pixel
// count of every id.
std::pair<std::vector<int32_t>, std::vector<int64_t>> checkLabelImage(
        const RegionManagement& engine, const std::vector<int32_t>& owner) {
    const int32_t objects = engine.numRegions();
    std::vector<int32_t> labels = engine.writeImage();
    FUZZ_REQUIRE(labels.size() == owner.size(), "label image size is not rows * cols");
    // Slot 0 counts the pixels that show no object, so an object's id is its own index.
    std::vector<int64_t> labelCount(size_t(objects) + 1, 0);
    for (size_t i = 0; i < owner.size(); ++i) {
        // Background ids lie above the object count and must show as 0, like pixels without a
        // region. With 3 objects, owner 2 expects label 2, while owners 4 and 0 expect label 0.
        const int32_t want = owner[i] <= objects ? owner[i] : 0;
        FUZZ_REQUIRE(labels[i] == want, "label image shows " + std::to_string(labels[i]) + " at pixel " +
                                            std::to_string(i) + " of region " + std::to_string(owner[i]));
        // The label equals `want` by now and so lies in 0..objects, which keeps this index in
        // range.
        ++labelCount[size_t(labels[i])];
    }
    return {std::move(labels), std::move(labelCount)};
}

// Boundary reports: each pixel in its region and on its edge, and none missing. Returns the
// entries of every object id.
std::vector<std::vector<BoundaryEntry>> checkBoundaryReports(const RegionManagement& engine,
                                                             const std::vector<int32_t>& owner) {
    const size_t cols = size_t(engine.cols());
    const int32_t objects = engine.numRegions();
    // Counts the edge pixels from the image alone, independently of the reports, to give the
    // number each report must reach. A 3x3 region filling its window has 8: only the centre has
    // four neighbours inside and of its value.
    std::vector<int64_t> edgePixels(size_t(objects) + 1, 0);
    for (size_t i = 0; i < owner.size(); ++i) {
        if (owner[i] == 0 || owner[i] > objects) continue;
        // The lookup relies on checkIds: object ids are exactly 1..N, so an owner in that range
        // has a record.
        const RegionRecord& r = *engine.objectRegions().find(owner[i]);
        edgePixels[size_t(r.id)] += onBoundary(engine, engine.windowOf(r), int64_t(i / cols), int64_t(i % cols), r.value);
    }
    std::vector<bool> seen(owner.size(), false);
    // Slot 0 stays empty. checkAllBoundaries can therefore join the slots in order without adding
    // entries that belong to no object.
    std::vector<std::vector<BoundaryEntry>> boundaries(size_t(objects) + 1);
    for (const RegionRecord& r : engine.objectRegions()) {
        auto& entries = boundaries[size_t(r.id)] = boundaryEntries(engine, r.id);
        // checkFeatureReport divides by the number of entries, so an empty list has to be stopped
        // here.
        FUZZ_REQUIRE(!entries.empty(), "region " + std::to_string(r.id) + " has an empty boundary report");
        for (const BoundaryEntry& b : entries) {
            FUZZ_REQUIRE(b.row >= 0 && b.row < engine.rows() && b.col >= 0 && b.col < engine.cols(),
                         "boundary pixel outside the image");
            const size_t index = size_t(b.row) * cols + size_t(b.col);
            FUZZ_REQUIRE(owner[index] == r.id && !seen[index],
                         "boundary pixel not in its region, or listed twice");
            FUZZ_REQUIRE(onBoundary(engine, engine.windowOf(r), b.row, b.col, r.value),
                         "boundary pixel with every neighbour inside and of its value");
            seen[index] = true;
        }
        // The entries are by now known to be distinct, in the region and on its edge, so equal
        // counts mean that none is missing.
        FUZZ_REQUIRE(edgePixels[size_t(r.id)] == int64_t(entries.size()), "boundary report misses edge pixels");
    }
    return boundaries;
}

// The feature report agrees with the label image's counts and the boundary reports.
void checkFeatureReport(const RegionManagement& engine, const std::vector<int64_t>& labelCount,
                        const std::vector<std::vector<BoundaryEntry>>& boundaries) {
    const std::string featureText = reports::writeJSON(engine);
    const JsonValue features = parsed(featureText, "writeJSON");
    // This also bounds the ids counted below, which index labelCount and boundaries.
    FUZZ_REQUIRE(features.members.size() == size_t(engine.numRegions()), "writeJSON does not list every object");
    int32_t id = 0;
    for (const auto& [key, record] : features.members) {
        ++id;
        FUZZ_REQUIRE(key == std::to_string(id), "writeJSON key " + key + " out of order");
        FUZZ_REQUIRE(record.members.size() == kRecordNames.size(), "record without eighteen members");
        for (size_t m = 0; m < kRecordNames.size(); ++m) {
            // Position matters as well as name: member m must be the m-th of kRecordNames, and a
            // number rather than a nested object.
            FUZZ_REQUIRE(record.members[m].first == kRecordNames[m] && !record.members[m].second.isObject,
                         "record member " + std::to_string(m) + " is not " + kRecordNames[m]);
        }
        const auto& boundary = boundaries[size_t(id)];
        long long sumCol = 0, sumRow = 0;
        for (const BoundaryEntry& b : boundary) {
            sumCol += b.col;
            sumRow += b.row;
        }
        const long long nb = (long long)boundary.size();
        // integer() yields nullopt for a missing or non-integer member, which equals no number and
        // so fails here. The centroid is the mean of the boundary pixels, not of the whole region,
        // with the fraction dropped: columns 4, 5 and 5 sum to 14, and 14 / 3 gives 4.
        FUZZ_REQUIRE(record.integer("ID") == id && record.integer("pixel_area") == labelCount[size_t(id)] &&
                         record.integer("area") == labelCount[size_t(id)] &&
                         record.integer("perimeter") == nb && record.integer("centroid_X") == sumCol / nb &&
                         record.integer("centroid_Y") == sumRow / nb,
                     "record of region " + std::to_string(id) + " disagrees with the label image or boundary");
    }
    FUZZ_REQUIRE(reports::writeJSON(engine) == featureText, "writeJSON changed on a second call");
}

// The combined boundary report is the per-region ones, in ascending id, keyed 0, 1, ...
void checkAllBoundaries(const RegionManagement& engine,
                        const std::vector<std::vector<BoundaryEntry>>& boundaries) {
    std::vector<BoundaryEntry> everyBoundary;
    // The slots are indexed by id, so joining them in order yields ascending ids and keeps each
    // region's own entry order.
    for (const auto& entries : boundaries) everyBoundary.insert(everyBoundary.end(), entries.begin(), entries.end());
    const std::string allText = reports::extractAllBnd(engine);
    const JsonValue all = parsed(allText, "extractAllBnd");
    FUZZ_REQUIRE(all.members.size() == everyBoundary.size(), "extractAllBnd entry count");
    for (size_t k = 0; k < all.members.size(); ++k) {
        const auto& [key, entry] = all.members[k];
        // The member count is tested before the names, so the indexing never goes past a short
        // entry.
        FUZZ_REQUIRE(key == std::to_string(k) && entry.members.size() == 3 && entry.members[0].first == "obid" &&
                         entry.members[1].first == "col" && entry.members[2].first == "row",
                     "extractAllBnd entry " + std::to_string(k) + " malformed");
        const BoundaryEntry got{*entry.integer("obid"), *entry.integer("col"), *entry.integer("row")};
        FUZZ_REQUIRE(got == everyBoundary[k], "extractAllBnd entry " + std::to_string(k) +
                                                  " differs from extractBoundary of its region");
    }
    FUZZ_REQUIRE(reports::extractAllBnd(engine) == allText, "extractAllBnd changed on a second call");
}

// Ids that name no object region have empty boundary reports.
void checkUnknownIds(const RegionManagement& engine, int32_t lastId) {
    const int32_t objects = engine.numRegions();
    // Tries both sides of the valid range and the extremes of the type. With 3 objects and 2
    // background regions these are 0, -1, 4, 5 and 6, then the smallest and largest int32_t.
    for (int32_t other : {0, -1, objects + 1, lastId, lastId + 1, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()}) {
        // Without background regions lastId is itself an object's id, which rightly has a
        // boundary, so it is left out.
        if (other >= 1 && other <= objects) continue;
        FUZZ_REQUIRE(reports::extractBoundary(engine, other) == "{}",
                     "extractBoundary(" + std::to_string(other) + ") is not {}");
    }
}

}  // namespace

// checkIds must come first, since the later steps index by id, and checkCover next, since its
// owner map is what labels and boundaries are judged by.
void checkInvariants(const RegionManagement& engine, const std::vector<bool>& scanned) {
    FUZZ_REQUIRE(engine.image().size() == size_t(engine.rows()) * size_t(engine.cols()),
                 "image size is not rows * cols");
    const int32_t objects = engine.numRegions();
    const int32_t lastId = checkIds(engine);
    const std::vector<int32_t> owner = checkCover(engine, scanned);
    const auto [labels, labelCount] = checkLabelImage(engine, owner);
    const auto boundaries = checkBoundaryReports(engine, owner);
    checkFeatureReport(engine, labelCount, boundaries);
    checkAllBoundaries(engine, boundaries);
    // Runs after the reports have been written, so it also shows that producing them left the
    // labels and the object count alone.
    FUZZ_REQUIRE(engine.writeImage() == labels && engine.numRegions() == objects,
                 "writeImage or numRegions changed on a second call");
    checkUnknownIds(engine, lastId);
}

// Goes from coarse to fine: size, pixels, object count and labels come before single records and
// report texts, so a failure names the broadest difference found.
void checkAgainstNaive(const RegionManagement& engine, const NaiveEngine& naive) {
    FUZZ_REQUIRE(engine.rows() == naive.rows() && engine.cols() == naive.cols(), "image size");
    // With both end iterators given, std::equal also fails when the lengths differ.
    FUZZ_REQUIRE(std::equal(engine.image().begin(), engine.image().end(), naive.image().begin(),
                            naive.image().end()),
                 "working image differs from the naive repainting");
    FUZZ_REQUIRE(size_t(engine.numRegions()) == naive.objects().size(),
                 "numRegions " + std::to_string(engine.numRegions()) + ", naive labelling finds " +
                     std::to_string(naive.objects().size()));
    FUZZ_REQUIRE(engine.writeImage() == naive.labelImage(), "label image differs from the naive labelling");

    const auto compareMap = [&](const RegionMap& map, const std::vector<NaiveRegion>& regions,
                                const char* kind) {
        // Equal sizes are required before the loop, because it walks `regions` by index alongside
        // the map.
        FUZZ_REQUIRE(map.size() == regions.size(), std::string(kind) + " region count differs");
        size_t i = 0;
        for (const RegionRecord& r : map) {
            const NaiveRegion& n = regions[i++];
            const Window w = engine.windowOf(r);
            // The seed has to be the first pixel in the naive region's list, so a region that is
            // right but was started from another pixel still fails.
            FUZZ_REQUIRE(r.id == n.id && r.value == n.value && r.seed.row == n.pixels[0].row &&
                             r.seed.col == n.pixels[0].col && w.rowBegin == n.window.rowBegin &&
                             w.rowEnd == n.window.rowEnd && w.colBegin == n.window.colBegin &&
                             w.colEnd == n.window.colEnd,
                         std::string(kind) + " region " + std::to_string(n.id) +
                             " differs in id, value, seed or window");
            const std::string got = recordText(engine, r), want = naiveRecord(n);
            // Text equality covers the whole record at once; its floats thus agree to the six
            // digits printed, not necessarily to the last bit.
            FUZZ_REQUIRE(got == want, mismatch(std::string(kind) + " record " + std::to_string(n.id), got, want));
        }
    };
    compareMap(engine.objectRegions(), naive.objects(), "object");
    compareMap(engine.backgroundRegions(), naive.background(), "background");

    const std::string features = reports::writeJSON(engine), naiveFeatures = naive.featureReport();
    FUZZ_REQUIRE(features == naiveFeatures, mismatch("writeJSON", features, naiveFeatures));
    const std::string all = reports::extractAllBnd(engine), naiveAll = naive.allBoundariesReport();
    FUZZ_REQUIRE(all == naiveAll, mismatch("extractAllBnd", all, naiveAll));
    for (const NaiveRegion& n : naive.objects()) {
        const std::string got = reports::extractBoundary(engine, n.id), want = naive.boundaryReport(n.id);
        FUZZ_REQUIRE(got == want, mismatch("extractBoundary(" + std::to_string(n.id) + ")", got, want));
    }
}

}  // namespace blobscope::fuzz
