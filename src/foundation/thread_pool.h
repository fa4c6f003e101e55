// The library's thread pool: a fixed set of std::thread workers that run the
// chunks of one or more parallel loops, the calling thread of each loop taking
// part. A kernel divides its work into chunks whose results do not depend on
// which thread runs them or when (each chunk owns the cells it writes, or
// writes a scratch range of its own), so its output is the same for every
// thread count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include "quor/threads.h"

namespace quor {

// The name the pool's worker threads carry (Linux: /proc/<pid>/task/*/comm).
inline constexpr const char *worker_thread_name = "quor-worker";

namespace detail {
void run_chunks(uint32_t num_chunks, void (*run)(void *, uint32_t), void *body);
// For tests: starting pool worker `index` or a later one fails as when the
// system refuses a thread (UINT32_MAX, the default: none fails).
void fail_thread_starts_from(uint32_t index);
// For tests: the least time between two polls of the CallMonitor (50 ms).
void set_poll_interval(std::chrono::nanoseconds interval);
} // namespace detail

// Calls body(c) once for every chunk c in [0, num_chunks), on the pool's
// threads and the calling thread, and returns when all have run. One chunk, a
// pool of one thread, or a call from inside a chunk runs everything on the
// calling thread, in order. The first exception a chunk throws skips the
// chunks not yet started, asks the running ones to stop (see checkpoint) and
// is rethrown here once they have; so is an exception of the calling thread's
// CallMonitor, which is polled while the chunks run.
template <typename Body> void parallel_for(uint32_t num_chunks, Body &&body) {
    using B = std::remove_reference_t<Body>;
    detail::run_chunks(
        num_chunks, [](void *b, uint32_t c) { (*static_cast<B *>(b))(c); },
        const_cast<void *>(static_cast<const void *>(&body)));
}

// Called by kernels at coarse intervals inside a chunk (every few hundred
// simplices or samples). Throws, ending the chunk, when the loop has been
// stopped; on the calling thread it also polls the CallMonitor when due.
void checkpoint();

// For kernels whose items differ widely in cost (a winding number may take one
// term or a million): counts `work` units (terms evaluated, tens of
// nanoseconds each) done on this thread and calls checkpoint() once 2^14
// units have been done since the last check, so that a stop is answered after
// a bounded amount of work whatever the items cost.
void checkpoint_after(uint64_t work);

// The work units checkpoint_after() has counted on this thread so far: what a
// piece of work cost, for sizing the chunks of the rest.
uint64_t work_counted();

// A part of a kernel call's progress, so that the call counts from 0 to 1 once
// however many parallel loops it runs. While it lives, the loops that run on
// this thread report [from, to] of the enclosing phase (a call is the phase
// [0, 1]) to the CallMonitor as their fraction done goes from 0 to 1; when it
// ends, the enclosing phase is restored. ProgressPhase(silent) makes them report
// nothing new (the last value again, so that Ctrl-C is still answered), phases
// within it included: for helper loops (a plan, a sort, a build) that run
// before or after the loop that counts.
class ProgressPhase {
  public:
    enum Silent { silent };
    ProgressPhase(double from, double to);
    explicit ProgressPhase(Silent);
    ~ProgressPhase();
    ProgressPhase(const ProgressPhase &) = delete;
    ProgressPhase &operator=(const ProgressPhase &) = delete;

  private:
    double base_, end_; // the enclosing phase
    bool silent_;
};

// Range c of `count` near-equal consecutive ranges that cover [0, n).
struct ChunkRange {
    uint32_t begin, end;
};
inline ChunkRange chunk_range(uint32_t n, uint32_t count, uint32_t c) {
    return {uint32_t(uint64_t(n) * c / count), uint32_t(uint64_t(n) * (c + 1) / count)};
}

// Calls item(i) once for every i in [0, n), in chunks of consecutive indices on
// the pool's threads (about `item_ns` nanoseconds each decides how many chunks
// pay), with a checkpoint every 256 items. For loops whose items are
// independent of each other, so that the result is the same for every thread
// count.
template <typename Item> void for_each_index(uint64_t n, uint64_t item_ns, Item &&item);

// The same loop by ranges: range(begin, end) for consecutive ranges of at most
// 256 indices (more past 2^40) that cover [0, n), each once, with a checkpoint
// before each. For items that share a set-up worth doing once per range.
template <typename Range> void for_each_range(uint64_t n, uint64_t item_ns, Range &&range);

// The same, with alongside() run once as one more chunk, the first to start:
// work of another kind to overlap with the loop's, which must touch nothing the
// ranges touch.
template <typename Range, typename Alongside>
void for_each_range(uint64_t n, uint64_t item_ns, Range &&range, Alongside &&alongside);

// How many chunks to cut `work` (an estimate in nanoseconds) into: 1 below
// the grain (small inputs stay on the calling thread), else about work / grain,
// at most `max_chunks` and at most four per thread (at least 16, so that
// progress shows in steps even on one thread).
uint32_t chunk_count(uint64_t work, uint32_t max_chunks);

// The least work worth a chunk of its own, 50 microseconds by default. Tests
// lower it to split small inputs too; it never changes a result.
void set_chunk_grain(uint64_t nanoseconds);

namespace detail {
template <typename Range, typename Alongside>
void ranges_and_alongside(uint64_t n, uint64_t item_ns, Range &range, Alongside *alongside) {
    // Blocks of 256 items between checkpoints; larger only past 2^40 items, to
    // keep the block count in 32 bits.
    const uint64_t block = std::max<uint64_t>(256, n / UINT32_MAX + 1);
    const uint32_t blocks = uint32_t((n + block - 1) / block);
    const uint32_t chunks = chunk_count(n * item_ns, blocks);
    const uint32_t extra = alongside ? 1 : 0;
    parallel_for(chunks + extra, [&](uint32_t c) {
        if (c < extra) return (*alongside)();
        const ChunkRange part = chunk_range(blocks, chunks, c - extra);
        for (uint64_t b = part.begin; b < part.end; ++b) {
            checkpoint();
            range(b * block, std::min(n, (b + 1) * block));
        }
    });
}
} // namespace detail

template <typename Range> void for_each_range(uint64_t n, uint64_t item_ns, Range &&range) {
    detail::ranges_and_alongside(n, item_ns, range, static_cast<void (*)()>(nullptr));
}

template <typename Range, typename Alongside>
void for_each_range(uint64_t n, uint64_t item_ns, Range &&range, Alongside &&alongside) {
    detail::ranges_and_alongside(n, item_ns, range, &alongside);
}

template <typename Item> void for_each_index(uint64_t n, uint64_t item_ns, Item &&item) {
    for_each_range(n, item_ns, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            item(i);
    });
}

} // namespace quor
