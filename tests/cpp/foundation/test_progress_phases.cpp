// Progress phases: a kernel call reports its progress from 0 to 1 once, never
// backwards, however many parallel loops it runs; checked for every kernel
// with the finest chunking and a poll at every chance.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../mc/mc_derivative_meshes.h"
#include "foundation/thread_pool.h"
#include "quor/kernels.h"
#include "quor/threads.h"
#include "quor/winding.h"

namespace quor {
namespace {

using testing_meshes::star_loop;
using testing_meshes::uniform_values;

void push_progress(void *seen, double progress) {
    static_cast<std::vector<double> *>(seen)->push_back(progress);
}

// The monitor holds a pointer to seen, so scope is declared after it and destroyed before it.
std::vector<double> record(const std::function<void()> &call) {
    std::vector<double> seen;
    ScopedCallMonitor scope({push_progress, &seen});
    call();
    return seen;
}

// Reports polled with every check and chunks as small as they come.
class Progress : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        set_num_threads(GetParam());
        set_chunk_grain(1);
        detail::set_poll_interval(std::chrono::nanoseconds(0));
    }
    // These settings outlast the fixture, so they are put back for whichever test runs next.
    void TearDown() override {
        set_num_threads(0);
        set_chunk_grain(50000);
        detail::set_poll_interval(std::chrono::milliseconds(50));
    }
};

TEST_P(Progress, PhasesMapIntoTheEnclosingOneAndRestoreIt) {
    std::vector<double> seen;
    std::vector<size_t> ends; // seen.size() after each loop
    // Runs one loop and notes where its reports end, so that seen can later be cut into one slice
    // per loop.
    auto loop = [&] {
        parallel_for(20, [](uint32_t) { checkpoint(); });
        ends.push_back(seen.size());
    };
    {
        ScopedCallMonitor scope({push_progress, &seen});
        loop(); // [0, 1]
        // Stays in force until the monitor's block ends. The first loop has already reported 1, so
        // values drop back to 0.5 later on; this test therefore checks a range for each loop, not
        // one rising sequence.
        ProgressPhase late(0.5, 1);
        {
            ProgressPhase silent(ProgressPhase::silent);
            loop(); // silent: the last value again
            ProgressPhase inner(0, 0.5);
            loop(); // silent too
        }
        {
            ProgressPhase first(0, 0.5);
            loop(); // [0.5, 0.75]
            // Nested in first rather than following it, because first is still alive. Its
            // fractions apply to [0.5, 0.75], which has width 0.25: the lower end is 0.5 + 0.5 *
            // 0.25 = 0.625 and the upper end stays 0.75.
            ProgressPhase second(0.5, 1);
            loop(); // [0.625, 0.75]
        }
        loop(); // [0.5, 1] again
    }
    const double ranges[6][2] = {{0, 1}, {1, 1}, {1, 1}, {0.5, 0.75}, {0.625, 0.75}, {0.5, 1}};
    size_t begin = 0;
    for (size_t l = 0; l < 6; ++l) {
        // Even a silent loop has to report at least once, which also keeps the index ends[l] - 1
        // below inside this loop's slice.
        ASSERT_GT(ends[l], begin) << "loop " << l;
        for (size_t i = begin; i < ends[l]; ++i) {
            EXPECT_GE(seen[i], ranges[l][0]) << "loop " << l;
            EXPECT_LE(seen[i], ranges[l][1]) << "loop " << l;
        }
        // Exact comparison works because 0.75 and 1 have exact binary forms; a loop must finish
        // right on the upper end of its phase.
        EXPECT_EQ(seen[ends[l] - 1], ranges[l][1]) << "loop " << l;
        begin = ends[l];
    }
}

// One call of every kernel, on meshes large enough for many chunks.
struct KernelCall {
    const char *name;
    // Works on the static buffers of kernel_calls(), so it can run after that function has
    // returned.
    std::function<void()> call;
};

