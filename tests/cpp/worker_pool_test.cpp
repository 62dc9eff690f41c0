#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "runtime/row_bands.h"

namespace blobscope::testing {
namespace {

// Runs onThreads(parts) and returns how often each part ran.
std::vector<int> runCounts(size_t parts) {
    std::vector<std::atomic<int>> counts(parts);
    onThreads(parts, [&](size_t k) { counts[k].fetch_add(1); });
    std::vector<int> out;
    for (const auto& c : counts) out.push_back(c.load());
    return out;
}

// Two parts that can only both finish when they run at once, on two threads: whichever
// part comes first waits (at most a few seconds) for the other to start.
bool twoPartsMeet() {
    std::atomic<int> started{0};
    std::atomic<bool> met{true};
    onThreads(2, [&](size_t) {
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started.load() < 2) {
            if (std::chrono::steady_clock::now() > until) {
                met = false;
                return;
            }
            std::this_thread::yield();
        }
    });
    return met.load();
}

TEST(WorkerPool, PartsRunAtOnceOnTwoThreads) {
    EXPECT_TRUE(twoPartsMeet());
    EXPECT_TRUE(twoPartsMeet());  // the second time on a parked worker
}

TEST(WorkerPool, EveryPartRunsOnceCallAfterCall) {
    // Calls in quick succession reuse parked workers; any part lost or run twice shows.
    for (int call = 0; call < 500; ++call) {
        const size_t parts = 1 + size_t(call % 9);
        ASSERT_EQ(runCounts(parts), std::vector<int>(parts, 1)) << "call " << call;
    }
}

TEST(WorkerPool, CallersOnSeveralThreadsShareTheWorkers) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int call = 0; call < 200; ++call) {
                if (runCounts(3) != std::vector<int>(3, 1)) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, PartsMayUseThreadsThemselves) {
    std::atomic<int> inner{0};
    onThreads(3, [&](size_t) { onThreads(3, [&](size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 9);
}

TEST(WorkerPool, AnExceptionOfAWorkerPartReachesTheCallerAfterEveryPart) {
    std::atomic<int> ran{0};
    EXPECT_THROW(onThreads(4, [&](size_t k) {
                     ran.fetch_add(1);
                     if (k == 2) throw std::runtime_error("part 2");
                 }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(runCounts(4), std::vector<int>(4, 1));  // the workers are still there
}

#ifdef __linux__
TEST(WorkerPool, AForkedChildStartsWorkersOfItsOwn) {
    ASSERT_EQ(runCounts(3), std::vector<int>(3, 1));  // workers parked in the parent
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The parent's parked workers do not exist here: parts handed to them would be
        // left to the calling thread alone. (Under AddressSanitizer a thread started in a
        // child may never run, when a parent thread was inside the sanitizer's allocator at
        // the fork; the parts must still all run, on the calling thread.)
        alarm(20);
#if defined(__SANITIZE_ADDRESS__)
        const bool meet = true;
#else
        const bool meet = twoPartsMeet();
#endif
        _exit(meet && runCounts(3) == std::vector<int>(3, 1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace blobscope::testing
