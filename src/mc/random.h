// The random engine of the Monte Carlo kernels: one minimal-standard linear
// congruential engine per kernel call, seeded from the platform's random device.
// Seeding is separate from the engine so that tests can run a kernel on a state
// of their choice.
#pragma once

#include <cstdint>
#include <random>

#include "quor/records.h"

namespace quor {

// x <- 16807 x mod (2^31 - 1).
using Engine = std::minstd_rand0;

// One 32-bit value from the random device, reduced modulo 2^31 - 1; 0 becomes 1.
uint32_t seed_from_random_device();

// engine_state_from_seed (a state from a caller's seed) is public: quor/records.h.

// Uniform variates on [0, 1) in T: a float takes one engine step, a double two.
template <typename T> class Uniform {
  public:
    T operator()(Engine &engine) { return distribution_(engine); }

  private:
    std::uniform_real_distribution<T> distribution_{T(0), T(1)};
};

// The engine `steps` draws after `engine`, in O(log steps) multiplications:
// x * 16807^steps mod (2^31 - 1). Lets parallel loops start each chunk of a
// kernel's draws where a single pass would be.
Engine engine_after(const Engine &engine, uint64_t steps);

// Engine steps one variate of Uniform<T> takes.
template <typename T> uint32_t steps_per_variate();

} // namespace quor
