#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "../test_scale.h"
#include "winding/term_sum.h"
#include "winding/vector_lanes.h"

namespace quor {
namespace {

using testing_scale::test_size;

template <typename T> class TermSumTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TermSumTest, Scalars);

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr long double pi = 3.14159265358979323846264338327950288L;

// A run of triangles (3 corners each, in double; converted to T for the kernel)
// and the point they are seen from.
struct Run {
    std::vector<double> corners; // 9 per triangle
    double p[3];
    double exact = NAN; // the sum, where it is known exactly
    void add(const double *a, const double *b, const double *c) {
        corners.insert(corners.end(), a, a + 3);
        corners.insert(corners.end(), b, b + 3);
        corners.insert(corners.end(), c, c + 3);
    }
};

// The term of one triangle as the kernel sees it (the corners minus p rounded
// to double, as it rounds them) evaluated in long double, and its conditioning
// |Z^| (term_sum.cpp): 0 where a corner is at p or not finite (the term is 0).
template <typename T> long double reference_term(const Vec3<T> *c, Vec3<T> p, long double *z_hat) {
    long double u[3][3];
    *z_hat = 0;
    for (int k = 0; k < 3; ++k) {
        const double d[3] = {double(c[k].x) - double(p.x), double(c[k].y) - double(p.y),
                             double(c[k].z) - double(p.z)};
        long double n = 0;
        for (int j = 0; j < 3; ++j)
            n += (long double)d[j] * d[j];
        n = std::sqrt(n);
        if (!(n > 0) || !std::isfinite(n)) return 0;
        for (int j = 0; j < 3; ++j)
            u[k][j] = d[j] / n;
    }
    auto dot = [](const long double *a, const long double *b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    const long double *a = u[0], *b = u[1], *c2 = u[2];
    const long double num = a[0] * (b[1] * c2[2] - b[2] * c2[1]) +
                            a[1] * (b[2] * c2[0] - b[0] * c2[2]) +
                            a[2] * (b[0] * c2[1] - b[1] * c2[0]);
    const long double den = 1 + dot(a, b) + dot(b, c2) + dot(c2, a);
    *z_hat = std::hypot(num, den);
    return std::atan2(num, den);
}

// Random triangles with corners in the cube [-1, 1]^3 times `size` about
// `centre` (times `scale` overall), seen from a random point in the unit cube
// (times `scale`).
Run random_run(uint32_t n, double size, double centre, double scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Run run;
    for (int j = 0; j < 3; ++j)
        run.p[j] = u(rng) * scale;
    for (uint32_t i = 0; i < n; ++i) {
        double c[3][3];
        for (auto &corner : c)
            for (int j = 0; j < 3; ++j)
                corner[j] = (centre + size * u(rng)) * scale;
        run.add(c[0], c[1], c[2]);
    }
    return run;
}

// A sphere of radius 0.9 about the origin as n_lat * n_lon * 2 triangles facing
// outward (those at the poles have a repeated corner), `windings` times over,
// seen from p: the sum is 2 pi times `windings` inside, 0 outside.
Run sphere_run(uint32_t n_lat, uint32_t n_lon, uint32_t windings, double px) {
    auto at = [&](uint32_t i, uint32_t j, double *v) {
        const double lat = pi * (double(i) / n_lat - 0.5), lon = 2 * pi * double(j % n_lon) / n_lon;
        v[0] = 0.9 * std::cos(lat) * std::cos(lon);
        v[1] = 0.9 * std::cos(lat) * std::sin(lon);
        v[2] = 0.9 * std::sin(lat);
    };
    Run run{{}, {px, -0.21, 0.13}, px < 0.9 ? double(2 * pi * windings) : 0.0};
    for (uint32_t w = 0; w < windings; ++w)
        for (uint32_t i = 0; i < n_lat; ++i)
            for (uint32_t j = 0; j < n_lon; ++j) {
                double a[3], b[3], c[3], d[3];
                at(i, j, a), at(i, j + 1, b), at(i + 1, j + 1, c), at(i + 1, j, d);
                run.add(a, b, c);
                run.add(a, c, d);
            }
    return run;
}

// The cases' runs; `huge` and `tiny` are scales near the ends of T's range.
std::vector<std::pair<std::string, Run>> cases(double huge, double tiny) {
    std::vector<std::pair<std::string, Run>> out;
    out.push_back({"near", random_run(1000, 1, 0, 1, 1)});
    out.push_back({"far", random_run(1000, 1e-3, 30, 1, 2)});
    out.push_back({"very far", random_run(200, 1, 1e7, 1, 3)});
    out.push_back({"huge", random_run(300, 1, 0, huge, 4)});
    out.push_back({"tiny", random_run(300, 1, 0, tiny, 5)});
    // Corners exactly at p, among ordinary triangles.
    Run at_p = random_run(40, 1, 0, 1, 6);
    for (size_t t = 0; t < 40; t += 3) // corner t % 3 of every third triangle
        for (int j = 0; j < 3; ++j)
            at_p.corners[9 * t + 3 * (t % 3) + j] = at_p.p[j];
    out.push_back({"corner at p", at_p});
    // Degenerate triangles: collinear corners, a repeated corner, a point, and
    // p in the plane of a triangle outside it; among ordinary ones.
    Run flat = random_run(40, 1, 0, 1, 7);
    const double o[3] = {0.3, 0.4, -0.5}, e[3] = {0.2, -0.1, 0.7};
    for (double t : {0.0, 1.0, 2.5}) {
        const double b[3] = {o[0] + t * e[0], o[1] + t * e[1], o[2] + t * e[2]};
        const double c[3] = {o[0] + 2 * e[0], o[1] + 2 * e[1], o[2] + 2 * e[2]};
        flat.add(o, b, c);
        flat.add(b, b, o);
        flat.add(c, c, c);
    }
    const double q[3] = {flat.p[0] + 1, flat.p[1] + 1, flat.p[2]};
    const double r[3] = {flat.p[0] + 2, flat.p[1] - 0.5, flat.p[2]};
    const double s[3] = {flat.p[0] + 1.5, flat.p[1] + 2, flat.p[2]};
    flat.add(q, r, s);
    out.push_back({"degenerate", flat});
    // An edge passing within 1e-9 of p: ill-conditioned, the bound scales.
    Run edge = random_run(40, 1, 0, 1, 8);
    edge.p[0] = 0.25, edge.p[1] = 0, edge.p[2] = -0.125; // exact in float too
    const double u[3] = {edge.p[0] - 0.5, edge.p[1] + 1e-9, edge.p[2]};
    const double v[3] = {edge.p[0] + 0.7, edge.p[1] + 1e-9, edge.p[2]};
    const double w[3] = {edge.p[0], edge.p[1] + 0.4, edge.p[2] + 0.6};
    edge.add(u, v, w);
    out.push_back({"near an edge", edge});
    // Non-finite corners add 0 and leave the others' sum alone.
    Run bad = random_run(40, 1, 0, 1, 9);
    bad.corners[4] = std::numeric_limits<double>::infinity();
    bad.corners[9 * 7] = std::nan("");
    out.push_back({"not finite", bad});
    // Closed spheres: whole turns in the lanes and in their combination.
    const uint32_t n = test_size(224, 64);
    out.push_back({"sphere from inside", sphere_run(n, n, 1, 0.17)});
    out.push_back({"sphere from outside", sphere_run(n, n, 1, 1.3)});
    out.push_back({"sphere wound 5 times", sphere_run(n / 2, n / 2, 5, 0.17)});
    return out;
}

// The first `count` triangles of `corners` added to one sum in pieces of the
// sizes `pieces` (over and over); its values after the first pieces are
// those of the triangles so far added at once (and leave the sum alone).
template <typename T>
double sum_in_pieces(const std::vector<Vec3<T>> &corners, uint32_t count, Vec3<T> p,
                     const std::vector<uint32_t> &pieces) {
    HalfSolidAngleSum<T> sum;
    for (uint32_t done = 0, i = 0; done < count; ++i) {
        const uint32_t n = std::min(pieces[i % pieces.size()], count - done);
        sum.add(&corners[3 * size_t(done)], n, p);
        done += n;
        if (done <= 40) {
            EXPECT_EQ(sum.value(), half_solid_angle_sum(corners.data(), done, p));
        }
    }
    return sum.value();
}

// The kernel against a long-double sum of the terms, within the bound that
// term_sum.cpp derives (20 eps / |Z^| + 1.5 eps per term, 13 eps once, the
// final rounding and 2 pi in double for the turns), on the runs and on their
// first 1 to 19 triangles (partial lanes); the same bits with 8, 4 and 2
// lanes, and with the triangles added in pieces of various sizes (through the
// pending block, straight from the run, past the rescaling after 64 blocks);
// and closed spheres' exact sums (whole turns in the lanes and in their
// combination).
TYPED_TEST(TermSumTest, MatchesTheTermsSummedInLongDouble) {
    using T = TypeParam;
    const bool single = std::is_same_v<T, float>;
    for (const auto &[name, run] : cases(single ? 1e35 : 1e150, single ? 1e-35 : 1e-150)) {
        std::vector<Vec3<T>> corners;
        for (size_t i = 0; i < run.corners.size(); i += 3)
            corners.push_back(
                Vec3<T>(T(run.corners[i]), T(run.corners[i + 1]), T(run.corners[i + 2])));
        const Vec3<T> p(T(run.p[0]), T(run.p[1]), T(run.p[2]));
        const uint32_t total = uint32_t(corners.size() / 3);
        std::vector<uint32_t> counts = {total};
        for (uint32_t n = 1; n < 20 && n < total; ++n)
            counts.push_back(n);
        for (uint32_t count : counts) {
            long double expected = 0, bound = 13;
            for (uint32_t i = 0; i < count; ++i) {
                long double z_hat;
                expected += reference_term(&corners[3 * i], p, &z_hat);
                if (z_hat > 0) bound += 20 / z_hat + 1.5L;
            }
            bound = (bound + 2 * std::fabs(expected)) * eps;
            double got[3];
            for (uint32_t k = 0; k < 3; ++k) {
                use_vector_lanes(8 >> k);
                got[k] = half_solid_angle_sum(corners.data(), count, p);
            }
            use_vector_lanes(8);
            const std::string what = name + ", " + std::to_string(count) + " triangles";
            EXPECT_EQ(got[0], got[1]) << what;
            EXPECT_EQ(got[0], got[2]) << what;
            const std::vector<std::vector<uint32_t>> splits = {
                {1}, {3}, {5}, {17}, {2, 9, 1, 30, 4}};
            for (uint32_t lanes : {8, 2})
                for (const auto &pieces : splits) {
                    use_vector_lanes(lanes);
                    EXPECT_EQ(sum_in_pieces(corners, count, p, pieces), got[0])
                        << what << ", " << lanes << " lanes, in pieces of " << pieces[0] << "...";
                }
            use_vector_lanes(8);
            ASSERT_TRUE(std::isfinite(got[0])) << what;
            EXPECT_LE(std::fabs(got[0] - expected), bound)
                << what << ": " << got[0] << " against " << double(expected);
            // (The reference approximates these too.)
            if (count == total && !std::isnan(run.exact)) {
                EXPECT_NEAR(got[0], run.exact, 1e-9) << what;
            }
        }
    }
}

// A sum of no triangles is 0, whether nothing or empty runs were added.
TYPED_TEST(TermSumTest, NoTrianglesSumToZero) {
    using T = TypeParam;
    HalfSolidAngleSum<T> sum;
    EXPECT_TRUE(sum.empty());
    EXPECT_EQ(sum.value(), 0.0);
    const Vec3<T> p(T(0.5), T(0.25), T(0));
    sum.add(nullptr, 0, p);
    EXPECT_TRUE(sum.empty());
    EXPECT_EQ(sum.value(), 0.0);
    EXPECT_EQ(half_solid_angle_sum<T>(nullptr, 0, p), 0.0);
}

} // namespace
} // namespace quor
