#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread_pool.h"
#include "quor/log.h"
#include "quor/threads.h"

namespace quor {
namespace {

// Each test leaves the default thread count and grain behind.
class ThreadPool : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override { set_num_threads(GetParam()); }
    void TearDown() override {
        set_num_threads(0);
        set_chunk_grain(50000);
    }
};

TEST_P(ThreadPool, RunsEveryChunkOnce) {
    for (uint32_t n : {0u, 1u, 2u, 5u, 64u, 1000u}) {
        std::vector<std::atomic<int>> runs(n);
        parallel_for(n, [&](uint32_t c) { runs[c].fetch_add(1); });
        for (uint32_t c = 0; c < n; ++c)
            ASSERT_EQ(runs[c].load(), 1) << "chunk " << c << " of " << n;
    }
}

TEST_P(ThreadPool, ChunkRangesCoverEveryIndexOnce) {
    for (uint32_t n : {0u, 1u, 7u, 100u})
        for (uint32_t count : {1u, 3u, 7u, 16u}) {
            uint32_t next = 0;
            for (uint32_t c = 0; c < count; ++c) {
                ChunkRange r = chunk_range(n, count, c);
                ASSERT_EQ(r.begin, next);
                ASSERT_LE(r.begin, r.end);
                next = r.end;
            }
            ASSERT_EQ(next, n);
        }
}

TEST_P(ThreadPool, NestedLoopsRunInsideTheirChunk) {
    std::vector<std::atomic<int>> runs(8 * 8);
    parallel_for(
        8, [&](uint32_t i) { parallel_for(8, [&](uint32_t j) { runs[i * 8 + j].fetch_add(1); }); });
    for (auto &r : runs)
        ASSERT_EQ(r.load(), 1);
}

TEST_P(ThreadPool, AChunkErrorReachesTheCallerAndStopsTheRest) {
    // Chunks are taken in order, so chunk 3 starts before any late chunk. A late
    // chunk waits until the stop reaches it at checkpoint(), which ends it; one
    // that waits out its (generous) limit finishes and is counted.
    std::atomic<int> finished_late{0};
    EXPECT_THROW(parallel_for(200,
                              [&](uint32_t c) {
                                  if (c == 3) throw std::runtime_error("chunk 3");
                                  if (c <= 100) return;
                                  const auto limit =
                                      std::chrono::steady_clock::now() + std::chrono::seconds(20);
                                  while (std::chrono::steady_clock::now() < limit) {
                                      checkpoint();
                                      std::this_thread::yield();
                                  }
                                  finished_late.fetch_add(1);
                              }),
                 std::runtime_error);
    EXPECT_EQ(finished_late.load(), 0);
    // The pool is usable again.
    std::atomic<int> sum{0};
    parallel_for(10, [&](uint32_t c) { sum.fetch_add(int(c)); });
    EXPECT_EQ(sum.load(), 45);
}

struct Polls {
    std::vector<double> progress;
    int throw_after = -1;
};
void record_poll(void *user, double progress) {
    Polls &p = *static_cast<Polls *>(user);
    p.progress.push_back(progress);
    if (p.throw_after >= 0 && int(p.progress.size()) > p.throw_after)
        throw std::runtime_error("interrupted");
}

TEST_P(ThreadPool, TheMonitorSeesProgressAndCanEndTheLoop) {
    // Chunks that each take 10 ms: the monitor is polled between and within them.
    auto slow = [](uint32_t) {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            checkpoint();
        }
    };
    Polls polls;
    {
        ScopedCallMonitor scope({record_poll, &polls});
        parallel_for(40, slow);
    }
    ASSERT_FALSE(polls.progress.empty());
    for (size_t i = 0; i < polls.progress.size(); ++i) {
        EXPECT_GE(polls.progress[i], 0.0);
        EXPECT_LE(polls.progress[i], 1.0);
        if (i) {
            EXPECT_GE(polls.progress[i], polls.progress[i - 1]);
        }
    }

    Polls stopping;
    stopping.throw_after = 0;
    std::atomic<int> ran{0};
    {
        ScopedCallMonitor scope({record_poll, &stopping});
        EXPECT_THROW(parallel_for(400,
                                  [&](uint32_t c) {
                                      slow(c);
                                      ran.fetch_add(1);
                                  }),
                     std::runtime_error);
    }
    EXPECT_LT(ran.load(), 400);
}

std::vector<std::string> lines;
void keep_line(const char *line) {
    lines.emplace_back(line);
}

