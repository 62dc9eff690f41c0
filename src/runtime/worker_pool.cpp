#include "runtime/worker_pool.h"

#include <chrono>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef __linux__
#include <pthread.h>
#endif

namespace blobscope {
namespace {

// How long a thread that is out of work keeps looking for more before it sleeps: long
// enough to span the serial steps between one call's parallel phases, short enough not to
// hold a core that others want.
constexpr auto kSpin = std::chrono::microseconds(500);
// Parked workers beyond this number end instead.
constexpr size_t kMaxParked = 64;

inline void pause() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// Spins until ready() or kSpin has passed; returns ready().
template <class Ready>
bool spinUntil(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            pause();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> pending{false};
    std::shared_ptr<SharedParts> work;
};

struct Pool {
    std::mutex lock;
    std::vector<Worker*> parked;
    std::vector<Worker*> orphaned;  // a parent's workers, in a child of fork()

    Pool() {
#ifdef __linux__
        // The child of a fork has none of the parent's threads: its workers start anew.
        // The parent's worker objects stay as they are (their locks may be held), kept
        // where a leak check still finds them.
        pthread_atfork([] { instance().lock.lock(); }, [] { instance().lock.unlock(); },
                       [] {
                           Pool& pool = instance();
                           pool.orphaned.insert(pool.orphaned.end(), pool.parked.begin(),
                                                pool.parked.end());
                           pool.parked.clear();
                           pool.lock.unlock();
                       });
#endif
    }
    static Pool& instance() {
        static Pool* pool = new Pool;  // never destroyed: workers may park at exit
        return *pool;
    }
};

void workerLoop(Worker* worker) {
    Pool& pool = Pool::instance();
    for (;;) {
        if (!spinUntil([&] { return worker->pending.load(std::memory_order_acquire); })) {
            std::unique_lock<std::mutex> hold(worker->lock);
            worker->wake.wait(hold, [&] { return worker->pending.load(std::memory_order_acquire); });
        }
        std::shared_ptr<SharedParts> work = std::move(worker->work);
        worker->pending.store(false, std::memory_order_relaxed);
        work->runParts();
        work.reset();
        std::lock_guard<std::mutex> hold(pool.lock);
        if (pool.parked.size() >= kMaxParked) {
            delete worker;
            return;
        }
        pool.parked.push_back(worker);
    }
}

}  // namespace

void SharedParts::runParts() {
    for (;;) {
        const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= parts_) return;
        call_(context_, k);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts_) {
            std::lock_guard<std::mutex> hold(lock_);
            allDone_.notify_all();
        }
    }
}

void SharedParts::waitUntilDone() {
    const auto done = [&] { return done_.load(std::memory_order_acquire) == parts_; };
    if (spinUntil(done)) return;
    std::unique_lock<std::mutex> hold(lock_);
    allDone_.wait(hold, done);
}

void startOnWorker(std::shared_ptr<SharedParts> work) {
    Pool& pool = Pool::instance();
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        if (!pool.parked.empty()) {
            worker = pool.parked.back();
            pool.parked.pop_back();
        }
    }
    if (worker == nullptr) {
        worker = new Worker;
        worker->work = std::move(work);
        worker->pending.store(true, std::memory_order_release);
        try {
            std::thread(workerLoop, worker).detach();
        } catch (...) {
            delete worker;
            throw;
        }
        return;
    }
    {
        std::lock_guard<std::mutex> hold(worker->lock);
        worker->work = std::move(work);
        worker->pending.store(true, std::memory_order_release);
    }
    worker->wake.notify_one();
}

}  // namespace blobscope
