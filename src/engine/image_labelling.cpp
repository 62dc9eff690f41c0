#include "engine/image_labelling.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <climits>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace blobscope {
namespace {

// A band: rows [rowBegin, rowEnd) of the image, either one strip window (whole image) or
// the tiles of tile rows [tileRowBegin, tileRowEnd).
struct Band {
    int32_t rowBegin = 0;
    int32_t rowEnd = 0;
    int32_t tileRowBegin = 0;
    int32_t tileRowEnd = 0;
    size_t firstRun = 0;
    size_t runCount = 0;
    size_t pixels = 0;  // of its windows: a bound on its runs
    size_t firstRowSlot = 0;  // of its first window row in rowStarts
    int64_t objectRoots = 0;  // regions seeded in the band, of each kind
    int64_t backgroundRoots = 0;
    int32_t nextObject = 0;  // the ids its regions take, in seed order
    int32_t nextBackground = 0;
    // With several bands: the band's own regions, in seed order, where they start in the
    // order of all bands' regions, and how many objects come before each of them.
    std::vector<LabelledRegion> regions;
    std::vector<int32_t> objectsBefore;
    size_t firstRegion = 0;
    // The band's regions joined to a region seeded before them (band-local index, in
    // ascending order), each with the id it takes.
    std::vector<std::pair<int32_t, int32_t>> joined;
    std::vector<int32_t> joinedObjectsBefore;  // objects among joined[0..k)
};

class BandLayout {
public:
    BandLayout(const TileGeometry& geometry, int threads) : geometry_(geometry) {
        if (!geometry.hasTiles()) return;
        const Window whole = geometry.tile(0, 0);
        if (geometry.isWhole()) {
            const int64_t rows = whole.rowEnd, n = std::min<int64_t>(threads, rows);
            for (int64_t s = 0; s < n; ++s) {
                Band band;
                band.rowBegin = int32_t(s * rows / n);
                band.rowEnd = int32_t((s + 1) * rows / n);
                band.firstRowSlot = size_t(band.rowBegin);
                bands_.push_back(band);
            }
        } else {
            const int64_t down = geometry.tilesDown(), n = std::min<int64_t>(threads, down);
            const size_t slotsPerTileRow = size_t(geometry.tilesAcross()) * size_t(geometry.tileHeight());
            for (int64_t s = 0; s < n; ++s) {
                Band band;
                band.tileRowBegin = int32_t(s * down / n);
                band.tileRowEnd = int32_t((s + 1) * down / n);
                band.rowBegin = band.tileRowBegin * geometry.tileHeight();
                band.rowEnd = band.tileRowEnd * geometry.tileHeight();
                band.firstRowSlot = size_t(band.tileRowBegin) * slotsPerTileRow;
                bands_.push_back(band);
            }
        }
    }

    std::vector<Band>& bands() { return bands_; }
    bool strips() const { return geometry_.isWhole(); }
    size_t rowSlots() const {
        if (bands_.empty()) return 0;
        if (strips()) return size_t(bands_.back().rowEnd);
        return size_t(geometry_.tilesDown()) * size_t(geometry_.tilesAcross()) *
               size_t(geometry_.tileHeight());
    }

