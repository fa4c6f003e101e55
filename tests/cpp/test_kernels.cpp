// The entries of quor/voxelize.h against the kernels they reach, bit for bit:
// on the kernel's own axis order with the mesh as it is, and on the other
// order with the mesh's axes reversed (built here, independently of the
// entries). The Monte Carlo kernels run on a fixed engine state. The closed
// form also gives, in the two orders, grids that are transposes of each other
// up to rounding, which shows that the reversal keeps the mesh's orientation
// and its domain map.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/thread_pool.h"
#include "mc/mc_derivative_meshes.h"
#include "mc/random.h"
#include "mc/voxelize_backward_mc.h"
#include "mc/voxelize_forward_mc.h"
#include "mc/voxelize_mc.h"
#include "quor/kernels.h"
#include "quor/voxelize.h"

namespace quor {
namespace {

enum class Op { Voxelize, Forward, Backward };
enum class Method { MonteCarlo, ClosedForm };

const char *name(Op op) {
    return op == Op::Voxelize ? "voxelize" : op == Op::Forward ? "forward" : "backward";
}

constexpr uint32_t engine_state = 987654;

// A closed mesh in general position: the star loop (2D) or the octahedron
// (3D), without the open and degenerate simplices the derivative tests add.
template <uint32_t D, typename T> struct TestMesh {
    std::vector<T> vertices;
    std::vector<uint32_t> simplices;
    TestMesh() {
        if constexpr (D == 2) {
            testing_meshes::star_loop(11, vertices, simplices);
            vertices.resize(vertices.size() - 4);
            simplices.resize(simplices.size() - 4);
        } else {
            testing_meshes::octahedron(vertices, simplices);
            simplices.resize(simplices.size() - 3);
        }
    }
    Mesh<T> mesh() const {
        return {vertices.data(), uint32_t(vertices.size() / D), simplices.data(),
                uint32_t(simplices.size() / D)};
    }
};

// Rows of D values (or D indices) with their order reversed.
template <uint32_t D, typename V> std::vector<V> reversed_rows(const std::vector<V> &rows) {
    std::vector<V> out(rows.size());
    for (size_t i = 0; i < rows.size(); i += D)
        std::reverse_copy(rows.begin() + i, rows.begin() + i + D, out.begin() + i);
    return out;
}

// A map that moves the mesh and stretches it unequally per axis, so that a
// map applied along the wrong axis shows.
template <uint32_t D> DomainMap<D> test_domain() {
    DomainMap<D> map;
    if constexpr (D == 2)
        map = {{0.05, -0.1}, {1.1, 0.9}};
    else
        map = {{0.05, -0.1, 0.02}, {1.1, 0.9, 1.05}};
    return map;
}
template <uint32_t D> DomainMap<D> reversed(DomainMap<D> map) {
    if constexpr (D == 2) {
        std::swap(map.center.x, map.center.y);
        std::swap(map.scale.x, map.scale.y);
    } else {
        std::swap(map.center.x, map.center.z);
        std::swap(map.scale.x, map.scale.z);
    }
    return map;
}

// The arrays of a call: the grid (extents in array order) and the derivative
// inputs; `out` starts at 0.25 everywhere, as the entries add into it.
template <uint32_t D, typename T> struct Call {
    GridShape<D> grid;
    std::vector<T> d_vertices, d_occupancy, out;
};

template <uint32_t D, typename T>
Call<D, T> make_call(Op op, const GridShape<D> &grid, size_t num_values) {
    Call<D, T> c{grid,
                 testing_meshes::uniform_values<T>(num_values, 5),
                 testing_meshes::uniform_values<T>(grid.num_cells(), 6),
                 {}};
    c.out.assign(op == Op::Backward ? num_values : grid.num_cells(), T(0.25));
    return c;
}

template <uint32_t D, typename T> MonteCarloSettings<D, T> mc_settings(const GridShape<D> &grid) {
    MonteCarloSettings<D, T> s{};
    s.grid = grid;
    s.sampling = {5, SamplingFlagBits(Adaptive | Stratified)};
    s.filter = {FilterKind::Box, T(0.21), T(0)};
    s.engine_state = engine_state;
    s.winding_tolerance = 1e-6;
    return s;
}

// The entry of (op, method) on `mesh`, with `progress` in its record.
template <uint32_t D, typename T>
void run_entry(Op op, Method method, const Mesh<T> &mesh, Call<D, T> &c,
               const CallMonitor *progress = nullptr) {
    if (method == Method::MonteCarlo) {
        MonteCarloSettings<D, T> s = mc_settings<D, T>(c.grid);
        s.progress = progress;
        if (op == Op::Voxelize) voxelize_mc<D, T>(mesh, s, c.out.data());
        if (op == Op::Forward)
            voxelize_forward_mc<D, T>(mesh, s, c.d_vertices.data(), c.out.data());
        if (op == Op::Backward)
            voxelize_backward_mc<D, T>(mesh, s, c.out.data(), c.d_occupancy.data());
        return;
    }
    ClosedFormSettings<D> s{};
    s.grid = c.grid;
    s.domain = test_domain<D>();
    s.progress = progress;
    if (op == Op::Voxelize) voxelize_cf<D, T>(mesh, s, c.out.data());
    if (op == Op::Forward) voxelize_forward_cf<D, T>(mesh, s, c.d_vertices.data(), c.out.data());
    if (op == Op::Backward) voxelize_backward_cf<D, T>(mesh, s, c.out.data(), c.d_occupancy.data());
}

// The kernel of (op, method) in its own order on the extents of `c.grid`: the
// closed-form functions of quor/kernels.h, the Monte Carlo kernels on the
// engine state (whose public functions seed from the random device).
template <uint32_t D, typename T>
void run_kernel(Op op, Method method, const T *v, const uint32_t *s, uint32_t m,
                const DomainMap<D> &map, Call<D, T> &c) {
    const uint32_t *n = c.grid.extents;
    T *out = c.out.data();
    const T *dv = c.d_vertices.data(), *dO = c.d_occupancy.data();
    if (method == Method::ClosedForm) {
        if constexpr (D == 2) {
            if (op == Op::Voxelize) voxelize_cf_2d(v, s, m, out, n[0], n[1], map);
            if (op == Op::Forward) voxelize_forward_cf_2d(v, s, m, n[0], n[1], dv, out, map);
            if (op == Op::Backward) voxelize_backward_cf_2d(v, s, m, n[0], n[1], out, dO, map);
        } else {
            if (op == Op::Voxelize) voxelize_cf_3d(v, s, m, out, n[0], n[1], n[2], map);
            if (op == Op::Forward) voxelize_forward_cf_3d(v, s, m, n[0], n[1], n[2], dv, out, map);
            if (op == Op::Backward)
                voxelize_backward_cf_3d(v, s, m, n[0], n[1], n[2], out, dO, map);
        }
        return;
    }
    const MonteCarloSettings<D, T> set = mc_settings<D, T>(c.grid);
    Engine engine(engine_state);
    if constexpr (D == 2) {
        const uint32_t rows = uint32_t(c.d_vertices.size() / 2);
        if (op == Op::Voxelize)
            voxelize_mc_2d_with_state(v, rows, s, m, out, n[0], n[1], &set.sampling, &set.filter,
                                      engine_state, WindingEvaluation::Hierarchy, 1e-6);
        if (op == Op::Forward)
            detail::voxelize_forward_mc_2d(v, s, m, n[0], n[1], dv, out, set.sampling, set.filter,
                                           engine);
        if (op == Op::Backward)
            detail::voxelize_backward_mc_2d(v, s, m, n[0], n[1], out, dO, set.sampling, set.filter,
                                            engine);
    } else {
        const uint32_t N = set.sampling.num_samples;
        if (op == Op::Voxelize)
            voxelize_mc_3d_with_state(v, s, m, out, n[0], n[1], n[2], &set.sampling, &set.filter,
                                      engine_state, WindingEvaluation::Hierarchy, 1e-6);
        if (op == Op::Forward)
            detail::voxelize_forward_mc_3d(v, s, m, n[0], n[1], n[2], dv, out, N, set.filter,
                                           engine);
        if (op == Op::Backward)
            detail::voxelize_backward_mc_3d(v, s, m, n[0], n[1], n[2], out, dO, N, set.filter,
                                            engine);
    }
}

template <typename T> bool same_bits(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](T x, T y) {
               return std::memcmp(&x, &y, sizeof(T)) == 0;
           });
}

