// Labelling by runs. A window is scanned row by row into horizontal runs of equal values,
// and runs that touch vertically with the same value are joined by union-find kept in the
// runs' labels: a label is the index of an earlier run of the same component, and the
// component's first run in scan order (its root) points to itself. Nothing is summed here;
// features are formed from the runs later, when they are read (engine/region_sums.h). The
// labeller keeps no state: callers own the runs and regions, and may label windows on
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/pixel_buffer.h"
#include "engine/pixel_view.h"
#include "engine/region.h"

namespace blobscope {

// A horizontal run of equal values inside one window. During labelling `label` is a
// union-find parent (a run index); after a generation it is the id of the run's region.
// A run of an image of at most 16 bits keeps its value; one of a wider image keeps a
// digest of it (runValue), 0 exactly for 0, and runs of equal digests are told apart by
// their pixels (SameValue).
struct Run {
    uint16_t row;
    uint16_t colFirst;
    uint16_t colLast;
    int16_t value;
    int32_t label;
};

// The value a run of pixels of value v keeps.
template <class T>
inline int16_t runValue(T v) {
    if constexpr (sizeof(T) <= 2) {
        return int16_t(v);
    } else {
        uint64_t u = uint64_t(v);
        u ^= u >> 32;
        u ^= u >> 16;
        const auto digest = uint16_t(u);
        // 1 for a non-zero value of digest 0, without a branch: runs of 0 are frequent
        // and scattered on a label map.
        return int16_t(digest | uint16_t(digest == 0 && v != 0));
    }
}

// Whether runs a and b, whose kept values are equal, are of equal pixels: always for an
// image of at most 16 bits; for a wider one its pixels are compared.
template <class T>
struct SameValue {
    PixelView<T> image;
    bool operator()(const Run& a, const Run& b) const {
        if constexpr (sizeof(T) <= 2) {
            return true;
        } else {
            return image.pixels[size_t(a.row) * image.stride + a.colFirst] ==
                   image.pixels[size_t(b.row) * image.stride + b.colFirst];
        }
    }
};

// Whether run x and run y, two runs of the rows being joined, are of one value. For an
// image of at most 16 bits their kept values tell; a wider image's runs of the two rows
// keep their values in `ring` at their indices modulo its size, where the join finds them
// in the caches without a look into the image, in one comparison.
template <class T>
struct RowValues {
    const T* ring = nullptr;
    size_t mask = 0;  // the ring's size less 1, a power of 2 less 1
    bool equal(const Run& a, int32_t x, const Run& b, int32_t y) const {
        if constexpr (sizeof(T) <= 2) {
            (void)x, (void)y;
            return a.value == b.value;
        } else {
            (void)a, (void)b;
            return ring[size_t(x) & mask] == ring[size_t(y) & mask];
        }
    }
};

// The runs of a generation: written before they are read, so left uninitialised.
using RunVector = std::vector<Run, UninitialisedAllocator<Run>>;

// One region of a window, as RunLabeller::label reports it.
struct LabelledRegion {
    Pixel seed;  // its first pixel in row-major order
    int32_t value = 0;
    Box box;
};

// What labelling one window left: the runs written and the roots of each kind.
struct JoinCounts {
    size_t runs = 0;
    int64_t objects = 0;     // roots of non-zero value
    int64_t background = 0;  // roots of value 0
};

class RunLabeller {
public:
    // The most runs that labelling may index: labels are run indices.
    static constexpr size_t kMaxRuns = size_t(std::numeric_limits<decltype(Run::label)>::max());

    // The number of runs that `window` of `image` splits into.
    template <class T>
    static size_t countRuns(PixelView<T> image, const Window& window);

    // Scans `window` into its runs, written at runs[first], runs[first + 1], ..., and joins
    // them (object runs also at their corners with `connectivity` eight): afterwards each
    // run's label is the index in `runs` of an earlier run of its component, or its own
    // index for the component's first run. rowStarts[k] receives the index of the first run
    // of the window's row k. T is any integer type of 8 to 64 bits.
    // Nothing is written at runs[limit] or beyond; limit - first must be at least the
    // window's rows. A window has countRuns(image, window) runs, but another thread may
    // change the image after they were counted: where a row would not leave room for one
    // run in each row after it, its last run takes the rest of the row (a run of mixed
    // values, which only an image changed during the call can give).
    // Without `background`, runs of value 0 are not joined: each stays a root of its own,
    // for a caller that needs the object regions alone (they never depend on the
    // background), and the background roots counted are then those runs.
    template <class T>
    static JoinCounts join(PixelView<T> image, const Window& window, Run* runs, size_t first,
                           size_t limit, int32_t* rowStarts,
                           Connectivity connectivity = Connectivity::four, bool background = true);

