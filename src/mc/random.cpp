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
    return static_cast<uint32_t>(z % 2147483646u) + 1u;
}

} // namespace quor
