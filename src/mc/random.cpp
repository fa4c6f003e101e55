#include "random.h"

namespace quor {

uint32_t seed_from_random_device() {
    std::random_device device;
    uint32_t state = static_cast<uint32_t>(device()) % 2147483647u;
    return state == 0 ? 1u : state;
}

} // namespace quor
