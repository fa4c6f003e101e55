#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cf/triangle_walk.h"

namespace {

using quor::CubeSide;
using quor::Polygon;
using quor::Vec3;

template <typename T> class TriangleWalkTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TriangleWalkTest, Scalars);

using D3 = Vec3<double>;

struct Visited {
    uint32_t i, j, k, flat;
    double z_top;
    CubeSide side;
    std::vector<D3> world;
};

template <typename T>
std::vector<Visited> walk(const D3 &a, const D3 &b, const D3 &c, uint32_t n0, uint32_t n1,
                          uint32_t n2, quor::TriangleWalk<T> &work) {
    const Vec3<T> A(T(a.x), T(a.y), T(a.z)), B(T(b.x), T(b.y), T(b.z)), C(T(c.x), T(c.y), T(c.z));
    std::vector<Visited> out;
    std::vector<Vec3<T>> world;
    quor::walk_triangle_cells(A, B, C, n0, n1, n2, work, [&](const quor::CellPiece<T> &p) {
        EXPECT_GE(p.weights.size(), 3u);
        quor::piece_to_world(p.weights, A, B, C, world);
        Visited v{p.i, p.j, p.k, p.flat, double(p.z_top), p.side, {}};
        for (const Vec3<T> &q : world)
            v.world.push_back({double(q.x), double(q.y), double(q.z)});
        out.push_back(v);
    });
    return out;
}

template <typename T>
std::vector<Visited> walk(const D3 &a, const D3 &b, const D3 &c, uint32_t n0, uint32_t n1,
                          uint32_t n2) {
    quor::TriangleWalk<T> work;
    return walk<T>(a, b, c, n0, n1, n2, work);
}

double area(const std::vector<D3> &poly) {
    D3 s(0.0);
    for (size_t q = 0; q < poly.size(); ++q) {
        const D3 &p = poly[q], &r = poly[(q + 1) % poly.size()];
        s = s + D3(p.y * r.z - p.z * r.y, p.z * r.x - p.x * r.z, p.x * r.y - p.y * r.x);
    }
    return 0.5 * quor::length(s);
}

double coord(const D3 &p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}

// Reference clipping of positions to coord(axis) <= level (keep_below) or >= level.
std::vector<D3> clip(const std::vector<D3> &poly, int axis, double level, bool keep_below) {
    std::vector<D3> out;
    for (size_t q = 0; q < poly.size(); ++q) {
        const D3 &p = poly[q], &r = poly[(q + 1) % poly.size()];
        double dp = coord(p, axis) - level, dr = coord(r, axis) - level;
        if (!keep_below) dp = -dp, dr = -dr;
        if (dp <= 0) out.push_back(p);
        if ((dp <= 0) != (dr <= 0)) out.push_back(p + (r - p) * (dp / (dp - dr)));
    }
    return out;
}

// Area of the triangle within x, y in [-1, 1] and z in [z_lo, z_hi].
double clipped_area(const D3 &a, const D3 &b, const D3 &c, double z_lo, double z_hi) {
    std::vector<D3> poly = {a, b, c};
    for (int axis = 0; axis < 3; ++axis) {
        poly = clip(poly, axis, axis == 2 ? z_lo : -1.0, false);
        poly = clip(poly, axis, axis == 2 ? z_hi : 1.0, true);
    }
    return poly.size() < 3 ? 0.0 : area(poly);
}

template <typename T> double tolerance() {
    return sizeof(T) == 4 ? 2e-5 : 1e-12;
}

