#include "runtime/buffer_pool.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace blobscope {
namespace {

constexpr size_t kHugePageBytes = size_t(2) << 20;

struct Kept {
    void* buffer;
    size_t bytes;
};

struct Pool {
    std::mutex lock;
    std::vector<Kept> kept;  // the least recently given back first
    size_t bytes = 0;
    bool keeping = false;
    size_t keptLimit = BufferPool::kKeptBytes;
    // The sizes of the last takes, whether kept buffers served them or not.
    std::array<size_t, 16> recentSizes{};
    size_t nextRecent = 0;

    // Drops the least recently given back until what is kept fits; the caller frees them
    // outside the lock.
    void trim(std::vector<void*>& dropped) {
        size_t drop = 0;
        while (kept.size() - drop > BufferPool::kKeptBuffers || bytes > keptLimit) {
            bytes -= kept[drop].bytes;
            dropped.push_back(kept[drop].buffer);
            ++drop;
        }
        kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(drop));
    }

    bool takenRecently(size_t size) const {
        return std::find(recentSizes.begin(), recentSizes.end(), size) != recentSizes.end();
    }

    Pool() {
        kept.reserve(BufferPool::kKeptBuffers + 1);
#ifdef __linux__
        // A fork while another thread holds the lock would leave the child's pool locked
        // for good.
        pthread_atfork([] { instance().lock.lock(); }, [] { instance().lock.unlock(); },
                       [] { instance().lock.unlock(); });
#endif
    }
    static Pool& instance() {
        static Pool* pool = new Pool;  // never destroyed: buffers may be given back at exit
        return *pool;
    }
};

void* fresh(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, kHugePageBytes, bytes) != 0) return nullptr;
#ifdef __linux__
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

}  // namespace

void* BufferPool::take(size_t bytes) {
    Pool& pool = Pool::instance();
    std::vector<void*> stale;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.recentSizes[pool.nextRecent++ % pool.recentSizes.size()] = bytes;
        for (size_t k = pool.kept.size(); k-- > 0;) {
            if (pool.kept[k].bytes == bytes) {
                void* p = pool.kept[k].buffer;
                pool.kept.erase(pool.kept.begin() + std::ptrdiff_t(k));
                pool.bytes -= bytes;
                return p;
            }
        }
        // A size none of them has: the caller's sizes are changing. Buffers of sizes no
        // longer asked for go, so that they do not add to the peak of what comes now; those
        // of sizes still in use (other threads, the other buffers of a call) stay.
        size_t kept = 0;
        for (const Kept& k : pool.kept) {
            if (pool.takenRecently(k.bytes)) {
                pool.kept[kept++] = k;
            } else {
                pool.bytes -= k.bytes;
                stale.push_back(k.buffer);
            }
        }
        pool.kept.resize(kept);
    }
    for (void* p : stale) std::free(p);
    return fresh(bytes);
}

void BufferPool::give(void* buffer, size_t bytes) {
    if (buffer == nullptr) return;
    std::vector<void*> dropped;
    Pool& pool = Pool::instance();
    std::unique_lock<std::mutex> hold(pool.lock);
    if (pool.keeping && bytes <= pool.keptLimit) {
        pool.kept.push_back(Kept{buffer, bytes});
        pool.bytes += bytes;
        buffer = nullptr;
        pool.trim(dropped);
    }
    hold.unlock();
    // Unmapping happens outside the lock.
    std::free(buffer);
    for (void* p : dropped) std::free(p);
}

void BufferPool::keep(bool on, size_t totalBytes) {
    std::vector<void*> dropped;
    {
        Pool& pool = Pool::instance();
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.keeping = on;
        pool.keptLimit = on ? std::min(totalBytes, kKeptBytes) : 0;  // off keeps nothing
        pool.trim(dropped);
    }
    for (void* p : dropped) std::free(p);
}

void BufferPool::releaseAll() {
    std::vector<Kept> kept;
    {
        Pool& pool = Pool::instance();
        std::lock_guard<std::mutex> hold(pool.lock);
        kept.swap(pool.kept);
        pool.kept.reserve(kKeptBuffers + 1);
        pool.bytes = 0;
    }
    for (const Kept& k : kept) std::free(k.buffer);
}

size_t BufferPool::keptBytes() {
    Pool& pool = Pool::instance();
    std::lock_guard<std::mutex> hold(pool.lock);
    return pool.bytes;
}

}  // namespace blobscope
