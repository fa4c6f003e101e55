#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mc/filter.h"
#include "mc/sampler.h"
#include "mc/splat.h"

namespace quor {
namespace {

template <typename T> class FilterTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FilterTest, Scalars);

TYPED_TEST(FilterTest, BoxWeight) {
    using T = TypeParam;
    struct Case {
        double radius;
        double dx, dy, dz; // dz unused in 2D
        double weight_2d, weight_3d;
    };
    // Inside the half-open square/cube, (-r, r] per axis: 1 / (2r)^2 or
    // 1 / (2r)^3; an offset of +r is inside, one of -r is not.
    const Case cases[] = {
        {0.25, 0.1, -0.2, 0.0, 4.0, 8.0},   {0.25, 0.25, 0.0, 0.0, 4.0, 8.0},
        {0.25, 0.0, -0.25, 0.0, 0.0, 0.0},  {0.25, 0.0, 0.0, 0.25, 4.0, 8.0},
        {0.25, -0.25, 0.0, 0.0, 0.0, 0.0},  {0.25, 0.0, 0.0, -0.25, 4.0, 0.0},
        {0.25, 0.25, 0.25, 0.25, 4.0, 8.0}, {0.5, 0.1, 0.2, -0.3, 1.0, 1.0},
        {0.5, -0.49, 0.49, 0.6, 1.0, 0.0},  {-1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {1.0, 2.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        ReconstructionFilter<T> filter{FilterKind::Box, T(c.radius), T(0)};
        EXPECT_EQ(filter_weight(filter, Vec2<T>(T(c.dx), T(c.dy))), T(c.weight_2d))
            << "r " << c.radius << " d " << c.dx << "," << c.dy;
        EXPECT_EQ(filter_weight(filter, Vec3<T>(T(c.dx), T(c.dy), T(c.dz))), T(c.weight_3d))
            << "r " << c.radius << " d " << c.dx << "," << c.dy << "," << c.dz;
    }
    // A zero radius gives 0 / 0 and a NaN offset fails the support tests: neither
    // weight is greater than 0, so a splat adds nothing.
    ReconstructionFilter<T> zero{FilterKind::Box, T(0), T(0)};
    EXPECT_FALSE(filter_weight(zero, Vec2<T>(T(0))) > T(0));
    EXPECT_FALSE(filter_weight(zero, Vec3<T>(T(0))) > T(0));
    ReconstructionFilter<T> unit{FilterKind::Box, T(1), T(0)};
    const T nan = std::numeric_limits<T>::quiet_NaN();
    EXPECT_EQ(filter_weight(unit, Vec2<T>(nan, T(0))), T(0));
}

TYPED_TEST(FilterTest, UsableOnlyWithAPositiveFiniteWeight) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        T radius;
        bool usable_2d, usable_3d;
    };
    // The smallest normal radius underflows (2r)^d to 0 (weight infinite); the
    // largest finite one overflows it (weight 0).
    const Case cases[] = {
        {T(0.5), true, true},
        {T(1e-6), true, true},
        {T(0), false, false},
        {T(-0.5), false, false},
        {nan, false, false},
        {inf, false, false},
        {std::numeric_limits<T>::min(), false, false},
        {std::numeric_limits<T>::max(), false, false},
    };
    for (const Case &c : cases) {
        ReconstructionFilter<T> filter{FilterKind::Box, c.radius, T(0)};
        EXPECT_EQ(filter_is_usable<Vec2<T>>(filter), c.usable_2d) << "r " << c.radius;
        EXPECT_EQ(filter_is_usable<Vec3<T>>(filter), c.usable_3d) << "r " << c.radius;
    }
}

// With the radius half a cell, a sample anywhere in the domain, faces, edges and
// corners between cells included, splats into exactly one cell, the one whose
// half-open extent [i, i + 1) holds its grid coordinate, with its full weight.
TYPED_TEST(FilterTest, SampleOnACellFaceReachesExactlyOneCell) {
    using T = TypeParam;
    const SampleGrid2<T> grid = make_sample_grid<T>(4, 4); // cells of 0.5
    const ReconstructionFilter<T> filter{FilterKind::Box, T(0.25), T(0)};
    const SplatTarget<SampleGrid2<T>> target =
        make_splat_target(static_cast<T *>(nullptr), grid, filter);
    struct Case {
        T x, y;
        uint32_t cell; // x-last flat index
    };
    const Case cases[] = {
        {T(0.2), T(0.3), 10}, // interior
        {T(0), T(0.3), 10},   // on the face x = 0
        {T(0.2), T(-0.5), 6}, // on the face y = -0.5
        {T(0), T(0), 10},     // on the corner of four cells
        {T(-1), T(-1), 0},    // on the domain's lower corner
        {T(0.5), T(-1), 3},   // lower edge of the domain, face between columns
    };
    for (const Case &c : cases) {
        std::vector<T> occupancy(16, T(0));
        SplatTarget<SampleGrid2<T>> t = target;
        t.occupancy = occupancy.data();
        const Vec2<T> p(c.x, c.y);
        splat_sample(t, PlacedSample<Vec2<T>>{p, world_to_grid(p, grid.vs)}, T(1), T(0.25));
        for (uint32_t cell = 0; cell < 16; ++cell)
            EXPECT_EQ(occupancy[cell], cell == c.cell ? T(1) : T(0))
                << "p (" << c.x << ", " << c.y << ") cell " << cell;
    }
}

TYPED_TEST(FilterTest, FootprintTruncatesThenClamps) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        T g, R;
        uint32_t n;
        int64_t lo, hi;
        uint32_t begin, end;
    };
    const Case cases[] = {
        {T(2.3), T(1.5), 4, 0, 3, 0, 4},  // x of the example
        {T(0.4), T(1.5), 4, -1, 1, 0, 2}, // y of the example: -1.1 truncates to -1
        {T(0.1), T(0.5), 4, 0, 0, 0, 1},  // -0.4 truncates to 0, not -1
        {T(3.9), T(2), 4, 1, 5, 1, 4},    // clamped at the upper end
        {T(-3), T(1), 4, -4, -2, 0, 0},   // wholly below the grid
        {T(9), T(1), 4, 8, 10, 4, 4},     // wholly above the grid
    };
    for (const Case &c : cases) {
        Footprint2 f = filter_footprint(Vec2<T>(c.g, T(1)), Vec2<T>(c.R, T(0)));
        EXPECT_EQ(f.lo[0], c.lo) << "g " << c.g << " R " << c.R;
        EXPECT_EQ(f.hi[0], c.hi) << "g " << c.g << " R " << c.R;
        CellRange r = clamp_range(f.lo[0], f.hi[0], c.n);
        EXPECT_EQ(r.begin, c.begin) << "g " << c.g << " R " << c.R;
        EXPECT_EQ(r.end, c.end) << "g " << c.g << " R " << c.R;
    }
    // Non-finite and huge coordinates convert without undefined behaviour and
    // clamp to nothing (NaN) or to the whole axis (an infinite radius).
    const T huge = T(1e30);
    struct Hostile {
        T g, R;
        uint32_t begin, end;
    };
    const Hostile hostile[] = {
        {nan, T(1), 0, 0}, {T(1), nan, 0, 0},  {T(1), inf, 0, 4},
        {inf, T(1), 4, 4}, {-inf, T(1), 0, 0}, {huge, huge, 0, 4},
    };
    for (const Hostile &h : hostile) {
        Footprint3 f = filter_footprint(Vec3<T>(h.g), Vec3<T>(h.R));
        for (int axis = 0; axis < 3; ++axis) {
            CellRange r = clamp_range(f.lo[axis], f.hi[axis], 4);
            EXPECT_EQ(r.begin, h.begin) << "g " << h.g << " R " << h.R;
            EXPECT_EQ(r.end, h.end) << "g " << h.g << " R " << h.R;
        }
    }
}

