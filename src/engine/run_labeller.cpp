#include "engine/run_labeller.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blobscope {

namespace {

#if defined(__SSE2__)
// Bit k set when column c + k differs from its left neighbour, for k in 0..15.
inline uint32_t changesAt16(const uint8_t* row, int32_t c) {
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c - 1)));
    return ~uint32_t(_mm_movemask_epi8(same)) & 0xFFFFu;
}
inline uint32_t changesAt16(const int8_t* row, int32_t c) {
    return changesAt16(reinterpret_cast<const uint8_t*>(row), c);
}
inline uint32_t changesAt16(const int16_t* row, int32_t c) {
    const __m128i same0 = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c - 1)));
    const __m128i same1 = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 8)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 7)));
    return ~uint32_t(_mm_movemask_epi8(_mm_packs_epi16(same0, same1))) & 0xFFFFu;
}
inline uint32_t changesAt16(const uint16_t* row, int32_t c) {
    return changesAt16(reinterpret_cast<const int16_t*>(row), c);
}
inline uint32_t changesAt16(const int32_t* row, int32_t c) {
    __m128i same[4];
    for (int k = 0; k < 4; ++k) {
        same[k] = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 4 * k)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 4 * k - 1)));
    }
    const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(same[0], same[1]),
                                           _mm_packs_epi32(same[2], same[3]));
    return ~uint32_t(_mm_movemask_epi8(packed)) & 0xFFFFu;
}
inline uint32_t changesAt16(const uint32_t* row, int32_t c) {
    return changesAt16(reinterpret_cast<const int32_t*>(row), c);
}
// 64-bit columns: equal where both 32-bit halves are.
inline uint32_t changesAt16(const int64_t* row, int32_t c) {
    uint32_t same = 0;
    for (int k = 0; k < 8; ++k) {
        const __m128i eq = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 2 * k)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 2 * k - 1)));
        const __m128i both = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
        same |= uint32_t(_mm_movemask_pd(_mm_castsi128_pd(both))) << (2 * k);
    }
    return ~same & 0xFFFFu;
}
inline uint32_t changesAt16(const uint64_t* row, int32_t c) {
    return changesAt16(reinterpret_cast<const int64_t*>(row), c);
}
#endif

// Calls onChange(c) for every column c in (first, end) whose value differs from its left
// neighbour, in ascending order. Sixteen columns are compared at a time where the machine
// allows, so that long runs cost little.
template <class T, class OnChange>
inline void forEachChange(const T* row, int32_t first, int32_t end, OnChange&& onChange) {
    int32_t c = first + 1;
#if defined(__SSE2__)
    for (; c + 16 <= end; c += 16) {
        uint32_t changes = changesAt16(row, c);
        while (changes != 0) {
            onChange(c + __builtin_ctz(changes));
            changes &= changes - 1;
        }
    }
#endif
    for (; c < end; ++c) {
        if (row[c] != row[c - 1]) onChange(c);
    }
}

// The number of columns in (first, end) whose value differs from its left neighbour.
template <class T>
inline size_t countChanges(const T* row, int32_t first, int32_t end) {
    size_t count = 0;
    int32_t c = first + 1;
#if defined(__SSE2__)
    for (; c + 16 <= end; c += 16) {
        count += size_t(__builtin_popcount(changesAt16(row, c)));
    }
#endif
    for (; c < end; ++c) count += row[c] != row[c - 1];
    return count;
}

}  // namespace

template <class T>
size_t RunLabeller::countRuns(PixelView<T> image, const Window& w) {
    if (w.rowEnd <= w.rowBegin || w.colEnd <= w.colBegin) return 0;
    size_t count = 0;
    for (int32_t r = w.rowBegin; r < w.rowEnd; ++r) {
        count += 1 + countChanges(image.pixels + size_t(r) * image.stride, w.colBegin, w.colEnd);
    }
    return count;
}

