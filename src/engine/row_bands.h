// Work spread over threads: a number of parts, or an image's rows in horizontal bands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/worker_pool.h"

namespace blobscope {

// Calls work(k) for every k in [0, parts): part 0 on the calling thread, every other one on
// a worker thread (engine/worker_pool.h) where one can be had, else on the calling thread
// too. The first exception is passed on once every part is done.
template <class Work>
void onThreads(size_t parts, Work&& work) {
    if (parts == 0) return;
    if (parts == 1) {
        work(size_t(0));
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](size_t k) {
        try {
            work(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    using Run = decltype(run);
    PartsLatch latch(parts - 1);
    size_t k = 1;
    for (; k < parts; ++k) {
        try {
            startOnWorker(WorkerTask{[](void* context, size_t part) { (*static_cast<Run*>(context))(part); },
                                     &run, k, &latch});
        } catch (...) {
            break;  // no thread to spare: the parts left over are run here
        }
    }
    run(0);
    for (size_t rest = k; rest < parts; ++rest) {
        run(rest);
        latch.countDown();
    }
    latch.wait();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Images of fewer than twice this many pixels are worked on one thread: below that, a
// thread costs more than it saves.
constexpr int64_t kPixelsPerThread = int64_t(1) << 18;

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
