#include "vector_lanes.h"

#include <algorithm>
#include <atomic>

namespace quor {

namespace {

// The most lanes this CPU offers (2, 4 or 8).
uint32_t lanes_available() {
#if QUOR_WIDE_LANES
    static const uint32_t lanes =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
            ? 8
            : (__builtin_cpu_supports("avx2") ? 4 : 2);
    return lanes;
#else
    return 2;
#endif
}

// Set by tests (use_vector_lanes) while queries may run on other threads.
std::atomic<uint32_t> lanes_allowed{8};

} // namespace

uint32_t vector_lanes() {
    return std::min(lanes_allowed.load(std::memory_order_relaxed), lanes_available());
}

uint32_t use_vector_lanes(uint32_t most) {
    lanes_allowed.store(most);
    return std::min(most, lanes_available());
}

} // namespace quor