    // join(), then the window's regions appended to `regions` in the order of their seeds,
    // and each run's label the index of its region in `regions`. Returns the runs written.
    static size_t labelInto(ImageView image, const Window& window, Run* runs, size_t first,
                            size_t limit, int32_t* rowStarts, std::vector<LabelledRegion>& regions,
                            Connectivity connectivity = Connectivity::four);

    // Labels `window` on its own: appends its runs (row-major) to `runs` and its regions
    // to `regions`, as labelInto does. Throws std::length_error, before labelling, when
    // `runs` would hold more than `maxRuns` runs (tests lower it from kMaxRuns).
    static void label(ImageView image, const Window& window, std::vector<Run>& runs,
                      std::vector<LabelledRegion>& regions,
                      Connectivity connectivity = Connectivity::four, size_t maxRuns = kMaxRuns);

private:
    template <bool Eight, bool Background, class T>
    static JoinCounts joinRuns(PixelView<T> image, const Window& window, Run* runs, size_t first,
                               size_t limit, int32_t* rowStarts);
    // Writes the runs of one row at runs[first], ...; Bounded, at most `room` of them.
    template <bool Bounded, class T>
    static size_t scanRow(const T* row, int32_t r, const Window& window, Run* runs,
                          size_t first, size_t room, JoinCounts& roots);
};

// The root of run x's component: follows labels, halving the path on the way. Only runs
// whose label is not yet a region id may be passed.
inline int32_t findRoot(Run* runs, int32_t x) {
    while (runs[x].label != x) {
        const int32_t up = runs[runs[x].label].label;
        runs[x].label = up;
        x = up;
    }
    return x;
}

// findRoot for the join of a label map, whose runs mostly point at their root already (a
// run takes its root when it joins the row above): that way it stores nothing. Images of
// small regions, whose paths are longer, pay for the extra test.
inline int32_t findNearRoot(Run* runs, int32_t x) {
    int32_t up = runs[x].label;
    while (up != x) {
        const int32_t upper = runs[up].label;
        if (upper == up) return up;
        runs[x].label = upper;
        x = upper;
        up = runs[x].label;
    }
    return x;
}

// Joins the components of runs x and y: the root with the larger index is hung on the
// other, and onRootLost(root) is called for it.
template <class Find, class OnRootLost>
inline void uniteRuns(Run* runs, int32_t x, int32_t y, Find&& find, OnRootLost&& onRootLost) {
    x = find(x);
    y = find(y);
    if (x == y) return;
    if (y < x) std::swap(x, y);
    runs[y].label = x;
    onRootLost(y);
}

// Calls join(x, y) for the object runs x of one row and y of the next that touch only at a
// corner, as the walk over two rows meets them: where both rows' runs x and y end in the
// same column, x with the run after y and y with the run after x (when there is one).
template <class Values, class Join>
inline void joinCorners(const Run* runs, size_t x, size_t y, const Values& values, Join&& join) {
    const Run &a = runs[x], &h = runs[y], &nextA = runs[x + 1], &nextH = runs[y + 1];
    const auto ix = int32_t(x), iy = int32_t(y);
    if (a.value != 0 && values.equal(a, ix, nextH, iy + 1)) join(ix, iy + 1);
    if (h.value != 0 && values.equal(h, iy, nextA, ix + 1)) join(ix + 1, iy);
}

// Joins the runs of one row (from index `here` on) with the same-valued runs of the row
// above it (from index `above` up to `here`); both rows cover the same columns without
// gaps. With Eight, object runs that touch at a corner are joined too; without Background,
// runs of value 0 are left as they are (their own roots). `values` tells runs of one value
// (RowValues). `find(run)` gives a run's root. When two components meet, the
// root with the larger index is hung on the other, so a root always stays its component's
// first run; onRootLost(run) is called for every root hung up that way.
// The walk steps past whichever run ends first, or both; the step is taken without a
// branch, which on images of short runs would be mispredicted at every other pair.
template <bool Eight = false, bool Background = true, class Values, class Find, class OnRootLost>
inline void joinRows(Run* runs, size_t above, size_t here, const Values& values, Find&& find,
                     OnRootLost&& onRootLost) {
    const size_t rowStart = here;
    size_t i = above, j = here;
    int32_t rootOfHere = -1;  // root of run j once it has met a run above
    for (;;) {
        const Run& a = runs[i];
        Run& h = runs[j];
        if (values.equal(a, int32_t(i), h, int32_t(j)) && (Background || a.value != 0)) {
            const int32_t rootAbove = find(int32_t(i));
            if (rootOfHere < 0) {
                if (h.label == int32_t(j)) {  // a root of its own so far
                    h.label = rootAbove;
                    onRootLost(int32_t(j));
                    rootOfHere = rootAbove;
                } else {
                    rootOfHere = find(int32_t(j));
                }
            }
            if (rootAbove != rootOfHere) {
                const int32_t low = rootAbove < rootOfHere ? rootAbove : rootOfHere;
                const int32_t high = rootAbove < rootOfHere ? rootOfHere : rootAbove;
                runs[high].label = low;
                onRootLost(high);
                rootOfHere = low;
            }
        }
        const bool stepAbove = a.colLast <= h.colLast;
        const bool stepHere = h.colLast <= a.colLast;
        if constexpr (Eight) {
            if (stepAbove && stepHere && i + 1 < rowStart) {
                joinCorners(runs, i, j, values, [&](int32_t x, int32_t y) {
                    uniteRuns(runs, x, y, find, onRootLost);
                });
            }
        }
        i += size_t(stepAbove);
        j += size_t(stepHere);
        rootOfHere = stepHere ? -1 : rootOfHere;
        if (i == rowStart) break;  // the rows end together
    }
}

// Joins object runs of one row with those of the row above that touch them with the same
// value (at a corner too, with Eight), the background left out: `above` and `here` list the
// indices of the two rows' object runs, in column order. The walk steps past whichever run
// ends first, or both, as joinRows does, but over half the runs of an image of small
// regions; since the lists leave gaps, each pair is tested for touching, and where both
// runs end in one column, each is tested with the other row's next run, which may begin
// in the column after it. Roots are hung and onRootLost called as joinRows does.
template <bool Eight, class Values, class Find, class OnRootLost>
inline void joinObjectRows(Run* runs, const int32_t* above, size_t aboveCount,
                           const int32_t* here, size_t hereCount, const Values& values, Find&& find,
                           OnRootLost&& onRootLost) {
    if (aboveCount == 0 || hereCount == 0) return;
    constexpr int32_t reach = Eight ? 1 : 0;  // how far past its ends a run touches
    const auto unite = [&](int32_t x, int32_t y) { uniteRuns(runs, x, y, find, onRootLost); };
    size_t k = 0, m = 0;
    int32_t rootOfHere = -1;  // root of run here[m] once it has met a run above
    for (;;) {
        const int32_t i = above[k], j = here[m];
        const Run& a = runs[i];
        Run& h = runs[j];
        const bool touch = int32_t(a.colFirst) <= int32_t(h.colLast) + reach &&
                           int32_t(h.colFirst) <= int32_t(a.colLast) + reach;
        if (touch && values.equal(a, i, h, j)) {
            const int32_t rootAbove = find(i);
            if (rootOfHere < 0) {
                if (h.label == j) {  // a root of its own so far
                    h.label = rootAbove;
                    onRootLost(j);
                    rootOfHere = rootAbove;
                } else {
                    rootOfHere = find(j);
                }
            }
            if (rootAbove != rootOfHere) {
                const int32_t low = rootAbove < rootOfHere ? rootAbove : rootOfHere;
                const int32_t high = rootAbove < rootOfHere ? rootOfHere : rootAbove;
                runs[high].label = low;
                onRootLost(high);
                rootOfHere = low;
            }
        }
        const bool stepAbove = a.colLast <= h.colLast;
        const bool stepHere = h.colLast <= a.colLast;
        if constexpr (Eight) {
            if (stepAbove && stepHere) {
                if (m + 1 < hereCount) {
                    const Run& next = runs[here[m + 1]];
                    if (next.colFirst == a.colLast + 1 && values.equal(a, i, next, here[m + 1])) {
                        unite(i, here[m + 1]);
                    }
                }
                if (k + 1 < aboveCount) {
                    const Run& next = runs[above[k + 1]];
                    if (next.colFirst == h.colLast + 1 && values.equal(h, j, next, above[k + 1])) {
                        unite(above[k + 1], j);
                    }
                }
            }
        }
        k += size_t(stepAbove);
        m += size_t(stepHere);
        rootOfHere = stepHere ? -1 : rootOfHere;
        if (k == aboveCount || m == hereCount) break;
    }
}

}  // namespace blobscope
