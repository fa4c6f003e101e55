#include "far_field.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/thread_pool.h"
#include "winding_terms.h"

namespace quor {

// The expansion. A simplex's term is, with F(x) = (x - p) / |x - p|^D,
//   3D: half of  Omega = int_t n . F dA   (F = -grad 1/|x - p|),
//   2D:       theta = int_s n . F ds   (F =  grad log|x - p|),
// n the unit normal, (b - a) x (c - a) resp. (b - a) turned clockwise. With the
// node's centre c, r = c - p, s = |r| and x = c + v, Taylor's expansion of F
// about c to second order in v gives, summed over the node's simplices,
//   n . F ~ N . F(c) + M1_ij d_j F_i(c) + 1/2 M2_ijk d_j d_k F_i(c),
// with the moments N = sum int n, M1_ij = sum int n_i v_j and M2_ijk = sum int
// n_i v_j v_k (exact for a simplex: its area A times n, times the centroid g,
// times A/12 (sum of v v^T over the corners + S S^T) with S the corners' sum;
// in 2D times L/6 (the same with two corners)), and, 3D then 2D,
//   F_i = r_i / s^3,  d_j F_i = delta_ij / s^3 - 3 r_i r_j / s^5,
//   d_k d_j F_i = -3 (delta_ij r_k + delta_ik r_j + delta_jk r_i) / s^5 + 15 r_i r_j r_k / s^7;
//   F_i = r_i / s^2,  d_j F_i = delta_ij / s^2 - 2 r_i r_j / s^4,
//   d_k d_j F_i = -2 (delta_ij r_k + delta_ik r_j + delta_jk r_i) / s^4 + 8 r_i r_j r_k / s^6.
// So the expansion is N.r/s^3 + tr M1/s^3 - 3 r M1 r/s^5 + (-3 q.r/s^5 +
// 15 M2[r,r,r]/s^7)/2 with q_i = 2 M2_kki + M2_ijj (2D: the powers 2, 4, 6 and
// the factors 2, 8).
//
// Truncation. n . F is n . grad_x phi up to sign, phi = 1/|x - p| (3D) or
// log|x - p| (2D), and for |v| < s phi is the sum of its harmonics in v:
//   3D: 1/|x - p| = sum_k |v|^k P_k(cos g) / s^(k+1),  g the angle of v to -r,
//   2D: log|x - p| = log s + sum_k (-1)^(k+1) Re((v / r)^k) / k,  v, r as complex.
// Harmonic k is homogeneous of degree k in v, so the second-order expansion of
// grad phi is the gradient of the harmonics k <= 3, and the error is the
// gradient of the rest. The gradient of |v|^k P_k has the length |v|^(k-1)
// sqrt(k^2 P_k^2 + (1 - t^2) P_k'^2) <= sqrt(k (k + 1)) |v|^(k-1) <= (k + 1/2)
// |v|^(k-1) (as P_k^2 + (1 - t^2) P_k'^2 / (k (k + 1)) <= 1 on [-1, 1]); that of
// Re((v / r)^k) / k has the length |v|^(k-1) / s^k exactly. Every corner, so every point
// of the node's simplices, lies within R of c; with q = R / s < 1,
//   3D: |error of n . F| <= sum_{k>=4} (k + 1/2) R^(k-1) / s^(k+1)
//                         = R^3 / s^5 (4.5 / (1 - q) + q / (1 - q)^2),
//   2D: |error of n . F| <= sum_{k>=4} R^(k-1) / s^k = R^3 / s^4 / (1 - q),
// per unit area (length); so for the node's winding number (Omega / 4 pi,
// theta / 2 pi) at most A R^3 / (4 pi s^5) (4.5 / (1 - q) + q / (1 - q)^2),
// resp. L R^3 / (2 pi s^4 (1 - q)), with A (L) its total area (length), unsigned.
//
// Rounding. Everything is computed in double (float meshes convert exactly).
// With the entrywise bounds |N_i| <= A, |M1_ij| <= A R, |M2_ijk| <= A R^2
// (|v| <= R) and |r_i| summing to at most sqrt(D) s, the absolute values of
// the expansion's products sum to at most 77 A / s^2 in 3D (48 L / s in 2D) for
// R < s. Each moment is a sum of the node's n simplices' contributions, each
// of a few rounded operations on corners taken relative to c (a difference of
// doubles, rounded once relative to itself), so carries at most (n + 8) eps of
// its absolute sum; r, s and the powers of 1/s at most 16 eps each; and the
// evaluation adds at most 40 more roundings to any product. So the computed
// expansion is within (n + 64) eps * 77 A / s^2 of the exact one: in units of
// the winding number below 8 (n + 64) eps A / s^2 (3D) and 8 (n + 64) eps L / s
// (2D); 64 (n + 64) eps is used, for margin. The bound's own arithmetic (a
// dozen roundings) is covered by enlarging it by 2^-30 of itself; R and the
// total area are enlarged so that they are upper bounds. The value joins the
// sum of the exact terms in T, and rounds there as they do.
//
// The split (far_field.h): node k stands in when its bound per unit area, K,
// satisfies K * A_total <= tolerance. Its error is at most A_k K <= tolerance
// A_k / A_total, and the standing-in nodes at one point share no simplex, so
// their errors sum to at most tolerance * sum A_k / A_total <= tolerance.

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double up = 1 + 0x1p-40; // enlarges a computed upper bound past its rounding

template <typename T> inline double coordinate(const Vec2<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : v.y);
}
template <typename T> inline double coordinate(const Vec3<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : (k == 1 ? v.y : v.z));
}

