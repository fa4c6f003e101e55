// Inputs at the edge of the supported range: degenerate simplices, non-finite or
// huge coordinates and radii. The kernels must finish without touching memory
// outside the arrays (the sanitizer build checks that) and leave sound outputs.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quor/kernels.h"

namespace quor {
namespace {

template <typename T> class MonteCarloDerivativeInputs : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MonteCarloDerivativeInputs, Scalars);

enum class Expect { Unchanged, Finite };

template <typename T> void check_outputs(const std::vector<T> &out, T initial, Expect expect) {
    for (T v : out) {
        if (expect == Expect::Unchanged)
            EXPECT_EQ(v, initial);
        else
            EXPECT_TRUE(std::isfinite(v)) << v;
    }
}

// Each case gives the two points P and Q of a segment pair P -> Q -> P and of a
// triangle (P, Q, R) in the plane z = 0.1, with R = P + (Q - P) turned by a right
// angle. No cell centre lies on the line y = 0.1 (2D) or in the plane (3D).
template <typename T> struct Case {
    T px, py, qx, qy;
    T radius;
    Expect expect;
};

template <typename T> std::vector<Case<T>> cases() {
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    return {
        {T(-0.5), T(0.1), T(0.5), T(0.1), T(0.3), Expect::Finite},
        // Zero measure: coincident ends, and so a collinear triangle.
        {T(0.2), T(0.2), T(0.2), T(0.2), T(0.3), Expect::Unchanged},
        // Non-finite or far-away points put every sample outside the grid.
        {nan, T(0), T(0.5), T(0.1), T(0.3), Expect::Unchanged},
        {inf, T(0), T(0.5), T(0.1), T(0.3), Expect::Unchanged},
        {T(0.2), -inf, T(0.5), T(0.1), T(0.3), Expect::Unchanged},
        {T(1e30), T(1e30), T(2e30), T(-1e30), T(0.3), Expect::Unchanged},
        {T(-3e38), T(0), T(-1e38), T(0.5), T(0.3), Expect::Unchanged},
        // Radii with no finite, non-zero weight anywhere.
        {T(-0.5), T(0.1), T(0.5), T(0.1), nan, Expect::Unchanged},
        {T(-0.5), T(0.1), T(0.5), T(0.1), inf, Expect::Unchanged},
        {T(-0.5), T(0.1), T(0.5), T(0.1), T(-0.3), Expect::Unchanged},
        {T(-0.5), T(0.1), T(0.5), T(0.1), T(1e-10), Expect::Unchanged},
        // A radius covering the whole grid many times over.
        {T(-0.5), T(0.1), T(0.5), T(0.1), T(1e30), Expect::Finite},
    };
}

TYPED_TEST(MonteCarloDerivativeInputs, Segments) {
    using T = TypeParam;
    const T initial = T(0.25);
    for (const Case<T> &c : cases<T>()) {
        SCOPED_TRACE(testing::Message() << "P (" << c.px << ", " << c.py << "), Q (" << c.qx << ", "
                                        << c.qy << "), r " << c.radius);
        const std::vector<T> vertices = {c.px, c.py, c.qx, c.qy};
        const std::vector<uint32_t> segments = {0, 1, 1, 0};
        const std::vector<T> dv = {T(0.3), T(-0.7), T(-0.2), T(0.9)};
        const std::vector<T> g(4 * 5, T(1));
        std::vector<T> d_occupancy(4 * 5, initial), d_vertices(4, initial);
        ReconstructionFilter<T> filter{FilterKind::Box, c.radius, T(0)};
        SamplingSettings sampling{16, Stratified};
        voxelize_forward_mc_2d(vertices.data(), segments.data(), 2, 4, 5, dv.data(),
                               d_occupancy.data(), sampling, filter);
        voxelize_backward_mc_2d(vertices.data(), segments.data(), 2, 4, 5, d_vertices.data(),
                                g.data(), sampling, filter);
        check_outputs(d_occupancy, initial, c.expect);
        check_outputs(d_vertices, initial, c.expect);
    }
}

TYPED_TEST(MonteCarloDerivativeInputs, Triangles) {
    using T = TypeParam;
    const T initial = T(-0.5);
    for (const Case<T> &c : cases<T>()) {
        SCOPED_TRACE(testing::Message() << "P (" << c.px << ", " << c.py << "), Q (" << c.qx << ", "
                                        << c.qy << "), r " << c.radius);
        const std::vector<T> vertices = {
            c.px,  c.py, T(0.1), c.qx, c.qy, T(0.1), c.px - (c.qy - c.py), c.py + (c.qx - c.px),
            T(0.1)};
        const std::vector<uint32_t> triangles = {0, 1, 2, 2, 1, 0};
        const std::vector<T> dv = {T(0.3), T(-0.7), T(0.5), T(-0.2), T(0.9),
                                   T(0.1), T(0.4),  T(0.6), T(-0.8)};
        const std::vector<T> g(4 * 3 * 5, T(1));
        std::vector<T> d_occupancy(4 * 3 * 5, initial), d_vertices(9, initial);
        ReconstructionFilter<T> filter{FilterKind::Box, c.radius, T(0)};
        voxelize_forward_mc_3d(vertices.data(), triangles.data(), 2, 4, 3, 5, dv.data(),
                               d_occupancy.data(), 16, filter);
        voxelize_backward_mc_3d(vertices.data(), triangles.data(), 2, 4, 3, 5, d_vertices.data(),
                                g.data(), 16, filter);
        check_outputs(d_occupancy, initial, c.expect);
        check_outputs(d_vertices, initial, c.expect);
    }
}

} // namespace
} // namespace quor
