// The Monte Carlo derivative kernels, given an engine state, give bit-identical
// outputs for every thread count and split into chunks, and leave the engine
// where a single pass leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/thread_pool.h"
#include "mc/filter.h"
#include "mc/random.h"
#include "mc/sampler.h"
#include "mc/voxelize_backward_mc.h"
#include "mc/voxelize_forward_mc.h"
#include "mc/voxelize_mc.h"
#include "winding/plain_sum.h"
#include "mc_derivative_meshes.h"
#include "quor/threads.h"

namespace quor {
namespace {

using testing_meshes::octahedron;
using testing_meshes::star_loop;
using testing_meshes::uniform_values;

TEST(EngineJump, EqualsStepping) {
    for (uint32_t seed : {1u, 12345u, 2147483646u}) {
        Engine stepped(seed);
        uint64_t done = 0;
        for (uint64_t steps : {0ull, 1ull, 2ull, 7ull, 100ull, 4096ull, 65537ull}) {
            for (; done < steps; ++done)
                stepped();
            EXPECT_TRUE(engine_after(Engine(seed), steps) == stepped) << seed << " " << steps;
        }
    }
    // A float variate takes one step of this engine, a double two.
    EXPECT_EQ(steps_per_variate<float>(), 1u);
    EXPECT_EQ(steps_per_variate<double>(), 2u);
}

// Runs `kernel(out, engine)` once on one thread in one chunk, then with 1, 2, 3
// and 7 threads split as finely as the pool allows, from the same engine
// state; expects identical bits and the same engine state afterwards.
template <typename T>
void expect_same_bits_for_every_thread_count(size_t size,
                                             const std::function<void(T *, Engine &)> &kernel) {
    const std::vector<T> offset = uniform_values<T>(size, 77);
    std::vector<T> reference = offset;
    Engine reference_engine(4242);
    set_num_threads(1);
    set_chunk_grain(uint64_t(1) << 62);
    kernel(reference.data(), reference_engine);
    set_chunk_grain(1);
    for (uint32_t threads : {1u, 2u, 3u, 7u}) {
        set_num_threads(threads);
        std::vector<T> out = offset;
        Engine engine(4242);
        kernel(out.data(), engine);
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), size * sizeof(T)), 0)
            << threads << " threads";
        EXPECT_TRUE(engine == reference_engine) << threads << " threads";
    }
    set_num_threads(0);
    set_chunk_grain(50000);
    EXPECT_NE(std::memcmp(offset.data(), reference.data(), size * sizeof(T)), 0)
        << "the kernel added nothing";
    EXPECT_FALSE(reference_engine == Engine(4242)) << "the kernel drew nothing";
}

template <typename T> class MonteCarloThreads : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MonteCarloThreads, Scalars);

// Grids whose row counts do not divide evenly into slabs; the meshes include a
// simplex of zero measure (no draws) and parts outside the domain.
TYPED_TEST(MonteCarloThreads, Segments) {
    using T = TypeParam;
    std::vector<T> v;
    std::vector<uint32_t> s;
    star_loop<T>(23, v, s);
    const uint32_t m = uint32_t(s.size() / 2), ny = 19, nx = 26;
    const std::vector<T> dv = uniform_values<T>(v.size(), 1), docc = uniform_values<T>(ny * nx, 2);
    const ReconstructionFilter<T> filter{FilterKind::Box, T(0.09), T(0)};
    for (uint8_t flags : {uint8_t(0), uint8_t(Stratified)}) {
        const SamplingSettings settings{9, SamplingFlagBits(flags)};
        expect_same_bits_for_every_thread_count<T>(ny * nx, [&](T *out, Engine &e) {
            detail::voxelize_forward_mc_2d<T>(v.data(), s.data(), m, ny, nx, dv.data(), out,
                                              settings, filter, e);
        });
        expect_same_bits_for_every_thread_count<T>(v.size(), [&](T *out, Engine &e) {
            detail::voxelize_backward_mc_2d<T>(v.data(), s.data(), m, ny, nx, out, docc.data(),
                                               settings, filter, e);
        });
    }
}

TYPED_TEST(MonteCarloThreads, Triangles) {
    using T = TypeParam;
    std::vector<T> v;
    std::vector<uint32_t> s;
    octahedron<T>(v, s);
    // A zero-measure triangle (two corners equal) in the middle of the list.
    s.insert(s.begin() + 9, {1, 3, 3});
    const uint32_t m = uint32_t(s.size() / 3), nz = 11, ny = 13, nx = 9;
    const std::vector<T> dv = uniform_values<T>(v.size(), 3),
                         docc = uniform_values<T>(nz * ny * nx, 4);
    const ReconstructionFilter<T> filter{FilterKind::Box, T(0.15), T(0)};
    expect_same_bits_for_every_thread_count<T>(nz * ny * nx, [&](T *out, Engine &e) {
        detail::voxelize_forward_mc_3d<T>(v.data(), s.data(), m, nz, ny, nx, dv.data(), out, 17,
                                          filter, e);
    });
    expect_same_bits_for_every_thread_count<T>(v.size(), [&](T *out, Engine &e) {
        detail::voxelize_backward_mc_3d<T>(v.data(), s.data(), m, nz, ny, nx, out, docc.data(), 17,
                                           filter, e);
    });
}

