// Sizes of the C++ tests' slow cases. The sanitizer builds run the suite many
// times slower than an optimised one, mostly in cases that compare against the
// plain sums over many points or cells; there those cases take a smaller size.
// They still run and assert the same things, on less data.
#pragma once

#include <cstdint>

namespace quor::testing_scale {

#ifdef QUOR_TESTS_SANITIZED // set by CMake with QUOR_SANITIZE or QUOR_SANITIZE_THREADS
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// `full` in an optimised build, `under_sanitizers` in a sanitizer build.
constexpr uint32_t test_size(uint32_t full, uint32_t under_sanitizers) {
    return sanitized ? under_sanitizers : full;
}

} // namespace quor::testing_scale