template <typename T> std::vector<KernelCall> kernel_calls() {
    // Static variables are not copied by the [=] captures below; the lambdas refer to them
    // directly. There is one set for each T, and the calls share their output buffers, which is
    // fine here since only the progress is checked.
    static std::vector<T> v2, v3;
    static std::vector<uint32_t> s2, s3;
    // The function runs again for each thread count. Without this guard the torus would be
    // appended to v3 and s3 a second time.
    if (v2.empty()) {
        star_loop<T>(300, v2, s2);
        const uint32_t rings = 40, sides = 20; // a torus
        for (uint32_t i = 0; i < rings; ++i)
            for (uint32_t j = 0; j < sides; ++j) {
                const double u = 6.283185307179586 * i / rings, w = 6.283185307179586 * j / sides;
                const double r = 0.6 + 0.3 * std::cos(w);
                v3.insert(v3.end(), {T(r * std::cos(u)), T(r * std::sin(u)), T(0.3 * std::sin(w))});
                // The remainders join the last ring and side to the first, which closes the
                // surface. For i = 39, j = 19 the corners are a = 799, b = 19, c = 0 and d = 780.
                const uint32_t a = i * sides + j, b = ((i + 1) % rings) * sides + j;
                const uint32_t c = ((i + 1) % rings) * sides + (j + 1) % sides;
                const uint32_t d = i * sides + (j + 1) % sides;
                // Two triangles share the diagonal from a to c, so the 800 quads give 1600
                // triangles.
                s3.insert(s3.end(), {a, b, c, a, c, d});
            }
    }
    const uint32_t m2 = uint32_t(s2.size() / 2), m3 = uint32_t(s3.size() / 3);
    const uint32_t n = 24;
    static std::vector<T> grid, d_grid, d_v2, d_v3, d_out2, d_out3, points2, points3, out;
    // Sized for the 3D grids, 24 * 24 * 24 = 13824 cells. The 2D calls use only the front of it,
    // at most 96 * 96 = 9216 cells in voxelize_mc_2d.
    grid.assign(n * n * n, T(0));
    d_grid = uniform_values<T>(n * n * n, 3);
    d_v2 = uniform_values<T>(v2.size(), 4);
    d_v3 = uniform_values<T>(v3.size(), 5);
    d_out2.assign(v2.size(), T(0));
    d_out3.assign(v3.size(), T(0));
    points2 = uniform_values<T>(2 * 70000, 6); // enough to be sorted
    points3 = uniform_values<T>(3 * 70000, 7);
    out.assign(70000, T(0));
    // Some kernels take the settings and the filter by address, so these have to outlive this
    // function as well.
    static const SamplingSettings voxel_samples{16, Empty}, simplex_samples{8, Empty};
    static const ReconstructionFilter<T> filter{FilterKind::Box, T(0.05), T(0)};
    return {
        {"voxelize_cf_2d", [=] { voxelize_cf_2d(v2.data(), s2.data(), m2, grid.data(), n, n); }},
        {"voxelize_forward_cf_2d",
         [=] { voxelize_forward_cf_2d(v2.data(), s2.data(), m2, n, n, d_v2.data(), grid.data()); }},
        {"voxelize_backward_cf_2d",
         [=] {
             voxelize_backward_cf_2d(v2.data(), s2.data(), m2, n, n, d_out2.data(), d_grid.data());
         }},
        {"voxelize_cf_3d", [=] { voxelize_cf_3d(v3.data(), s3.data(), m3, grid.data(), n, n, n); }},
        {"voxelize_forward_cf_3d",
         [=] {
             voxelize_forward_cf_3d(v3.data(), s3.data(), m3, n, n, n, d_v3.data(), grid.data());
         }},
        {"voxelize_backward_cf_3d",
         [=] {
             voxelize_backward_cf_3d(v3.data(), s3.data(), m3, n, n, n, d_out3.data(),
                                     d_grid.data());
         }},
        {"voxelize_mc_2d",
         [=] {
             voxelize_mc_2d(v2.data(), uint32_t(v2.size() / 2), s2.data(), m2, grid.data(), 4 * n,
                            4 * n, &voxel_samples, &filter);
         }},
        {"voxelize_mc_3d",
         [=] {
             voxelize_mc_3d(v3.data(), s3.data(), m3, grid.data(), n, n, n, &voxel_samples,
                            &filter);
         }},
        {"voxelize_forward_mc_2d",
         [=] {
             voxelize_forward_mc_2d(v2.data(), s2.data(), m2, n, n, d_v2.data(), grid.data(),
                                    simplex_samples, filter);
         }},
        {"voxelize_backward_mc_2d",
         [=] {
             voxelize_backward_mc_2d(v2.data(), s2.data(), m2, n, n, d_out2.data(), d_grid.data(),
                                     simplex_samples, filter);
         }},
        {"voxelize_forward_mc_3d",
         [=] {
             voxelize_forward_mc_3d(v3.data(), s3.data(), m3, n, n, n, d_v3.data(), grid.data(), 8,
                                    filter);
         }},
        {"voxelize_backward_mc_3d",
         [=] {
             voxelize_backward_mc_3d(v3.data(), s3.data(), m3, n, n, n, d_out3.data(),
                                     d_grid.data(), 8, filter);
         }},
        {"winding_numbers_2d",
         [=] { winding_numbers_2d(v2.data(), s2.data(), m2, points2.data(), 70000, out.data()); }},
        {"winding_numbers_3d",
         [=] { winding_numbers_3d(v3.data(), s3.data(), m3, points3.data(), 70000, out.data()); }},
    };
}

// Records each kernel separately, so a kernel that restarts its count for a second inner loop
// shows up as a report smaller than the one before it.
template <typename T> void check_every_kernel() {
    for (const KernelCall &k : kernel_calls<T>()) {
        const std::vector<double> seen = record(k.call);
        // Stops before seen.back() could be read from an empty vector.
        ASSERT_GE(seen.size(), 2u) << k.name;
        for (size_t i = 0; i < seen.size(); ++i) {
            ASSERT_GE(seen[i], 0.0) << k.name;
            ASSERT_LE(seen[i], 1.0) << k.name;
            if (i) {
                ASSERT_GE(seen[i], seen[i - 1]) << k.name << " at report " << i;
            }
        }
        // Phases that together stop short of the full range would pass the ordering checks above
        // and fail here.
        EXPECT_EQ(seen.back(), 1.0) << k.name;
    }
}

TEST_P(Progress, EveryKernelCountsUpOnceToOne) {
    check_every_kernel<float>();
    check_every_kernel<double>();
}

// One thread keeps the loops on the calling thread; three add workers, so the order of reports is
// also checked when chunks can finish out of turn.
INSTANTIATE_TEST_SUITE_P(Threads, Progress, ::testing::Values(1u, 3u));

} // namespace
} // namespace quor
