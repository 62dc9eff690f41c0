// The buffer type of working images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "runtime/buffer_pool.h"

namespace blobscope {

// Leaves new elements uninitialised: image buffers are always written before they are read,
// and zeroing them first would cost a pass over memory. Large buffers come from the buffer
// pool (runtime/buffer_pool.h): in huge pages, and kept for the next buffer of the same size.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) >= BufferPool::kMinBytes) {
            void* p = BufferPool::take(n * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) >= BufferPool::kMinBytes) {
            BufferPool::give(p, n * sizeof(T));
            return;
        }
        std::allocator<T>::deallocate(p, n);
    }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PixelBuffer = std::vector<int16_t, UninitialisedAllocator<int16_t>>;

}  // namespace blobscope
