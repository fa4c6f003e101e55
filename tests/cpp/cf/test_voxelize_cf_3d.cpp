// The closed-form 3D kernels on small meshes whose values are known by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "cf3d_meshes.h"
#include "quor/kernels.h"

namespace {

template <typename T> class ClosedForm3D : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ClosedForm3D, Scalars);

template <typename T> double tol() {
    return sizeof(T) == 4 ? 2e-5 : 1e-12;
}

const double box_lo[3] = {-0.55, -0.62, -0.3}, box_hi[3] = {0.43, 0.71, 0.45};
const double box_volume = 0.97755;

struct Grid {
    uint32_t n0, n1, n2;
    size_t size() const { return size_t(n0) * n1 * n2; }
    size_t at(uint32_t i, uint32_t j, uint32_t k) const { return (size_t(i) * n1 + j) * n2 + k; }
};

template <typename T> std::vector<T> voxelize(const Mesh3 &m, Grid g) {
    const std::vector<T> v = cast_vertices<T>(m);
    std::vector<T> occ(g.size(), T(0));
    quor::voxelize_cf_3d<T>(v.data(), m.simplices.data(), uint32_t(m.simplices.size() / 3),
                            occ.data(), g.n0, g.n1, g.n2);
    return occ;
}

template <typename T> std::vector<T> forward(const Mesh3 &m, Grid g, const std::vector<T> &dv) {
    const std::vector<T> v = cast_vertices<T>(m);
    std::vector<T> d_occ(g.size(), T(0));
    quor::voxelize_forward_cf_3d<T>(v.data(), m.simplices.data(), uint32_t(m.simplices.size() / 3),
                                    g.n0, g.n1, g.n2, dv.data(), d_occ.data());
    return d_occ;
}

template <typename T> std::vector<T> backward(const Mesh3 &m, Grid g, const std::vector<T> &d_occ) {
    const std::vector<T> v = cast_vertices<T>(m);
    std::vector<T> dv(v.size(), T(0));
    quor::voxelize_backward_cf_3d<T>(v.data(), m.simplices.data(), uint32_t(m.simplices.size() / 3),
                                     g.n0, g.n1, g.n2, dv.data(), d_occ.data());
    return dv;
}

template <typename T> double total(const std::vector<T> &a) {
    return std::accumulate(a.begin(), a.end(), 0.0);
}

struct CellValue {
    uint32_t i, j, k;
    double value;
};

struct BoxCase {
    Grid grid;
    std::vector<CellValue> cells;
};

// The box in three grids: single cells by hand, empty layers and columns, the
// total volume, values within [0, 1], and the negated grid for reversed winding.
TYPED_TEST(ClosedForm3D, BoxVolumeFractions) {
    using T = TypeParam;
    const std::vector<BoxCase> cases = {
        {{4, 4, 4}, {{1, 1, 1, 0.6}, {1, 1, 2, 0.9}, {0, 0, 1, 0.0144}, {2, 0, 1, 0.12384}}},
        {{4, 4, 3}, {{1, 1, 1, 0.95}, {1, 1, 2, 0.175}}},
        {{1, 1, 1}, {{0, 0, 0, 0.12219375}}},
    };
    const Mesh3 out = box_mesh(box_lo, box_hi, true), in = box_mesh(box_lo, box_hi, false);
    for (const BoxCase &c : cases) {
        const Grid g = c.grid;
        const std::vector<T> occ = voxelize<T>(out, g), neg = voxelize<T>(in, g);
        for (const CellValue &cv : c.cells)
            EXPECT_NEAR(occ[g.at(cv.i, cv.j, cv.k)], cv.value, tol<T>())
                << g.n2 << ": cell " << cv.i << cv.j << cv.k;
        const double V = (2.0 / g.n0) * (2.0 / g.n1) * (2.0 / g.n2);
        EXPECT_NEAR(total(occ) * V, box_volume, 10 * tol<T>());
        for (size_t f = 0; f < g.size(); ++f) {
            EXPECT_GE(occ[f], -tol<T>());
            EXPECT_LE(occ[f], 1 + tol<T>());
            EXPECT_NEAR(neg[f], -occ[f], tol<T>());
        }
        if (g.n2 == 4)
            for (uint32_t i = 0; i < 4; ++i)
                for (uint32_t j = 0; j < 4; ++j)
                    for (uint32_t k = 0; k < 4; ++k)
                        if (k == 0 || k == 3 || i == 3) {
                            EXPECT_EQ(occ[g.at(i, j, k)], T(0)) << i << j << k;
                        }
    }
}