// One row of the table in both axis orders.
template <uint32_t D, typename T> void check(Op op, Method method) {
    const std::string label = std::string(name(op)) +
                              (method == Method::MonteCarlo ? " mc " : " cf ") + std::to_string(D) +
                              "d " + (sizeof(T) == 4 ? "float" : "double");
    SCOPED_TRACE(label);
    const TestMesh<D, T> mesh;
    const uint32_t m = uint32_t(mesh.simplices.size() / D);
    const AxisOrder native = method == Method::MonteCarlo ? AxisOrder::XLast : AxisOrder::XFirst;
    const AxisOrder other = native == AxisOrder::XLast ? AxisOrder::XFirst : AxisOrder::XLast;
    GridShape<D> grid{};
    if constexpr (D == 2)
        grid = {{7, 11}};
    else
        grid = {{5, 6, 9}};

    // The kernel's own order, the mesh as it is.
    grid.order = native;
    Call<D, T> entry = make_call<D, T>(op, grid, mesh.vertices.size());
    Call<D, T> kernel = entry;
    run_entry(op, method, mesh.mesh(), entry);
    run_kernel(op, method, mesh.vertices.data(), mesh.simplices.data(), m, test_domain<D>(),
               kernel);
    EXPECT_TRUE(same_bits(entry.out, kernel.out));
    // Something happened: the output moved away from where it started.
    EXPECT_TRUE(std::any_of(entry.out.begin(), entry.out.end(),
                            [](T x) { return std::fabs(x - T(0.25)) > T(1e-3); }));

    // The other order: the kernel on the mesh with its axes reversed, tangents
    // read reversed and its gradient added back reversed.
    grid.order = other;
    Call<D, T> flipped = make_call<D, T>(op, grid, mesh.vertices.size());
    Call<D, T> on_reversed = flipped;
    run_entry(op, method, mesh.mesh(), flipped);
    const std::vector<T> v = reversed_rows<D>(mesh.vertices);
    const std::vector<uint32_t> s = reversed_rows<D>(mesh.simplices);
    on_reversed.d_vertices = reversed_rows<D>(flipped.d_vertices);
    if (op == Op::Backward) on_reversed.out.assign(on_reversed.out.size(), T(0));
    run_kernel(op, method, v.data(), s.data(), m, reversed<D>(test_domain<D>()), on_reversed);
    if (op == Op::Backward) {
        const std::vector<T> gradient = reversed_rows<D>(on_reversed.out);
        on_reversed.out.assign(gradient.size(), T(0.25));
        for (size_t i = 0; i < gradient.size(); ++i)
            on_reversed.out[i] += gradient[i];
    }
    EXPECT_TRUE(same_bits(flipped.out, on_reversed.out));

    // Closed form: the two orders give the same fractions and derivatives,
    // cell for cell, up to rounding (the derivative inputs made equal first).
    if (method != Method::ClosedForm) return;
    Call<D, T> a = make_call<D, T>(op, grid, mesh.vertices.size());
    std::reverse(grid.extents, grid.extents + D); // the same cells in the other order
    grid.order = native;
    Call<D, T> b = make_call<D, T>(op, grid, mesh.vertices.size());
    uint32_t cell[D] = {};
    for (uint64_t k = 0; k < b.grid.num_cells(); ++k) { // every cell, by its index per axis
        uint64_t r = k;
        for (uint32_t c = 0; c < D; ++c) {
            cell[c] = uint32_t(r % a.grid.cells_along(c));
            r /= a.grid.cells_along(c);
        }
        b.d_occupancy[b.grid.flat(cell)] = a.d_occupancy[a.grid.flat(cell)];
    }
    run_entry(op, method, mesh.mesh(), a);
    run_entry(op, method, mesh.mesh(), b);
    double largest = 0;
    for (T x : b.out)
        largest = std::max(largest, std::fabs(double(x)));
    const double tolerance = largest * (sizeof(T) == 4 ? 1e-5 : 1e-12);
    if (op == Op::Backward) {
        for (size_t i = 0; i < a.out.size(); ++i)
            EXPECT_NEAR(a.out[i], b.out[i], tolerance) << "value " << i;
        return;
    }
    for (uint64_t k = 0; k < b.grid.num_cells(); ++k) {
        uint64_t r = k;
        for (uint32_t c = 0; c < D; ++c) {
            cell[c] = uint32_t(r % a.grid.cells_along(c));
            r /= a.grid.cells_along(c);
        }
        EXPECT_NEAR(a.out[a.grid.flat(cell)], b.out[b.grid.flat(cell)], tolerance) << "cell " << k;
    }
}

