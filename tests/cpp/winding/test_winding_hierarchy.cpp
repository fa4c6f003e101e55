#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/thread_pool.h"
#include "winding/closing_strips.h"
#include "mc/voxelize_mc.h"
#include "winding/winding_hierarchy.h"
#include "winding/plain_sum.h"
#include "winding/vector_lanes.h"
#include "quor/threads.h"
#include "quor/winding.h"
#include "../test_scale.h"

namespace quor {
namespace {

using testing_scale::test_size;

template <typename T> class WindingHierarchyTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(WindingHierarchyTest, Scalars);

// Meshes are built in double and converted, so that both scalar types see the
// same shapes.
struct Mesh {
    uint32_t dim;
    std::vector<double> vertices;
    std::vector<uint32_t> simplices;
    uint32_t num_simplices() const { return uint32_t(simplices.size() / dim); }
};

template <typename T> std::vector<T> converted(const std::vector<double> &v) {
    return std::vector<T>(v.begin(), v.end());
}

// A latitude-longitude surface: rings of `n_lon` vertices at `n_lat` - 1
// latitudes between two poles, the point at (lat, lon) placed by `place`;
// triangles counter-clockwise seen from outside.
Mesh lat_lon(uint32_t n_lat, uint32_t n_lon,
             const std::function<void(double, double, double *)> &place) {
    const double pi = 3.141592653589793;
    Mesh m{3, {}, {}};
    double p[3];
    place(-pi / 2, 0, p);
    m.vertices.insert(m.vertices.end(), p, p + 3);
    for (uint32_t i = 1; i < n_lat; ++i)
        for (uint32_t j = 0; j < n_lon; ++j) {
            place(-pi / 2 + pi * i / n_lat, 2 * pi * j / n_lon, p);
            m.vertices.insert(m.vertices.end(), p, p + 3);
        }
    place(pi / 2, 0, p);
    m.vertices.insert(m.vertices.end(), p, p + 3);
    const uint32_t top = 1 + (n_lat - 1) * n_lon;
    auto ring = [&](uint32_t i, uint32_t j) { return 1 + (i - 1) * n_lon + j % n_lon; };
    for (uint32_t j = 0; j < n_lon; ++j) {
        m.simplices.insert(m.simplices.end(), {0, ring(1, j + 1), ring(1, j)});
        for (uint32_t i = 1; i + 1 < n_lat; ++i)
            m.simplices.insert(m.simplices.end(), {ring(i, j), ring(i, j + 1), ring(i + 1, j + 1),
                                                   ring(i, j), ring(i + 1, j + 1), ring(i + 1, j)});
        m.simplices.insert(m.simplices.end(), {ring(n_lat - 1, j), ring(n_lat - 1, j + 1), top});
    }
    return m;
}

Mesh sphere(double r, double cx = 0, uint32_t n_lat = 16, uint32_t n_lon = 24) {
    return lat_lon(n_lat, n_lon, [=](double lat, double lon, double *p) {
        p[0] = cx + r * std::cos(lat) * std::cos(lon);
        p[1] = r * std::cos(lat) * std::sin(lon);
        p[2] = r * std::sin(lat);
    });
}

// A torus as a grid of quads, outward.
Mesh torus(double R, double r, uint32_t n_u, uint32_t n_v) {
    const double pi = 3.141592653589793;
    Mesh m{3, {}, {}};
    for (uint32_t i = 0; i < n_u; ++i)
        for (uint32_t j = 0; j < n_v; ++j) {
            double u = 2 * pi * i / n_u, v = 2 * pi * j / n_v;
            m.vertices.insert(m.vertices.end(),
                              {(R + r * std::cos(v)) * std::cos(u),
                               (R + r * std::cos(v)) * std::sin(u), r * std::sin(v)});
        }
    auto at = [&](uint32_t i, uint32_t j) { return (i % n_u) * n_v + j % n_v; };
    for (uint32_t i = 0; i < n_u; ++i)
        for (uint32_t j = 0; j < n_v; ++j)
            m.simplices.insert(m.simplices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1),
                                                   at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    return m;
}

Mesh joined(Mesh a, const Mesh &b, bool reverse_b) {
    const uint32_t offset = uint32_t(a.vertices.size() / a.dim);
    a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
    for (size_t k = 0; k < b.simplices.size(); k += b.dim)
        for (uint32_t c = 0; c < b.dim; ++c)
            a.simplices.push_back(offset + b.simplices[k + (reverse_b ? b.dim - 1 - c : c)]);
    return a;
}

// The simplices of `m` for which keep(k) holds.
Mesh filtered(Mesh m, const std::function<bool(uint32_t)> &keep) {
    std::vector<uint32_t> kept;
    for (uint32_t k = 0; k < m.num_simplices(); ++k)
        if (keep(k))
            kept.insert(kept.end(), m.simplices.begin() + k * m.dim,
                        m.simplices.begin() + (k + 1) * m.dim);
    m.simplices = kept;
    return m;
}

// A counter-clockwise star polygon of `n` spikes (2n segments), radii r0 and r1.
Mesh star(uint32_t n, double r0, double r1, bool open = false) {
    const double pi = 3.141592653589793;
    Mesh m{2, {}, {}};
    for (uint32_t i = 0; i < 2 * n; ++i) {
        double a = pi * i / n, r = i % 2 ? r1 : r0;
        m.vertices.insert(m.vertices.end(), {r * std::cos(a), r * std::sin(a)});
    }
    for (uint32_t i = 0; i < 2 * n - (open ? 1 : 0); ++i)
        m.simplices.insert(m.simplices.end(), {i, (i + 1) % (2 * n)});
    return m;
}

Mesh hemisphere(const Mesh &ball) {
    return filtered(ball,
                    [&](uint32_t k) { return ball.vertices[3 * ball.simplices[3 * k] + 2] > 0; });
}

struct Case {
    std::string name;
    Mesh mesh;
};

std::vector<Case> cases() {
    const Mesh ball = sphere(0.7);
    Mesh doubled = joined(ball, filtered(ball, [](uint32_t k) { return k % 5 == 0; }), false);
    // Zero-area triangles: a repeated corner, and three points on a line.
    doubled.simplices.insert(doubled.simplices.end(), {3, 3, 40, 0, 0, 0});
    doubled.vertices.insert(doubled.vertices.end(), {0.1, 0.2, 0.3, 0.2, 0.3, 0.4, 0.3, 0.4, 0.5});
    const uint32_t line = uint32_t(doubled.vertices.size() / 3) - 3;
    doubled.simplices.insert(doubled.simplices.end(), {line, line + 1, line + 2});
    Mesh flipped = ball;
    for (size_t k = 0; k < flipped.simplices.size(); k += 9)
        std::swap(flipped.simplices[k + 1], flipped.simplices[k + 2]);
    Mesh unwelded{3, {}, {}}; // every triangle with its own corners
    for (uint32_t index : ball.simplices) {
        unwelded.vertices.insert(unwelded.vertices.end(), ball.vertices.begin() + 3 * index,
                                 ball.vertices.begin() + 3 * index + 3);
        unwelded.simplices.push_back(uint32_t(unwelded.simplices.size()));
    }
    return {
        {"sphere", ball},
        {"torus", torus(0.6, 0.25, 32, 16)},
        {"nested opposite spheres", joined(ball, sphere(0.35, 0.1), true)},
        {"overlapping spheres", joined(sphere(0.5, -0.2), sphere(0.5, 0.25), false)},
        {"hemisphere", hemisphere(ball)},
        {"doubled hemisphere", joined(hemisphere(ball), hemisphere(ball), false)},
        {"sphere with a hole", filtered(ball, [](uint32_t k) { return k != 100 && k != 101; })},
        {"single triangle", Mesh{3, {-0.5, -0.4, 0.1, 0.6, -0.3, 0.0, 0.0, 0.5, -0.1}, {0, 1, 2}}},
        {"duplicated and zero-area triangles", doubled},
        {"inconsistent orientation", flipped},
        {"unwelded sphere", unwelded},
        {"star polygon", star(40, 0.3, 0.8)},
        {"nested opposite stars", joined(star(40, 0.5, 0.9), star(12, 0.1, 0.3), true)},
        {"open chain", star(40, 0.3, 0.8, true)},
        {"half a star", filtered(star(40, 0.3, 0.8), [](uint32_t k) { return k < 40; })},
    };
}

// Random points in [-1, 1]^d, and points 1e-6 off simplices near their middle
// (on both sides), where the terms are well conditioned but a ray count or a
// far-field shortcut would be wrong if any of its decisions were.
std::vector<double> query_points(const Mesh &m, uint32_t count) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1), t(0.2, 0.4);
    std::vector<double> points;
    for (uint32_t i = 0; i < count * m.dim; ++i)
        points.push_back(u(rng));
    for (uint32_t i = 0; i < count && m.num_simplices() > 0; ++i) {
        uint32_t k = uint32_t(rng() % m.num_simplices());
        const double *a = &m.vertices[m.dim * m.simplices[m.dim * k]];
        const double *b = &m.vertices[m.dim * m.simplices[m.dim * k + 1]];
        const double *c = &m.vertices[m.dim * m.simplices[m.dim * k + m.dim - 1]];
        double s = t(rng), r = m.dim == 3 ? t(rng) : 0, side = i % 2 ? 1e-6 : -1e-6;
        double q[3], n[3];
        for (uint32_t d = 0; d < m.dim; ++d)
            q[d] = a[d] + s * (b[d] - a[d]) + r * (c[d] - a[d]);
        if (m.dim == 2) {
            n[0] = -(b[1] - a[1]), n[1] = b[0] - a[0];
        } else {
            double e[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            double f[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            n[0] = e[1] * f[2] - e[2] * f[1], n[1] = e[2] * f[0] - e[0] * f[2];
            n[2] = e[0] * f[1] - e[1] * f[0];
        }
        double length = 0;
        for (uint32_t d = 0; d < m.dim; ++d)
            length += n[d] * n[d];
        length = std::sqrt(length);
        if (length == 0) continue; // a zero-area triangle has no side
        for (uint32_t d = 0; d < m.dim; ++d)
            points.push_back(q[d] + side * n[d] / length);
    }
    // Every vertex, where the simplices meeting there add nothing.
    points.insert(points.end(), m.vertices.begin(), m.vertices.end());
    return points;
}

// Rounding bound for comparing two evaluations of one winding number. Each term
// (an atan2 of well-conditioned arguments, at most pi) is within a few ulps of
// its exact value, and each addition into the running sum adds at most one
// rounding of the partial sum, which stays within a few turns here; the fan
// path has at most as many terms as the plain sum. 8 eps per term and path,
// over 2 pi, covers both with room.
template <typename T> double rounding_bound(uint32_t num_simplices) {
    return 2 * 8 * double(std::numeric_limits<T>::epsilon()) * (num_simplices + 8);
}

template <typename T> T evaluate(const WindingHierarchy<T, 2> &h, const T *p, bool fans_only) {
    Vec2<T> q(p[0], p[1]);
    return fans_only ? h.winding_number_by_fans(q) : h.winding_number(q);
}
template <typename T> T evaluate(const WindingHierarchy<T, 3> &h, const T *p, bool fans_only) {
    Vec3<T> q(p[0], p[1], p[2]);
    return fans_only ? h.winding_number_by_fans(q) : h.winding_number(q);
}
template <typename T> T plain(const MeshView<T> &mesh, const T *p, uint32_t dim) {
    return dim == 2 ? winding_number_2d(mesh, Vec2<T>(p[0], p[1]))
                    : winding_number_3d(mesh, Vec3<T>(p[0], p[1], p[2]));
}

template <typename T, uint32_t D> void compare_with_plain_sum(const Case &c, bool expect_closed) {
    const std::vector<T> vertices = converted<T>(c.mesh.vertices);
    const MeshView<T> mesh{vertices.data(), c.mesh.simplices.data(), c.mesh.num_simplices()};
    const WindingHierarchy<T, D> h(mesh);
    EXPECT_EQ(h.built(), mesh.num_simplices >= 8) << c.name;
    if (h.built()) {
        EXPECT_EQ(h.closed(), expect_closed) << c.name;
    }
    const std::vector<T> points = converted<T>(query_points(c.mesh, test_size(400, 100)));
    const double bound = rounding_bound<T>(mesh.num_simplices);
    for (size_t i = 0; i < points.size(); i += D) {
        const double expected = plain(mesh, &points[i], D);
        for (bool fans_only : {false, true}) {
            const double got = evaluate(h, &points[i], fans_only);
            ASSERT_NEAR(got, expected, bound)
                << c.name << (fans_only ? ", fans" : "") << ", point " << i / D;
        }
    }
}

TYPED_TEST(WindingHierarchyTest, EqualsThePlainSum) {
    using T = TypeParam;
    const char *closed[] = {
        "sphere",          "torus",        "nested opposite spheres", "overlapping spheres",
        "unwelded sphere", "star polygon", "nested opposite stars"};
    for (const Case &c : cases()) {
        bool is_closed = false;
        for (const char *name : closed)
            is_closed = is_closed || c.name == name;
        if (c.mesh.dim == 2)
            compare_with_plain_sum<T, 2>(c, is_closed);
        else
            compare_with_plain_sum<T, 3>(c, is_closed);
    }
}

// A box [-0.5, 0.5]^3 without its top face, each face n by n quads, outward;
// and in 2D the chain along three sides of the square [-0.5, 0.5]^2, n segments
// a side. Their closing fan (a virtual face) lies in the plane z = 0.5 (y = 0.5),
// and points on it must not pick up its half turns.
Mesh open_box(uint32_t n) {
    Mesh m{3, {}, {}};
    for (uint32_t axis = 0; axis < 3; ++axis)
        for (int side : {-1, 1}) {
            if (axis == 2 && side == 1) continue;
            const uint32_t u = (axis + 1) % 3, v = (axis + 2) % 3;
            const uint32_t base = uint32_t(m.vertices.size() / 3);
            for (uint32_t i = 0; i <= n; ++i)
                for (uint32_t j = 0; j <= n; ++j) {
                    double q[3];
                    q[axis] = 0.5 * side, q[u] = -0.5 + double(i) / n, q[v] = -0.5 + double(j) / n;
                    m.vertices.insert(m.vertices.end(), q, q + 3);
                }
            auto at = [&](uint32_t i, uint32_t j) { return base + i * (n + 1) + j; };
            for (uint32_t i = 0; i < n; ++i)
                for (uint32_t j = 0; j < n; ++j) {
                    uint32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
                    if (side > 0)
                        m.simplices.insert(m.simplices.end(), {a, b, c, a, c, d});
                    else
                        m.simplices.insert(m.simplices.end(), {a, c, b, a, d, c});
                }
        }
    return m;
}

Mesh open_square(uint32_t n) {
    Mesh m{2, {}, {}};
    const double corners[4][2] = {{-0.5, 0.5}, {-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}};
    for (uint32_t side = 0; side < 3; ++side)
        for (uint32_t i = 0; i < n; ++i) {
            double t = double(i) / n;
            m.vertices.push_back(corners[side][0] + t * (corners[side + 1][0] - corners[side][0]));
            m.vertices.push_back(corners[side][1] + t * (corners[side + 1][1] - corners[side][1]));
        }
    m.vertices.insert(m.vertices.end(), {0.5, 0.5});
    for (uint32_t i = 0; i < 3 * n; ++i)
        m.simplices.insert(m.simplices.end(), {i, i + 1});
    return m;
}

TYPED_TEST(WindingHierarchyTest, PointsOnTheClosingFan) {
    using T = TypeParam;
    for (const Mesh &m : {open_box(3), open_square(8)}) {
        const std::vector<T> vertices = converted<T>(m.vertices);
        const MeshView<T> mesh{vertices.data(), m.simplices.data(), m.num_simplices()};
        ASSERT_GE(mesh.num_simplices, 8u); // large enough for a hierarchy
        const double bound = rounding_bound<T>(mesh.num_simplices);
        for (int i = -6; i <= 6; ++i)
            for (int j = -6; j <= 6; ++j) {
                // On the open side's plane, inside and outside the opening.
                T a = T(i * 0.0625), b = T(j * 0.0625), half = T(0.5);
                T got, expected;
                if (m.dim == 3) {
                    const WindingHierarchy<T, 3> h(mesh);
                    got = h.winding_number(Vec3<T>(a, b, half));
                    expected = winding_number_3d(mesh, Vec3<T>(a, b, half));
                } else {
                    const WindingHierarchy<T, 2> h(mesh);
                    got = h.winding_number(Vec2<T>(a, half));
                    expected = winding_number_2d(mesh, Vec2<T>(a, half));
                }
                ASSERT_NEAR(got, expected, bound) << "dim " << m.dim << ", " << a << ", " << b;
            }
    }
}

// Points on the strips that close an open mesh's boundary through infinity (on
// the rays along -x from its vertices and edge midpoints) and just off them: the
// ray count and the strips' branch cuts must agree there. (Not near the mesh
// itself, where the plain sum is ill-conditioned.)
std::vector<double> strip_points(const Mesh &m) {
    std::vector<double> points;
    for (size_t k = 0; k < m.simplices.size(); k += m.dim)
        for (uint32_t c = 0; c < m.dim; ++c) {
            const double *a = &m.vertices[m.dim * m.simplices[k + c]];
            const double *b = &m.vertices[m.dim * m.simplices[k + (c + 1) % m.dim]];
            for (double s : {0.0, 0.5})
                for (double t : {0.3, 1.1})
                    for (double off : {0.0, 1e-12, -1e-7}) {
                        for (uint32_t d = 0; d < m.dim; ++d)
                            points.push_back(a[d] + s * (b[d] - a[d]) - (d == 0 ? t : 0) +
                                             (d == m.dim - 1 ? off : 0));
                    }
        }
    return points;
}

// The plain sum in long double: near the surface the sum in T is
// ill-conditioned, and the hierarchy's value (the ray count and the strips,
// which sum in double) may be the closer one to it.
template <typename T> double plain_long(const MeshView<T> &mesh, const T *p, uint32_t dim) {
    const long double pi = 3.14159265358979323846264338327950288L;
    long double sum = 0;
    for (uint32_t s = 0; s < mesh.num_simplices; ++s) {
        long double c[3][3];
        for (uint32_t k = 0; k < dim; ++k)
            for (uint32_t d = 0; d < dim; ++d)
                c[k][d] = (long double)mesh.vertices[dim * mesh.simplices[dim * s + k] + d] - p[d];
        if (dim == 2) {
            sum += atan2l(c[0][0] * c[1][1] - c[0][1] * c[1][0],
                          c[0][0] * c[1][0] + c[0][1] * c[1][1]);
            continue;
        }
        long double len[3];
        for (uint32_t k = 0; k < 3; ++k)
            len[k] = sqrtl(c[k][0] * c[k][0] + c[k][1] * c[k][1] + c[k][2] * c[k][2]);
        auto dot = [&](uint32_t i, uint32_t j) {
            return c[i][0] * c[j][0] + c[i][1] * c[j][1] + c[i][2] * c[j][2];
        };
        const long double num = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) +
                                c[0][1] * (c[1][2] * c[2][0] - c[1][0] * c[2][2]) +
                                c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
        const long double den =
            len[0] * len[1] * len[2] + dot(0, 1) * len[2] + dot(1, 2) * len[0] + dot(2, 0) * len[1];
        sum += 2 * atan2l(num, den);
    }
    return double(sum / (dim == 2 ? 2 * pi : 4 * pi));
}

template <typename T, uint32_t D> void compare_at_strips(const Mesh &m, const std::string &name) {
    using Vec = typename WindingHierarchy<T, D>::Vec;
    const uint32_t batch = WindingHierarchy<T, D>::batch;
    const std::vector<T> vertices = converted<T>(m.vertices);
    const MeshView<T> mesh{vertices.data(), m.simplices.data(), m.num_simplices()};
    const WindingHierarchy<T, D> h(mesh);
    ASSERT_TRUE(h.built() && !h.closed()) << name;
    const std::vector<T> coords = converted<T>(strip_points(m));
    std::vector<Vec> points(coords.size() / D); // D coordinates each, as Vec holds them
    std::memcpy(points.data(), coords.data(), points.size() * sizeof(Vec));
    const double bound = rounding_bound<T>(mesh.num_simplices);
    for (size_t first = 0; first < points.size(); first += batch) {
        const uint32_t count = uint32_t(std::min<size_t>(batch, points.size() - first));
        // Batches with eight, four and two lanes (as far as the CPU has them),
        // and points one at a time, give the same values to the last bit.
        T wide[3][batch];
        for (uint32_t k = 0; k < 3; ++k) {
            use_vector_lanes(8 >> k);
            h.winding_numbers(&points[first], count, wide[k]);
        }
        use_vector_lanes(8);
        for (uint32_t i = 0; i < count; ++i) {
            const T single = h.winding_number(points[first + i]);
            for (uint32_t k = 1; k < 3; ++k)
                ASSERT_EQ(wide[0][i], wide[k][i]) << name << ", point " << first + i;
            ASSERT_EQ(wide[0][i], single) << name << ", point " << first + i;
            // The open box's faces hold some of the points (1e-7 off it, at
            // 0.2, -0.5, -0.5 for one, the float sum is off by 1e-3): there
            // the value may be the plain sum's in T or the exact one.
            const T *p = &coords[D * (first + i)];
            const double got = wide[0][i];
            if (std::fabs(got - plain(mesh, p, D)) > bound) {
                ASSERT_NEAR(got, plain_long(mesh, p, D), bound) << name << ", point " << first + i;
            }
        }
    }
}

TYPED_TEST(WindingHierarchyTest, PointsOnTheClosingStrips) {
    using T = TypeParam;
    const Mesh ball = sphere(0.7, 0, test_size(16, 8), test_size(24, 12));
    compare_at_strips<T, 3>(hemisphere(ball), "hemisphere");
    compare_at_strips<T, 3>(joined(hemisphere(ball), hemisphere(ball), false),
                            "doubled hemisphere");
    compare_at_strips<T, 3>(open_box(3), "open box");
    compare_at_strips<T, 2>(star(40, 0.3, 0.8, true), "open chain");
}

// The public query on meshes large enough for the parallel build (closed and
// open): the same bits for every thread count and split into chunks.
TYPED_TEST(WindingHierarchyTest, SameValuesForEveryThreadCount) {
    using T = TypeParam;
    const Mesh ball = sphere(0.7, 0, 136, 136);
    for (const Mesh &m : {ball, hemisphere(ball)}) {
        ASSERT_GE(m.num_simplices(), 16384u);
        const std::vector<T> vertices = converted<T>(m.vertices);
        std::vector<double> near = query_points(m, 1500);
        near.resize(near.size() - m.vertices.size()); // the random and near-surface ones
        const std::vector<T> points = converted<T>(near);
        const uint64_t k = points.size() / 3;
        std::vector<T> reference(k, T(0.25));
        set_num_threads(1);
        set_chunk_grain(uint64_t(1) << 62);
        winding_numbers_3d(vertices.data(), m.simplices.data(), m.num_simplices(), points.data(), k,
                           reference.data());
        set_chunk_grain(1);
        for (uint32_t threads : {2u, 3u, 7u}) {
            set_num_threads(threads);
            std::vector<T> out(k, T(0.25));
            winding_numbers_3d(vertices.data(), m.simplices.data(), m.num_simplices(),
                               points.data(), k, out.data());
            EXPECT_EQ(std::memcmp(out.data(), reference.data(), k * sizeof(T)), 0)
                << threads << " threads";
        }
        set_num_threads(0);
        set_chunk_grain(50000);
        double inside = 0;
        for (T w : reference)
            inside += w > T(0.75);
        EXPECT_GT(inside, 100) << "the mesh is seen";
    }
}

// `m` with every simplex given corners of its own, each moved by up to `jitter`.
Mesh jittered_soup(const Mesh &m, double jitter, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> move(-jitter, jitter);
    Mesh soup{m.dim, {}, {}};
    for (uint32_t index : m.simplices) {
        for (uint32_t k = 0; k < m.dim; ++k)
            soup.vertices.push_back(m.vertices[m.dim * index + k] + move(rng));
        soup.simplices.push_back(uint32_t(soup.simplices.size()));
    }
    return soup;
}

// Packs of points walked together give each point the bits of its walk alone,
// whichever points share its pack: nearby points (as a Monte Carlo voxel's
// samples), scattered ones, packs of 1 to 8, repeated points, and points that
// take other paths (not finite, far away) among them.
template <typename T, uint32_t D> void check_packs(const std::string &name, const Mesh &m) {
    using Vec = typename WindingHierarchy<T, D>::Vec;
    constexpr uint32_t batch = WindingHierarchy<T, D>::batch;
    const std::vector<T> vertices = converted<T>(m.vertices);
    const MeshView<T> mesh{vertices.data(), m.simplices.data(), m.num_simplices()};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(-1, 1);
    auto point = [&](const double *centre, double spread) {
        T c[3] = {};
        for (uint32_t k = 0; k < D; ++k)
            c[k] = T(centre[k] + spread * unit(rng));
        if constexpr (D == 2)
            return Vec(c[0], c[1]);
        else
            return Vec(c[0], c[1], c[2]);
    };
    // Packs: near a corner of a random simplex (within 1e-3 to 0.1), and
    // scattered over the mesh's box and beyond.
    std::vector<std::vector<Vec>> packs;
    for (uint32_t k = 0; k < 40; ++k) {
        const uint32_t corner = m.simplices[rng() % m.simplices.size()];
        const double spread = std::pow(10.0, -3 + 2 * (k % 3) / 2.0);
        const uint32_t count = 1 + k % batch;
        std::vector<Vec> pack;
        for (uint32_t i = 0; i < count; ++i)
            pack.push_back(point(&m.vertices[D * corner], spread));
        packs.push_back(pack);
    }
    const double origin[3] = {0, 0, 0};
    for (uint32_t count = 1; count <= batch; ++count) {
        std::vector<Vec> pack;
        for (uint32_t i = 0; i < count; ++i)
            pack.push_back(point(origin, 1.3));
        packs.push_back(pack);
    }
    const T nan = std::numeric_limits<T>::quiet_NaN();
    std::vector<Vec> mixed = packs[batch - 1]; // nearby points, a full pack
    ASSERT_EQ(mixed.size(), batch);
    mixed[1] = mixed[0], mixed[5] = mixed[0];
    packs.push_back(mixed);
    mixed[2] = point(origin, 1e30);
    mixed[3].x = nan;
    packs.push_back(mixed);
    for (double tolerance : {1e-9, 1e-6, 1e-3}) {
        const WindingHierarchy<T, D> h(mesh, tolerance), exact(mesh);
        ASSERT_TRUE(h.built()) << name;
        bool expanded = false; // whether expansions stood in at all
        // (Points that share a node's expansion evaluate it on vectors of 2,
        // 4 or 8 lanes, whichever the CPU offers.)
        for (uint32_t lanes : {2u, 4u, 8u}) {
            use_vector_lanes(lanes);
            for (const std::vector<Vec> &pack : packs) {
                const uint32_t count = uint32_t(pack.size());
                T together[batch];
                h.winding_numbers(pack.data(), count, together);
                for (uint32_t i = 0; i < count; ++i) {
                    const T alone = h.winding_number(pack[i]);
                    EXPECT_EQ(std::memcmp(&together[i], &alone, sizeof(T)), 0)
                        << name << ", tolerance " << tolerance << ", " << lanes << " lanes, point "
                        << i << " of " << count << ": " << together[i] << " together, " << alone
                        << " alone";
                    // (A NaN is unequal to itself: only finite values tell.)
                    expanded = expanded ||
                               (std::isfinite(alone) && alone != exact.winding_number(pack[i]));
                }
            }
        }
        // The build sums on vectors too: built on 2 lanes, the same bits.
        use_vector_lanes(2);
        const WindingHierarchy<T, D> narrow(mesh, tolerance);
        use_vector_lanes(8);
        for (const std::vector<Vec> &pack : packs)
            for (const Vec &p : pack) {
                const T wide = h.winding_number(p), two = narrow.winding_number(p);
                EXPECT_EQ(std::memcmp(&wide, &two, sizeof(T)), 0)
                    << name << ", tolerance " << tolerance << ": built on 2 lanes " << two
                    << ", on the most " << wide;
            }
        if (tolerance == 1e-3 && name != "open hemisphere") {
            EXPECT_TRUE(expanded) << name << ": the far field stands in";
        }
    }
}

TYPED_TEST(WindingHierarchyTest, PacksGiveTheValuesOfSinglePoints) {
    using T = TypeParam;
    // Fine enough that the soup's and the half-flipped sphere's boundaries
    // take the far field rather than the closing strips: about 14,000 edges
    // for the soup's 4,680 triangles, 13,600 (each twice) for 9,240.
    const Mesh ball = sphere(0.7, 0, 40, 60);
    Mesh flipped = sphere(0.7, 0, 56, 84);
    for (size_t k = 0; k < flipped.simplices.size(); k += 6)
        std::swap(flipped.simplices[k + 1], flipped.simplices[k + 2]);
    check_packs<T, 3>("jittered soup", jittered_soup(ball, 1e-4, 1));
    check_packs<T, 3>("half flipped", flipped);
    check_packs<T, 3>("open hemisphere", hemisphere(ball));
    check_packs<T, 2>("2D soup", jittered_soup(star(200, 0.3, 0.8), 1e-4, 2));
}

TYPED_TEST(WindingHierarchyTest, NonFinitePointsAndVertices) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    Mesh ball = sphere(0.7);
    std::vector<T> vertices = converted<T>(ball.vertices);
    const MeshView<T> mesh{vertices.data(), ball.simplices.data(), ball.num_simplices()};
    {
        const WindingHierarchy<T, 3> h(mesh);
        for (Vec3<T> p : {Vec3<T>(nan, 0, 0), Vec3<T>(0, inf, 0), Vec3<T>(0, 0, -inf)})
            EXPECT_TRUE(std::isnan(h.winding_number(p)));
    }
    // A NaN vertex: no hierarchy, every query is the plain sum (NaN).
    vertices[3 * 5 + 1] = nan;
    const WindingHierarchy<T, 3> h(mesh);
    EXPECT_FALSE(h.built());
    EXPECT_TRUE(std::isnan(h.winding_number(Vec3<T>(0, 0, 0))));
}