TYPED_TEST(ClosedForm3D, OutputsAccumulate) {
    using T = TypeParam;
    const Mesh3 m = box_mesh(box_lo, box_hi);
    const std::vector<T> v = cast_vertices<T>(m);
    const Grid g{4, 4, 3};
    std::vector<T> occ(g.size(), T(0.25));
    for (int call = 0; call < 2; ++call)
        quor::voxelize_cf_3d<T>(v.data(), m.simplices.data(), 12, occ.data(), g.n0, g.n1, g.n2);
    const std::vector<T> once = voxelize<T>(m, g);
    for (size_t f = 0; f < g.size(); ++f)
        EXPECT_NEAR(occ[f], 0.25 + 2 * double(once[f]), 2 * tol<T>());
}

// The box given in other units, 1000 times larger and moved by (300, -40, 7):
// with the map back into the domain, the three kernels give the box's own
// values, up to the rounding of the far vertices to T (relative to the largest
// value for the derivatives).
TYPED_TEST(ClosedForm3D, DomainMapAppliedAsVerticesAreRead) {
    using T = TypeParam;
    const Mesh3 box = box_mesh(box_lo, box_hi);
    const double shift[3] = {300, -40, 7};
    Mesh3 far = box;
    for (size_t q = 0; q < far.vertices.size(); ++q)
        far.vertices[q] = far.vertices[q] * 1000 + shift[q % 3];
    const quor::DomainMap3 map{{300, -40, 7}, {1e-3, 1e-3, 1e-3}};
    const Grid g{64, 64, 64};
    const uint32_t m = 12;
    const std::vector<T> v = cast_vertices<T>(far);
    std::vector<T> occ(g.size(), T(0)), d_occ(g.size(), T(0)), dv(v.size(), T(0));
    const std::vector<T> tangent(v.size(), T(1)), ones(g.size(), T(1));
    quor::voxelize_cf_3d<T>(v.data(), far.simplices.data(), m, occ.data(), g.n0, g.n1, g.n2, map);
    quor::voxelize_forward_cf_3d<T>(v.data(), far.simplices.data(), m, g.n0, g.n1, g.n2,
                                    tangent.data(), d_occ.data(), map);
    quor::voxelize_backward_cf_3d<T>(v.data(), far.simplices.data(), m, g.n0, g.n1, g.n2, dv.data(),
                                     ones.data(), map);
    const std::vector<double> occ_ref = voxelize<double>(box, g);
    const std::vector<double> d_occ_ref =
        forward<double>(box, g, std::vector<double>(v.size(), 1.0));
    const std::vector<double> dv_ref = backward<double>(box, g, std::vector<double>(g.size(), 1));
    const double rounding = sizeof(T) == 4 ? 1e-6 : 1e-12;
    auto largest = [](const std::vector<double> &a) {
        double l = 0;
        for (double x : a)
            l = std::fmax(l, std::abs(x));
        return l;
    };
    const double d_occ_scale = largest(d_occ_ref), dv_scale = largest(dv_ref);
    ASSERT_GT(d_occ_scale, 1.0);
    for (size_t f = 0; f < g.size(); ++f) {
        ASSERT_NEAR(occ[f], occ_ref[f], rounding) << f;
        ASSERT_NEAR(d_occ[f], d_occ_ref[f], rounding * d_occ_scale) << f;
    }
    for (size_t q = 0; q < v.size(); ++q)
        ASSERT_NEAR(dv[q], dv_ref[q], rounding * dv_scale) << q;
}

