#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quor/kernels.h"

namespace quor {
namespace {

// Segments between every pair of points, some with NaN, infinite or huge
// coordinates. What lands in the grid is then undefined; the kernels must stay
// inside their outputs (checked by exact-size buffers under the sanitizers and
// by guard values around them) and return.
template <typename T> class Hostile : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Hostile, Scalars);

TYPED_TEST(Hostile, CoordinatesKeepTheKernelsInsideTheirOutputs) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    const T huge = T(1e30);
    const std::vector<T> vertices = {0.1,  0.2, nan,  0.3,   0.4,  nan,  inf,  -0.5, -0.6, -inf,
                                     huge, 0.7, -0.8, -huge, huge, huge, -1.0, 1.0,  0.9,  -0.9};
    const uint32_t n = uint32_t(vertices.size() / 2);
    std::vector<uint32_t> simplices;
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j)
            if (i != j) {
                simplices.push_back(i);
                simplices.push_back(j);
            }
    const uint32_t m = uint32_t(simplices.size() / 2);
    const uint32_t n_x = 5, n_y = 3, cells = n_x * n_y;
    const T guard = T(7);

    // Outputs sit between one guard value on each side.
    std::vector<T> occupancy(cells + 2, guard), d_occupancy(cells + 2, guard);
    std::vector<T> d_vertices(2 * n + 2, guard);
    std::vector<T> ones(2 * n, T(1)), gradient(cells, T(1));

    voxelize_cf_2d<T>(vertices.data(), simplices.data(), m, occupancy.data() + 1, n_x, n_y);
    voxelize_forward_cf_2d<T>(vertices.data(), simplices.data(), m, n_x, n_y, ones.data(),
                              d_occupancy.data() + 1);
    voxelize_backward_cf_2d<T>(vertices.data(), simplices.data(), m, n_x, n_y,
                               d_vertices.data() + 1, gradient.data());

    for (const std::vector<T> *out : {&occupancy, &d_occupancy, &d_vertices}) {
        EXPECT_EQ(out->front(), guard);
        EXPECT_EQ(out->back(), guard);
    }
}

} // namespace
} // namespace quor
