// Threads kept between calls. Starting a thread costs tens of microseconds, and a labelling
// call hands out work to other threads three times; threads that stay parked once their
// work is done take the next part in a few microseconds, which makes two threads pay on
// images of a few hundred thousand pixels. Parts are claimed, not assigned: a worker that
// wakes late (waking a sleeping core takes up to a millisecond now and then) finds the
// parts taken by the caller, and the call takes no longer than on one thread. Thread-safe;
// a child process after fork() starts with no workers (the parent's do not exist there).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace blobscope {

// Parts 0..parts-1 of some work, each run once by whichever thread claims it: call(context,
// k) must not throw. Shared with the workers helping, so that one that claims nothing may
// still look at it after the caller has gone.
class SharedParts {
public:
    SharedParts(size_t parts, void (*call)(void* context, size_t part), void* context)
        : parts_(parts), call_(call), context_(context) {}

    // Runs parts until none is left to claim.
    void runParts();
    // Returns once every part has run.
    void waitUntilDone();

private:
    const size_t parts_;
    void (*const call_)(void*, size_t);
    void* const context_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> done_{0};
    std::mutex lock_;
    std::condition_variable allDone_;
};

// Has a parked worker, or a new one when none is parked, run work->runParts(). Throws
// std::system_error where no thread can be started.
void startOnWorker(std::shared_ptr<SharedParts> work);

}  // namespace blobscope
