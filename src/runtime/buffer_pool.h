// Large buffers kept for reuse. An image-sized buffer taken fresh from the system costs a
// page fault and the zeroing of every page, which on a labelled image costs more than the
// labelling; and mapping or unmapping memory stalls every other thread of the process that
// is faulting in pages at the time. Callers that label many images of one size (frames,
// tiles, a loop over files, several threads at once) ask for the same sizes again and
// again, so the buffers they give back may be kept, a few and up to a bounded total, and
// handed out again for the very same size. Keeping is off unless a face turns it on, with
// the total it may keep: the NumPy face keeps up to kKeptBytes for its callers' loops, the
// module, which has no call that releases them, a smaller total; the engine alone gives
// every buffer back to the system at once. A buffer asked for in a size that none kept has
// first releases the kept ones of sizes not asked for lately, so that a change of sizes does
// not add them to the peak of what follows. Thread-safe.
#pragma once

#include <cstddef>

namespace blobscope {

class BufferPool {
public:
    // Buffers of at least this many bytes go through the pool.
    static constexpr size_t kMinBytes = size_t(4) << 20;
    // What the pool keeps at most, in bytes and in buffers; a buffer larger than the total
    // is never kept. Bytes as asked for: of a run reservation (a run per pixel) only the
    // pages written are resident. A face may ask for a smaller total.
    static constexpr size_t kKeptBytes = size_t(1) << 30;
    static constexpr size_t kKeptBuffers = 8;

    // A buffer of `bytes` (at least kMinBytes), aligned to 2 MiB and asked for in huge pages
    // where the system offers them; nullptr where the system refuses.
    static void* take(size_t bytes);
    // Gives back a buffer from take(), with the size it was taken with.
    static void give(void* buffer, size_t bytes);
    // Whether buffers given back are kept from now on, up to `totalBytes` (at most
    // kKeptBytes); turning it off, or lowering the total, releases what no longer fits.
    static void keep(bool on, size_t totalBytes = kKeptBytes);
    // Returns every kept buffer to the system.
    static void releaseAll();
    // The bytes kept now.
    static size_t keptBytes();
};

}  // namespace blobscope