TYPED_TEST(TriangleWalkTest, ThreePiecesInOrder) {
    using T = TypeParam;
    const auto pieces = walk<T>({-0.5, -0.5, -0.5}, {0.5, -0.5, -0.5}, {-0.5, 0.5, -0.5}, 2, 2, 2);
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> cells = {
        {0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    const std::vector<std::vector<D3>> want = {
        {{-0.5, -0.5, -0.5}, {0, -0.5, -0.5}, {0, 0, -0.5}, {0, 0, -0.5}, {-0.5, 0, -0.5}},
        {{0, 0, -0.5}, {-0.5, 0.5, -0.5}, {-0.5, 0, -0.5}},
        {{0, -0.5, -0.5}, {0.5, -0.5, -0.5}, {0, 0, -0.5}}};
    ASSERT_EQ(pieces.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        const auto [i, j, k] = cells[p];
        EXPECT_EQ(pieces[p].i, i);
        EXPECT_EQ(pieces[p].j, j);
        EXPECT_EQ(pieces[p].k, k);
        EXPECT_EQ(pieces[p].flat, (i * 2 + j) * 2 + k);
        EXPECT_EQ(pieces[p].z_top, 0.0);
        EXPECT_EQ(pieces[p].side, CubeSide::Inside);
        ASSERT_EQ(pieces[p].world.size(), want[p].size()) << "piece " << p;
        for (size_t q = 0; q < want[p].size(); ++q) {
            EXPECT_NEAR(pieces[p].world[q].x, want[p][q].x, 1e-7) << p << "," << q;
            EXPECT_NEAR(pieces[p].world[q].y, want[p][q].y, 1e-7) << p << "," << q;
            EXPECT_NEAR(pieces[p].world[q].z, want[p][q].z, 1e-7) << p << "," << q;
        }
    }
}

TYPED_TEST(TriangleWalkTest, TriangleInsideOneCellIsOnePiece) {
    using T = TypeParam;
    quor::TriangleWalk<T> work;
    std::vector<Polygon<T>> seen;
    quor::walk_triangle_cells(Vec3<T>(T(0.1), T(0.1), T(0.1)), Vec3<T>(T(0.4), T(0.2), T(0.3)),
                              Vec3<T>(T(0.2), T(0.45), T(0.2)), 4u, 4u, 4u, work,
                              [&](const quor::CellPiece<T> &p) {
                                  EXPECT_EQ(p.flat, (2u * 4 + 2) * 4 + 2);
                                  seen.push_back(p.weights);
                              });
    ASSERT_EQ(seen.size(), 1u);
    const Polygon<T> whole = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    ASSERT_EQ(seen[0].size(), 3u);
    for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(seen[0][q].x, whole[q].x);
        EXPECT_EQ(seen[0][q].y, whole[q].y);
        EXPECT_EQ(seen[0][q].z, whole[q].z);
    }
}

TYPED_TEST(TriangleWalkTest, VertexOnAPlaneBelongsBelow) {
    using T = TypeParam;
    // Greatest x exactly on the plane x = 0 between columns 0 and 1 of a 2-grid.
    for (const auto &p : walk<T>({-0.5, -0.3, 0.1}, {0.0, -0.2, 0.2}, {-0.4, 0.3, 0.3}, 2, 2, 2))
        EXPECT_EQ(p.i, 0u);
}

struct Grid {
    uint32_t n0, n1, n2;
};

// A point with coordinates drawn from `u`, each rounded to T.
template <typename T>
D3 random_point(std::mt19937 &rng, std::uniform_real_distribution<double> &u) {
    const double x = T(u(rng)), y = T(u(rng)), z = T(u(rng));
    return {x, y, z};
}
template <typename T> Vec3<T> to_t(const D3 &p) {
    return {T(p.x), T(p.y), T(p.z)};
}
const Grid grids[] = {{4, 4, 4}, {3, 5, 2}, {1, 1, 1}, {7, 2, 9}, {1, 6, 1}};

// Pieces of a triangle inside the cube tile it: their areas add up to the
// triangle's, each lies in its own cell, and cells come in (i, j, k) order, once.
TYPED_TEST(TriangleWalkTest, PiecesTileTheTriangle) {
    using T = TypeParam;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.95, 0.95);
    quor::TriangleWalk<T> work;
    for (const Grid &g : grids) {
        const D3 h(2.0 / g.n0, 2.0 / g.n1, 2.0 / g.n2);
        for (int t = 0; t < 40; ++t) {
            const D3 a = random_point<T>(rng, u), b = random_point<T>(rng, u),
                     c = random_point<T>(rng, u);
            const auto pieces = walk<T>(a, b, c, g.n0, g.n1, g.n2, work);
            double sum = 0;
            std::tuple<int64_t, int64_t, int64_t> last{-1, -1, -1};
            for (const Visited &p : pieces) {
                EXPECT_EQ(p.side, CubeSide::Inside);
                EXPECT_EQ(p.flat, (p.i * g.n1 + p.j) * g.n2 + p.k);
                EXPECT_NEAR(p.z_top, (p.k + 1) * h.z - 1, 1e-6);
                const std::tuple<int64_t, int64_t, int64_t> cell{p.i, p.j, p.k};
                EXPECT_LT(last, cell);
                last = cell;
                const double cell_lo[3] = {p.i * h.x - 1, p.j * h.y - 1, p.k * h.z - 1};
                const double cell_hi[3] = {cell_lo[0] + h.x, cell_lo[1] + h.y, cell_lo[2] + h.z};
                for (const D3 &q : p.world)
                    for (int axis = 0; axis < 3; ++axis) {
                        EXPECT_GE(coord(q, axis), cell_lo[axis] - 1e-5);
                        EXPECT_LE(coord(q, axis), cell_hi[axis] + 1e-5);
                    }
                sum += area(p.world);
            }
            const double whole = area({a, b, c});
            EXPECT_NEAR(sum, whole, tolerance<T>() * (1 + whole))
                << "grid " << g.n0 << "x" << g.n1 << "x" << g.n2;
        }
    }
}

