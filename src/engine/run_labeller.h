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
#include <vector>

#include "engine/pixel_buffer.h"
#include "engine/region.h"

namespace blobscope {

// A row-major image of values of type T: pixel (r, c) is pixels[r * stride + c]. The
// engine's own image has 16-bit values; 8-bit images may be labelled where they lie.
template <class T>
struct PixelView {
    const T* pixels = nullptr;
    size_t stride = 0;
};
using ImageView = PixelView<int16_t>;

// A horizontal run of equal values inside one window. During labelling `label` is a
// union-find parent (a run index); after a generation it is the id of the run's region.
struct Run {
    uint16_t row;
    uint16_t colFirst;
    uint16_t colLast;
    int16_t value;
    int32_t label;
};

// The runs of a generation: written before they are read, so left uninitialised.
using RunVector = std::vector<Run, UninitialisedAllocator<Run>>;

// One 4-connected region of a window, as RunLabeller::label reports it.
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
    // them: afterwards each run's label is the index in `runs` of an earlier run of its
    // component, or its own index for the component's first run. rowStarts[k] receives the
    // index of the first run of the window's row k. T is int16_t, uint8_t or int8_t.
    // Nothing is written at runs[limit] or beyond; limit - first must be at least the
    // window's rows. A window has countRuns(image, window) runs, but another thread may
    // change the image after they were counted: where a row would not leave room for one
    // run in each row after it, its last run takes the rest of the row (a run of mixed
    // values, which only an image changed during the call can give).
    template <class T>
    static JoinCounts join(PixelView<T> image, const Window& window, Run* runs, size_t first,
                           size_t limit, int32_t* rowStarts);

    // join(), then the window's regions appended to `regions` in the order of their seeds,
    // and each run's label the index of its region in `regions`. Returns the runs written.
    static size_t labelInto(ImageView image, const Window& window, Run* runs, size_t first,
                            size_t limit, int32_t* rowStarts, std::vector<LabelledRegion>& regions);

    // Labels `window` on its own: appends its runs (row-major) to `runs` and its regions
    // to `regions`, as labelInto does. Throws std::length_error, before labelling, when
    // `runs` would hold more than `maxRuns` runs (tests lower it from kMaxRuns).
    static void label(ImageView image, const Window& window, std::vector<Run>& runs,
                      std::vector<LabelledRegion>& regions, size_t maxRuns = kMaxRuns);

private:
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

// Joins the runs of one row (from index `here` on) with the same-valued runs of the row
// above it (from index `above` up to `here`); both rows cover the same columns without
// gaps. `find(run)` gives a run's root. When two components meet, the root with the larger
// index is hung on the other, so a root always stays its component's first run;
// onRootLost(run) is called for every root hung up that way.
template <class Find, class OnRootLost>
inline void joinRows(Run* runs, size_t above, size_t here, Find&& find, OnRootLost&& onRootLost) {
    const size_t rowStart = here;
    size_t i = above, j = here;
    int32_t rootOfHere = -1;  // root of run j once it has met a run above
    for (;;) {
        const Run& a = runs[i];
        Run& h = runs[j];
        if (a.value == h.value) {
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
        if (a.colLast < h.colLast) {
            ++i;
        } else if (h.colLast < a.colLast) {
            ++j;
            rootOfHere = -1;
        } else if (++i, ++j, rootOfHere = -1; i == rowStart) {
            break;
        }
    }
}

}  // namespace blobscope