// Writes the runs of one row of the window at runs[first], ..., each its own root; returns
// how many, and counts them as roots. Bounded, the row's runs from the room-th on are one
// run to the row's end.
template <bool Bounded, class T>
size_t RunLabeller::scanRow(const T* row, int32_t r, const Window& w, Run* runs,
                            size_t first, size_t room, JoinCounts& roots) {
    size_t next = first;
    const size_t last = first + room - 1;
    int32_t start = w.colBegin;
    int64_t objects = 0;
    const auto close = [&](int32_t end) {
        if constexpr (Bounded) {
            if (next == last && end != w.colEnd) return;
        }
        const int16_t value = runValue(row[start]);
        runs[next] = Run{uint16_t(r), uint16_t(start), uint16_t(end - 1), value, int32_t(next)};
        objects += value != 0;
        ++next;
        start = end;
    };
    forEachChange(row, w.colBegin, w.colEnd, close);
    close(w.colEnd);
    const size_t count = next - first;
    roots.objects += objects;
    roots.background += int64_t(count) - objects;
    return count;
}

template <class T>
JoinCounts RunLabeller::join(PixelView<T> image, const Window& w, Run* runs, size_t first,
                             size_t limit, int32_t* rowStarts, Connectivity connectivity,
                             bool background) {
    const bool eight = connectivity == Connectivity::eight;
    if (background) {
        return eight ? joinRuns<true, true>(image, w, runs, first, limit, rowStarts)
                     : joinRuns<false, true>(image, w, runs, first, limit, rowStarts);
    }
    return eight ? joinRuns<true, false>(image, w, runs, first, limit, rowStarts)
                 : joinRuns<false, false>(image, w, runs, first, limit, rowStarts);
}

template <bool Eight, bool Background, class T>
JoinCounts RunLabeller::joinRuns(PixelView<T> image, const Window& w, Run* runs, size_t first,
                                 size_t limit, int32_t* rowStarts) {
    JoinCounts roots;
    if (w.rowEnd <= w.rowBegin || w.colEnd <= w.colBegin) return roots;
    if (limit < first || limit - first < size_t(w.rowEnd - w.rowBegin)) {
        throw std::length_error("RunLabeller::join: no room for one run a row");
    }
    const auto find = [runs](int32_t x) {
        return sizeof(T) > 2 ? findNearRoot(runs, x) : findRoot(runs, x);
    };
    // A wide image's values of the two rows being joined: they hold at most a run a column.
    size_t ringSize = 1;
    while (sizeof(T) > 2 && ringSize < 2 * size_t(w.colEnd - w.colBegin)) ringSize *= 2;
    std::vector<T> ring(sizeof(T) > 2 ? ringSize : 0);
    const RowValues<T> same{ring.data(), ringSize - 1};
    // Every run starts as a root; each one hung on another root is one root fewer.
    int64_t lostObjects = 0, lostBackground = 0;
    const auto onRootLost = [&](int32_t x) {
        (runs[x].value != 0 ? lostObjects : lostBackground) += 1;
    };
    const size_t width = size_t(w.colEnd - w.colBegin);
    // Without the background, the object runs of the row above and of this row, by index.
    std::vector<int32_t> objectRuns(Background ? 0 : 2 * width);
    int32_t* objectsAbove = objectRuns.data();
    int32_t* objectsHere = objectsAbove + (Background ? 0 : width);
    size_t countAbove = 0;
    size_t next = first, previousRow = first;
    for (int32_t r = w.rowBegin; r < w.rowEnd; ++r) {
        const size_t rowStart = next;
        rowStarts[r - w.rowBegin] = int32_t(rowStart);
        // What this row may take and leave one run for every row after it; at least 1.
        const size_t room = limit - rowStart - size_t(w.rowEnd - 1 - r);
        const T* row = image.pixels + size_t(r) * image.stride;
        next += room >= width ? scanRow<false>(row, r, w, runs, rowStart, room, roots)
                              : scanRow<true>(row, r, w, runs, rowStart, room, roots);
        if constexpr (sizeof(T) > 2) {
            for (size_t x = rowStart; x < next; ++x) ring[x & same.mask] = row[runs[x].colFirst];
        }
        if constexpr (Background) {
            if (r > w.rowBegin) joinRows<Eight>(runs, previousRow, rowStart, same, find, onRootLost);
        } else {
            size_t countHere = 0;
            for (size_t x = rowStart; x < next; ++x) {
                objectsHere[countHere] = int32_t(x);
                countHere += runs[x].value != 0;
            }
            // The walk over object runs alone pays where the background's runs are many: it
            // takes more per pair than the walk over all runs (joinRows).
            const size_t runsOfBoth = next - previousRow;
            if (r > w.rowBegin && 3 * (countAbove + countHere) <= 2 * runsOfBoth) {
                joinObjectRows<Eight>(runs, objectsAbove, countAbove, objectsHere, countHere,
                                      same, find, onRootLost);
            } else if (r > w.rowBegin) {
                joinRows<Eight, false>(runs, previousRow, rowStart, same, find, onRootLost);
            }
            std::swap(objectsAbove, objectsHere);
            countAbove = countHere;
        }
        previousRow = rowStart;
    }
    roots.runs = next - first;
    roots.objects -= lostObjects;
    roots.background -= lostBackground;
    return roots;
}