// Triangles reaching out of the cube: the pieces inside add up to the part
// inside the cube, parts beyond x or y are dropped, and the parts below and
// above the cube in z come as BelowCube / AboveCube pieces in the end layers.
TYPED_TEST(TriangleWalkTest, PartsOutsideTheCube) {
    using T = TypeParam;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2.5, 2.5);
    std::vector<std::vector<D3>> triangles = {
        {{-3, -0.2, -0.3}, {3, 0.1, 0.2}, {0.2, 0.6, 0.1}},    // through both x faces
        {{-0.5, -0.5, -5}, {0.6, -0.4, 0.2}, {0.1, 0.7, 4}},   // through both z faces
        {{-1e6, -1e6, -1e6}, {1e6, 0, 1e6}, {0, 1e6, 0}},      // far beyond every face
        {{-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}},                 // on the upper face
        {{-1, -1, -1}, {-1, 1, -1}, {1, -1, -1}},              // on the lower face
        {{1.2, -0.3, 0.1}, {1.5, 0.4, 0.2}, {1.3, 0.1, 0.9}}}; // beyond x entirely
    for (int t = 0; t < 60; ++t)
        triangles.push_back({random_point<double>(rng, u), random_point<double>(rng, u),
                             random_point<double>(rng, u)});
    quor::TriangleWalk<T> work;
    for (const Grid &g : grids) {
        for (const auto &tri : triangles) {
            const D3 a = tri[0], b = tri[1], c = tri[2];
            const auto pieces = walk<T>(a, b, c, g.n0, g.n1, g.n2, work);
            double inside = 0, below = 0, above = 0;
            for (const Visited &p : pieces) {
                EXPECT_LT(p.i, g.n0);
                EXPECT_LT(p.j, g.n1);
                EXPECT_LT(p.k, g.n2);
                if (p.side == CubeSide::BelowCube) {
                    EXPECT_EQ(p.k, 0u);
                    below += area(p.world);
                } else if (p.side == CubeSide::AboveCube) {
                    EXPECT_EQ(p.k, g.n2 - 1);
                    above += area(p.world);
                } else {
                    inside += area(p.world);
                }
            }
            const double scale = 1 + area({a, b, c}) * (std::abs(a.x) > 100 ? 1e-6 : 1);
            const double tol = tolerance<T>() * scale;
            const double inf = std::numeric_limits<double>::infinity();
            // A face on z = -1 or z = 1 belongs inside, so the outer parts are
            // taken as the rest of the column's part.
            const double in_columns = clipped_area(a, b, c, -inf, inf);
            EXPECT_NEAR(inside, clipped_area(a, b, c, -1, 1), tol);
            EXPECT_NEAR(below, in_columns - clipped_area(a, b, c, -1, inf), tol);
            EXPECT_NEAR(above, in_columns - clipped_area(a, b, c, -inf, 1), tol);
        }
    }
}