TEST(Kernels, EntriesGiveTheKernelsBitsInBothAxisOrders) {
    const Op ops[] = {Op::Voxelize, Op::Forward, Op::Backward};
    const Method methods[] = {Method::MonteCarlo, Method::ClosedForm};
    for (Op op : ops)
        for (Method method : methods) {
            check<2, float>(op, method);
            check<2, double>(op, method);
            check<3, float>(op, method);
            check<3, double>(op, method);
        }
}

void push_progress(void *seen, double progress) {
    static_cast<std::vector<double> *>(seen)->push_back(progress);
}

void end_call(void *, double) {
    throw std::runtime_error("ended by the monitor");
}

// The record's monitor is the one the call reports to, in either order, and a
// monitor that throws ends the call with its exception. Polled at every chance,
// in chunks as small as they come (calls on one chunk are not polled).
TEST(Kernels, TheRecordsMonitorSeesTheCallAndCanEndIt) {
    set_chunk_grain(1);
    detail::set_poll_interval(std::chrono::nanoseconds(0));
    const TestMesh<2, double> mesh;
    for (Op op : {Op::Voxelize, Op::Forward, Op::Backward})
        for (Method method : {Method::MonteCarlo, Method::ClosedForm})
            for (AxisOrder order : {AxisOrder::XLast, AxisOrder::XFirst}) {
                SCOPED_TRACE(std::string(name(op)) +
                             (method == Method::MonteCarlo ? " mc" : " cf") +
                             (order == AxisOrder::XLast ? " x-last" : " x-first"));
                GridShape<2> grid{{7, 11}, order};
                Call<2, double> c = make_call<2, double>(op, grid, mesh.vertices.size());
                std::vector<double> seen;
                const CallMonitor counting{push_progress, &seen};
                run_entry(op, method, mesh.mesh(), c, &counting);
                EXPECT_FALSE(seen.empty());
                for (double p : seen)
                    EXPECT_TRUE(p >= 0 && p <= 1) << p;
                const CallMonitor ending{end_call, nullptr};
                EXPECT_THROW(run_entry(op, method, mesh.mesh(), c, &ending), std::runtime_error);
            }
    set_chunk_grain(50000);
    detail::set_poll_interval(std::chrono::milliseconds(50));
}

} // namespace
} // namespace quor