    // Calls f(window) for every window of `band`, in tile order.
    template <class F>
    void forEachWindow(const Band& band, F&& f) const {
        if (strips()) {
            const Window whole = geometry_.tile(0, 0);
            f(Window{band.rowBegin, band.rowEnd, whole.colBegin, whole.colEnd});
            return;
        }
        for (int32_t k = band.tileRowBegin; k < band.tileRowEnd; ++k) {
            for (int32_t l = 0; l < geometry_.tilesAcross(); ++l) f(geometry_.tile(k, l));
        }
    }

private:
    const TileGeometry& geometry_;
    std::vector<Band> bands_;
};

// Runs f(band) for every band, the first on the calling thread and each other one on a
// thread of its own where one can be started; the first exception is passed on once all
// are done.
template <class F>
void onEveryBand(std::vector<Band>& bands, F&& f) {
    if (bands.empty()) return;
    if (bands.size() == 1) {
        f(bands[0]);
        return;
    }
    std::vector<std::exception_ptr> errors(bands.size());
    const auto run = [&](size_t b) {
        try {
            f(bands[b]);
        } catch (...) {
            errors[b] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    size_t started = 1;
    try {
        threads.reserve(bands.size() - 1);
        for (; started < bands.size(); ++started) threads.emplace_back(run, started);
    } catch (...) {
        // No thread to spare: the caller takes the bands left over.
    }
    run(0);
    for (size_t b = started; b < bands.size(); ++b) run(b);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

void widen(Box& box, const Box& part) {
    box.rowMax = std::max(box.rowMax, part.rowMax);
    box.colMin = std::min(box.colMin, part.colMin);
    box.colMax = std::max(box.colMax, part.colMax);
}

// Union-find over the regions of all bands, by their index in seed order over the image,
// for the regions along the seams only. The smaller index stays the root, so a root is
// always its component's first region.
class SeamJoin {
public:
    explicit SeamJoin(std::vector<Band>& bands) : bands_(bands) {
        size_t total = 0;
        for (Band& band : bands) {
            band.firstRegion = total;
            total += band.regions.size();
        }
    }

    // Joins the regions of the seam's two rows that touch with the same value.
    void joinSeam(const Run* runs, size_t above, size_t here, const Band& upper, const Band& lower) {
        const size_t rowStart = here;
        size_t i = above, j = here;
        for (;;) {
            if (runs[i].value == runs[j].value) {
                unite(int32_t(upper.firstRegion) + runs[i].label, int32_t(lower.firstRegion) + runs[j].label);
            }
            if (runs[i].colLast < runs[j].colLast) {
                ++i;
            } else if (runs[j].colLast < runs[i].colLast) {
                ++j;
            } else if (++i, ++j; i == rowStart) {
                break;
            }
        }
    }

    // After the seams: every band learns which of its regions were joined to an earlier
    // one, and keeps as roots the others.
    void settleRoots() {
        std::sort(hungUp_.begin(), hungUp_.end());
        for (int32_t x : hungUp_) {
            Band& band = bandOf(x);
            const int32_t local = int32_t(size_t(x) - band.firstRegion);
            band.joined.emplace_back(local, 0);
            (band.regions[size_t(local)].value != 0 ? band.objectRoots : band.backgroundRoots) -= 1;
        }
        for (Band& band : bands_) {
            band.joinedObjectsBefore.resize(band.joined.size() + 1);
            int32_t objects = 0;
            for (size_t k = 0; k < band.joined.size(); ++k) {
                band.joinedObjectsBefore[k] = objects;
                objects += band.regions[size_t(band.joined[k].first)].value != 0;
            }
            band.joinedObjectsBefore.back() = objects;
        }
    }

    // Once every band knows its first ids: the id of every joined region, which is its
    // root's. A root's id follows from its place among the band's roots of its kind.
    void numberJoined() {
        for (Band& band : bands_) {
            for (auto& [local, id] : band.joined) id = idOfRoot(find(int32_t(band.firstRegion) + local));
        }
    }

private:
    int32_t find(int32_t x) const {
        for (auto it = parent_.find(x); it != parent_.end(); it = parent_.find(x)) x = it->second;
        return x;
    }
    void unite(int32_t a, int32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (b < a) std::swap(a, b);
        parent_[b] = a;
        hungUp_.push_back(b);
    }
    Band& bandOf(int32_t x) {
        auto it = std::upper_bound(bands_.begin(), bands_.end(), size_t(x),
                                   [](size_t i, const Band& band) { return i < band.firstRegion; });
        return *(it - 1);
    }
    int32_t idOfRoot(int32_t root) {
        const Band& band = bandOf(root);
        const int32_t local = int32_t(size_t(root) - band.firstRegion);
        const bool object = band.regions[size_t(local)].value != 0;
        const int32_t objectsBefore = band.objectsBefore[size_t(local)];
        // Joined regions of the same kind before it take no id of their own.
        const size_t joinedBefore = size_t(
            std::lower_bound(band.joined.begin(), band.joined.end(), std::pair<int32_t, int32_t>(local, INT32_MIN)) -
            band.joined.begin());
        const int32_t joinedObjects = band.joinedObjectsBefore[joinedBefore];
        const int32_t before = object ? objectsBefore - joinedObjects
                                      : (local - objectsBefore) - (int32_t(joinedBefore) - joinedObjects);
        return (object ? band.nextObject : band.nextBackground) + before;
    }

    std::vector<Band>& bands_;
    std::unordered_map<int32_t, int32_t> parent_;  // of joined regions only
    std::vector<int32_t> hungUp_;
};

// Sizes the maps for the roots of all bands and gives each band the ids of its roots:
// objects 1..N, then background, each in band order. Returns N.
int32_t numberBands(std::vector<Band>& bands, LabellingOutput& out) {
    int64_t objects = 0, background = 0;
    for (const Band& band : bands) {
        objects += band.objectRoots;
        background += band.backgroundRoots;
    }
    out.objects.assign(size_t(objects), 1);
    out.background.assign(size_t(background), int32_t(objects + 1));
    int64_t nextObject = 1, nextBackground = objects + 1;
    for (Band& band : bands) {
        band.nextObject = int32_t(nextObject);
        band.nextBackground = int32_t(nextBackground);
        nextObject += band.objectRoots;
        nextBackground += band.backgroundRoots;
    }
    return int32_t(objects);
}

// One band on the calling thread, filing records as it goes and keeping nothing else.
size_t labelOneBand(ImageView image, const BandLayout& layout, Band& band, Run* runs,
                    int32_t* rowStarts, LabellingOutput& out) {
    size_t next = band.firstRun, slot = band.firstRowSlot;
    layout.forEachWindow(band, [&](const Window& w) {
        const JoinCounts counts = RunLabeller::join(image, w, runs, next, rowStarts + slot);
        next += counts.runs;
        slot += size_t(w.rowEnd - w.rowBegin);
        band.objectRoots += counts.objects;
        band.backgroundRoots += counts.background;
    });
    std::vector<Band> one(1, band);
    const int32_t objects = numberBands(one, out);
    int32_t nextObject = one[0].nextObject, nextBackground = one[0].nextBackground;
    const auto record = [&](int32_t id) -> RegionRecord& {
        return id <= objects ? out.objects.slot(id) : out.background.slot(id);
    };
    // Labels point to smaller indices: in one forward pass every root takes the next id
    // and every other run the id that the run it points at took already.
    for (size_t i = band.firstRun; i < next; ++i) {
        Run& run = runs[i];
        const int32_t up = run.label;
        if (up == int32_t(i)) {
            run.label = run.value != 0 ? nextObject++ : nextBackground++;
            record(run.label) = RegionRecord{run.label, run.value, Pixel{run.row, run.colFirst},
                                             Box{run.row, run.colFirst, run.row, run.colLast}};
            continue;
        }
        run.label = runs[up].label;
        Box& box = record(run.label).box;
        box.rowMax = run.row;
        box.colMin = std::min(box.colMin, run.colFirst);
        box.colMax = std::max(box.colMax, run.colLast);
    }
    return next - band.firstRun;
}

// Makes room for `bound` runs, most of it never touched; false where the system refuses.
bool reserveRuns(RunVector& runs, size_t bound) {
    if (runs.capacity() >= bound) return true;
    try {
        RunVector fresh;
        fresh.reserve(bound);
        runs.swap(fresh);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Gives back to the system the pages of run storage beyond the runs kept, which an earlier
// generation with more runs may have touched.
void releaseTail(RunVector& runs) {
#ifdef __linux__
    constexpr uintptr_t kPage = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(runs.data() + runs.size()) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(runs.data() + runs.capacity()) & ~(kPage - 1);
    if (end > begin + (uintptr_t(1) << 20)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)runs;
#endif
}

}  // namespace

void labelImage(ImageView image, const TileGeometry& geometry, int threads, LabellingOutput out) {
    BandLayout layout(geometry, threads);
    std::vector<Band>& bands = layout.bands();
    const bool several = bands.size() > 1;

    // A window of p pixels has at most p runs. Room for that many is reserved, untouched
    // but where runs are written, so that no pass over the image is spent counting them;
    // where the system refuses so much, the runs are counted first.
    size_t bound = 0;
    for (Band& band : bands) {
        layout.forEachWindow(band, [&](const Window& w) {
            band.pixels += size_t(w.rowEnd - w.rowBegin) * size_t(w.colEnd - w.colBegin);
        });
        band.firstRun = bound;
        bound += band.pixels;
    }
    const bool counted = !reserveRuns(out.runs, bound);
    if (counted) {
        onEveryBand(bands, [&](Band& band) {
            layout.forEachWindow(band, [&](const Window& w) { band.runCount += RunLabeller::countRuns(image, w); });
        });
        bound = 0;
        for (Band& band : bands) {
            band.firstRun = bound;
            bound += band.runCount;
            band.runCount = 0;
        }
    }
    out.runs.resize(bound);
    out.rowStarts.assign(layout.rowSlots() + 1, 0);
    Run* runs = out.runs.data();
    int32_t* rowStarts = out.rowStarts.data();
    // Keeps the runs written, and marks their end. One band gives back the pages beyond
    // them; several bands write beyond them every time, and keep those pages for the next
    // generation rather than fault them in again.
    const auto finish = [&](size_t total) {
        out.runs.resize(total);
        if (!several) releaseTail(out.runs);
        out.rowStarts.back() = int32_t(total);
    };

    if (bands.empty()) {
        finish(0);
        out.objects.assign(0, 1);
        out.background.assign(0, 1);
        return;
    }
    if (!several) {
        finish(labelOneBand(image, layout, bands[0], runs, rowStarts, out));
        return;
    }

    onEveryBand(bands, [&](Band& band) {
        // At most one region per pixel, and on most images far fewer: room for half of the
        // band's pixels, most of it never touched, spares the copies (and fresh pages) of
        // growing on images of small regions.
        band.regions.reserve(band.pixels / 2 + 1024);
        size_t next = band.firstRun, slot = band.firstRowSlot;
        layout.forEachWindow(band, [&](const Window& w) {
            next += RunLabeller::labelInto(image, w, runs, next, rowStarts + slot, band.regions);
            slot += size_t(w.rowEnd - w.rowBegin);
        });
        band.runCount = next - band.firstRun;
        band.objectsBefore.resize(band.regions.size());
        int32_t objects = 0;
        for (size_t k = 0; k < band.regions.size(); ++k) {
            band.objectsBefore[k] = objects;
            objects += band.regions[k].value != 0;
        }
        band.objectRoots = objects;
        band.backgroundRoots = int64_t(band.regions.size()) - objects;
    });
    // The bands' runs close up behind each other, now that their counts are known.
    size_t total = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        Band& band = bands[b];
        if (band.firstRun != total) {
            std::memmove(runs + total, runs + band.firstRun, band.runCount * sizeof(Run));
            const size_t slotEnd = b + 1 < bands.size() ? bands[b + 1].firstRowSlot : out.rowStarts.size() - 1;
            const int32_t shift = int32_t(band.firstRun - total);
            for (size_t k = band.firstRowSlot; k < slotEnd; ++k) rowStarts[k] -= shift;
            band.firstRun = total;
        }
        total += band.runCount;
    }
    finish(total);
    runs = out.runs.data();
    SeamJoin join(bands);
    if (layout.strips()) {
        for (size_t b = 1; b < bands.size(); ++b) {
            const int32_t seamRow = bands[b].rowBegin;
            join.joinSeam(runs, size_t(rowStarts[seamRow - 1]), size_t(rowStarts[seamRow]), bands[b - 1], bands[b]);
        }
    }
    join.settleRoots();
    const int32_t objects = numberBands(bands, out);
    join.numberJoined();
    const auto record = [&](int32_t id) -> RegionRecord& {
        return id <= objects ? out.objects.slot(id) : out.background.slot(id);
    };
    // Each band files its roots and relabels its runs on its own thread.
    onEveryBand(bands, [&](Band& band) {
        std::vector<int32_t> ids(band.regions.size());
        auto joined = band.joined.begin();
        for (size_t k = 0; k < band.regions.size(); ++k) {
            if (joined != band.joined.end() && size_t(joined->first) == k) {
                ids[k] = (joined++)->second;
                continue;
            }
            const LabelledRegion& r = band.regions[k];
            const int32_t id = r.value != 0 ? band.nextObject++ : band.nextBackground++;
            ids[k] = id;
            record(id) = RegionRecord{id, r.value, r.seed, r.box};
        }
        for (size_t i = band.firstRun; i < band.firstRun + band.runCount; ++i) {
            runs[i].label = ids[size_t(runs[i].label)];
        }
    });
    // A joined region widens the box of its root, filed by another band.
    for (Band& band : bands) {
        for (const auto& [local, id] : band.joined) widen(record(id).box, band.regions[size_t(local)].box);
        std::vector<LabelledRegion>().swap(band.regions);
    }
}

}  // namespace blobscope
