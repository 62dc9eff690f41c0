// Work split into horizontal bands of rows, one thread a band.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace blobscope {

// Calls work(rowBegin, rowEnd) for consecutive bands of rows covering [0, rows): one band on
// the calling thread, the others on threads of their own, at most `threads` bands and none
// of fewer than `minRows` rows. Where no thread can be started the caller takes the band.
// The first exception is passed on once every band is done.
template <class Work>
void forEachRowBand(int32_t rows, int threads, int32_t minRows, Work&& work) {
    int64_t bands = minRows > 0 ? rows / minRows : rows;
    if (bands > threads) bands = threads;
    if (bands <= 1) {
        work(int32_t(0), rows);
        return;
    }
    const auto begin = [&](int64_t b) { return int32_t(b * rows / bands); };
    std::vector<std::exception_ptr> errors(static_cast<size_t>(bands));
    const auto run = [&](int64_t b) {
        try {
            work(begin(b), begin(b + 1));
        } catch (...) {
            errors[size_t(b)] = std::current_exception();
        }
    };
    std::vector<std::thread> started;
    int64_t b = 1;
    try {
        started.reserve(size_t(bands - 1));
        for (; b < bands; ++b) started.emplace_back(run, b);
    } catch (...) {
        // No thread to spare: the bands left over are run here.
    }
    run(0);
    for (int64_t rest = b; rest < bands; ++rest) run(rest);
    for (std::thread& t : started) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace blobscope
