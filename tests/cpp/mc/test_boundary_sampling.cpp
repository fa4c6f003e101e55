#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mc/boundary_sampling.h"

namespace quor {
namespace {

template <typename T> class BoundarySampling : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BoundarySampling, Scalars);

// Engine steps per uniform variate: one for float, two for double.
template <typename T> constexpr unsigned long long steps_per_draw() {
    return sizeof(T) == sizeof(float) ? 1 : 2;
}

TYPED_TEST(BoundarySampling, NormalAndMeasureOfSimplices) {
    using T = TypeParam;
    struct Case {
        Vec2<T> a, b, normal;
        T measure;
    };
    const Case segments[] = {
        {{T(-0.5), T(0)}, {T(0.5), T(0)}, {T(0), T(-1)}, T(1)},
        {{T(0.5), T(0)}, {T(-0.5), T(0)}, {T(0), T(1)}, T(1)},
        {{T(0), T(0)}, {T(0), T(2)}, {T(1), T(0)}, T(2)},
        {{T(0), T(0)}, {T(3), T(4)}, {T(0.8), T(-0.6)}, T(5)},
    };
    for (const Case &c : segments) {
        SimplexFrame<Vec2<T>> f = segment_frame(c.a, c.b);
        EXPECT_FLOAT_EQ(f.normal.x, c.normal.x);
        EXPECT_FLOAT_EQ(f.normal.y, c.normal.y);
        EXPECT_FLOAT_EQ(f.measure, c.measure);
    }

    SimplexFrame<Vec3<T>> t =
        triangle_frame(Vec3<T>(T(0)), Vec3<T>(T(1), T(0), T(0)), Vec3<T>(T(0), T(1), T(0)));
    EXPECT_EQ(t.normal.x, T(0));
    EXPECT_EQ(t.normal.y, T(0));
    EXPECT_EQ(t.normal.z, T(1));
    EXPECT_EQ(t.measure, T(0.5));
    // Swapping two corners turns the triangle over.
    SimplexFrame<Vec3<T>> r =
        triangle_frame(Vec3<T>(T(0)), Vec3<T>(T(0), T(0), T(2)), Vec3<T>(T(0), T(2), T(0)));
    EXPECT_EQ(r.normal.x, T(-1));
    EXPECT_EQ(r.measure, T(2));
}

// Which cells a sample at p reaches on an (n_y, n_x) grid, and with which weight.
TYPED_TEST(BoundarySampling, WeightedCellsOfOneSample2D) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        uint32_t n_y, n_x;
        Vec2<T> p;
        T radius;
        std::vector<uint32_t> cells;
        T omega;
    };
    const Case cases[] = {
        // Cell size 0.5: the four centres (+-0.25, +-0.25) lie 0.25 away per axis.
        {4, 4, {T(0), T(0)}, T(0.3), {5, 6, 9, 10}, T(1) / (T(0.3) * (T(4) * T(0.3)))},
        {4, 4, {T(0), T(0)}, T(0.2), {}, T(0)},
        // Only the cell holding the sample, on a grid of 3 rows and 5 columns.
        {3, 5, {T(0.5), T(-0.5)}, T(0.2), {3}, T(1) / (T(0.2) * (T(4) * T(0.2)))},
        // Footprint clamped at the domain's corner.
        {4, 4, {T(-0.99), T(0.99)}, T(0.3), {12}, T(1) / (T(0.3) * (T(4) * T(0.3)))},
        // Outside the domain, non-finite positions and radii reach nothing.
        {4, 4, {T(3), T(0)}, T(0.3), {}, T(0)},
        {4, 4, {nan, T(0)}, T(0.3), {}, T(0)},
        {4, 4, {inf, -inf}, T(0.3), {}, T(0)},
        {4, 4, {T(0), T(0)}, nan, {}, T(0)},
        {4, 4, {T(0), T(0)}, T(-0.3), {}, T(0)},
        {4, 4, {T(0), T(0)}, inf, {}, T(0)},
        // A radius of 0 (weight 0 / 0) or one whose (2r)^2 underflows (weight
        // infinite at the centre, 0 / 0 elsewhere) reaches nothing, not NaN.
        {4, 4, {T(0), T(0)}, T(0), {}, T(0)},
        {4, 4, {T(-0.25), T(-0.25)}, std::numeric_limits<T>::min(), {}, T(0)},
        {4, 4, {T(0.1), T(0.1)}, std::numeric_limits<T>::min(), {}, T(0)},
        // On the face x = 0 between cells 9 and 10: only the upper one (10).
        {4, 4, {T(0), T(0.1)}, T(0.25), {10}, T(1) / (T(0.25) * (T(4) * T(0.25)))},
        {4, 4, {T(1e30), T(-1e30)}, T(0.3), {}, T(0)},
    };
    for (const Case &c : cases) {
        BoundaryGrid2<T> grid(c.n_y, c.n_x, ReconstructionFilter<T>{FilterKind::Box, c.radius, 0});
        std::vector<uint32_t> cells;
        grid.for_each_weighted_cell(c.p, [&](uint32_t flat, T omega) {
            cells.push_back(flat);
            EXPECT_EQ(omega, c.omega);
        });
        EXPECT_EQ(cells, c.cells) << "p = (" << c.p.x << ", " << c.p.y << "), r = " << c.radius;
    }
}