// The index of the pair (j, k), j <= k, among the D (D + 1) / 2 of a symmetric matrix.
template <uint32_t D> constexpr uint32_t pair(uint32_t j, uint32_t k) {
    return j * D - j * (j - 1) / 2 + (k - j);
}

// The area vector (times the unit normal) of a simplex with corners v (relative
// to the centre), and its size (area or length).
inline double area_vector(const double (*v)[3], double *n) {
    const double e[2][3] = {{v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]},
                            {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]}};
    n[0] = 0.5 * (e[0][1] * e[1][2] - e[0][2] * e[1][1]);
    n[1] = 0.5 * (e[0][2] * e[1][0] - e[0][0] * e[1][2]);
    n[2] = 0.5 * (e[0][0] * e[1][1] - e[0][1] * e[1][0]);
    return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}
inline double area_vector(const double (*v)[2], double *n) {
    n[0] = v[1][1] - v[0][1];
    n[1] = v[0][0] - v[1][0];
    return std::sqrt(n[0] * n[0] + n[1] * n[1]);
}

} // namespace

template <typename T, uint32_t D>
FarField<T, D>::FarField(const Vec *corners, const std::vector<Range> &ranges, double tolerance)
    : probes_(ranges.size()), nodes_(ranges.size()), tolerance_(tolerance) {
    std::vector<double> areas(ranges.size());
    for_each_index(ranges.size(), 2000, [&](uint64_t k) {
        Node &node = nodes_[k];
        node = Node{};
        double *centre = probes_[k].centre;
        const Vec *c = corners + size_t(D) * ranges[k].first;
        const uint32_t n = ranges[k].count;
        double lo[D], hi[D];
        for (uint32_t j = 0; j < D; ++j)
            lo[j] = hi[j] = coordinate(c[0], j);
        for (uint32_t i = 0; i < D * n; ++i)
            for (uint32_t j = 0; j < D; ++j) {
                lo[j] = std::min(lo[j], coordinate(c[i], j));
                hi[j] = std::max(hi[j], coordinate(c[i], j));
            }
        for (uint32_t j = 0; j < D; ++j)
            centre[j] = 0.5 * lo[j] + 0.5 * hi[j];
        double area = 0, radius2 = 0;
        // Per corner: v v^T summed; the corners' sum S; then the simplex's share.
        const double second_scale = D == 3 ? 1.0 / 12 : 1.0 / 6;
        for (uint32_t t = 0; t < n; ++t) {
            double v[D][D], s[D] = {};
            for (uint32_t a = 0; a < D; ++a)
                for (uint32_t j = 0; j < D; ++j) {
                    v[a][j] = coordinate(c[size_t(D) * t + a], j) - centre[j];
                    s[j] += v[a][j];
                }
            for (uint32_t a = 0; a < D; ++a) {
                double r2 = 0;
                for (uint32_t j = 0; j < D; ++j)
                    r2 += v[a][j] * v[a][j];
                radius2 = std::max(radius2, r2);
            }
            double normal[D];
            area += area_vector(v, normal);
            double outer[pairs];
            for (uint32_t j = 0; j < D; ++j)
                for (uint32_t k2 = j; k2 < D; ++k2) {
                    double sum = s[j] * s[k2];
                    for (uint32_t a = 0; a < D; ++a)
                        sum += v[a][j] * v[a][k2];
                    outer[pair<D>(j, k2)] = second_scale * sum;
                }
            for (uint32_t i = 0; i < D; ++i) {
                node.normal[i] += normal[i];
                for (uint32_t j = 0; j < D; ++j)
                    node.first[D * i + j] += normal[i] * (s[j] / double(D));
                for (uint32_t p = 0; p < pairs; ++p)
                    node.second[pairs * i + p] += normal[i] * outer[p];
            }
        }
        for (uint32_t i = 0; i < D; ++i) {
            node.trace += node.first[D * i + i];
            double q = 0;
            for (uint32_t j = 0; j < D; ++j)
                q += 2 * node.second[pairs * j + pair<D>(std::min(i, j), std::max(i, j))] +
                     node.second[pairs * i + pair<D>(j, j)];
            node.contraction[i] = q;
        }
        node.radius = std::sqrt(radius2) * up;
        areas[k] = area;
    });
    // Upper bounds of the total area and of each node's bound coefficients.
    // (The bound is worked out in terms of A_total / s^2 and q, which neither
    // overflow nor underflow where the checks below let it be used.)
    const double total = areas.empty() ? 0 : areas[0] * (1 + (double(ranges[0].count) + 8) * eps);
    truncation_ = total / (D == 3 ? 2 * two_pi : two_pi) * up;
    // Tolerances or areas near the end of the exponent range: every term exact.
    if (!(tolerance >= 0x1p-900 && total >= 0x1p-900 && total <= 0x1p900)) {
        probes_.clear();
        nodes_.clear();
        return;
    }
    for (size_t k = 0; k < nodes_.size(); ++k) {
        Node &node = nodes_[k];
        node.rounding = total * 64 * (double(ranges[k].count) + 64) * eps * up;
        // Nearer than either term alone allows (q = 0), the bound cannot fit:
        // such points are turned away before the bound is worked out; and
        // squared distances below the normal range are not worked with at all.
        const double r3 = node.radius * node.radius * node.radius;
        const double truncation_reach = D == 3 ? std::pow(4.5 * truncation_ * r3 / tolerance, 0.4)
                                               : std::pow(truncation_ * r3 / tolerance, 0.5);
        const double rounding_reach =
            D == 3 ? node.rounding / tolerance : std::pow(node.rounding / tolerance, 2.0);
        probes_[k].reach2 =
            std::max({truncation_reach * (1 - 0x1p-20), rounding_reach * (1 - 0x1p-20), 0x1p-900});
    }
}

