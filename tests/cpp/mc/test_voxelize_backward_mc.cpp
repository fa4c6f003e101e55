// The backward kernels are the exact transposes of the forward kernels for equal
// draws: <F(dv), g> == <dv, B(g)> up to rounding.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mc/boundary_sampling.h"
#include "mc/voxelize_backward_mc.h"
#include "mc/voxelize_forward_mc.h"
#include "mc_derivative_meshes.h"

namespace quor {
namespace {

template <typename T> class MonteCarloTranspose : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MonteCarloTranspose, Scalars);

// Bound on the rounding of both sides, from the same walk and draws: the sum
// over (sample, cell) pairs of |omega * measure / N * g[cell]| * sum_i |d_i| . |w_i|,
// and the number of pairs, more than any one output sums in T.
struct RoundingBound {
    // Summed from absolute values, so it stays large when the signed terms cancel. Rounding error
    // scales with the size of the terms and not with their possibly small sum.
    double mass = 0;
    double terms = 0;
    // With 100 pairs in float the factor is 2 * 132 * 1.19e-7, about 3.1e-5 of the mass. The added
    // 32 leaves room when only a few pairs contribute.
    double tolerance(double eps) const { return 2 * (terms + 32) * eps * mass; }
};

// Collects the bound while the boundary walk runs. It relies on on_sample being called for a
// sample before on_cell is called for the cells that sample reaches, since abs_t carries over from
// the one to the other.
template <typename Sampler> struct MassVisitor {
    using T = typename Sampler::Scalar;
    using Sample = typename Sampler::Sample;
    const T *d_vertices;
    const T *g;
    // The sample count N as a double, so that measure / N is not an integer or float division.
    double count;
    double abs_t = 0;
    RoundingBound bound;

    void on_sample(const Sample &s) {
        // Starts again for each sample; otherwise the products of earlier samples would inflate
        // the bound and loosen the test.
        abs_t = 0;
        // The vertices are stored flat, so corner 4 in 2D reads entries 8 and 9. The absolute
        // value is taken per product, before adding, so opposite signs cannot cancel.
        for (int i = 0; i < Sampler::num_corners; ++i)
            for (int axis = 0; axis < Sampler::dimension; ++axis)
                abs_t += std::fabs(double(d_vertices[Sampler::dimension * s.corners[i] + axis]) *
                                   double(component(s.weights[i], axis)));
    }
    void on_cell(const Sample &s, uint32_t flat, T omega) {
        bound.mass +=
            std::fabs(double(omega) * double(s.measure) / count * double(g[flat])) * abs_t;
        bound.terms += 1;
    }
};

// Repeats the walk with a new engine from the same seed, so the bound covers the same samples as
// the kernels. That holds only if the sampler, the grid and the sample count are built from the
// inputs the kernels received.
template <typename Sampler, typename T>
RoundingBound rounding_bound(const Sampler &sampler, const std::vector<uint32_t> &simplices,
                             uint32_t num_samples, const typename Sampler::Grid &grid,
                             uint32_t seed, const std::vector<T> &dv, const std::vector<T> &g) {
    // Aggregate initialisation in field order; the last two values start abs_t and the bound at
    // zero.
    MassVisitor<Sampler> visitor{dv.data(), g.data(), double(num_samples), 0, {}};
    Engine engine(seed);
    walk_boundary_samples(sampler, simplices.data(),
                          uint32_t(simplices.size() / Sampler::num_corners), num_samples, grid,
                          engine, visitor);
    return visitor.bound;
}

// Compares <F(dv), g>, summed over cells, with <dv, B(g)>, summed over vertex coordinates. Both
// outputs must hold only what one kernel call added, so the caller has to start them at zero.
template <typename T>
void expect_transpose(const std::vector<T> &vertices, const std::vector<T> &dv,
                      const std::vector<T> &d_occupancy, const std::vector<T> &g,
                      const std::vector<T> &d_vertices, const RoundingBound &bound) {
    // Summed in double, so that for float kernels these sums add little rounding of their own.
    double lhs = 0, rhs = 0;
    for (size_t c = 0; c < g.size(); ++c)
        lhs += double(d_occupancy[c]) * double(g[c]);
    for (size_t i = 0; i < vertices.size(); ++i)
        rhs += double(dv[i]) * double(d_vertices[i]);
    EXPECT_TRUE(std::isfinite(lhs));
    // Cells were reached and the product does not vanish, so the comparison says something.
    EXPECT_GT(bound.terms, 0);
    // Two kernels that add nothing would agree as 0 == 0. The threshold also lies above the
    // tolerance for moderate counts: 1000 pairs in float allow about 2.5e-4 of the mass, a quarter
    // of it.
    EXPECT_GT(std::fabs(lhs), 1e-3 * bound.mass);
    EXPECT_NEAR(lhs, rhs, bound.tolerance(std::numeric_limits<T>::epsilon()));
}

TYPED_TEST(MonteCarloTranspose, Segments) {
    using T = TypeParam;
    std::vector<T> vertices;
    std::vector<uint32_t> segments;
    testing_meshes::star_loop<T>(9, vertices, segments);
    const uint32_t m = uint32_t(segments.size() / 2);
    struct Case {
        uint32_t n_y, n_x, num_samples;
        SamplingFlagBits flags;
        T radius;
    };
    // The one-cell grid has a radius as wide as the whole domain. On the 8 x 8 grid a cell is 2 /
    // 8 = 0.25 wide, so a radius of 0.125 is exactly half of it.
    const Case cases[] = {
        {5, 7, 13, Stratified, T(0.31)},
        {8, 8, 5, Empty, T(0.125)}, // half a cell
        {1, 1, 3, Adaptive, T(2)},
        {6, 3, 1, SamplingFlagBits(Stratified | Adaptive), T(0.2)},
        {16, 12, 40, Stratified, T(0.4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.n_y << "x" << c.n_x << ", N "
                                        << c.num_samples << ", r " << c.radius);
        const size_t cells = size_t(c.n_y) * c.n_x;
        // Different seeds for dv and g, so the two directions are not built from the same
        // sequence.
        const std::vector<T> dv = testing_meshes::uniform_values<T>(vertices.size(), 11);
        const std::vector<T> g = testing_meshes::uniform_values<T>(cells, 12);
        // The kernels add to their outputs, and the transpose relation holds only for the added
        // part, so both start at zero.
        std::vector<T> d_occupancy(cells, T(0)), d_vertices(vertices.size(), T(0));
        SamplingSettings sampling{c.num_samples, c.flags};
        ReconstructionFilter<T> filter{FilterKind::Box, c.radius, T(0)};

        const uint32_t seed = 20240611;
        // One engine per kernel, both in the same state. With a shared engine the backward call
        // would continue where the forward call stopped and use other samples.
        Engine forward_engine(seed), backward_engine(seed);
        detail::voxelize_forward_mc_2d(vertices.data(), segments.data(), m, c.n_y, c.n_x, dv.data(),
                                       d_occupancy.data(), sampling, filter, forward_engine);
        detail::voxelize_backward_mc_2d(vertices.data(), segments.data(), m, c.n_y, c.n_x,
                                        d_vertices.data(), g.data(), sampling, filter,
                                        backward_engine);
        // Equal end states show that both kernels took the same number of steps modulo the
        // engine's period, which the comparison of equal draws depends on.
        EXPECT_EQ(forward_engine, backward_engine);

        // The segment sampler takes the settings because their flags affect how points are placed
        // along a segment; the filter goes into the grid, which decides the cells a sample
        // reaches.
        RoundingBound bound =
            rounding_bound(SegmentSampler<T>(vertices.data(), sampling), segments, c.num_samples,
                           BoundaryGrid2<T>(c.n_y, c.n_x, filter), seed, dv, g);
        expect_transpose(vertices, dv, d_occupancy, g, d_vertices, bound);
    }
}

TYPED_TEST(MonteCarloTranspose, Triangles) {
    using T = TypeParam;
    std::vector<T> vertices;
    std::vector<uint32_t> triangles;
    testing_meshes::octahedron<T>(vertices, triangles);
    const uint32_t m = uint32_t(triangles.size() / 3);
    struct Case {
        uint32_t n_z, n_y, n_x, num_samples;
        T radius;
    };
    // With 3 cells per axis a cell is 2/3 wide, so 1/3 is exactly half of it. The unequal extents
    // in the other cases expose swapped axes.
    const Case cases[] = {
        {4, 5, 6, 9, T(0.3)},
        {3, 3, 3, 4, T(1) / T(3)}, // half a cell
        {1, 2, 1, 2, T(1.5)},
        {7, 6, 8, 25, T(0.2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.n_z << "x" << c.n_y << "x" << c.n_x
                                        << ", N " << c.num_samples << ", r " << c.radius);
        // The conversion comes first, so the whole product is computed in size_t.
        const size_t cells = size_t(c.n_z) * c.n_y * c.n_x;
        const std::vector<T> dv = testing_meshes::uniform_values<T>(vertices.size(), 21);
        const std::vector<T> g = testing_meshes::uniform_values<T>(cells, 22);
        std::vector<T> d_occupancy(cells, T(0)), d_vertices(vertices.size(), T(0));
        ReconstructionFilter<T> filter{FilterKind::Box, c.radius, T(0)};

        const uint32_t seed = 777;
        Engine forward_engine(seed), backward_engine(seed);
        detail::voxelize_forward_mc_3d(vertices.data(), triangles.data(), m, c.n_z, c.n_y, c.n_x,
                                       dv.data(), d_occupancy.data(), c.num_samples, filter,
                                       forward_engine);
        detail::voxelize_backward_mc_3d(vertices.data(), triangles.data(), m, c.n_z, c.n_y, c.n_x,
                                        d_vertices.data(), g.data(), c.num_samples, filter,
                                        backward_engine);
        EXPECT_EQ(forward_engine, backward_engine);

        // Unlike the segment sampler, the triangle sampler takes no settings, matching the 3D
        // kernels, which receive only a sample count.
        RoundingBound bound =
            rounding_bound(TriangleSampler<T>(vertices.data()), triangles, c.num_samples,
                           BoundaryGrid3<T>(c.n_z, c.n_y, c.n_x, filter), seed, dv, g);
        expect_transpose(vertices, dv, d_occupancy, g, d_vertices, bound);
    }
}

} // namespace
} // namespace quor