// The Monte Carlo grids with a fixed engine state: the hierarchy changes the
// winding numbers only by rounding, so the grids agree cell by cell.
TYPED_TEST(WindingHierarchyTest, MonteCarloGridsMatchThePlainSum) {
    using T = TypeParam;
    const SamplingSettings settings{5, SamplingFlagBits(Adaptive | Stratified)};
    const uint32_t n = test_size(12, 8);
    const ReconstructionFilter<T> filter{FilterKind::Box, T(1.0 / n), T(0)};
    for (const Case &c : cases()) {
        const std::vector<T> vertices = converted<T>(c.mesh.vertices);
        const uint32_t m = c.mesh.num_simplices();
        std::vector<T> grids[2];
        for (WindingEvaluation e : {WindingEvaluation::Hierarchy, WindingEvaluation::PlainSum}) {
            std::vector<T> &grid = grids[e == WindingEvaluation::PlainSum];
            grid.assign(c.mesh.dim == 2 ? n * n : n * n * n, T(0));
            if (c.mesh.dim == 2)
                voxelize_mc_2d_with_state(vertices.data(), uint32_t(vertices.size() / 2),
                                          c.mesh.simplices.data(), m, grid.data(), n, n, &settings,
                                          &filter, 48271u, e);
            else
                voxelize_mc_3d_with_state(vertices.data(), c.mesh.simplices.data(), m, grid.data(),
                                          n, n, n, &settings, &filter, 48271u, e);
        }
        // Every cell is a weighted mean of winding numbers (weights summing to
        // about 1 with a radius of half a cell).
        const double bound =
            2 * rounding_bound<T>(m) + 64 * double(std::numeric_limits<T>::epsilon());
        double total = 0;
        for (size_t i = 0; i < grids[0].size(); ++i) {
            ASSERT_NEAR(grids[0][i], grids[1][i], bound) << c.name << ", cell " << i;
            total += std::fabs(grids[1][i]);
        }
        EXPECT_GT(total, 1) << c.name; // the mesh is seen by the grid
    }
}

} // namespace
} // namespace quor