template <typename T, uint32_t D> bool FarField<T, D>::add(uint32_t index, Vec p, T *sigma) const {
    const Probe &probe = probes_[index];
    double r[D];
    for (uint32_t j = 0; j < D; ++j)
        r[j] = probe.centre[j] - coordinate(p, j);
    double s2 = 0;
    for (uint32_t j = 0; j < D; ++j)
        s2 += r[j] * r[j];
    if (!(s2 >= probe.reach2 && s2 <= 0x1p900)) return false;
    const Node &node = nodes_[index];
    const double s = std::sqrt(s2);
    const double below = s * (1 - 0x1p-40), q = node.radius / below; // s and q rounded safely
    if (!(q < 1)) return false;
    const double rest = 1 - q, q3 = q * q * q;
    const double truncation =
        D == 3 ? truncation_ / (below * below) * q3 * (4.5 / rest + q / (rest * rest))
               : truncation_ / below * q3 / rest;
    const double bound = truncation + node.rounding / (D == 3 ? s2 : s);
    if (!(bound * (1 + 0x1p-30) <= tolerance_)) return false;

    const double inverse = 1 / s2;
    double dot_normal = 0, dot_contraction = 0, first = 0, second = 0;
    for (uint32_t i = 0; i < D; ++i) {
        dot_normal += node.normal[i] * r[i];
        dot_contraction += node.contraction[i] * r[i];
        double row = 0, quadratic = 0;
        for (uint32_t j = 0; j < D; ++j) {
            row += node.first[D * i + j] * r[j];
            for (uint32_t k = j; k < D; ++k)
                quadratic +=
                    (j == k ? 1 : 2) * node.second[pairs * i + pair<D>(j, k)] * r[j] * r[k];
        }
        first += row * r[i];
        second += quadratic * r[i];
    }
    double value;
    if constexpr (D == 3) {
        const double inv3 = inverse / s, inv5 = inv3 * inverse, inv7 = inv5 * inverse;
        const double omega = dot_normal * inv3 + (node.trace * inv3 - 3 * first * inv5) +
                             0.5 * (-3 * dot_contraction * inv5 + 15 * second * inv7);
        value = 0.5 * omega; // the terms are half solid angles
    } else {
        const double inv4 = inverse * inverse, inv6 = inv4 * inverse;
        value = dot_normal * inverse + (node.trace * inverse - 2 * first * inv4) +
                0.5 * (-2 * dot_contraction * inv4 + 8 * second * inv6);
    }
    if (!std::isfinite(value)) return false; // moments beyond the exponent range
    *sigma = T(value) + *sigma;
    return true;
}

template class FarField<float, 2>;
template class FarField<double, 2>;
template class FarField<float, 3>;
template class FarField<double, 3>;

} // namespace quor
