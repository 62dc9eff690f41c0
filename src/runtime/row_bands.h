// Work spread over threads: a number of parts, or an image's rows in horizontal bands.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/worker_pool.h"

namespace blobscope {

// Calls work(k) once for every k in [0, parts), on the calling thread and on up to
// parts - 1 worker threads (runtime/worker_pool.h), no more than the machine has besides the
// caller, each taking the next part left; on the calling thread alone where no worker can
// be had. The first exception is passed on once every part is done.
template <class Work>
void onThreads(size_t parts, Work&& work) {
    if (parts == 0) return;
    if (parts == 1) {
        work(size_t(0));
        return;
    }
    // Parts are claimed, not assigned: beyond the machine's threads, more workers would
    // only take turns on its cores.
    static const size_t spareThreads = size_t(std::max(std::thread::hardware_concurrency(), 2u) - 1);
    const size_t workers = std::min(parts - 1, spareThreads);
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](size_t k) {
        try {
            work(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    using Run = decltype(run);
    const auto shared = std::make_shared<SharedParts>(
        parts, [](void* context, size_t part) { (*static_cast<Run*>(context))(part); }, &run);
    for (size_t k = 0; k < workers; ++k) {
        try {
            startOnWorker(shared);
        } catch (...) {
            break;  // no thread to spare: the parts left over are run here
        }
    }
    shared->runParts();
    shared->waitUntilDone();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Images of fewer than twice this many pixels are worked on one thread: below that, a
// thread costs more than it saves.
constexpr int64_t kPixelsPerThread = int64_t(1) << 18;

// The fewest pixels worth a band of a labelling of their own: a band also costs a hand-over
// to a thread and a seam to join, which bands much smaller than this do not pay back.
constexpr int64_t kMinBandPixels = int64_t(1) << 15;

// How many bands to cut `units` equal units of rows (rows, or rows of tiles) of `pixels`
// pixels in all into for `threads` threads: no more than asked, than units, or than bands of
// `minBandPixels` pixels each, whatever is asked; at least one where there are units.
inline int64_t bandCount(int64_t units, int64_t pixels, int64_t threads, int64_t minBandPixels) {
    if (units <= 0) return 0;
    int64_t bands = threads < units ? threads : units;
    const int64_t byWork = minBandPixels > 0 ? pixels / minBandPixels : pixels;
    if (byWork < bands) bands = byWork;
    return bands < 1 ? 1 : bands;
}

// Calls work(rowBegin, rowEnd) for consecutive bands of rows covering the `rows` rows of an
// image `cols` pixels wide: at most `threads` bands, each of about kPixelsPerThread pixels
// or more, on threads as onThreads() runs them.
template <class Work>
void forEachRowBand(int64_t rows, int64_t cols, int threads, Work&& work) {
    int64_t bands = 1;
    if (rows * cols >= 2 * kPixelsPerThread) {
        const int64_t minRows = cols > 0 && kPixelsPerThread / cols > 0 ? kPixelsPerThread / cols : 1;
        bands = rows / minRows < threads ? rows / minRows : threads;
        if (bands < 1) bands = 1;
    }
    onThreads(size_t(bands), [&](size_t b) {
        work(int32_t(int64_t(b) * rows / bands), int32_t((int64_t(b) + 1) * rows / bands));
    });
}

}  // namespace blobscope
