// Vectors of doubles for the winding kernels that sum many terms at once (the
// closing strips, the exact terms' sums): 2 lanes with the baseline instruction
// set (SSE2 on x86-64, scalars elsewhere), 4 with AVX2 and 8 with AVX-512 where
// the CPU has them, chosen at run time; the library itself is built for the
// baseline. A kernel is written once, over a `Pack` of `lanes` doubles
// (vector_pack.h), and compiled once per instruction set (vector_kernels.h).
// Each lane sees the same correctly rounded operations in every one, so that
// a kernel whose lanes do fixed work gives the same values whichever is used.
// (The headers included here are the ones vector_pack.h needs.)
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUOR_WIDE_LANES 1
#include <immintrin.h>
#else
#define QUOR_WIDE_LANES 0
#endif

namespace quor {

// The most lanes (2, 4 or 8) the kernels may use now: what the CPU offers,
// within the limit set by use_vector_lanes().
uint32_t vector_lanes();

// Limits the kernels to at most `most` lanes (8 by default: all the CPU has);
// returns the most they then use. The values are the same whichever is used:
// for tests that compare them.
uint32_t use_vector_lanes(uint32_t most);

} // namespace quor
