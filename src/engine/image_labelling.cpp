#include "engine/image_labelling.h"

#include "runtime/row_bands.h"
#include "runtime/run_writing.h"

#include <algorithm>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace blobscope {
namespace {

// A root of a band that a seam joined to a root before it (its component's first run), and
// what the band's filing pass collects of its component.
struct Joined {
    int32_t run = 0;         // within its band
    size_t finalRoot = 0;    // index among all runs
    int32_t lastRun = 0;     // the last run of the band that took its mark
    Box box;                 // of its runs in the band
};

// A band: rows [rowBegin, rowEnd) of the image, either one strip window (whole image) or
// the tiles of tile rows [tileRowBegin, tileRowEnd).
struct Band {
    int32_t rowBegin = 0;
    int32_t rowEnd = 0;
    int32_t tileRowBegin = 0;
    int32_t tileRowEnd = 0;
    size_t firstRun = 0;      // of its runs once they lie behind each other
    size_t scratchRun = 0;    // where it is joined, before its runs are filed into place
    size_t runCount = 0;
    size_t pixels = 0;  // of its windows: a bound on its runs
    size_t windowRows = 0;  // of its windows, each of which has a run a row at least
    size_t capacity = 0;    // the runs it may write where it is joined
    size_t firstRowSlot = 0;  // of its first window row in rowStarts
    int64_t objectRoots = 0;  // regions seeded in the band, of each kind
    int64_t backgroundRoots = 0;
    int32_t nextObject = 0;  // the ids its regions take, in seed order
    int32_t nextBackground = 0;
    // With several bands: the band's roots that a seam joined to a root before them, in
    // ascending order, as run indices within the band.
    std::vector<Joined> joined;
};

class BandLayout {
public:
    BandLayout(const TileGeometry& geometry, int threads, int64_t minBandPixels)
        : geometry_(geometry) {
        if (!geometry.hasTiles()) return;
        const Window whole = geometry.tile(0, 0);
        const int64_t n = labellingBands(geometry, threads, minBandPixels);
        if (geometry.isWhole()) {
            const int64_t rows = whole.rowEnd;
            for (int64_t s = 0; s < n; ++s) {
                Band band;
                band.rowBegin = int32_t(s * rows / n);
                band.rowEnd = int32_t((s + 1) * rows / n);
                band.firstRowSlot = size_t(band.rowBegin);
                bands_.push_back(band);
            }
        } else {
            const int64_t down = geometry.tilesDown();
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
// thread of its own where one can be started.
template <class F>
void onEveryBand(std::vector<Band>& bands, F&& f) {
    onThreads(bands.size(), [&](size_t b) { f(bands[b]); });
}

void widen(Box& box, const Box& part) {
    box.rowMax = std::max(box.rowMax, part.rowMax);
    box.colMin = std::min(box.colMin, part.colMin);
    box.colMax = std::max(box.colMax, part.colMax);
}

// Union-find over the roots of the runs along the seams between strips, by their index among
// all runs; within a band, runs are joined by their labels (band-relative run indices). The
// smaller index stays the root, so a root is always its component's first run. A root that
// meets a seam takes a slot of its own, found without a search: while the seams are joined,
// its label holds -2 - slot (labels are otherwise never negative), and settleRoots() gives
// it its index back.
class SeamJoin {
public:
    SeamJoin(std::vector<Band>& bands, Run* runs, Connectivity connectivity, bool background)
        : bands_(bands), runs_(runs), eight_(connectivity == Connectivity::eight),
          background_(background) {}

    // Joins the components of the seam's two rows that touch with the same value (object
    // runs also at a corner, when 8-connected; background runs only where the background is
    // joined): the last row of `upper`, from its run `lastRow` on, and the first row of
    // `lower`. `same` tells runs of equal kept values apart (SameValue).
    template <class Same>
    void joinSeam(const Band& upper, size_t lastRow, const Band& lower, const Same& same) {
        const Run* above = runs_ + upper.scratchRun;
        const Run* here = runs_ + lower.scratchRun;
        size_t i = lastRow, j = 0;
        for (;;) {
            if (above[i].value == here[j].value && (background_ || above[i].value != 0) &&
                same(above[i], here[j])) {
                unite(slotOf(upper, i), slotOf(lower, j));
            }
            if (above[i].colLast < here[j].colLast) {
                ++i;
            } else if (here[j].colLast < above[i].colLast) {
                ++j;
            } else {
                if (eight_ && i + 1 < upper.runCount) {
                    const Run& a = above[i];
                    const Run& h = here[j];
                    if (a.value != 0 && a.value == here[j + 1].value && same(a, here[j + 1])) {
                        unite(slotOf(upper, i), slotOf(lower, j + 1));
                    }
                    if (h.value != 0 && h.value == above[i + 1].value && same(h, above[i + 1])) {
                        unite(slotOf(upper, i + 1), slotOf(lower, j));
                    }
                }
                if (++i, ++j; i == upper.runCount) break;
            }
        }
    }

    // After the seams: the roots that met a seam take their indices back as labels, and
    // every band learns which of its roots were joined to an earlier one, and counts them
    // out of its roots.
    void settleRoots() {
        std::vector<std::pair<size_t, size_t>> hungUp;  // (index among all runs, slot)
        for (size_t k = 0; k < slots_.size(); ++k) {
            Slot& slot = slots_[k];
            runs_[bands_[slot.band].scratchRun + size_t(slot.run)].label = slot.run;
            if (slot.parent != int32_t(k)) hungUp.emplace_back(slot.global, k);
        }
        std::sort(hungUp.begin(), hungUp.end());
        for (const auto& [global, k] : hungUp) {
            const Slot& slot = slots_[k];
            Band& band = bands_[slot.band];
            Joined joined;
            joined.run = slot.run;
            joined.finalRoot = slots_[size_t(find(int32_t(k)))].global;
            joined.lastRun = joined.run;
            band.joined.push_back(joined);
            const Run& root = runs_[band.scratchRun + size_t(joined.run)];
            (root.value != 0 ? band.objectRoots : band.backgroundRoots) -= 1;
        }
    }

private:
    struct Slot {
        size_t global;   // the root's index among all runs
        uint32_t band;
        int32_t run;     // within its band
        int32_t parent;  // a slot
    };

    // The slot of the root of the band's run `run` (within the band), taken where it has none.
    int32_t slotOf(const Band& band, size_t run) {
        Run* const base = runs_ + band.scratchRun;
        int32_t x = int32_t(run);
        for (int32_t up = base[x].label; up >= 0 && up != x; up = base[x].label) x = up;
        // The path walked points at the root from now on: along a seam, the runs of one
        // component are met again and again.
        for (int32_t y = int32_t(run); y != x;) {
            const int32_t up = base[y].label;
            base[y].label = x;
            y = up;
        }
        if (base[x].label < 0) return -2 - base[x].label;
        const auto slot = int32_t(slots_.size());
        slots_.push_back(Slot{band.firstRun + size_t(x), uint32_t(&band - bands_.data()), x, slot});
        base[x].label = -2 - slot;
        return slot;
    }
    int32_t find(int32_t x) {
        while (slots_[size_t(x)].parent != x) {
            const int32_t up = slots_[size_t(slots_[size_t(x)].parent)].parent;
            slots_[size_t(x)].parent = up;
            x = up;
        }
        return x;
    }
    void unite(int32_t a, int32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (slots_[size_t(b)].global < slots_[size_t(a)].global) std::swap(a, b);
        slots_[size_t(b)].parent = a;
    }

    std::vector<Band>& bands_;
    Run* runs_;
    bool eight_;
    bool background_;
    std::vector<Slot> slots_;  // of roots that met a seam
};

// Sizes the maps for the roots of all bands and gives each band the ids of its roots:
// objects 1..N, then background, each in band order. Returns N.
int32_t numberBands(std::vector<Band>& bands, LabellingOutput& out) {
    int64_t objects = 0, background = 0;
    for (const Band& band : bands) {
        objects += band.objectRoots;
        background += band.backgroundRoots;
    }
    out.objects.assign(out.records ? size_t(objects) : 0, 1);
    out.background.assign(out.records ? size_t(background) : 0, int32_t(objects + 1));
    int64_t nextObject = 1, nextBackground = objects + 1;
    for (Band& band : bands) {
        band.nextObject = int32_t(nextObject);
        band.nextBackground = int32_t(nextBackground);
        nextObject += band.objectRoots;
        nextBackground += band.backgroundRoots;
    }
    return int32_t(objects);
}

// Where roots are filed: the records of a labelling with `out.records`, ids 1..objects for
// object regions and beyond them for the background. The one place that writes a record
// and widens a box, for one band and for several alike.
class Filing {
public:
    Filing(LabellingOutput& out, int32_t objects) : out_(out), objects_(objects) {}

    // Files root `run`, which has just taken its id, as a region seeded at its first pixel.
    void fileRoot(const Run& run) const {
        record(run.label) = RegionRecord{run.label, run.value, Pixel{run.row, run.colFirst},
                                         Box{run.row, run.colFirst, run.row, run.colLast}};
    }
    // Widens the box of the region that `run`, after its root in scan order, belongs to.
    void widen(const Run& run) const { widenBy(record(run.label).box, run); }
    // Widens `box` by a run that comes after every run it holds in scan order.
    static void widenBy(Box& box, const Run& run) {
        box.rowMax = run.row;
        box.colMin = std::min(box.colMin, run.colFirst);
        box.colMax = std::max(box.colMax, run.colLast);
    }
    RegionRecord& record(int32_t id) const {
        return id <= objects_ ? out_.objects.slot(id) : out_.background.slot(id);
    }

private:
    LabellingOutput& out_;
    int32_t objects_;
};

// Joins the windows of `band` into runs[first], ... and counts its roots; returns the runs
// written. Nothing is written at runs[first + band.capacity] or beyond, whatever the image
// holds by now: each window leaves room for one run in every row of the windows after it.
template <class T>
size_t joinBand(PixelView<T> image, const BandLayout& layout, Band& band, Run* runs,
                size_t first, int32_t* rowStarts, Connectivity connectivity, bool background) {
    const size_t limit = first + band.capacity;
    size_t next = first, slot = band.firstRowSlot, rowsLeft = band.windowRows;
    layout.forEachWindow(band, [&](const Window& w) {
        rowsLeft -= size_t(w.rowEnd - w.rowBegin);
        const JoinCounts counts =
            RunLabeller::join(image, w, runs, next, limit - rowsLeft, rowStarts + slot, connectivity,
                              background);
        next += counts.runs;
        slot += size_t(w.rowEnd - w.rowBegin);
        band.objectRoots += counts.objects;
        band.backgroundRoots += counts.background;
    });
    return next - first;
}

// Gives the `count` runs of `band` at `runs` (labels band-relative run indices) their ids,
// object roots taking `nextObject` on in order and background runs 0, and writes them to
// out.labels (where set) in the same pass. `hung` lists the band's roots that seams joined
// to an earlier root, in ascending order, with the ids they take.
struct HungRoot {
    int32_t run = 0;
    int32_t id = 0;
};

void giveIdsAndWrite(const BandLayout& layout, const Band& band, Run* runs, size_t count,
                     const std::vector<HungRoot>& hung, int32_t nextObject,
                     const LabellingOutput& out) {
    auto nextHung = hung.begin();
    int32_t hungAt = nextHung != hung.end() ? nextHung->run : -1;
    const auto giveIds = [&](auto&& onId) {
        for (size_t i = 0; i < count; ++i) {
            // Without a branch: on an image of small regions, whether a run is a root
            // cannot be foreseen. A root's own label is still its index here.
            Run& run = runs[i];
            const int32_t up = run.label;
            const int32_t upId = runs[up].label;
            const int32_t isRoot = int32_t(up == int32_t(i));
            const int32_t isNew = isRoot & int32_t(run.value != 0);
            run.label = (upId & (isRoot - 1)) | (nextObject & -isNew);
            nextObject += isNew;
            if (int32_t(i) == hungAt) {  // seldom: a root only at a seam
                run.label = nextHung->id;
                --nextObject;
                ++nextHung;
                hungAt = nextHung != hung.end() ? nextHung->run : -1;
            }
            onId(run);
        }
    };
    if (out.labels == nullptr) {
        giveIds([](const Run&) {});
        return;
    }
    // Runs are written in order, so each may spill over the pixels after it, but not past
    // the band's last row, which another thread may write.
    size_t width = 0;  // of the whole-image window
    layout.forEachWindow(band, [&](const Window& w) { width = size_t(w.colEnd - w.colBegin); });
    int32_t* const labels = out.labels;
    if (!out.streamLabels) {
        const int32_t* const end = labels + size_t(band.rowEnd) * width;
        giveIds([&](const Run& run) {
            writeRunSpilling(labels + size_t(run.row) * width + run.colFirst,
                             size_t(run.colLast - run.colFirst + 1), run.label, end);
        });
        return;
    }
    // Each row is written into a row that stays cached, then streamed out.
    std::vector<int32_t> cached(width + 64 / sizeof(int32_t));
    const int32_t* const end = cached.data() + cached.size();
    int32_t row = int32_t(band.rowBegin);
    giveIds([&](const Run& run) {
        if (run.row != row) {
            copyStreaming(cached.data(), labels + size_t(row) * width, width);
            row = run.row;
        }
        writeRunSpilling(cached.data() + run.colFirst, size_t(run.colLast - run.colFirst + 1),
                         run.label, end);
    });
    copyStreaming(cached.data(), labels + size_t(row) * width, width);
    finishStreaming();
}

// What labelling one band on the calling thread leaves: its runs and its object regions.
struct OneBand {
    size_t runs = 0;
    int32_t objects = 0;
};

// One band on the calling thread, filing records as it goes and keeping nothing else.
template <class T>
OneBand labelOneBand(PixelView<T> image, const BandLayout& layout, Band& band, Run* runs,
                     int32_t* rowStarts, LabellingOutput& out, Connectivity connectivity) {
    const size_t next =
        band.firstRun +
        joinBand(image, layout, band, runs, band.firstRun, rowStarts, connectivity, out.records);
    std::vector<Band> one(1, band);
    const int32_t objects = numberBands(one, out);
    int32_t nextObject = one[0].nextObject, nextBackground = one[0].nextBackground;
    if (!out.records) {
        giveIdsAndWrite(layout, band, runs + band.firstRun, next - band.firstRun, {}, nextObject,
                        out);
        return OneBand{next - band.firstRun, objects};
    }
    const Filing filing(out, objects);
    // Labels point to smaller indices: in one forward pass every root takes the next id
    // and every other run the id that the run it points at took already.
    for (size_t i = band.firstRun; i < next; ++i) {
        Run& run = runs[i];
        const int32_t up = run.label;
        if (up == int32_t(i)) {
            run.label = run.value != 0 ? nextObject++ : nextBackground++;
            filing.fileRoot(run);
            continue;
        }
        run.label = runs[up].label;
        filing.widen(run);
    }
    return OneBand{next - band.firstRun, objects};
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

// The marks of joined roots become the ids of their final roots, filed by bands before
// them, which widen their boxes (one after another: bands share records). Then each band
// rewrites its marked runs on its own thread: a mark's runs lie from its root to its last
// run, and overlapping stretches are visited once. On an image with a component that spans
// every band, that is nearly every run, too many for one thread.
void resolveMarks(std::vector<Band>& bands, Run* runs, const LabellingOutput& out,
                  const Filing& filing) {
    std::vector<std::vector<int32_t>> ids(bands.size());
    for (size_t b = 0; b < bands.size(); ++b) {
        const Band& band = bands[b];
        ids[b].resize(band.joined.size());
        for (size_t k = 0; k < band.joined.size(); ++k) {
            const Joined& mark = band.joined[k];
            ids[b][k] = runs[mark.finalRoot].label;
            if (out.records) widen(filing.record(ids[b][k]).box, mark.box);
        }
    }
    onThreads(bands.size(), [&](size_t b) {
        Band& band = bands[b];
        Run* const base = runs + band.firstRun;
        int32_t from = 0;
        for (size_t k = 0; k < band.joined.size();) {
            int32_t begin = std::max(from, band.joined[k].run), end = band.joined[k].lastRun + 1;
            for (++k; k < band.joined.size() && band.joined[k].run < end; ++k) {
                end = std::max(end, band.joined[k].lastRun + 1);
            }
            for (int32_t i = begin; i < end; ++i) {
                if (base[i].label < 0) base[i].label = ids[b][size_t(-1 - base[i].label)];
            }
            from = end;
        }
        std::vector<Joined>().swap(band.joined);
    });
}

}  // namespace

int64_t labellingBands(const TileGeometry& geometry, int threads, int64_t minBandPixels) {
    if (!geometry.hasTiles()) return 0;
    const Window tile = geometry.tile(0, 0);
    const int64_t tilePixels = int64_t(tile.rowEnd - tile.rowBegin) * (tile.colEnd - tile.colBegin);
    const int64_t tiles = int64_t(geometry.tilesDown()) * geometry.tilesAcross();
    const int64_t units = geometry.isWhole() ? tile.rowEnd - tile.rowBegin : geometry.tilesDown();
    return bandCount(units, tilePixels * tiles, threads, minBandPixels);
}

namespace {

// Sizes every band and makes room for its runs. A window of p pixels has at most p runs.
// Room for that many is reserved, untouched but where runs are written, so that no pass
// over the image is spent counting them; where the system refuses so much (or a test asks
// for it), the runs are counted first, and true is returned. With several bands, the first
// is joined where its runs will stay and every other one beyond all final places, so that
// each band can file its runs into place on its own thread while the others still read
// theirs; counted bands are joined where their runs stay.
template <class T>
bool reserveBands(PixelView<T> image, const BandLayout& layout, std::vector<Band>& bands,
                  LabellingOutput& out) {
    size_t reserved = 0;
    for (Band& band : bands) {
        layout.forEachWindow(band, [&](const Window& w) {
            band.pixels += size_t(w.rowEnd - w.rowBegin) * size_t(w.colEnd - w.colBegin);
            band.windowRows += size_t(w.rowEnd - w.rowBegin);
        });
        band.capacity = band.pixels;
        reserved += band.pixels;
    }
    for (size_t b = 0; b < bands.size(); ++b) {
        bands[b].scratchRun = b == 0 ? 0 : reserved;
        if (b > 0) reserved += bands[b].pixels;
    }
    const bool counted = out.afterCounting || !reserveRuns(out.runs, reserved);
    if (counted) {
        // In room for the runs counted: another thread may change the image meanwhile, and
        // the bands' joins never write past it.
        onEveryBand(bands, [&](Band& band) {
            size_t count = 0;
            layout.forEachWindow(band, [&](const Window& w) { count += RunLabeller::countRuns(image, w); });
            band.capacity = count;
        });
        reserved = 0;
        for (Band& band : bands) {
            band.scratchRun = reserved;
            reserved += band.capacity;
        }
        if (out.afterCounting) out.afterCounting();
    }
    out.runs.resize(reserved);
    out.rowStarts.assign(layout.rowSlots() + 1, 0);
    return counted;
}

// The runs of a strip's first and last rows, which its seams meet, point at their roots,
// still on the strip's own thread: the seams are joined on one thread, and the way from a
// run to its root would be walked there anew for every run, most of it out of the caches.
void pointRowsAtRoots(const Band& band, Run* runs, const int32_t* rowStarts) {
    const auto count = int32_t(band.runCount);
    const int32_t firstRowEnd = band.rowEnd - band.rowBegin > 1 ? rowStarts[band.rowBegin + 1] : count;
    const int32_t lastRowBegin = rowStarts[band.rowEnd - 1];
    for (int32_t i = 0; i < firstRowEnd; ++i) runs[i].label = findRoot(runs, i);
    for (int32_t i = std::max(lastRowBegin, firstRowEnd); i < count; ++i) {
        runs[i].label = findRoot(runs, i);
    }
}

// After every band is joined: gives the bands their final places, one after another, joins
// the seams between strips where the bands were joined, makes the row starts indices among
// all runs, and settles which roots the seams hung up. Returns the runs of all bands.
template <class T>
size_t joinSeams(PixelView<T> image, const BandLayout& layout, std::vector<Band>& bands,
                 LabellingOutput& out, Connectivity connectivity) {
    size_t total = 0;
    for (Band& band : bands) {
        band.firstRun = total;
        total += band.runCount;
    }
    int32_t* const rowStarts = out.rowStarts.data();
    SeamJoin join(bands, out.runs.data(), connectivity, out.records);
    if (layout.strips()) {
        for (size_t b = 1; b < bands.size(); ++b) {
            const int32_t lastRow = bands[b].rowBegin - 1;
            join.joinSeam(bands[b - 1], size_t(rowStarts[lastRow]), bands[b], SameValue<T>{image});
        }
    }
    for (size_t b = 1; b < bands.size(); ++b) {
        const size_t slotEnd = b + 1 < bands.size() ? bands[b + 1].firstRowSlot : out.rowStarts.size() - 1;
        for (size_t k = bands[b].firstRowSlot; k < slotEnd; ++k) rowStarts[k] += int32_t(bands[b].firstRun);
    }
    join.settleRoots();
    return total;
}

// Files the roots of `band` and copies its runs into place with their ids in one forward
// pass, as one band alone does. A root that a seam joined to an earlier one has its final
// root's id, filed by a band before it: its runs take a mark (-1 - its place in
// `band.joined`) until every band is done (resolveMarks).
void fileBand(Band& band, Run* runs, const LabellingOutput& out, const Filing& filing) {
    const Run* const joinedRuns = runs + band.scratchRun;
    Run* const base = runs + band.firstRun;  // the same place for the first band
    auto joined = band.joined.begin();
    int32_t nextObject = band.nextObject, nextBackground = band.nextBackground;
    for (int32_t i = 0; i < int32_t(band.runCount); ++i) {
        Run& run = base[i];
        run = joinedRuns[i];
        const int32_t up = run.label;
        if (up == i) {
            if (joined != band.joined.end() && joined->run == i) {
                run.label = -1 - int32_t(joined - band.joined.begin());
                joined->box = Box{run.row, run.colFirst, run.row, run.colLast};
                ++joined;
            } else if (!out.records) {
                run.label = run.value != 0 ? nextObject++ : 0;
            } else {
                run.label = run.value != 0 ? nextObject++ : nextBackground++;
                filing.fileRoot(run);
            }
            continue;
        }
        run.label = base[up].label;
        if (run.label < 0) {
            Joined& mark = band.joined[size_t(-1 - run.label)];
            mark.lastRun = i;
            if (out.records) Filing::widenBy(mark.box, run);
        } else if (out.records) {
            filing.widen(run);
        }
    }
}

// The label image of several strips without records, written by every band from the runs
// where it was joined: the ids of the roots that seams joined across are worked out first
// (each final root's id is its band's first id plus the band's object roots before it, a
// count over the band's runs up to it), so that each band then gives its runs their ids and
// writes them on its own thread in one pass, its runs never copied into place.
void writeStrips(const BandLayout& layout, std::vector<Band>& bands, Run* runs,
                 const LabellingOutput& out) {
    const auto bandOf = [&](size_t x) {
        auto it = std::upper_bound(bands.begin(), bands.end(), x,
                                   [](size_t i, const Band& band) { return i < band.firstRun; });
        return size_t(it - bands.begin()) - 1;
    };
    // Every band's final roots, band-relative, ascending; then the ids they take.
    std::vector<std::vector<int32_t>> finals(bands.size()), finalIds(bands.size());
    size_t last = SIZE_MAX;  // a component crossing many seams is met again and again
    for (const Band& band : bands) {
        for (const Joined& mark : band.joined) {
            if (mark.finalRoot == last) continue;
            last = mark.finalRoot;
            const size_t b = bandOf(last);
            finals[b].push_back(int32_t(last - bands[b].firstRun));
        }
    }
    onThreads(bands.size(), [&](size_t b) {
        std::vector<int32_t>& roots = finals[b];
        if (roots.empty()) return;
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        const Band& band = bands[b];
        const Run* const base = runs + band.scratchRun;
        std::vector<int32_t>& ids = finalIds[b];
        ids.resize(roots.size());
        // Object roots before each final root, less the band's roots that seams hung up
        // (always object roots, which a final root never is).
        int32_t count = 0;
        size_t k = 0, lost = 0;
        for (int32_t i = 0; k < roots.size(); ++i) {
            if (i == roots[k]) {
                while (lost < band.joined.size() && band.joined[lost].run < i) ++lost;
                ids[k++] = band.nextObject + count - int32_t(lost);
            }
            count += int32_t(base[i].label == i) & int32_t(base[i].value != 0);
        }
    });
    onThreads(bands.size(), [&](size_t b) {
        Band& band = bands[b];
        std::vector<HungRoot> hung;
        hung.reserve(band.joined.size());
        size_t lastRoot = SIZE_MAX;
        int32_t lastId = 0;
        for (const Joined& mark : band.joined) {
            if (mark.finalRoot != lastRoot) {
                lastRoot = mark.finalRoot;
                const size_t c = bandOf(lastRoot);
                const auto root = int32_t(lastRoot - bands[c].firstRun);
                const auto at = std::lower_bound(finals[c].begin(), finals[c].end(), root);
                lastId = finalIds[c][size_t(at - finals[c].begin())];
            }
            hung.push_back(HungRoot{mark.run, lastId});
        }
        giveIdsAndWrite(layout, band, runs + band.scratchRun, band.runCount, hung,
                        band.nextObject, out);
        std::vector<Joined>().swap(band.joined);
    });
}

}  // namespace

template <class T>
int32_t labelImage(PixelView<T> image, const TileGeometry& geometry, int threads, LabellingOutput out,
                   Connectivity connectivity, int64_t minBandPixels) {
    // A label image of strips is cut finer than one band a thread (labelStripThreads): its
    // serial steps are only the seams.
    const bool direct = out.labels != nullptr && !out.records && geometry.isWhole();
    BandLayout layout(geometry, direct ? labelStripThreads(threads) : threads, minBandPixels);
    std::vector<Band>& bands = layout.bands();
    const bool several = bands.size() > 1;
    const bool counted = reserveBands(image, layout, bands, out);
    Run* const runs = out.runs.data();
    // Keeps the runs written, and marks their end. One band gives back the pages beyond
    // them; several bands join beyond them every time, and keep those pages for the next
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
        return 0;
    }
    if (!several) {
        const OneBand one =
            labelOneBand(image, layout, bands[0], runs, out.rowStarts.data(), out, connectivity);
        finish(one.runs);
        return one.objects;
    }

    // Each band is joined on its own thread, its labels run indices within the band, so
    // that its runs may be filed elsewhere as a block.
    onEveryBand(bands, [&](Band& band) {
        band.runCount = joinBand(image, layout, band, runs + band.scratchRun, 0,
                                 out.rowStarts.data(), connectivity, out.records);
        if (layout.strips()) pointRowsAtRoots(band, runs + band.scratchRun, out.rowStarts.data());
    });
    const size_t total = joinSeams(image, layout, bands, out, connectivity);
    const int32_t objects = numberBands(bands, out);
    if (direct) {
        writeStrips(layout, bands, runs, out);
        out.runs.clear();  // left where the bands were joined: not a generation's runs
        out.rowStarts.assign(1, 0);
        return objects;
    }
    const Filing filing(out, objects);
    // Where a counted band came up short of its count (the image changed since), the bands
    // after it move towards the start onto runs not yet filed: then they are filed band
    // after band, each moving its runs down in order.
    bool cameShort = false;
    for (const Band& band : bands) cameShort = cameShort || (counted && band.runCount != band.capacity);
    const auto file = [&](Band& band) { fileBand(band, runs, out, filing); };
    if (cameShort) {
        for (Band& band : bands) file(band);
    } else {
        onEveryBand(bands, file);
    }
    resolveMarks(bands, runs, out, filing);
    finish(total);
    return objects;
}

#define BLOBSCOPE_LABEL_IMAGE(T)                                                               \
    template int32_t labelImage(PixelView<T>, const TileGeometry&, int, LabellingOutput, \
                                Connectivity, int64_t);
BLOBSCOPE_LABEL_IMAGE(int16_t)
BLOBSCOPE_LABEL_IMAGE(uint8_t)
BLOBSCOPE_LABEL_IMAGE(int8_t)
// Wider images are labelled where they lie for their label images alone (labelInPlace).
BLOBSCOPE_LABEL_IMAGE(uint16_t)
BLOBSCOPE_LABEL_IMAGE(int32_t)
BLOBSCOPE_LABEL_IMAGE(uint32_t)
BLOBSCOPE_LABEL_IMAGE(int64_t)
BLOBSCOPE_LABEL_IMAGE(uint64_t)
#undef BLOBSCOPE_LABEL_IMAGE

}  // namespace blobscope
