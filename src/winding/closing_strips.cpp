#include "closing_strips.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "vector_lanes.h"
#include "winding_terms.h"

namespace quor {

namespace {

// All coordinates are scaled by scale_, exactly, so that the boundary's lie
// within [-2, 2]; points farther than 2^40 from the origin then are left to the
// caller, which bounds every product below (|Z'| < 2^170).
//
// 3D. With A = u - p and B = v - p, the strip's half solid angle is the
// argument of Z = D + i N, where (the triangle term's formula with c / |c| = -x,
// times |A| |B| > 0)
//   N = A.z B.y - A.y B.z,  D = s_A s_B + A.y B.y + A.z B.z,  s = |A| - A.x.
// s is taken as num / den without cancellation: den = |A| + |A.x| and num =
// A.y^2 + A.z^2 + (|A.x| - A.x) den, which is A.y^2 + A.z^2 when A.x > 0 and
// den^2 otherwise. Z is used times den_A den_B > 0:  Z' = nn + (dot + i N) dd.
//
// Rounding. Every component of Z' is a short sum of products of the inputs, so
// its error is at most a few eps (of double; a double point's own coordinates
// count as in the plain sum) times S = nn + (|dot| + |N|) dd, which bounds
// those products. A factor counts only when S <= 16 (|Re Z'| + |Im Z'|) (tested
// as nn - dot dd <= 16 |Re Z'| + 15 |Im Z'|: the same where dot < 0, and always
// true where dot >= 0, as then S = Re Z' + |Im Z'|): its
// argument is then within about 16 * 8 eps of the exact one (S grows past that
// bound only within about a sixteenth of a strip's length of the boundary edge
// itself, where the mesh's own terms are as ill-conditioned). Each complex
// product adds at most 3 eps to the argument, and rescaling by powers of two
// none. So each strip adds at most about 128 eps of T to the half angle, 20 eps
// to the winding number: with at most one strip per eight simplices, below the
// plain sum's own bound of a few eps per simplex. (Meshes with more take the
// strips where they answer faster than the closing fans or the far field,
// winding_hierarchy.cpp: a soup, with three per triangle, then up to about 60
// eps per simplex in the worst case, where errors of random sign add up to far
// less; the fans' terms would carry a few eps each, one per boundary edge at
// least.)
//
// An edge of multiplicity k (two faces pointing the same way give 2) is one
// strip whose factor multiplies the product k times: k strips for the bound.
//
// Turns: counted exactly, as vector_pack.h's turn() derives.

// The kernel once per instruction set (vector_kernels.h): each lane, one point,
// sees the same correctly rounded operations in every one, so results do not
// depend on which is used.
#define QUOR_VECTOR_KERNEL "closing_strips_kernel.h"
#include "vector_kernels.h"
#undef QUOR_VECTOR_KERNEL

template <typename T> inline double coordinate(const Vec2<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : v.y);
}
template <typename T> inline double coordinate(const Vec3<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : (k == 1 ? v.y : v.z));
}

} // namespace

template <typename T, uint32_t D>
ClosingStrips<T, D>::ClosingStrips(const std::vector<Vec> &trails, std::vector<uint32_t> starts,
                                   std::vector<int32_t> weights)
    : starts_(std::move(starts)), weights_(std::move(weights)) {
    double largest = 0;
    for (const Vec &v : trails)
        for (uint32_t k = 0; k < D; ++k)
            largest = std::max(largest, std::fabs(coordinate(v, k)));
    if (largest > 0)
        scale_ = baseline::lane(baseline::inverse_power_of_two(baseline::splat(largest)), 0);
    coords_.reserve(size_t(D) * trails.size());
    for (const Vec &v : trails)
        for (uint32_t k = 0; k < D; ++k)
            coords_.push_back(coordinate(v, k) * scale_);
}

template <typename T, uint32_t D>
template <uint32_t L>
void ClosingStrips<T, D>::winding_numbers(const Vec *p, uint32_t count, double *value,
                                          bool *certain) const {
    const double scale = scale_;
    if constexpr (D == 2) {
        (void)L;
        for (uint32_t i = 0; i < count; ++i) {
            const double qx = double(p[i].x) * scale, qy = double(p[i].y) * scale;
            double sigma = 0;
            for (size_t k = 0; k < weights_.size(); ++k) {
                // The angle from -x to v - p is the direction from v to p.
                const double dy = qy - coords_[2 * k + 1], dx = qx - coords_[2 * k];
                if (dx == 0 && dy == 0) continue; // p at v: the term is 0
                // dy + 0: -0 counts as +0, on the branch the ray count takes.
                sigma = double(weights_[k]) * std::atan2(dy + 0.0, dx) + sigma;
            }
            value[i] = sigma / two_pi;
            certain[i] = true;
        }
    } else {
#if QUOR_WIDE_LANES
        // The same values whichever is used; wider lanes pay from more points on.
        const uint32_t lanes = vector_lanes();
        if (L >= 8 && count >= 5 && lanes >= 8) {
            widest::strip_winding_numbers<T, L>(coords_.data(), starts_.data(), starts_.size(),
                                                repeats(), scale, p, count, value, certain);
            return;
        }
        if (L >= 4 && count >= 3 && lanes >= 4) {
            wide::strip_winding_numbers<T, L>(coords_.data(), starts_.data(), starts_.size(),
                                              repeats(), scale, p, count, value, certain);
            return;
        }
#endif
        baseline::strip_winding_numbers<T, L>(coords_.data(), starts_.data(), starts_.size(),
                                              repeats(), scale, p, count, value, certain);
    }
}

#define QUOR_INSTANTIATE(T, D)                                                                     \
    template class ClosingStrips<T, D>;                                                            \
    template void ClosingStrips<T, D>::winding_numbers<1>(const Vec *, uint32_t, double *, bool *) \
        const;                                                                                     \
    template void ClosingStrips<T, D>::winding_numbers<ClosingStrips<T, D>::batch>(                \
        const Vec *, uint32_t, double *, bool *) const;
QUOR_INSTANTIATE(float, 2)
QUOR_INSTANTIATE(double, 2)
QUOR_INSTANTIATE(float, 3)
QUOR_INSTANTIATE(double, 3)
#undef QUOR_INSTANTIATE

} // namespace quor
