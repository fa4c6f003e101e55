/*
 * Produces non-zero start states for the engine and jumps an engine ahead by a number of draws.
 */
#include "random.h"

namespace quor {

uint32_t seed_from_random_device() {
    std::random_device device;
    uint32_t state = static_cast<uint32_t>(device()) % 2147483647u;
    return state == 0 ? 1u : state;
}

uint32_t engine_state_from_seed(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    // The result lies in 1 to 2147483646, which excludes 0, a state that multiplication could
    // never leave.
    return static_cast<uint32_t>(z % 2147483646u) + 1u;
}

Engine engine_after(const Engine &engine, uint64_t steps) {
    if (steps == 0) return engine;
    constexpr uint64_t modulus = Engine::modulus;
    // The engine's output is its new state, so one step of a copy reads the
    // state one step on; the remaining steps are multiplications.
    Engine next = engine;
    uint64_t state = next();
    uint64_t factor = Engine::multiplier;
    // Square and multiply: for steps = 6, five remain (binary 101), so the state is multiplied by
    // 16807 and 16807^4. Operands stay below 2^31, so products fit in 64 bits.
    for (--steps; steps; steps >>= 1) {
        if (steps & 1) state = state * factor % modulus;
        factor = factor * factor % modulus;
    }
    return Engine(static_cast<Engine::result_type>(state));
}

template <typename T> uint32_t steps_per_variate() {
    static const uint32_t steps = [] {
        Engine drawn(1), counted(1);
        Uniform<T> uniform;
        uniform(drawn);
        uint32_t n = 0;
        // Both engines start equal, so the steps needed to catch up are what one variate consumed.
        while (counted != drawn) {
            counted();
            ++n;
        }
        return n;
    }();
    return steps;
}

template uint32_t steps_per_variate<float>();
template uint32_t steps_per_variate<double>();

} // namespace quor
