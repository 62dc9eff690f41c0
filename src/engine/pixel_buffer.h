// The buffer type of working images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace blobscope {

// Leaves new elements uninitialised: image buffers are always written before they are read,
// and zeroing them first would cost a pass over memory. Large buffers are asked for in huge
// pages, where the system offers them on request, so that filling a fresh image does not
// fault in every 4 KiB page on its own.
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
#ifdef __linux__
        if (n * sizeof(T) >= kHugeBufferBytes) {
            void* p = nullptr;
            if (n > SIZE_MAX / sizeof(T) || posix_memalign(&p, kHugePageBytes, n * sizeof(T)) != 0) {
                throw std::bad_alloc();
            }
            madvise(p, n * sizeof(T), MADV_HUGEPAGE);
            return static_cast<T*>(p);
        }
#endif
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, size_t n) {
#ifdef __linux__
        if (n * sizeof(T) >= kHugeBufferBytes) {
            std::free(p);
            return;
        }
#endif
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

    static constexpr size_t kHugePageBytes = size_t(2) << 20;
    static constexpr size_t kHugeBufferBytes = size_t(4) << 20;
};

using PixelBuffer = std::vector<int16_t, UninitialisedAllocator<int16_t>>;

}  // namespace blobscope
