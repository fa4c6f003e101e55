#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../box_mesh.h"
#include "mc/random.h"
#include "mc/sampler.h"
#include "mc/voxelize_mc.h"
#include "winding/plain_sum.h"

namespace quor {
namespace {

template <typename T> class VoxelizeMcTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(VoxelizeMcTest, Scalars);

template <typename T> struct Mesh {
    std::vector<T> vertices;
    std::vector<uint32_t> simplices;
};

// Counter-clockwise rectangle [x0, x1] x [y0, y1] as four segments.
template <typename T> Mesh<T> rectangle(double x0, double y0, double x1, double y1) {
    return {{T(x0), T(y0), T(x1), T(y0), T(x1), T(y1), T(x0), T(y1)}, {0, 1, 1, 2, 2, 3, 3, 0}};
}

// The box [lo, hi] per axis as 12 triangles whose (b - a) x (c - a) points outward.
template <typename T> Mesh<T> box(const double lo[3], const double hi[3]) {
    Mesh<T> mesh;
    testing_meshes::box_mesh(lo, hi, mesh.vertices, mesh.simplices);
    return mesh;
}

template <typename T>
std::vector<T> run_2d(const Mesh<T> &mesh, uint32_t n_y, uint32_t n_x, uint32_t num_samples,
                      uint8_t flags, double radius, uint32_t state, T initial = T(0)) {
    std::vector<T> grid(size_t(n_y) * n_x, initial);
    const SamplingSettings settings{num_samples, SamplingFlagBits(flags)};
    const ReconstructionFilter<T> filter{FilterKind::Box, T(radius), T(0)};
    voxelize_mc_2d_with_state(mesh.vertices.data(), uint32_t(mesh.vertices.size() / 2),
                              mesh.simplices.data(), uint32_t(mesh.simplices.size() / 2),
                              grid.data(), n_y, n_x, &settings, &filter, state);
    return grid;
}

template <typename T>
std::vector<T> run_3d(const Mesh<T> &mesh, uint32_t n, uint32_t num_samples, uint8_t flags,
                      double radius, uint32_t state, T initial = T(0)) {
    std::vector<T> grid(size_t(n) * n * n, initial);
    const SamplingSettings settings{num_samples, SamplingFlagBits(flags)};
    const ReconstructionFilter<T> filter{FilterKind::Box, T(radius), T(0)};
    voxelize_mc_3d_with_state(mesh.vertices.data(), mesh.simplices.data(),
                              uint32_t(mesh.simplices.size() / 3), grid.data(), n, n, n, &settings,
                              &filter, state);
    return grid;
}

// Rounding of the angle sums.
template <typename T> double tolerance() {
    return sizeof(T) == 4 ? 1e-5 : 1e-12;
}

const uint32_t states[] = {1, 2, 3, 1000, 48271, 65537, 99991, 123456789, 987654321, 2147483646};

TYPED_TEST(VoxelizeMcTest, DrawOrderOnOneCell) {
    using T = TypeParam;
    // One cell, one sample, radius half the cell: the cell receives exactly the
    // winding number of the sample at (-1 + 2 u1, -1 + 2 u2[, -1 + 2 u3]). The
    // half-planes x > 0, y > 0 (and z > 0) show which draw moved which axis.
    const double far = 2, lo_x[3] = {0, -far, -far}, lo_y[3] = {-far, 0, -far},
                 lo_z[3] = {-far, -far, 0}, hi[3] = {far, far, far};
    const Mesh<T> halves_2d[2] = {rectangle<T>(0, -far, far, far), rectangle<T>(-far, 0, far, far)};
    const Mesh<T> halves_3d[3] = {box<T>(lo_x, hi), box<T>(lo_y, hi), box<T>(lo_z, hi)};
    for (uint32_t state : states) {
        Engine engine(state);
        Uniform<T> uniform;
        const T u[3] = {uniform(engine), uniform(engine), uniform(engine)};
        for (int axis = 0; axis < 2; ++axis) {
            std::vector<T> grid = run_2d(halves_2d[axis], 1, 1, 1, Empty, 1.0, state);
            EXPECT_NEAR(grid[0], u[axis] > T(0.5) ? 1 : 0, tolerance<T>())
                << "2D axis " << axis << " state " << state;
        }
        for (int axis = 0; axis < 3; ++axis) {
            std::vector<T> grid = run_3d(halves_3d[axis], 1, 1, Empty | Stratified, 1.0, state);
            EXPECT_NEAR(grid[0], u[axis] > T(0.5) ? 1 : 0, tolerance<T>())
                << "3D axis " << axis << " state " << state;
        }
    }
}

TYPED_TEST(VoxelizeMcTest, StratifiedSamplesOnePerStratum) {
    using T = TypeParam;
    // On one cell with radius 1 every sample weighs 1 / N, and exactly one
    // sample lies in each stratum, so a region made of whole strata gets its
    // area fraction whatever the draws.
    const double third = 1.0 / 3.0;
    struct Case {
        uint32_t num_samples; // raised to t * t
        Mesh<T> region;
        double expected;
    };
    const Case cases[] = {
        {4, rectangle<T>(0, 0, 2, 2), 0.25},
        {4, rectangle<T>(0, -2, 2, 2), 0.5},
        {3, rectangle<T>(-2, 0, 0, 2), 0.25},
        {5, rectangle<T>(third, -2, 2, 2), 3.0 / 9},
        {5, rectangle<T>(-2, third, 2, 2), 3.0 / 9},
        {6, rectangle<T>(third, third, 2, 2), 1.0 / 9},
        {5, rectangle<T>(-2, -2, -third, -third), 1.0 / 9},
    };
    for (const Case &c : cases)
        for (uint32_t state : states) {
            std::vector<T> grid = run_2d(c.region, 1, 1, c.num_samples, Stratified, 1.0, state);
            EXPECT_NEAR(grid[0], c.expected, 10 * tolerance<T>())
                << "N " << c.num_samples << " state " << state;
        }
}

TYPED_TEST(VoxelizeMcTest, UnmarkedCellsTakeOneSampleOfFullWeight) {
    using T = TypeParam;
    // A loop around the whole domain marks no cell: each cell gets one sample
    // with the weight of the whole cell, whatever the requested count.
    const double lo[3] = {-3, -3, -3}, hi[3] = {3, 3, 3};
    for (uint8_t flags : {uint8_t(Adaptive), uint8_t(Adaptive | Stratified)}) {
        std::vector<T> g2 = run_2d(rectangle<T>(-3, -3, 3, 3), 4, 4, 16, flags, 0.25, 7);
        for (T value : g2)
            EXPECT_NEAR(value, 1.0, tolerance<T>()) << "2D flags " << int(flags);
        std::vector<T> g3 = run_3d(box<T>(lo, hi), 3, 16, flags, 1.0 / 3.0, 7);
        for (T value : g3)
            EXPECT_NEAR(value, 1.0, tolerance<T>()) << "3D flags " << int(flags);
    }
}

TYPED_TEST(VoxelizeMcTest, SampleOnAVertex) {
    using T = TypeParam;
    // The first sample of a one-cell grid is placed exactly on a corner of a
    // square (a cube): the segments (triangles) through that corner add nothing
    // and the others give the angle (solid angle) of the corner, a quarter
    // (an eighth) of the full turn, instead of NaN.
    for (uint32_t state : states) {
        Engine engine(state);
        Uniform<T> uniform;
        const Vec3<T> u{uniform(engine), uniform(engine), uniform(engine)}; // in draw order
        const SampleGrid2<T> grid2 = make_sample_grid<T>(1, 1);
        Strata<T> strata{false, 0, Vec2<T>(T(0))};
        const Vec2<T> p = place_sample(grid2, strata, 0, 0, 1, Vec2<T>(u.x, u.y)).p;
        const Mesh<T> square = {{p.x, p.y, T(3), p.y, T(3), T(3), p.x, T(3)},
                                {0, 1, 1, 2, 2, 3, 3, 0}};
        std::vector<T> g2 = run_2d(square, 1, 1, 1, Empty, 1.0, state);
        EXPECT_NEAR(g2[0], 0.25, tolerance<T>()) << "state " << state;
        EXPECT_NEAR(
            winding_number_2d(MeshView<T>{square.vertices.data(), square.simplices.data(), 4}, p),
            0.25, tolerance<T>());

        const SampleGrid3<T> grid3 = make_sample_grid<T>(1, 1, 1);
        const Vec3<T> q = place_sample(grid3, NoStrata{}, 0, 0, 1, u).p;
        const double lo[3] = {double(q.x), double(q.y), double(q.z)}, hi[3] = {3, 3, 3};
        Mesh<T> cube = box<T>(lo, hi);
        // The corner exactly as the sample, also in float.
        cube.vertices[0] = q.x, cube.vertices[1] = q.y, cube.vertices[2] = q.z;
        std::vector<T> g3 = run_3d(cube, 1, 1, Empty, 1.0, state);
        EXPECT_NEAR(g3[0], 0.125, 100 * tolerance<T>()) << "state " << state;
    }
}

TYPED_TEST(VoxelizeMcTest, HostileInputsNeverFail) {
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    enum Outcome { Unchanged, Finite, AllNaN };
    struct Case {
        const char *what;
        Mesh<T> mesh;
        double radius;
        Outcome outcome;
    };
    const double big = 1e30;
    const Mesh<T> square = rectangle<T>(-0.5, -0.5, 0.5, 0.5);
    const bool is_float = sizeof(T) == 4;
    const std::vector<Case> cases = {
        {"no segments", Mesh<T>{}, 0.3, Unchanged},
        {"zero radius", square, 0.0, Unchanged},
        {"negative radius", square, -0.3, Unchanged},
        {"NaN radius", square, nan, Unchanged},
        {"infinite radius", square, inf, Unchanged},
        // 1 / (2r)^2 underflows to 0 in float; in double it is tiny and every
        // sample reaches every cell.
        {"huge radius", square, big, is_float ? Unchanged : Finite},
        {"huge coordinates", rectangle<T>(-big, -big, big, big), 0.3, Finite},
        {"NaN vertex", rectangle<T>(nan, -0.5, 0.5, 0.5), 0.3, AllNaN},
        {"infinite vertex", rectangle<T>(-inf, -0.5, 0.5, 0.5), 0.3, AllNaN},
    };
    for (const Case &c : cases)
        for (uint8_t flags : {uint8_t(Empty), uint8_t(Adaptive | Stratified)}) {
            std::vector<T> grid = run_2d(c.mesh, 5, 5, 4, flags, c.radius, 99, T(0.5));
            for (T value : grid) {
                if (c.outcome == Unchanged)
                    EXPECT_EQ(value, T(0.5)) << c.what << " flags " << int(flags);
                else if (c.outcome == Finite)
                    EXPECT_TRUE(std::isfinite(value)) << c.what << " flags " << int(flags);
                else
                    EXPECT_TRUE(std::isnan(value)) << c.what << " flags " << int(flags);
            }
        }
    // The same kinds of input in 3D.
    const double lo[3] = {-0.5, -0.5, -0.5}, hi[3] = {0.5, 0.5, 0.5}, nan_lo[3] = {nan, -0.5, -0.5},
                 huge_lo[3] = {-big, -big, -big}, huge_hi[3] = {big, big, big};
    for (double radius : {0.0, nan, inf, -1.0}) {
        std::vector<T> grid = run_3d(box<T>(lo, hi), 3, 2, Adaptive, radius, 5, T(0.5));
        for (T value : grid)
            EXPECT_EQ(value, T(0.5)) << "radius " << radius;
    }
    for (T value : run_3d(box<T>(huge_lo, huge_hi), 3, 2, Adaptive, 0.4, 5))
        EXPECT_TRUE(std::isfinite(value));
    for (T value : run_3d(box<T>(nan_lo, hi), 3, 2, Adaptive, 0.4, 5))
        EXPECT_TRUE(std::isnan(value));
}

} // namespace
} // namespace quor
