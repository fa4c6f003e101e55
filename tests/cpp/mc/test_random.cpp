#include <gtest/gtest.h>

#include <cstdint>

#include "mc/random.h"

namespace quor {
namespace {

constexpr uint64_t modulus = 2147483647;

uint64_t power_mod(uint64_t base, uint64_t exponent) {
    uint64_t result = 1;
    for (base %= modulus; exponent > 0; exponent >>= 1, base = base * base % modulus)
        if (exponent & 1) result = result * base % modulus;
    return result;
}

// The state from which the engine's next output is `value`.
uint32_t state_before(uint64_t value) {
    uint64_t inverse = power_mod(16807, modulus - 2);
    return static_cast<uint32_t>(value * inverse % modulus);
}

TEST(Engine, MinimalStandardSequence) {
    Engine engine(1);
    const uint32_t expected[] = {16807, 282475249, 1622650073, 984943658, 1144108930};
    for (uint32_t value : expected)
        EXPECT_EQ(engine(), value);
    Engine long_run(1);
    long_run.discard(9999);
    EXPECT_EQ(long_run(), 1043618065u);
}

TEST(Engine, SeedFromRandomDeviceIsAValidState) {
    uint32_t state = seed_from_random_device();
    EXPECT_GE(state, 1u);
    EXPECT_LT(state, modulus);
}

template <typename T> class UniformTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(UniformTest, Scalars);

TYPED_TEST(UniformTest, StepsPerVariateAndRange) {
    using T = TypeParam;
    const unsigned steps = sizeof(T) == 4 ? 1 : 2;
    // Start states: ordinary ones, and those whose next output is the engine's
    // largest (where a float variate would round up to 1) and smallest value.
    const uint32_t states[] = {1, 123456789, state_before(modulus - 1), state_before(1)};
    for (uint32_t state : states) {
        Engine engine(state), reference(state);
        Uniform<T> uniform;
        T u = uniform(engine);
        reference.discard(steps);
        EXPECT_EQ(engine, reference) << "state " << state;
        EXPECT_GE(u, T(0)) << "state " << state;
        EXPECT_LT(u, T(1)) << "state " << state;
    }
}

TEST(Uniform, FloatVariateFollowsTheEngineOutput) {
    // One step, scaled by the engine's range: the smallest output gives 0, and
    // larger outputs give larger variates.
    Uniform<float> uniform;
    Engine lowest(state_before(1)), low(state_before(1000)), high(state_before(modulus - 1000));
    EXPECT_EQ(uniform(lowest), 0.0f);
    float a = uniform(low), b = uniform(high);
    EXPECT_NEAR(a, 999.0 / 2147483646.0, 1e-9);
    EXPECT_NEAR(b, 1.0 - 1000.0 / 2147483646.0, 1e-6);
}

} // namespace
} // namespace quor
