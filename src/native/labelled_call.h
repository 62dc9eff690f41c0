// One call of this face: the array read into a fresh engine, labelled, and the result taken
// from it, all with the interpreter lock released. Each call owns its engine, so calls on
// other threads run at the same time.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "runtime/row_bands.h"
#include "native/array_input.h"
#include "native/engine_access.h"

namespace blobscope::native {

// The connectivity of a call: 1 (the four edge neighbours) or 2 (all eight); ValueError
// for any other number, naming it.
inline Connectivity connectivityOf(int32_t connectivity) {
    if (connectivity != 1 && connectivity != 2) {
        throw pybind11::value_error("connectivity must be 1 or 2, got " + std::to_string(connectivity));
    }
    return Connectivity(connectivity);
}

// The array's view once the call's arguments are known to be sound: ValueError for a thread
// or tile count below 1, and whatever viewOf() throws for the array.
inline ArrayView checkedView(const pybind11::array& image, const Tiles& tiles, int32_t threads) {
    if (threads < 1) {
        throw pybind11::value_error("n_threads must be at least 1, got " + std::to_string(threads));
    }
    if (tiles && (tiles->first < 1 || tiles->second < 1)) {
        throw pybind11::value_error("tile counts must be at least 1, got " +
                                    std::to_string(tiles->first) + " down and " +
                                    std::to_string(tiles->second) + " across");
    }
    return viewOf(image);
}

// The threads worth using for an image: no more than one per kPixelsPerThread pixels, the
// work at which a band pays for waking another thread to do it (on a 1024² image, all of a
// large machine's threads take longer than four).
inline int32_t usefulThreads(const ArrayView& view, int32_t threads) {
    const int64_t worth = std::max<int64_t>(1, int64_t(view.rows) * view.cols / kPixelsPerThread);
    return int32_t(std::min<int64_t>(threads, worth));
}

// Between the cycles of a removal, the Python signal handlers run (with the lock taken
// back), so that Ctrl-C stops a long removal; a handler's exception stays set, for the
// caller to raise once it holds the lock again.
inline bool signalRaised() {
    pybind11::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

// Returns work(engine) for an engine labelled over the view's values. `work` runs without
// the interpreter lock and must not touch Python objects. ValueError for a value outside
// int16, naming the first one.
template <class Work>
auto withLabelledEngine(const ArrayView& view, const Tiles& tiles, int32_t threads,
                        Connectivity connectivity, Work&& work) {
    using Result = decltype(work(std::declval<RegionManagement&>()));
    std::optional<Result> result;
    OutOfRange outside;
    threads = usefulThreads(view, threads);
    {
        pybind11::gil_scoped_release unlocked;
        ImageRows rows;
        outside = readImage(view, rows, threads);
        if (!outside.found) {
            const auto engine = labelledEngine(std::move(rows), tiles, threads, connectivity);
            result.emplace(work(*engine));
        }
    }
    if (outside.found) throw pybind11::value_error(outside.message());
    return std::move(*result);
}

}  // namespace blobscope::native