// A face lying on the cube's upper face counts in the last layer, whatever the
// rounding of that layer's upper plane, and is not torn apart there.
TYPED_TEST(TriangleWalkTest, FaceOnTheUpperFaceCountsInTheLastLayer) {
    using T = TypeParam;
    for (uint32_t n : {1u, 2u, 3u, 7u, 49u, 98u}) {
        double sum = 0;
        for (const Visited &p : walk<T>({-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, n, n, n)) {
            EXPECT_EQ(p.k, n - 1);
            sum += area(p.world);
        }
        EXPECT_NEAR(sum, 2.0, 1e-5) << "n = " << n;
    }
}

// Faces lying exactly on a grid plane (as the walk computes it), horizontal and
// vertical, with corners on other planes: their interpolated entries stray to
// both sides of the plane by rounding, yet every piece stays in one layer (or
// column) and the pieces add up to the whole face.
TYPED_TEST(TriangleWalkTest, FaceOnAGridPlaneIsNotTornApart) {
    using T = TypeParam;
    quor::TriangleWalk<T> work;
    for (uint32_t n : {2u, 3u, 7u, 10u, 17u, 49u}) {
        const T h = T(2) / T(n);
        auto plane = [&](uint32_t k) { return double(T(k) * h - T(1)); };
        for (uint32_t k = 0; k <= n; ++k) {
            const double c = plane(k), lo = plane(n / 3), hi = plane(n - n / 4);
            const D3 flat[2][3] = {{{lo, lo, c}, {hi, lo, c}, {hi, hi, c}},
                                   {{c, lo, lo}, {c, hi, lo}, {c, hi, hi}}};
            for (int f = 0; f < 2; ++f) {
                const auto pieces = walk<T>(flat[f][0], flat[f][1], flat[f][2], n, n, n, work);
                ASSERT_FALSE(pieces.empty()) << n << " " << k;
                double sum = 0;
                for (const Visited &p : pieces) {
                    EXPECT_EQ(f == 0 ? p.k : p.i, f == 0 ? pieces[0].k : pieces[0].i);
                    sum += area(p.world);
                }
                const double whole = 0.5 * (hi - lo) * (hi - lo);
                EXPECT_NEAR(sum, whole, tolerance<T>()) << "n " << n << " k " << k << " face " << f;
            }
        }
    }
}

// The walk exactly as first stated, without the rules at the cube's edges and
// at faces on planes: split at every plane, ranges from the entries clamped to
// the triangle's bounds.
template <typename T, typename Visit>
void plain_walk(Vec3<T> A, Vec3<T> B, Vec3<T> C, uint32_t n0, uint32_t n1, uint32_t n2,
                Visit &&visit) {
    const Vec3<T> h = quor::voxel_size<T>(n0, n1, n2);
    const Vec3<T> rows[3] = {{A.x, B.x, C.x}, {A.y, B.y, C.y}, {A.z, B.z, C.z}};
    const T hs[3] = {h.x, h.y, h.z};
    const int64_t ns[3] = {n0, n1, n2};
    int64_t lo[3], hi[3];
    for (int m = 0; m < 3; ++m) {
        const Vec3<T> r = rows[m];
        const T mn = std::min({r.x, r.y, r.z}), mx = std::max({r.x, r.y, r.z});
        lo[m] = std::max<int64_t>(0, int64_t((mn + T(1)) / hs[m]));
        hi[m] = std::min<int64_t>(ns[m] - 1, int64_t((mx + T(1)) / hs[m]));
    }
    // Splits `poly` at the planes of cells from..to along axis m, from the
    // entries' own extent unless `from_bounds`, handing each part to on_part.
    auto sweep = [&](Polygon<T> poly, int m, bool from_bounds, auto &&on_part) {
        int64_t from = lo[m], to = hi[m];
        if (!from_bounds) {
            T mn = std::numeric_limits<T>::max(), mx = -mn;
            for (const Vec3<T> &b : poly) {
                mn = std::min(mn, quor::dot(b, rows[m]));
                mx = std::max(mx, quor::dot(b, rows[m]));
            }
            from = std::max(lo[m], int64_t((mn + T(1)) / hs[m]));
            to = std::min(hi[m], int64_t((mx + T(1)) / hs[m]));
        }
        Polygon<T> below, above;
        for (int64_t c = from; c <= to && poly.size() >= 3; ++c) {
            const T level = T(c + 1) * hs[m] - T(1);
            quor::split_polygon(poly, rows[m], level, below, above);
            poly = above;
            if (below.size() >= 3) on_part(uint32_t(c), level, below);
        }
    };
    sweep({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0, true, [&](uint32_t i, T, const Polygon<T> &slab) {
        sweep(slab, 1, false, [&](uint32_t j, T, const Polygon<T> &column) {
            sweep(column, 2, false, [&](uint32_t k, T z_top, const Polygon<T> &piece) {
                visit(i, j, k, z_top, piece);
            });
        });
    });
}

// For triangles strictly inside the cube in general position, the pieces are
// those of the plain walk to the last bit.
TYPED_TEST(TriangleWalkTest, InsideTheCubeTheWalkIsThePlainWalk) {
    using T = TypeParam;
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> u(-0.999, 0.999);
    quor::TriangleWalk<T> work;
    for (const Grid &g : grids) {
        for (int t = 0; t < 100; ++t) {
            const Vec3<T> A = to_t<T>(random_point<T>(rng, u)),
                          B = to_t<T>(random_point<T>(rng, u)),
                          C = to_t<T>(random_point<T>(rng, u));
            std::vector<std::tuple<uint32_t, uint32_t, uint32_t, T, Polygon<T>>> want, got;
            plain_walk(A, B, C, g.n0, g.n1, g.n2,
                       [&](uint32_t i, uint32_t j, uint32_t k, T z_top, const Polygon<T> &piece) {
                           want.emplace_back(i, j, k, z_top, piece);
                       });
            quor::walk_triangle_cells(A, B, C, g.n0, g.n1, g.n2, work,
                                      [&](const quor::CellPiece<T> &p) {
                                          EXPECT_EQ(p.side, CubeSide::Inside);
                                          got.emplace_back(p.i, p.j, p.k, p.z_top, p.weights);
                                      });
            ASSERT_EQ(got.size(), want.size());
            for (size_t q = 0; q < got.size(); ++q) {
                EXPECT_EQ(std::get<0>(got[q]), std::get<0>(want[q]));
                EXPECT_EQ(std::get<1>(got[q]), std::get<1>(want[q]));
                EXPECT_EQ(std::get<2>(got[q]), std::get<2>(want[q]));
                EXPECT_EQ(std::get<3>(got[q]), std::get<3>(want[q]));
                const Polygon<T> &a = std::get<4>(got[q]), &b = std::get<4>(want[q]);
                ASSERT_EQ(a.size(), b.size());
                for (size_t e = 0; e < a.size(); ++e)
                    EXPECT_TRUE(a[e].x == b[e].x && a[e].y == b[e].y && a[e].z == b[e].z);
            }
        }
    }
}

// A NaN or infinite coordinate gives no piece; huge finite coordinates end the
// walk and never leave the grid.
TYPED_TEST(TriangleWalkTest, NonFiniteAndHugeCoordinates) {
    using T = TypeParam;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<D3>> non_finite = {
        {{nan, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}},
        {{nan, nan, nan}, {nan, nan, nan}, {nan, 0, 0}},
        {{inf, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}},
        {{-inf, -inf, -inf}, {inf, inf, inf}, {0, 0, 0}},
        {{0, 0, inf}, {0.5, 0, -inf}, {0, 0.5, 0}},
        {{0.2, 0.1, 0.3}, {0.5, 0, 0.1}, {0.1, 0.3, -inf}}};
    const std::vector<std::vector<D3>> huge = {
        {{1e30, 0, 0}, {0, -1e30, 0}, {0, 0, 1e30}},
        {{3e38, 3e38, 3e38}, {-3e38, 0, 0}, {0, -3e38, 3e38}},
        {{0.1, 0.2, 0.3}, {-2e9, 0.1, 0.2}, {0.3, 5e9, -7e9}}};
    quor::TriangleWalk<T> work;
    for (const Grid &g : grids) {
        for (const auto &tri : non_finite)
            EXPECT_TRUE(walk<T>(tri[0], tri[1], tri[2], g.n0, g.n1, g.n2, work).empty());
        size_t visited = 0;
        for (const auto &tri : huge)
            for (const Visited &p : walk<T>(tri[0], tri[1], tri[2], g.n0, g.n1, g.n2, work)) {
                EXPECT_LT(p.i, g.n0);
                EXPECT_LT(p.j, g.n1);
                EXPECT_LT(p.k, g.n2);
                EXPECT_EQ(p.flat, (p.i * g.n1 + p.j) * g.n2 + p.k);
                ++visited;
            }
        EXPECT_GT(visited, 0u);
    }
}

// The working polygons keep their storage from triangle to triangle: once warm,
// walking more triangles allocates nothing.
TYPED_TEST(TriangleWalkTest, WorkingPolygonsAreReused) {
    using T = TypeParam;
    quor::TriangleWalk<T> work;
    auto storage = [&] {
        std::set<const void *> s;
        for (Polygon<T> *p : {&work.x_rest, &work.x_next, &work.slab, &work.y_next, &work.column,
                              &work.z_next, &work.cell})
            s.insert(p->data());
        return s;
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    auto walk_some = [&](int count) {
        for (int t = 0; t < count; ++t)
            walk<T>(random_point<T>(rng, u), random_point<T>(rng, u), random_point<T>(rng, u), 8, 8,
                    8, work);
    };
    walk_some(50);
    const auto warm = storage();
    EXPECT_EQ(warm.size(), 7u);
    walk_some(500);
    EXPECT_EQ(storage(), warm);
}

} // namespace
