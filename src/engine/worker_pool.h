// Threads kept between calls. Starting a thread costs tens of microseconds, and a labelling
// call hands out work to other threads three times; threads that stay parked once their
// work is done take the next part in a few microseconds, which makes two threads pay on
// images of a few hundred thousand pixels. Thread-safe; a child process after fork() starts
// with no workers (the parent's do not exist there).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace blobscope {

// Counts parts down to zero; wait() returns once every part is done.
class PartsLatch {
public:
    explicit PartsLatch(size_t parts) : left_(parts) {}
    void countDown();
    void wait();

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::atomic<size_t> left_;
};

// One part of some work: call(context, part), then done->countDown(). `call` must not throw.
struct WorkerTask {
    void (*call)(void* context, size_t part);
    void* context;
    size_t part;
    PartsLatch* done;
};

// Runs the task on a parked worker, or on a new one when none is parked. Throws
// std::system_error where no thread can be started.
void startOnWorker(const WorkerTask& task);

}  // namespace blobscope