// One triangle in a single-cell grid, moved along +z: the cell changes by its
// area over the cell volume, and the adjoint sends a third of it to each vertex.
TYPED_TEST(ClosedForm3D, SingleTriangleDerivatives) {
    using T = TypeParam;
    const Mesh3 m{{0, 0, 0, 0.5, 0, 0, 0, 0.5, 0}, {0, 1, 2}};
    const Grid g{1, 1, 1};
    const std::vector<T> up = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    EXPECT_NEAR(forward<T>(m, g, up)[0], 1.0 / 64, tol<T>());
    const std::vector<T> dv = backward<T>(m, g, {T(1)});
    for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(dv[3 * q + 0], T(0));
        EXPECT_EQ(dv[3 * q + 1], T(0));
        EXPECT_NEAR(dv[3 * q + 2], 1.0 / 192, tol<T>());
    }
    // A vertical triangle has no prism but still moves the cell when pushed sideways.
    const Mesh3 wall{{0, 0, 0, 0.5, 0, 0, 0, 0, 0.5}, {0, 1, 2}};
    EXPECT_EQ(voxelize<T>(wall, g)[0], T(0));
    EXPECT_NEAR(forward<T>(wall, g, {0, -1, 0, 0, -1, 0, 0, -1, 0})[0], 1.0 / 64, tol<T>());
}

// The box translated along z and along x, and the adjoint of one cell.
TYPED_TEST(ClosedForm3D, BoxTranslationDerivatives) {
    using T = TypeParam;
    const Mesh3 m = box_mesh(box_lo, box_hi);
    const Grid g{4, 4, 4};
    std::vector<T> along_z(24, T(0)), along_x(24, T(0));
    for (int q = 0; q < 8; ++q)
        along_z[3 * q + 2] = along_x[3 * q] = T(1);

    const std::vector<T> dz = forward<T>(m, g, along_z);
    const std::vector<CellValue> z_cells = {
        {1, 1, 2, 2.0}, {1, 1, 1, -2.0}, {0, 0, 2, 0.048}, {2, 1, 2, 1.72}, {1, 1, 0, 0}};
    for (const CellValue &cv : z_cells)
        EXPECT_NEAR(dz[g.at(cv.i, cv.j, cv.k)], cv.value, 10 * tol<T>()) << cv.i << cv.j << cv.k;
    EXPECT_NEAR(total(dz), 0.0, 10 * tol<T>());
    // Cells the surface does not reach get nothing at all.
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(dz[g.at(i, j, 0)], T(0));
            EXPECT_EQ(dz[g.at(3, j, i)], T(0));
        }

    const std::vector<T> dx = forward<T>(m, g, along_x);
    EXPECT_NEAR(dx[g.at(0, 1, 1)], -1.2, 10 * tol<T>());
    EXPECT_NEAR(dx[g.at(2, 1, 1)], 1.2, 10 * tol<T>());

    std::vector<T> seed(g.size(), T(0));
    seed[g.at(1, 1, 2)] = T(1);
    const std::vector<T> dv = backward<T>(m, g, seed);
    double top_z = 0;
    for (int q = 0; q < 8; ++q) {
        EXPECT_EQ(dv[3 * q + 0], T(0)) << q;
        EXPECT_EQ(dv[3 * q + 1], T(0)) << q;
        if (q & 4) {
            top_z += dv[3 * q + 2];
        } else {
            EXPECT_EQ(dv[3 * q + 2], T(0)) << q;
        }
    }
    EXPECT_NEAR(top_z, 2.0, 10 * tol<T>());
}

// The cube itself, and a box sticking out of it on every side, fill every cell
// exactly, for even and odd sizes.
TYPED_TEST(ClosedForm3D, MeshFillingTheCube) {
    using T = TypeParam;
    const double cube_lo[3] = {-1, -1, -1}, cube_hi[3] = {1, 1, 1};
    const double big_lo[3] = {-1.7, -3, -1.2}, big_hi[3] = {2.5, 1.01, 4};
    const Grid grids[] = {{4, 4, 4}, {3, 5, 7}, {1, 1, 1}, {2, 1, 9}, {6, 6, 49}};
    for (const Mesh3 &m : {box_mesh(cube_lo, cube_hi), box_mesh(big_lo, big_hi)})
        for (const Grid &g : grids)
            for (T value : voxelize<T>(m, g))
                EXPECT_NEAR(value, 1.0, 10 * tol<T>()) << g.n0 << "x" << g.n1 << "x" << g.n2;
}

} // namespace
