#include <gtest/gtest.h>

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

template <uint32_t D> void check_order_and_bound() {
    const std::vector<double> corners = patch<D>(40, 1.0, 7);
    const uint32_t n = uint32_t(corners.size() / (D * D));
    const std::vector<typename FarField<double, D>::Range> ranges = {{0, n}};
    const auto *c = reinterpret_cast<const V<D> *>(corners.data());
    // Second order: the error falls as (R/d)^3 times the term's own 1/d^(D-1),
    // by 2^(D+2) when d doubles (2^(D+1) if the second moments were wrong).
    const FarField<double, D> any(c, ranges, 1e300);
    double error[2];
    for (int i = 0; i < 2; ++i) {
        const V<D> p = along<D>(i == 0 ? 12.0 : 24.0);
        double sigma = 0;
        ASSERT_TRUE(any.add(0, p, &sigma));
        error[i] = std::fabs(sigma - exact<D>(corners, p));
    }
    EXPECT_GT(error[0] / error[1], 0.75 * double(1u << (D + 2))) << error[0] << " " << error[1];
    // Wherever the node stands in, its error is within the tolerance; and it
    // does stand in far enough away, at any scale where its moments and the
    // powers of 1/s are numbers; beyond (R^3 / s^5 out of range, moments
    // overflowing) it may only decline.
    for (double scale : {1.0, 0x1p-120, 0x1p120, 0x1p-400, 0x1p300}) {
        std::vector<double> scaled = corners;
        for (double &x : scaled)
            x *= scale;
        const auto *sc = reinterpret_cast<const V<D> *>(scaled.data());
        for (double tolerance : {1e-3, 1e-6, 1e-9}) {
            const FarField<double, D> far(sc, ranges, tolerance);
            bool used = false;
            for (double distance = 1.1; distance < 1e4; distance *= 1.5) {
                const V<D> p = along<D>(distance * scale);
                double sigma = 0;
                if (!far.add(0, p, &sigma)) {
                    EXPECT_FALSE(used) << "a nearer point took the expansion";
                    continue;
                }
                used = true;
                EXPECT_LE(std::fabs(sigma - exact<D>(scaled, p)) / two_pi, tolerance)
                    << "distance " << distance << ", scale " << scale;
            }
            const bool representable = scale > 0x1p-200 && scale < 0x1p200;
            EXPECT_TRUE(used || !representable) << "scale " << scale << ", tolerance " << tolerance;
        }
    }
}

TEST(FarField, SecondOrderWithinItsBound3D) {
    check_order_and_bound<3>();
}
TEST(FarField, SecondOrderWithinItsBound2D) {
    check_order_and_bound<2>();
}

} // namespace
} // namespace quor
