// Records shared by the Python boundary and the Monte Carlo kernels.
#pragma once

#include <cstdint>

namespace quor {

// Sampling options of the Monte Carlo kernels, a set of single bits.
enum SamplingFlagBits : uint8_t {
    Empty = 0,
    Adaptive = 1,   // full sample count only in cells near a simplex
    Stratified = 2, // samples of a cell (or segment) spread over regular strata
};

struct SamplingSettings {
    uint32_t num_samples;   // per voxel (voxelizers) or per simplex (derivatives)
    SamplingFlagBits flags; // bit set of SamplingFlagBits
};

enum class FilterKind : int32_t { Box = 0 };

template <typename T> struct ReconstructionFilter {
    FilterKind kind;
    T radius; // support radius in world units
    T sigma;  // width of shapes other than Box; unused by Box
};

// A valid engine state of the Monte Carlo kernels (in [1, 2^31 - 2]) from a
// caller's seed: the seed's bits are mixed (the splitmix64 finaliser) so that
// nearby seeds give unrelated streams, then reduced. Integer arithmetic only,
// so the same on every platform.
uint32_t engine_state_from_seed(uint64_t seed);

} // namespace quor