// Labels point to smaller indices: in one forward pass every root takes the next region
// and every other run the region that the run it points at took already.
size_t RunLabeller::labelInto(ImageView image, const Window& window, Run* runs, size_t first,
                              size_t limit, int32_t* rowStarts,
                              std::vector<LabelledRegion>& regions, Connectivity connectivity) {
    const size_t end =
        first + join(image, window, runs, first, limit, rowStarts, connectivity).runs;
    for (size_t i = first; i < end; ++i) {
        Run& run = runs[i];
        if (run.label == int32_t(i)) {
            run.label = int32_t(regions.size());
            regions.push_back(LabelledRegion{Pixel{run.row, run.colFirst}, run.value,
                                             Box{run.row, run.colFirst, run.row, run.colLast}});
            continue;
        }
        run.label = runs[size_t(run.label)].label;
        Box& box = regions[size_t(run.label)].box;
        box.rowMax = run.row;
        if (run.colFirst < box.colMin) box.colMin = run.colFirst;
        if (run.colLast > box.colMax) box.colMax = run.colLast;
    }
    return end - first;
}

void RunLabeller::label(ImageView image, const Window& window, std::vector<Run>& runs,
                        std::vector<LabelledRegion>& regions, Connectivity connectivity,
                        size_t maxRuns) {
    const size_t first = runs.size();
    const size_t count = countRuns(image, window);
    if (first > maxRuns || count > maxRuns - first) {
        throw std::length_error("the window splits into " + std::to_string(count) +
                                " runs, more than the " + std::to_string(maxRuns) +
                                " that can be labelled at once");
    }
    runs.resize(first + count);
    std::vector<int32_t> rowStarts(size_t(std::max(window.rowEnd - window.rowBegin, 0)));
    const size_t written = labelInto(image, window, runs.data(), first, first + count,
                                     rowStarts.data(), regions, connectivity);
    runs.resize(first + written);  // fewer where the image changed since it was counted
}

#define BLOBSCOPE_RUNS_OF(T)                                                                \
    template size_t RunLabeller::countRuns(PixelView<T>, const Window&);                    \
    template JoinCounts RunLabeller::join(PixelView<T>, const Window&, Run*, size_t, size_t, \
                                          int32_t*, Connectivity, bool);
BLOBSCOPE_RUNS_OF(int8_t)
BLOBSCOPE_RUNS_OF(uint8_t)
BLOBSCOPE_RUNS_OF(int16_t)
BLOBSCOPE_RUNS_OF(uint16_t)
BLOBSCOPE_RUNS_OF(int32_t)
BLOBSCOPE_RUNS_OF(uint32_t)
BLOBSCOPE_RUNS_OF(int64_t)
BLOBSCOPE_RUNS_OF(uint64_t)
#undef BLOBSCOPE_RUNS_OF

}  // namespace blobscope
