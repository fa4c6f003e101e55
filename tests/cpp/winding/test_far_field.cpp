#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "winding/far_field.h"
#include "winding/winding_terms.h"

namespace quor {
namespace {

// A patch of n random simplices (a soup: each its own corners) within `radius`
// of `centre`, in 2D or 3D.
template <uint32_t D> std::vector<double> patch(uint32_t n, double radius, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> corners;
    while (corners.size() < size_t(D) * D * n) {
        double c[D], r2 = 0;
        for (uint32_t k = 0; k < D; ++k)
            c[k] = u(rng) * radius, r2 += c[k] * c[k];
        if (r2 <= radius * radius / D) corners.insert(corners.end(), c, c + D);
    }
    return corners;
}

template <uint32_t D> using V = std::conditional_t<D == 2, Vec2<double>, Vec3<double>>;

template <uint32_t D> V<D> at(const double *c) {
    if constexpr (D == 2)
        return {c[0], c[1]};
    else
        return {c[0], c[1], c[2]};
}

// The exact sum of the patch's terms at p (half solid angles, resp. angles).
template <uint32_t D> double exact(const std::vector<double> &corners, V<D> p) {
    double sigma = 0;
    for (size_t i = 0; i < corners.size(); i += D * D) {
        if constexpr (D == 2)
            sigma += segment_angle(at<2>(&corners[i]), at<2>(&corners[i + 2]), p);
        else
            sigma += half_solid_angle(at<3>(&corners[i]), at<3>(&corners[i + 3]),
                                      at<3>(&corners[i + 6]), p);
    }
    return sigma;
}

template <uint32_t D> V<D> along(double distance) {
    // An oblique direction, so that no moment drops out by symmetry.
    const double d[3] = {0.48, -0.6, 0.64};
    double n = 0;
    for (uint32_t k = 0; k < D; ++k)
        n += d[k] * d[k];
    double p[3];
    for (uint32_t k = 0; k < D; ++k)
        p[k] = distance * d[k] / std::sqrt(n);
    return at<D>(p);
}

template <uint32_t D> using Ranges = std::vector<typename FarField<double, D>::Range>;

// A tree in preorder over the simplices [first, first + count), halved down
// to leaves of at most `leaf` simplices.
template <uint32_t D>
void halved(uint32_t first, uint32_t count, uint32_t leaf, Ranges<D> &ranges) {
    const size_t index = ranges.size();
    ranges.push_back({first, count, 0});
    if (count <= leaf) return;
    halved<D>(first, count / 2, leaf, ranges);
    ranges[index].right = uint32_t(ranges.size());
    halved<D>(first + count / 2, count - count / 2, leaf, ranges);
}

// Node `node` at p with the whole budget at its weight: whether it stands in
// (only cut nodes may), and the bound it took.
template <uint32_t D>
bool stand_alone(const FarField<double, D> &far, uint32_t node, V<D> p, double *sigma,
                 double *taken) {
    typename FarField<double, D>::Cut cut;
    if (far.place(node, p, &cut) != FarField<double, D>::Place::cut) return false;
    auto budget = far.budget(cut.weight);
    const double tolerance = budget.left;
    double distance = cut.distance;
    if (!far.add(node, p, far.reach(budget, cut), &distance, sigma, &budget)) return false;
    *taken = tolerance - budget.left;
    return true;
}

// Wherever the node stands in, its error is within the bound it takes from the
// budget (so within the tolerance); and it does stand in far enough away, at
// any scale where its moments and the powers of 1/s are numbers; beyond it may
// only decline. Near points take the highest degree, far ones lower ones, so
// that every moment is checked. The root alone, and the root of five levels
// whose moments come up from its leaves' by translation.
template <uint32_t D> void check_within_bound() {
    const std::vector<double> corners = patch<D>(40, 1.0, 7);
    const uint32_t n = uint32_t(corners.size() / (D * D));
    Ranges<D> tree;
    halved<D>(0, n, 2, tree);
    for (const Ranges<D> &ranges : {Ranges<D>{{0, n, 0}}, tree})
        for (double scale : {1.0, 0x1p-120, 0x1p120, 0x1p-400, 0x1p300}) {
            std::vector<double> scaled = corners;
            for (double &x : scaled)
                x *= scale;
            const auto *sc = reinterpret_cast<const V<D> *>(scaled.data());
            for (double tolerance : {1e-3, 1e-6, 1e-9, 1e-12}) {
                const FarField<double, D> far(sc, ranges, tolerance);
                bool used = false;
                for (double distance = 1.1; distance < 1e4; distance *= 1.25) {
                    const V<D> p = along<D>(distance * scale);
                    double sigma = 0, taken = 0;
                    if (far.empty() || !stand_alone(far, 0, p, &sigma, &taken)) {
                        EXPECT_FALSE(used) << "a nearer point took the expansion";
                        continue;
                    }
                    used = true;
                    EXPECT_LE(taken, tolerance);
                    EXPECT_LE(std::fabs(sigma - exact<D>(scaled, p)) / two_pi, taken)
                        << "distance " << distance << ", scale " << scale << ", " << ranges.size()
                        << " nodes";
                }
                const bool representable = scale > 0x1p-200 && scale < 0x1p200;
                EXPECT_TRUE(used || !representable)
                    << "scale " << scale << ", tolerance " << tolerance << ", " << ranges.size()
                    << " nodes";
            }
        }
}

TEST(FarField, WithinItsBound3D) {
    check_within_bound<3>();
}
TEST(FarField, WithinItsBound2D) {
    check_within_bound<2>();
}

// The bound is nearly attained by a tiny simplex at the node's radius whose
// normal points at p, seen along that line: every left-out harmonic then adds
// with one sign, at (k or k + 1/2 (3D), 1 (2D)) times (R / s)^k. A degenerate
// simplex on the other side makes the node's centre the origin. The bound
// taken from the budget must hold the error and be within a factor of it, at
// every degree the tolerances lead to.
template <uint32_t D> void check_nearly_tight() {
    const double h = 1e-4; // the simplex's size
    std::vector<double> corners;
    if constexpr (D == 3)
        corners = {1, -h, -h, 1, h, -h, 1, 0, h, -1, 0, 0, -1, 0, 0, -1, 0, 0};
    else
        corners = {1, h, 1, -h, -1, 0, -1, 0};
    const Ranges<D> ranges = {{0, 2, 0}};
    const auto *c = reinterpret_cast<const V<D> *>(corners.data());
    for (double tolerance : {1e-9, 1e-11, 1e-13}) {
        const FarField<double, D> far(c, ranges, tolerance);
        uint32_t used = 0;
        for (double distance = 1.2; distance < 40; distance *= 1.1) {
            const double x[3] = {distance, 0, 0};
            const V<D> p = at<D>(x);
            double sigma = 0, taken = 0;
            if (!stand_alone(far, 0, p, &sigma, &taken)) continue;
            ++used;
            const double error = std::fabs(sigma - exact<D>(corners, p)) / two_pi;
            EXPECT_LE(error, taken) << "distance " << distance;
            EXPECT_GE(error, 0.5 * taken) << "distance " << distance;
        }
        EXPECT_GT(used, 0u) << "tolerance " << tolerance;
    }
}

TEST(FarField, NearlyTightBound3D) {
    check_nearly_tight<3>();
}
TEST(FarField, NearlyTightBound2D) {
    check_nearly_tight<2>();
}

// The corners of `corners` moved by `shift` along the first axis.
template <uint32_t D> std::vector<double> shifted(std::vector<double> corners, double shift) {
    for (size_t i = 0; i < corners.size(); i += D)
        corners[i] += shift;
    return corners;
}

// The budget is shared by weight: in 3D area over distance^2, so that of two
// equal patches, one near the point and one 200 radii beyond, the near one
// gets nearly all of it, where shares by area would give it half: it stands in
// at distances where its bound exceeds half the tolerance. In 2D by length
// alone, from the root: the near one gets half, never more. Either way its
// error stays within what it took.
template <uint32_t D> void check_shares() {
    using Far = FarField<double, D>;
    std::vector<double> corners = patch<D>(40, 1.0, 3);
    const std::vector<double> near_half = corners;
    const std::vector<double> far_patch = shifted<D>(corners, 200);
    corners.insert(corners.end(), far_patch.begin(), far_patch.end());
    const uint32_t n = uint32_t(corners.size() / (D * D));
    const Ranges<D> ranges = {{0, n, 2}, {0, n / 2, 0}, {n / 2, n - n / 2, 0}};
    const auto *c = reinterpret_cast<const V<D> *>(corners.data());
    for (double tolerance : {1e-3, 1e-6, 1e-9}) {
        const Far far(c, ranges, tolerance);
        double most = 0; // the most the near patch took
        for (double distance = 1.1; distance < 20; distance *= 1.02) {
            const V<D> p = along<D>(-distance); // on the side away from the far patch
            typename Far::Cut cuts[2];
            typename Far::Budget budget;
            double from; // the near patch's parent's distance
            if constexpr (D == 3) {
                ASSERT_EQ(far.place(0, p, &cuts[0]), Far::Place::above); // spans both
                if (far.place(1, p, &cuts[0]) != Far::Place::cut) continue;
                ASSERT_EQ(far.place(2, p, &cuts[1]), Far::Place::cut);
                EXPECT_GT(cuts[0].weight, 10 * cuts[1].weight);
                budget = far.budget(cuts[0].weight + cuts[1].weight);
                from = cuts[0].distance;
            } else {
                ASSERT_EQ(far.place(0, p, &cuts[0]), Far::Place::cut);
                budget = far.budget(cuts[0].weight);
                from = cuts[0].distance;
                double sigma = 0, root = from;
                ASSERT_FALSE(far.add(0, p, far.reach(budget, cuts[0]), &root, &sigma, &budget));
            }
            double sigma = 0;
            if (!far.add(1, p, far.reach(budget, cuts[0]), &from, &sigma, &budget)) continue;
            const double taken = tolerance - budget.left;
            most = std::max(most, taken);
            EXPECT_LE(std::fabs(sigma - exact<D>(near_half, p)) / two_pi, taken);
        }
        if (D == 3)
            EXPECT_GT(most, 0.5 * tolerance) << "tolerance " << tolerance;
        else
            EXPECT_TRUE(most > 0.4 * tolerance && most <= 0.5 * tolerance)
                << "tolerance " << tolerance << ", taken " << most;
    }
}

TEST(FarField, SharesFollowDistance3D) {
    check_shares<3>();
}
TEST(FarField, SharesFollowLength2D) {
    check_shares<2>();
}

// What a node does not use comes back: of two halves of one patch (equal
// weights), one refused its half of the budget is accepted once the other
// has been evaluated exactly and has given its weight back.
template <uint32_t D> void check_shares_come_back() {
    using Far = FarField<double, D>;
    const std::vector<double> corners = patch<D>(40, 1.0, 3);
    const uint32_t n = uint32_t(corners.size() / (D * D));
    const Ranges<D> ranges = {{0, n, 2}, {0, n / 2, 0}, {n / 2, n - n / 2, 0}};
    const auto *c = reinterpret_cast<const V<D> *>(corners.data());
    // (Small enough that the first cut distance is refused half of it.)
    const double tolerance = D == 3 ? 1e-6 : 1e-12;
    const Far far(c, ranges, tolerance);
    bool found = false;
    for (double distance = 1.1; distance < 1e4 && !found; distance *= 1.02) {
        const V<D> p = along<D>(distance);
        typename Far::Cut cuts[2];
        if (far.place(1, p, &cuts[0]) != Far::Place::cut) continue;
        ASSERT_EQ(far.place(2, p, &cuts[1]), Far::Place::cut);
        double sigma = 0, distance1 = cuts[0].distance;
        auto shared = far.budget(cuts[0].weight + cuts[1].weight);
        if (far.add(1, p, far.reach(shared, cuts[0]), &distance1, &sigma, &shared)) break;
        auto alone = far.budget(cuts[0].weight + cuts[1].weight);
        far.exact(2, cuts[1].distance, &alone);
        distance1 = cuts[0].distance;
        if (!far.add(1, p, far.reach(alone, cuts[0]), &distance1, &sigma, &alone)) continue;
        found = true;
        EXPECT_LE(tolerance - alone.left, tolerance);
        EXPECT_GT(tolerance - alone.left, 0.5 * tolerance * 0.5); // more than its weight's share
    }
    EXPECT_TRUE(found);
}

TEST(FarField, SharesComeBackFromExactNodes3D) {
    check_shares_come_back<3>();
}
TEST(FarField, SharesComeBackFromExactNodes2D) {
    check_shares_come_back<2>();
}

// A node whose corners all coincide (simplices collapsed to one point) has no
// area: evaluated exactly, it gives nothing back, and what is left of the
// budget stays a number, so that the others keep their shares by weight. Its
// parent's moments cannot come from its (it keeps none): where the parent
// stands in (2D: its moments then come from its segments), it stays within
// its bound.
template <uint32_t D> void check_collapsed_node() {
    std::vector<double> corners = patch<D>(40, 1.0, 5);
    const uint32_t n = uint32_t(corners.size() / (D * D));
    corners.resize(corners.size() + size_t(8) * D * D, 0.25);
    const Ranges<D> ranges = {{0, n + 8, 2}, {0, n, 0}, {n, 8, 0}};
    const auto *c = reinterpret_cast<const V<D> *>(corners.data());
    const FarField<double, D> far(c, ranges, 1e-6);
    auto budget = far.budget(1.0);
    far.exact(2, 0.5, &budget);
    EXPECT_EQ(budget.weight, 1.0);
    EXPECT_EQ(budget.left, 1e-6);
    bool used = false;
    for (double distance = 1.1; distance < 1e4; distance *= 1.25) {
        const V<D> p = along<D>(distance);
        double sigma = 0, taken = 0;
        if (!stand_alone(far, 0, p, &sigma, &taken)) continue;
        used = true;
        EXPECT_LE(std::fabs(sigma - exact<D>(corners, p)) / two_pi, taken)
            << "distance " << distance;
    }
    EXPECT_TRUE(used || D == 3);
}

TEST(FarField, CollapsedNodeHasNoArea3D) {
    check_collapsed_node<3>();
}
TEST(FarField, CollapsedNodeHasNoArea2D) {
    check_collapsed_node<2>();
}

} // namespace
} // namespace quor
