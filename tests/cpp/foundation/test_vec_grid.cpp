/*
 * Checks the vector helpers and the grid arithmetic against values that can be worked out by hand.
 * The grid tests follow a coordinate from world space into cell units, then to an integer index,
 * then to a half-open cell range cut to the axis. Many comparisons are exact, so reordering
 * floating-point operations in the tested code can fail them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quor/grid.h"
#include "quor/vec.h"

namespace quor {
namespace {

TEST(Vec, DifferenceOfProductsIsExactInFloat) {
    // a * b is 1 + 2^-11 and c * c is 1 + 2^-11 + 2^-24. Floats just above 1 are 2^-23 apart, so c
    // * c is a tie that rounds to 1 + 2^-11 and the plain difference loses the 2^-24.
    float a = 1.0f + std::ldexp(1.0f, -11), b = 1.0f, c = 1.0f + std::ldexp(1.0f, -12);
    EXPECT_EQ(difference_of_products(a, b, c, c), -std::ldexp(1.0f, -24));
    volatile float naive = a * b - c * c; // both products rounded first
    EXPECT_EQ(naive, 0.0f);
}

TEST(Vec, CrossDotLengthNormalize) {
    Vec3<double> z = cross(Vec3<double>(1, 0, 0), Vec3<double>(0, 1, 0));
    EXPECT_EQ(z.x, 0.0);
    EXPECT_EQ(z.y, 0.0);
    EXPECT_EQ(z.z, 1.0);
    Vec3<double> c = cross(Vec3<double>(1, 2, 3), Vec3<double>(4, 5, 6));
    EXPECT_EQ(c.x, -3.0);
    EXPECT_EQ(c.y, 6.0);
    EXPECT_EQ(c.z, -3.0);
    EXPECT_EQ(cross(Vec2<double>(1, 0), Vec2<double>(0, 1)), 1.0);
    EXPECT_EQ(cross(Vec2<double>(0, 1), Vec2<double>(1, 0)), -1.0);

    Vec2<float> n = normalize(Vec2<float>(3, 4));
    EXPECT_FLOAT_EQ(n.x, 0.6f);
    EXPECT_FLOAT_EQ(n.y, 0.8f);
    EXPECT_EQ(length(Vec3<double>(2, 3, 6)), 7.0);
    // The sum starts at +0, so the dot of negative zeros is +0.
    double d = dot(Vec2<double>(-0.0, -0.0), Vec2<double>(1, 1));
    EXPECT_EQ(d, 0.0);
    // -0.0 == 0.0 holds, so only the sign bit tells the two zeros apart.
    EXPECT_FALSE(std::signbit(d));
    EXPECT_TRUE(std::isnan(normalize(Vec2<double>(0, 0)).x));
}

TEST(Grid, VoxelSizeAndWorldToGrid) {
    struct Case {
        uint32_t n;
        // The domain is [-1, 1], so size = 2 / n and g = (x + 1) / size: 1.3 / 0.5 = 2.6. The
        // upper edge x = 1 maps to n, one past the last cell.
        double x, size, g;
    } cases[] = {
        {1, 0.0, 2.0, 0.5}, {4, 0.3, 0.5, 2.6},    {4, -1.0, 0.5, 0.0},
        {4, 1.0, 0.5, 4.0}, {8, -0.75, 0.25, 1.0},
    };
    for (const Case &c : cases) {
        Vec2<double> vs = voxel_size<double>(c.n, 2);
        EXPECT_EQ(vs.x, c.size);
        EXPECT_EQ(vs.y, 1.0);
        Vec2<double> g = world_to_grid(Vec2<double>(c.x, 0.0), vs);
        EXPECT_NEAR(g.x, c.g, 1e-15) << c.n << " " << c.x;
        EXPECT_EQ(g.y, 1.0);
    }
    Vec3<float> vs3 = voxel_size<float>(2, 4, 8);
    EXPECT_EQ(vs3.x, 1.0f);
    EXPECT_EQ(vs3.y, 0.5f);
    EXPECT_EQ(vs3.z, 0.25f);
    // 2^32 would wrap to 0 in 32 bits.
    EXPECT_EQ(cell_count(65536, 65536), uint64_t(1) << 32);
}

TEST(Grid, FloorAndTruncationRules) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // clang-format off
    struct Case {
        double g;
        // The rules differ only for negative non-integers: -0.5 floors to -1 but truncates to 0.
        int64_t floor_rule, trunc_rule;
    } cases[] = {
        {2.6, 2, 2},
        {0.0, 0, 0},
        {-0.5, -1, 0},
        {-1.5, -2, -1},
        {3.0, 3, 3},
        // Out-of-range values are clamped before conversion: defined, far outside any grid.
        {1e30, int64_t(1) << 40, int64_t(1) << 40},
        {-inf, -(int64_t(1) << 40), -(int64_t(1) << 40)},
        {nan, -(int64_t(1) << 40), -(int64_t(1) << 40)},
    };
    // clang-format on
    for (const Case &c : cases) {
        EXPECT_EQ(floor_index(c.g), c.floor_rule) << c.g;
        EXPECT_EQ(trunc_index(c.g), c.trunc_rule) << c.g;
        EXPECT_EQ(floor_index(float(c.g)), c.floor_rule) << c.g;
        EXPECT_EQ(trunc_index(float(c.g)), c.trunc_rule) << c.g;
    }
}

TEST(Grid, ClampedRanges) {
    // clang-format off
    struct Case {
        int64_t lo, hi;
        // hi is inclusive and end exclusive, so -1..1 becomes [0, 2). Reversed or outside input
        // gives begin == end, an empty range.
        uint32_t n, begin, end;
    } cases[] = {
        {0, 3, 4, 0, 4},
        {-1, 1, 4, 0, 2},
        {2, 10, 4, 2, 4},
        {5, 9, 4, 4, 4},
        {-3, -1, 4, 0, 0},
        {3, 1, 4, 3, 3},
        {-(int64_t(1) << 40), int64_t(1) << 40, 7, 0, 7},
    };
    // clang-format on
    for (const Case &c : cases) {
        CellRange r = clamp_range(c.lo, c.hi, c.n);
        EXPECT_EQ(r.begin, c.begin) << c.lo << " " << c.hi;
        EXPECT_EQ(r.end, c.end) << c.lo << " " << c.hi;
    }
}

} // namespace
} // namespace quor
