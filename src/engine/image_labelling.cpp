#include "engine/image_labelling.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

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
    size_t firstRowSlot = 0;  // of its first window row in rowStarts
    int64_t objectRoots = 0;
    int64_t backgroundRoots = 0;
    int32_t nextObject = 0;  // the ids its regions take, in seed order
    int32_t nextBackground = 0;
    // Bounding boxes of regions seeded in an earlier band, as far as this band sees them.
    std::vector<std::pair<int32_t, Box>> foreignBoxes;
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

void widen(Box& box, const Run& run) {
    box.rowMax = std::max(box.rowMax, run.row);
    box.colMin = std::min(box.colMin, run.colFirst);
    box.colMax = std::max(box.colMax, run.colLast);
}

RegionRecord rootRecord(const Run& run, int32_t id) {
    return RegionRecord{id, run.value, Pixel{run.row, run.colFirst},
                        Box{run.row, run.colFirst, run.row, run.colLast}};
}

// The band that holds run x.
Band& bandHolding(std::vector<Band>& bands, size_t x) {
    auto it = std::upper_bound(bands.begin(), bands.end(), x,
                               [](size_t i, const Band& b) { return i < b.firstRun; });
    return *(it - 1);
}

// Joins the components along every seam between two strips. Each band's labels point at
// their band roots; only roots are hung up here, and afterwards every hung-up root points
// straight at its component's root.
void joinSeams(std::vector<Band>& bands, Run* runs, const int32_t* rowStarts) {
    std::vector<int32_t> hungUp;
    const auto find = [runs](int32_t x) { return findRoot(runs, runs[x].label); };
    const auto onRootLost = [&](int32_t x) {
        hungUp.push_back(x);
        Band& band = bandHolding(bands, size_t(x));
        (runs[x].value != 0 ? band.objectRoots : band.backgroundRoots) -= 1;
    };
    for (size_t b = 1; b < bands.size(); ++b) {
        const int32_t seamRow = bands[b].rowBegin;
        joinRows(runs, size_t(rowStarts[seamRow - 1]), size_t(rowStarts[seamRow]), find, onRootLost);
    }
    // A hung-up root points at a smaller index, so in ascending order its target is settled.
    std::sort(hungUp.begin(), hungUp.end());
    for (int32_t x : hungUp) {
        const int32_t up = runs[x].label;
        runs[x].label = runs[up].label;
    }
}

}  // namespace

void labelImage(ImageView image, const TileGeometry& geometry, int threads, LabellingOutput out) {
    BandLayout layout(geometry, threads);
    std::vector<Band>& bands = layout.bands();
    const bool several = bands.size() > 1;

    onEveryBand(bands, [&](Band& band) {
        layout.forEachWindow(band, [&](const Window& w) { band.runCount += RunLabeller::countRuns(image, w); });
    });
    size_t total = 0;
    for (Band& band : bands) {
        band.firstRun = total;
        total += band.runCount;
    }
    // Storage far larger than this generation needs (an earlier, larger one) is released.
    if (out.runs.capacity() > 2 * total + 4096) RunVector().swap(out.runs);
    out.runs.resize(total);
    out.rowStarts.assign(layout.rowSlots() + 1, 0);
    out.rowStarts.back() = int32_t(total);
    Run* runs = out.runs.data();
    int32_t* rowStarts = out.rowStarts.data();

    onEveryBand(bands, [&](Band& band) {
        RunLabeller labeller;
        size_t next = band.firstRun, slot = band.firstRowSlot;
        layout.forEachWindow(band, [&](const Window& w) {
            const JoinCounts counts = labeller.join(image, w, runs, next, rowStarts + slot, several);
            next += counts.runs;
            slot += size_t(w.rowEnd - w.rowBegin);
            band.objectRoots += counts.objects;
            band.backgroundRoots += counts.background;
        });
    });
    if (several && layout.strips()) joinSeams(bands, runs, rowStarts);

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
    const int32_t lastObject = int32_t(objects);
    const auto record = [&](int32_t id) -> RegionRecord& {
        return id <= lastObject ? out.objects.slot(id) : out.background.slot(id);
    };

    if (!several) {
        // Labels point to smaller indices: in one forward pass every root takes the next
        // id and every other run the id that the run it points at took already.
        if (bands.empty()) return;
        Band& band = bands[0];
        for (size_t i = 0; i < total; ++i) {
            Run& run = runs[i];
            const int32_t up = run.label;
            if (up == int32_t(i)) {
                run.label = run.value != 0 ? band.nextObject++ : band.nextBackground++;
                record(run.label) = rootRecord(run, run.label);
            } else {
                run.label = runs[up].label;
                Box& box = record(run.label).box;
                box.rowMax = run.row;
                box.colMin = std::min(box.colMin, run.colFirst);
                box.colMax = std::max(box.colMax, run.colLast);
            }
        }
        return;
    }

    // Several bands: roots take their ids (stored negated, to tell them from run indices),
    onEveryBand(bands, [&](Band& band) {
        for (size_t i = band.firstRun; i < band.firstRun + band.runCount; ++i) {
            Run& run = runs[i];
            if (run.label != int32_t(i)) continue;
            const int32_t id = run.value != 0 ? band.nextObject++ : band.nextBackground++;
            record(id) = rootRecord(run, id);
            run.label = -id;
        }
    });
    // then every other run takes the id of the run it points at: of its own band, already
    // settled in this pass, or a root of an earlier band. A band widens only the boxes of
    // regions seeded in it, and keeps the rest aside.
    onEveryBand(bands, [&](Band& band) {
        std::unordered_map<int32_t, size_t> foreign;
        int32_t lastForeign = 0;
        size_t lastSlot = 0;
        for (size_t i = band.firstRun; i < band.firstRun + band.runCount; ++i) {
            Run& run = runs[i];
            if (run.label < 0) continue;
            run.label = runs[run.label].label;
            const int32_t id = -run.label;
            RegionRecord& r = record(id);
            if (r.seed.row >= band.rowBegin) {
                widen(r.box, run);
                continue;
            }
            if (id != lastForeign) {
                auto [it, added] = foreign.try_emplace(id, band.foreignBoxes.size());
                if (added) band.foreignBoxes.emplace_back(id, Box{r.seed.row, run.colFirst, run.row, run.colLast});
                lastForeign = id;
                lastSlot = it->second;
            }
            widen(band.foreignBoxes[lastSlot].second, run);
        }
    });
    for (Band& band : bands) {
        for (const auto& [id, box] : band.foreignBoxes) widen(record(id).box, box);
        std::vector<std::pair<int32_t, Box>>().swap(band.foreignBoxes);
    }
    onEveryBand(bands, [&](Band& band) {
        for (size_t i = band.firstRun; i < band.firstRun + band.runCount; ++i) runs[i].label = -runs[i].label;
    });
}

}  // namespace blobscope