// The voxelizer draws, evaluates and splats its samples in blocks, in ranges on
// the threads. With a radius under half a cell (a sample reaches at most its own
// cell) and the plain sum, the grid must equal, bit for bit, the loop that takes
// one sample after the other from one engine. Several blocks of samples; the
// region's slanted face crosses cells in every block.
TYPED_TEST(MonteCarloThreads, VoxelizerEqualsOneSampleAfterAnother) {
    using T = TypeParam;
    const uint32_t state = 1234567, n2 = 113, n3 = 25, samples = 23;
    // The triangle x > y of the square [-3, 3]^2, and its prism over z in [-3, 3].
    const std::vector<T> v2 = {-3, -3, 3, -3, 3, 3},
                         v3 = {-3, -3, -3, 3, -3, -3, 3, 3, -3, -3, -3, 3, 3, -3, 3, 3, 3, 3};
    const std::vector<uint32_t> s2 = {0, 1, 1, 2, 2, 0}, s3 = {0, 2, 1, 3, 4, 5, 0, 1, 4, 0, 4, 3,
                                                               1, 2, 5, 1, 5, 4, 2, 0, 3, 2, 3, 5};
    const MeshView<T> mesh2{v2.data(), s2.data(), 3}, mesh3{v3.data(), s3.data(), 8};
    const SampleGrid2<T> g2 = make_sample_grid<T>(n2, n2);
    const SampleGrid3<T> g3 = make_sample_grid<T>(n3, n3, n3);
    const ReconstructionFilter<T> f2{FilterKind::Box, T(0.45) * g2.vs.x, T(0)},
        f3{FilterKind::Box, T(0.45) * g3.vs.x, T(0)};
    const T S2 = g2.cell_measure / T(samples), S3 = g3.cell_measure / T(samples);

    std::vector<T> expected2(n2 * n2, T(0)), expected3(n3 * n3 * n3, T(0));
    Engine engine(state);
    Uniform<T> uniform;
    const Strata<T> strata{false, 1, Vec2<T>(T(0))};
    for (uint32_t v = 0; v < expected2.size(); ++v)
        for (uint32_t k = 0; k < samples; ++k) {
            Vec2<T> u;
            draw_sample(engine, uniform, u);
            const PlacedSample<Vec2<T>> sample = place_sample(g2, strata, v, k, samples, u);
            const Vec2<T> centre(T(v % n2) * g2.vs.x + g2.q0.x, T(v / n2) * g2.vs.y + g2.q0.y);
            const T w = filter_weight(f2, centre - sample.p);
            if (w > T(0))
                expected2[v] = ((w * winding_number_2d(mesh2, sample.p)) * S2) + expected2[v];
        }
    engine = Engine(state);
    for (uint32_t v = 0; v < expected3.size(); ++v)
        for (uint32_t k = 0; k < samples; ++k) {
            Vec3<T> u;
            draw_sample(engine, uniform, u);
            const PlacedSample<Vec3<T>> sample = place_sample(g3, NoStrata{}, v, k, samples, u);
            const Vec3<T> centre(T(v % n3) * g3.vs.x + g3.q0.x, T(v / n3 % n3) * g3.vs.y + g3.q0.y,
                                 T(v / (n3 * n3)) * g3.vs.z + g3.q0.z);
            const T w = filter_weight(f3, centre - sample.p);
            if (w > T(0))
                expected3[v] = ((w * winding_number_3d(mesh3, sample.p)) * S3) + expected3[v];
        }
    EXPECT_GT(*std::max_element(expected3.begin(), expected3.end()), T(0.5));

    set_chunk_grain(1);
    for (uint32_t threads : {1u, 2u, 3u, 7u}) {
        set_num_threads(threads);
        std::vector<T> grid2(expected2.size(), T(0)), grid3(expected3.size(), T(0));
        const SamplingSettings settings{samples, Empty};
        voxelize_mc_2d_with_state(v2.data(), 3, s2.data(), 3, grid2.data(), n2, n2, &settings, &f2,
                                  state, WindingEvaluation::PlainSum);
        voxelize_mc_3d_with_state(v3.data(), s3.data(), 8, grid3.data(), n3, n3, n3, &settings, &f3,
                                  state, WindingEvaluation::PlainSum);
        EXPECT_EQ(std::memcmp(grid2.data(), expected2.data(), grid2.size() * sizeof(T)), 0)
            << "2D, " << threads << " threads";
        EXPECT_EQ(std::memcmp(grid3.data(), expected3.data(), grid3.size() * sizeof(T)), 0)
            << "3D, " << threads << " threads";
    }
    set_num_threads(0);
    set_chunk_grain(50000);
}

} // namespace
} // namespace quor
