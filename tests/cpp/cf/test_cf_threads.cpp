// The closed-form kernels give bit-identical outputs for every thread count and
// every split into slabs or chunks, equal to the walk on one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "../mc/mc_derivative_meshes.h"
#include "foundation/thread_pool.h"
#include "quor/kernels.h"
#include "quor/threads.h"

namespace quor {
namespace {

using testing_meshes::uniform_values;

template <typename T> struct Mesh {
    std::vector<T> vertices;
    std::vector<uint32_t> simplices;
};

// A bumpy closed loop of `n` segments that leaves the square on the right and
// at the bottom, with a degenerate segment and a vertical one appended.
template <typename T> Mesh<T> loop(int n) {
    Mesh<T> mesh;
    for (int i = 0; i < n; ++i) {
        double a = 6.283185307179586 * i / n;
        double r = 0.75 + 0.3 * std::sin(5.0 * a) + 0.02 * std::cos(17.0 * a);
        mesh.vertices.push_back(T(0.13 + r * std::cos(a)));
        mesh.vertices.push_back(T(-0.09 + r * std::sin(a)));
        mesh.simplices.push_back(uint32_t(i));
        mesh.simplices.push_back(uint32_t((i + 1) % n));
    }
    uint32_t k = uint32_t(n);
    mesh.vertices.insert(mesh.vertices.end(), {T(0.2), T(0.1), T(0.2), T(0.6)});
    mesh.simplices.insert(mesh.simplices.end(), {0, 0, k, k + 1});
    return mesh;
}

// A bumpy closed sphere of (2 * rings * sectors) triangles that reaches out of
// the cube, plus a triangle that names a vertex twice.
template <typename T> Mesh<T> sphere(int rings, int sectors) {
    Mesh<T> mesh;
    const double pi = 3.141592653589793;
    auto add = [&](double x, double y, double z) {
        mesh.vertices.insert(mesh.vertices.end(), {T(x), T(y), T(z)});
    };
    add(0.05, -0.02, -0.93); // south pole
    for (int i = 1; i < rings; ++i)
        for (int j = 0; j < sectors; ++j) {
            double th = pi * i / rings, ph = 2 * pi * j / sectors;
            double r = 0.8 + 0.25 * std::sin(3 * ph) * std::sin(2 * th);
            add(0.05 + r * std::sin(th) * std::cos(ph), -0.02 + r * std::sin(th) * std::sin(ph),
                0.04 - r * std::cos(th));
        }
    add(0.05, -0.02, 0.97); // north pole
    const uint32_t north = uint32_t(1 + (rings - 1) * sectors);
    auto at = [&](int i, int j) { return uint32_t(1 + (i - 1) * sectors + (j % sectors)); };
    auto tri = [&](uint32_t a, uint32_t b, uint32_t c) {
        mesh.simplices.insert(mesh.simplices.end(), {a, b, c});
    };
    for (int j = 0; j < sectors; ++j) {
        tri(0, at(1, j + 1), at(1, j));
        tri(north, at(rings - 1, j), at(rings - 1, j + 1));
    }
    for (int i = 1; i + 1 < rings; ++i)
        for (int j = 0; j < sectors; ++j) {
            tri(at(i, j), at(i, j + 1), at(i + 1, j + 1));
            tri(at(i, j), at(i + 1, j + 1), at(i + 1, j));
        }
    tri(1, 2, 2);
    return mesh;
}

// Runs `kernel` (which adds into `out`, pre-filled with an offset) once as the
// walk on one thread, then with 1, 2, 3 and 7 threads split as finely as the
// pool allows, and expects identical bits.
template <typename T>
void expect_same_bits_for_every_thread_count(size_t size, const std::function<void(T *)> &kernel) {
    const std::vector<T> offset = uniform_values<T>(size, 99);
    std::vector<T> reference = offset;
    set_num_threads(1);
    set_chunk_grain(uint64_t(1) << 62); // one chunk: the plain walk
    kernel(reference.data());
    set_chunk_grain(1);
    for (uint32_t threads : {1u, 2u, 3u, 7u}) {
        set_num_threads(threads);
        std::vector<T> out = offset;
        kernel(out.data());
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), size * sizeof(T)), 0)
            << threads << " threads";
    }
    set_num_threads(0);
    set_chunk_grain(50000);
    EXPECT_NE(std::memcmp(offset.data(), reference.data(), size * sizeof(T)), 0)
        << "the kernel added nothing";
}

template <typename T> class ClosedFormThreads : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ClosedFormThreads, Scalars);

// Grids whose column counts do not divide evenly into slabs.
TYPED_TEST(ClosedFormThreads, Segments) {
    using T = TypeParam;
    const Mesh<T> mesh = loop<T>(157);
    const uint32_t m = uint32_t(mesh.simplices.size() / 2), n = uint32_t(mesh.vertices.size() / 2);
    const uint32_t nx = 41, ny = 29;
    const std::vector<T> dv = uniform_values<T>(2 * n, 1), d_occ = uniform_values<T>(nx * ny, 2);
    const T *v = mesh.vertices.data();
    const uint32_t *s = mesh.simplices.data();
    expect_same_bits_for_every_thread_count<T>(
        nx * ny, [&](T *out) { voxelize_cf_2d<T>(v, s, m, out, nx, ny); });
    expect_same_bits_for_every_thread_count<T>(
        nx * ny, [&](T *out) { voxelize_forward_cf_2d<T>(v, s, m, nx, ny, dv.data(), out); });
    expect_same_bits_for_every_thread_count<T>(
        2 * n, [&](T *out) { voxelize_backward_cf_2d<T>(v, s, m, nx, ny, out, d_occ.data()); });
}

TYPED_TEST(ClosedFormThreads, Triangles) {
    using T = TypeParam;
    const Mesh<T> mesh = sphere<T>(9, 14);
    const uint32_t m = uint32_t(mesh.simplices.size() / 3), n = uint32_t(mesh.vertices.size() / 3);
    const uint32_t n0 = 23, n1 = 17, n2 = 13;
    const size_t cells = size_t(n0) * n1 * n2;
    const std::vector<T> dv = uniform_values<T>(3 * n, 3), d_occ = uniform_values<T>(cells, 4);
    const T *v = mesh.vertices.data();
    const uint32_t *s = mesh.simplices.data();
    expect_same_bits_for_every_thread_count<T>(
        cells, [&](T *out) { voxelize_cf_3d<T>(v, s, m, out, n0, n1, n2); });
    expect_same_bits_for_every_thread_count<T>(
        cells, [&](T *out) { voxelize_forward_cf_3d<T>(v, s, m, n0, n1, n2, dv.data(), out); });
    expect_same_bits_for_every_thread_count<T>(
        3 * n, [&](T *out) { voxelize_backward_cf_3d<T>(v, s, m, n0, n1, n2, out, d_occ.data()); });
}

} // namespace
} // namespace quor
