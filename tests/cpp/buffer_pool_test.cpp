/*
 * Checks which buffers the pool hands out again, which it holds on to and when it lets them go.
 * Each test pairs take() with a give() of the same size and reads keptBytes() in between, which
 * counts buffers given back and not those still held. The pool is shared by the whole process, so
 * the fixture switches keeping on before each test and off after it. The last two tests cover use
 * from several threads and through PixelBuffer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/buffer_pool.h"
#include "runtime/pixel_buffer.h"

namespace blobscope::testing {
namespace {

constexpr size_t kSize = BufferPool::kMinBytes;

// Switching keeping off drops what is kept, so buffers one test gives back cannot change the byte
// counts of the next.
class BufferPoolTest : public ::testing::Test {
protected:
    void SetUp() override { BufferPool::keep(true); }
    void TearDown() override { BufferPool::keep(false); }
};

TEST_F(BufferPoolTest, GivenBackBufferIsReusedForTheSameSizeOnly) {
    void* a = BufferPool::take(kSize);
    ASSERT_NE(a, nullptr);
    // The address must be a multiple of 2 << 20 = 2097152 bytes, or 2 MiB.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % (uintptr_t(2) << 20), 0u);
    std::memset(a, 7, kSize);
    BufferPool::give(a, kSize);
    EXPECT_EQ(BufferPool::keptBytes(), kSize);

    void* again = BufferPool::take(kSize);
    EXPECT_EQ(again, a);
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
    BufferPool::give(again, kSize);
}

TEST_F(BufferPoolTest, NewSizeReleasesKeptBuffersOfSizesNoLongerAskedFor) {
    void* stale = BufferPool::take(kSize + 4096);
    BufferPool::give(stale, kSize + 4096);
    // Sixteen takes of other sizes later, that size is no longer in use.
    for (int k = 0; k < 16; ++k) {
        void* p = BufferPool::take(kSize);
        BufferPool::give(p, kSize);
    }
    // The first of the sixteen takes needed a new buffer and the rest reused it, so one of kSize
    // and the stale one of kSize + 4096 are kept. Reuse released nothing; the take of a new size
    // below does.
    EXPECT_EQ(BufferPool::keptBytes(), 2 * kSize + 4096);
    void* other = BufferPool::take(2 * kSize);
    EXPECT_EQ(BufferPool::keptBytes(), kSize);  // kSize was asked for lately: it stays
    void* again = BufferPool::take(kSize);
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
    BufferPool::give(again, kSize);
    BufferPool::give(other, 2 * kSize);
}

TEST_F(BufferPoolTest, NothingIsKeptWhenKeepingIsOff) {
    BufferPool::give(BufferPool::take(kSize), kSize);
    EXPECT_EQ(BufferPool::keptBytes(), kSize);
    BufferPool::keep(false);
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
    BufferPool::give(BufferPool::take(kSize), kSize);
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
}

TEST_F(BufferPoolTest, KeepsBoundedNumberAndTotal) {
    // More buffers than it keeps, all held at once, then fewer but larger ones than its total.
    std::vector<void*> many;
    // All are held at once, as a take after a give would get the same buffer back and the count
    // would never pass the limit.
    for (size_t n = 0; n < 2 * BufferPool::kKeptBuffers; ++n) many.push_back(BufferPool::take(kSize));
    for (void* p : many) BufferPool::give(p, kSize);
    EXPECT_EQ(BufferPool::keptBytes(), BufferPool::kKeptBuffers * kSize);
    // Three of these exceed the total by about 12288 bytes, so a round cannot keep all three and
    // the byte limit applies before the count.
    const size_t large = BufferPool::kKeptBytes / 3 + 4096;
    for (int n = 0; n < 4; ++n) {
        std::vector<void*> held;
        for (int k = 0; k < 3; ++k) held.push_back(BufferPool::take(large));
        for (void* p : held) BufferPool::give(p, large);
        EXPECT_LE(BufferPool::keptBytes(), BufferPool::kKeptBytes);
    }
}

TEST_F(BufferPoolTest, BufferLargerThanTheTotalIsNotKept) {
    const size_t huge = BufferPool::kKeptBytes + 4096;
    void* p = BufferPool::take(huge);
    ASSERT_NE(p, nullptr);
    BufferPool::give(p, huge);
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
}

TEST_F(BufferPoolTest, SmallerTotalBoundsWhatIsKeptAndLoweringItReleases) {
    BufferPool::keep(true, 3 * kSize);
    std::vector<void*> held;
    for (int n = 0; n < 4; ++n) held.push_back(BufferPool::take(kSize));
    for (void* p : held) BufferPool::give(p, kSize);
    EXPECT_EQ(BufferPool::keptBytes(), 3 * kSize);
    void* large = BufferPool::take(4 * kSize);
    BufferPool::give(large, 4 * kSize);  // larger than the total: not kept
    EXPECT_EQ(BufferPool::keptBytes(), 3 * kSize);
    // Lowering the total takes effect at once: two of the three kept buffers go, without waiting
    // for a take or give.
    BufferPool::keep(true, kSize);
    EXPECT_EQ(BufferPool::keptBytes(), kSize);
    void* again = BufferPool::take(kSize);
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
    BufferPool::give(again, kSize);
    BufferPool::keep(true);
}

// Every buffer is held by one thread at a time: each thread fills what it takes with its own
// byte and finds it unchanged before giving it back.
TEST_F(BufferPoolTest, ThreadsNeverShareABuffer) {
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &clashes] {
            for (int round = 0; round < 200; ++round) {
                // Rounds alternate between kSize and 2 * kSize, so threads compete for buffers of
                // both sizes.
                const size_t bytes = kSize * size_t(1 + round % 2);
                auto* p = static_cast<unsigned char*>(BufferPool::take(bytes));
                std::memset(p, t + 1, 4096);
                // Yielding between the fill and the check gives another thread holding the same
                // buffer a chance to overwrite it.
                std::this_thread::yield();
                for (size_t i = 0; i < 4096; ++i) {
                    if (p[i] != t + 1) {
                        ++clashes;
                        break;
                    }
                }
                BufferPool::give(p, bytes);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
}

TEST_F(BufferPoolTest, ImageBuffersOfOneSizeReuseTheirMemory) {
    // One pixel more than fills kSize, so the image takes kSize + 2 bytes, just over the pool's
    // minimum.
    const size_t pixels = kSize / sizeof(int16_t) + 1;
    const int16_t* first = nullptr;
    {
        PixelBuffer image(pixels);
        // The address is kept only for comparison; the buffer goes back to the pool when the scope
        // ends.
        first = image.data();
    }
    PixelBuffer again(pixels);
    EXPECT_EQ(again.data(), first);
    PixelBuffer small(16);  // small buffers are the ordinary allocator's
    EXPECT_EQ(BufferPool::keptBytes(), 0u);
}

}  // namespace
}  // namespace blobscope::testing