TYPED_TEST(BoundarySampling, WeightedCellsOfOneSample3D) {
    using T = TypeParam;
    struct Case {
        uint32_t n_z, n_y, n_x;
        Vec3<T> p;
        T radius;
        std::vector<uint32_t> cells;
    };
    const Case cases[] = {
        // Cell size 1, centres at +-0.5: the offset 0.4 is inside, 0.6 is not.
        {2, 2, 2, {T(0.1), T(0.1), T(0.1)}, T(0.5), {7}},
        // On the corner of all eight cells, 0.5 from every centre: the half-open
        // support (-r, r] gives the sample to the upper cell along every axis.
        {2, 2, 2, {T(0), T(0), T(0)}, T(0.5), {7}},
        // On the face x = 0 between cells 6 and 7 of the upper row and layer.
        {2, 2, 2, {T(0), T(0.5), T(0.5)}, T(0.5), {7}},
        // On the domain's lower faces: cell 0 is the upper side of all of them.
        {2, 2, 2, {T(-1), T(-1), T(-1)}, T(0.5), {0}},
        // x-last flat index (z * n_y + y) * n_x + x, z outer and x inner.
        {2, 3, 4, {T(-0.9), T(0.1), T(0.6)}, T(0.5), {16}},
        {2, 2, 2, {T(0), T(0), T(0)}, T(0.6), {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case &c : cases) {
        BoundaryGrid3<T> grid(c.n_z, c.n_y, c.n_x,
                              ReconstructionFilter<T>{FilterKind::Box, c.radius, 0});
        std::vector<uint32_t> cells;
        grid.for_each_weighted_cell(c.p, [&](uint32_t flat, T omega) {
            cells.push_back(flat);
            EXPECT_EQ(omega, T(1) / (c.radius * ((T(8) * c.radius) * c.radius)));
        });
        EXPECT_EQ(cells, c.cells);
    }
}

// Records both points of action of the walk.
template <typename Sampler> struct Recorder {
    using T = typename Sampler::Scalar;
    using Sample = typename Sampler::Sample;
    std::vector<Sample> samples;
    int cells_of_last_sample = 0;
    int cells = 0;

    void on_sample(const Sample &s) {
        samples.push_back(s);
        cells_of_last_sample = 0;
    }
    void on_cell(const Sample &s, uint32_t, T omega) {
        // Cells come after their sample, with its position, and never with weight 0.
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(s.position.x, samples.back().position.x);
        EXPECT_NE(omega, T(0));
        ++cells_of_last_sample;
        ++cells;
    }
};

TYPED_TEST(BoundarySampling, SegmentSamplesDrawsAndStrata) {
    using T = TypeParam;
    // Segment 0 runs along x with normal (0, -1); segment 1 has coincident ends.
    const T vertices[] = {T(-0.5), T(0), T(0.5), T(0), T(0.25), T(0.25)};
    const uint32_t simplices[] = {0, 1, 2, 2};
    struct Case {
        uint32_t num_samples;
        SamplingFlagBits flags;
    };
    const Case cases[] = {{4, Stratified},
                          {7, SamplingFlagBits(Stratified | Adaptive)},
                          {5, Empty},
                          {3, Adaptive},
                          {0, Stratified}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "N = " << c.num_samples << ", flags " << int(c.flags));
        SamplingSettings settings{c.num_samples, c.flags};
        BoundaryGrid2<T> grid(4, 4, ReconstructionFilter<T>{FilterKind::Box, T(0.3), 0});
        Recorder<SegmentSampler<T>> recorder;
        Engine engine(12345), expected(12345);
        walk_boundary_samples(SegmentSampler<T>(vertices, settings), simplices, 2, c.num_samples,
                              grid, engine, recorder);

        // One draw per sample; the degenerate segment draws nothing.
        expected.discard(c.num_samples * steps_per_draw<T>());
        EXPECT_EQ(engine, expected);
        ASSERT_EQ(recorder.samples.size(), c.num_samples);
        for (uint32_t j = 0; j < c.num_samples; ++j) {
            const auto &s = recorder.samples[j];
            EXPECT_EQ(s.corners[0], 0u);
            EXPECT_EQ(s.corners[1], 1u);
            EXPECT_EQ(s.measure, T(1));
            // With normal (0, -1) the weights are (0, -(1 - u)) and (0, -u).
            T u = -s.weights[1].y;
            EXPECT_EQ(s.weights[0].y, -(T(1) - u));
            EXPECT_EQ(s.weights[0].x, T(0));
            EXPECT_EQ(s.position.x, T(-0.5) + u);
            EXPECT_EQ(s.position.y, T(0));
            if (c.flags & Stratified) {
                // Sample j lies in the j-th of N equal parts (its upper end by rounding).
                const T slack = 4 * std::numeric_limits<T>::epsilon();
                EXPECT_GE(u, T(j) / T(c.num_samples) - slack);
                EXPECT_LE(u, T(j + 1) / T(c.num_samples) + slack);
            } else {
                EXPECT_GE(u, T(0));
                EXPECT_LT(u, T(1));
            }
        }
    }
}

TYPED_TEST(BoundarySampling, TriangleSamplesTwoDrawsInsideTheTriangle) {
    using T = TypeParam;
    // Triangle 0 lies in the plane z = 0.25 with normal (0, 0, 1); triangle 1 is
    // collinear, triangle 2 names one vertex twice: both have zero measure.
    const T vertices[] = {T(-0.5), T(-0.5), T(0.25), T(0.5), T(-0.5), T(0.25),
                          T(-0.5), T(0.5),  T(0.25), T(0),   T(-0.5), T(0.25)};
    const uint32_t simplices[] = {0, 1, 2, 0, 3, 1, 0, 2, 2};
    const uint32_t num_samples = 200;
    BoundaryGrid3<T> grid(4, 4, 4, ReconstructionFilter<T>{FilterKind::Box, T(0.25), 0});
    Recorder<TriangleSampler<T>> recorder;
    Engine engine(987654321), expected(987654321);
    walk_boundary_samples(TriangleSampler<T>(vertices), simplices, 3, num_samples, grid, engine,
                          recorder);

    expected.discard(2 * num_samples * steps_per_draw<T>());
    EXPECT_EQ(engine, expected);
    ASSERT_EQ(recorder.samples.size(), num_samples);
    // A box of half side a quarter cell around a point in the open grid reaches one cell.
    EXPECT_LE(recorder.cells, int(num_samples));
    const T eps = std::numeric_limits<T>::epsilon();
    for (const auto &s : recorder.samples) {
        EXPECT_EQ(s.measure, T(0.5));
        T u = s.weights[1].z, v = s.weights[2].z;
        EXPECT_GE(u, T(0));
        EXPECT_GE(v, T(0));
        EXPECT_LE(u + v, T(1) + 2 * eps);
        EXPECT_EQ(s.weights[0].z, (T(1) - u) - v);
        EXPECT_EQ(s.position.x, T(-0.5) + u);
        EXPECT_EQ(s.position.y, T(-0.5) + v);
        EXPECT_EQ(s.position.z, T(0.25));
    }
}

} // namespace
} // namespace quor