TEST(FilterFootprint, CellsVisitedInArrayOrder) {
    Footprint3 f{{1, 0, 2}, {2, 1, 2}};
    std::string order;
    for_each_footprint_cell(f, 3, 2, 4, [&](uint32_t x, uint32_t y, uint32_t z, uint32_t flat) {
        EXPECT_EQ(flat, (z * 2 + y) * 4 + x);
        order += std::to_string(flat) + " ";
    });
    EXPECT_EQ(order, "17 18 21 22 ");
}

// The warning line for `name`, the printed radius, axis and half cell size.
std::string warning(const char *name, const char *radius, int axis, const char *half) {
    return std::string("[Warn] ") + name + ": The filter radius (" + radius +
           ") is smaller than half a voxel in dimension " + std::to_string(axis) + " (" + half +
           "). For low sample counts, this might lead to voxels without valid samples. Consider "
           "increasing the sample count or the filter radius.";
}

TYPED_TEST(FilterTest, RadiusWarning) {
    using T = TypeParam;
    struct Case {
        uint32_t n_x, n_y, n_z; // n_z 0: a 2D grid
        double radius;
        uint32_t num_samples;
        int axis; // -1: no line
        const char *radius_text, *half_text;
    };
    const Case cases[] = {
        {64, 64, 0, 0.01, 8, 0, "0.010000", "0.015625"},
        {64, 64, 0, 0.01, 15, 0, "0.010000", "0.015625"},
        {64, 64, 0, 0.01, 16, -1, "", ""},
        {64, 64, 0, 0.02, 8, -1, "", ""},
        {100, 100, 0, 0.001, 1, 0, "0.001000", "0.010000"}, // every axis fails, x is named
        {64, 4, 0, 0.2, 0, 1, "0.200000", "0.250000"},
        {8, 8, 2, 0.2, 4, 2, "0.200000", "0.500000"},
        {8, 8, 8, 0.2, 4, -1, "", ""},
    };
    for (const Case &c : cases) {
        ReconstructionFilter<T> filter{FilterKind::Box, T(c.radius), T(0)};
        const char *name = c.n_z == 0 ? "quor::voxelize_mc_2d()" : "quor::voxelize_mc_3d()";
        testing::LogCapture log(LogLevel::Warn);
        if (c.n_z == 0)
            warn_if_radius_small(name, c.num_samples, filter, voxel_size<T>(c.n_x, c.n_y));
        else
            warn_if_radius_small(name, c.num_samples, filter, voxel_size<T>(c.n_x, c.n_y, c.n_z));
        std::vector<std::string> expected;
        if (c.axis >= 0) expected.push_back(warning(name, c.radius_text, c.axis, c.half_text));
        EXPECT_EQ(log.captured(), expected) << c.n_x << "x" << c.n_y << "x" << c.n_z;
    }
}

} // namespace
} // namespace quor