TEST_P(ThreadPool, OnlyTheCallingThreadWritesLogLines) {
    static std::thread::id caller;
    static std::vector<std::thread::id> writers;
    caller = std::this_thread::get_id();
    writers.clear();
    lines.clear();
    set_log_output_function([](const char *line) {
        writers.push_back(std::this_thread::get_id());
        keep_line(line);
    });
    parallel_for(32, [](uint32_t c) { log_message(LogLevel::Warn, "chunk %u", c); });
    set_log_output_stream(nullptr);
    ASSERT_EQ(lines.size(), 32u);
    for (std::thread::id w : writers)
        EXPECT_EQ(w, caller);
    std::vector<bool> seen(32, false);
    for (const std::string &l : lines) {
        unsigned c = 0;
        ASSERT_EQ(sscanf(l.c_str(), "[Warn] chunk %u", &c), 1) << l;
        seen[c] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);
}

TEST_P(ThreadPool, ChunkCountFollowsTheWork) {
    set_chunk_grain(1000);
    EXPECT_EQ(chunk_count(999, 100), 1u);
    EXPECT_EQ(chunk_count(1000000, 1), 1u);
    EXPECT_EQ(chunk_count(5000, 100), 5u);
    EXPECT_EQ(chunk_count(5000, 3), 3u);
    EXPECT_GE(chunk_count(1u << 30, 1u << 30), 16u);
}

// Callers on several threads at once, with loops large and small: every chunk
// of every loop runs once, and each caller sees its own loops' results.
TEST_P(ThreadPool, ConcurrentCallersEachRunTheirOwnLoops) {
    set_chunk_grain(1);
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (uint32_t caller = 0; caller < 3; ++caller)
        callers.emplace_back([&, caller] {
            for (uint32_t round = 0; round < 200; ++round) {
                const uint32_t n = caller == 0 ? 64 : 1 + round % 3;
                std::vector<std::atomic<int>> runs(n);
                parallel_for(n, [&](uint32_t c) { runs[c].fetch_add(1); });
                for (auto &r : runs)
                    if (r.load() != 1) failures.fetch_add(1);
                std::atomic<uint64_t> sum{0};
                for_each_index(1000 + caller, 1000, [&](uint64_t i) { sum.fetch_add(i); });
                const uint64_t m = 1000 + caller;
                if (sum.load() != m * (m - 1) / 2) failures.fetch_add(1);
            }
        });
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadPool, ::testing::Values(1u, 2u, 3u, 7u));

TEST(ThreadCount, SetAndDefault) {
    const uint32_t initial = get_num_threads();
    EXPECT_GE(initial, 1u);
    set_num_threads(5);
    EXPECT_EQ(get_num_threads(), 5u);
    set_num_threads(UINT32_MAX); // capped as QUOR_NUM_THREADS is
    EXPECT_EQ(get_num_threads(), 1024u);
    set_num_threads(0);
    EXPECT_EQ(get_num_threads(), initial);
}

// The calling thread and the pool's workers, told apart by their name from
// threads of the runtime (a sanitizer's background thread, for one).
size_t live_threads() {
    size_t n = 1;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == worker_thread_name;
    }
    return n;
}

// Waits up to 5 s for the process to have at most `n` threads.
bool threads_settle_at_most(size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (live_threads() > n && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return live_threads() <= n;
}

// A loop that keeps every thread it may use busy for a while, so that all start.
void busy_loop(uint32_t chunks) {
    std::vector<std::atomic<int>> runs(chunks);
    parallel_for(chunks, [&](uint32_t c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        runs[c].fetch_add(1);
    });
    for (uint32_t c = 0; c < chunks; ++c)
        ASSERT_EQ(runs[c].load(), 1) << "chunk " << c;
}

TEST(ThreadCount, IdleWorkersBeyondTheCountEnd) {
    set_num_threads(24);
    busy_loop(96);
    EXPECT_GE(live_threads(), 12u); // most of the 23 workers started
    set_num_threads(3);
    EXPECT_TRUE(threads_settle_at_most(3));
    busy_loop(12); // the pool works on with the workers it keeps
    set_num_threads(1);
    EXPECT_TRUE(threads_settle_at_most(1));
    set_num_threads(0);
}

// When the system refuses a worker thread, loops run on the workers that did
// start (or on the calling thread alone) and the pool stays usable.
TEST(ThreadCount, AFailedThreadStartLeavesThePoolUsable) {
    set_num_threads(1);
    ASSERT_TRUE(threads_settle_at_most(1)); // no worker left: every start is tried
    for (uint32_t failing_from : {0u, 1u, 3u}) {
        detail::fail_thread_starts_from(failing_from);
        set_num_threads(8);
        for (int round = 0; round < 3; ++round) {
            busy_loop(64);
            EXPECT_LE(live_threads(), 1u + failing_from);
        }
    }
    detail::fail_thread_starts_from(UINT32_MAX);
    busy_loop(64); // and grows again once threads start
    set_num_threads(0);
}

} // namespace
} // namespace quor
