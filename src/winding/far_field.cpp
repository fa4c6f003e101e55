#include "far_field.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "foundation/thread_pool.h"
#include "vector_lanes.h"
#include "winding_terms.h"

namespace quor {

// The expansions. A simplex's term is, with F(x) = (x - p) / |x - p|^D,
//   3D: half of  Omega = int_t n . F dA,   F = -grad_x 1/|x - p|,
//   2D:       theta = int_s n . F ds,      F =  grad_x log|x - p|,
// n the unit normal, (b - a) x (c - a) resp. (b - a) turned clockwise. With the
// node's centre c, radius R (every corner within R of c), r = c - p, s = |r|,
// q = R / s < 1 and x = c + v:
//
// 3D, solid harmonics. With the regular and irregular harmonics (m >= 0)
//   R_0^0 = 1, R_m^m = -(x + iy) R_{m-1}^{m-1} / (2m),
//   R_l^m = ((2l - 1) z R_{l-1}^m - |v|^2 R_{l-2}^m) / ((l + m)(l - m)),
//   I_0^0 = 1/s, I_m^m = -(2m - 1)(x + iy) I_{m-1}^{m-1} / s^2,
//   I_l^m = ((2l - 1) z I_{l-1}^m - ((l - 1)^2 - m^2) I_{l-2}^m) / s^2,
// and X^{-m} = (-1)^m conj(X^m), one has 1/|x - p| = sum_{l,|m|<=l} (-1)^l
// conj(R_l^m(v)) I_l^m(r) for |v| < s, d/dz R_l^m = R_{l-1}^m, (d/dx + i d/dy)
// R_l^m = R_{l-1}^{m+1}, (d/dx - i d/dy) R_l^m = -R_{l-1}^{m-1}, and R_l^m(a +
// b) = sum_{j,k} R_j^k(a) R_{l-j}^{m-k}(b). So
//   Omega = sum_{l>=1} sum_{m=0..l} Re(M_l^m I_l^m(r)),
//   M_l^m = (-1)^(l+1) (m > 0 ? 2 : 1) conj(Q_l^m),  Q_l^m = sum int n . grad R_l^m(v) dA,
//   n . grad R_l^m = n_z R_{l-1}^m + conj(nu) R_{l-1}^{m+1} / 2 - nu R_{l-1}^{m-1} / 2,
// nu = n_x + i n_y. A simplex's int R_k^m dA (degree k < L) is exact with
// the collapsed Gauss rule x = a + U (b - a + W (c - b)), weight 2 U, with
// ceil((L + 1) / 2) points in U and ceil(L / 2) in W; a leaf sums its
// simplices, an inner node translates its children's Q by the addition
// theorem (d the child's centre relative to the node's):
//   Q_l^m = sum_{j<l,k} R_j^k(d) Q_{l-j}^{m-k}(child).
// Everything is kept in units of the node's radius (v / R, r / R): the moments
// are then of the order of A / R^2 and the harmonics at most q^(l+1) times a
// constant, so nothing leaves the exponent range at any scale where R does not.
//
// 2D, Laurent series. With v, r as complex numbers, a segment's angle is
// Im(log(r + v_b) - log(r + v_a)) and log(r + v) = log r + sum_k (-1)^(k+1)
// (v / r)^k / k, so theta = Im sum_{k>=1} M_k (1 / r)^k with M_k = (-1)^(k+1)
// mu_k / k, mu_k = sum (v_b^k - v_a^k) over the node's segments.
//
// Truncation. n . F is n . grad_x phi up to sign, phi = 1/|x - p| (3D) or
// log|x - p| (2D), and phi is the sum of its harmonics in v:
//   3D: 1/|x - p| = sum_k |v|^k P_k(cos g) / s^(k+1),  g the angle of v to -r,
//   2D: log|x - p| = log s + sum_k (-1)^(k+1) Re((v / r)^k) / k.
// Harmonic k is homogeneous of degree k in v; the expansion keeps k <= L (the
// degrees in use), so its error is the gradient of the rest. The gradient of |v|^k P_k has
// the length |v|^(k-1) sqrt(k^2 P_k^2 + (1 - t^2) P_k'^2) <= (k + 1/2)
// |v|^(k-1) (as P_k^2 + (1 - t^2) P_k'^2 / (k (k + 1)) <= 1 on [-1, 1]); that
// of Re((v / r)^k) / k has the length |v|^(k-1) / s^k exactly. So per unit area
// (length)
//   3D: |error of n . F| <= sum_{k>L} (k + 1/2) R^(k-1) / s^(k+1)
//                         = q^L / s^2 ((L + 3/2) / (1 - q) + q / (1 - q)^2),
//   2D: |error of n . F| <= sum_{k>L} R^(k-1) / s^k = q^L / (s (1 - q)),
// and as |v|^(k-1) <= |v|^L R^(k-1-L), a simplex whose corners lie within d of
// c (so all of it: |v| is convex) weighs (d / R)^L of its size. For the node's
// winding number (Omega / 4 pi, theta / 2 pi), with A = sum (d / R)^L times the
// simplices' areas (2D: lengths), at most their total, and s = R / q:
//   3D: A / (4 pi R^2) q^(L+2) ((L + 3/2) / (1 - q) + q / (1 - q)^2),
//   2D: A / (2 pi R) q^(L+1) / (1 - q).
// The same holds for any degree below L, with the moments above it left out
// and L the degree throughout, the weights (d / R)^L included: they grow as
// the degree falls (a node whose radius is set by a few far simplices while
// its area lies near the centre weighs (d / R)^L << d / R), so each degree
// keeps its own A. A point takes the least degree whose bound fits, far nodes
// needing few.
//
// Rounding. Each computed quantity is a sum of products of inputs that carry
// small relative errors, so |computed - exact| <= gamma_K times its majorant:
// the same computation on the absolute values (subtractions turned into
// additions, real and imaginary parts kept apart), gamma_K = K u / (1 - K u),
// K the most roundings and input errors (in units of u) on a path to the
// result. A leaf's moments are worked out in double, the translations in long
// double (u' = 2^-64 on x86: the translations' majorants grow fastest), the
// majorants alongside in double (rounded up at the end); the inputs are the
// first corner relative to c and the edges, each from the corners themselves,
// in units of R (within 3 u: so the area vector's majorant is that of the
// edges' cross product, however small the simplex), the quadrature's nodes and
// weights (Newton's iteration in long double to convergence, then rounded:
// within 64 n u), the children's offsets and radius ratios (3 u'). A leaf's
// paths are at most 64 L + 512 + (its simplices) long in u, the quadrature
// points moved by at most 40 u adding ((1 + 40 u)^L - 1) times the majorant
// (|x|, |y|, |z| <= 1 for every point of a simplex), within 41 L u; a
// translation adds 2 L^2 + 16 L + 16 in u', and carries its children's
// errors on within its majorant. (2D the same way, in long double
// throughout: a leaf's sums from its segments, an inner node's translated
// from its children's; FarFieldBuild's leaf() and translate() count the
// paths.) The moments, rounded to double (u more of each), then carry an
// error E_l^m per coefficient. The evaluation (double) computes the harmonics
// of r / R from inputs within 14 u by the recurrences above, whose majorants are at most T_l^m
// q^(l+1) with the tables T computed the same way at |x|, |y|, |z| <= s (3D), and sums the
// products: paths of at most 19 L + 52 + (coefficients) roundings, K_e. The stored moments'
// errors multiply the exact harmonics, at most S_l^m q^(l+1) (the bound on |I_l^m| below), and
// the evaluation's roundings the computed ones with the stored moments. So the computed value is
// within
//   3D: sum_{l,m} (E_l^m S_l^m + gamma_{K_e} |M_l^m| T_l^m) q^(l+1)
//       <= q^2 sum_{l,m} (...),
//   2D: sum_k (E_k + gamma_{K_e} (|M_k| + E_k)) 2^(k/2) q^k  <=  q sum_k (...) 2^(k/2)
// (|Re z| + |Im z| <= sqrt 2 |z| per power) of the exact expansion, |M| the
// sum of the moduli of both parts: a coefficient `rounding` per node, in units
// of the winding number, times q^2 (3D) or q (2D). Products too small for the
// normal range (the moments are of the order of A / R^2, the harmonics of
// q^(l+1)) lose at most 2^-1000 in all. The bound's own arithmetic (a dozen
// roundings) is covered by enlarging it by 2^-30 of itself, and R, the areas
// and the coefficients are enlarged so that they are upper bounds. The value
// joins the sum of the exact terms in T and rounds there as they do.
//
// The budget. A node stands in where its bound b is at most its share of what
// is left of the point's budget (at most all that is left); b is then taken
// from what is left, rounded down. The nodes that stand in at a point hold
// disjoint simplices, and their bounds add up to at most the tolerance,
// whatever the shares: each takes at most what is left, and what is left
// never falls below 0 (b <= left, so left - b >= 0, rounded and made smaller).
// Rounding in the shares and weights below can thus only move work, never
// the guarantee.
//
// The shares. A node's bound per unit area is about q^L / s^(D - 1) (times
// constants): shares in proportion to area alone starve the near nodes, which
// then descend to exact terms. So what is left is shared out in proportion to
// area over distance^(D - 1); a node then stands in where about q^L <=
// tolerance / U(p), U(p) the total weight, at the same q near and far (which,
// for a bound of q^L s^(1 - D) per unit area and node sizes q s, is what the
// fewest nodes need). U(p) comes from a first walk, which stops at the cut:
// the first nodes on each path from the root with R / s at most about twice
// the q where nodes begin to stand in (none above it stands in). A cut node c
// weighs A_c / d_c^(D - 1) with d_c = s_c - R_c (all of its simplices lie
// beyond it), and each node below it A / d^(D - 1) with d the largest of its
// own s - R and its parent's d, so that, with an inner node's area at least
// its children's together, the weights counted for its children add up to at
// most its own. What is left is shared in proportion to the weights of the
// nodes not yet evaluated: a node's weight is counted at its parent's d until
// it is visited, then at its own (the difference given back); a node that
// stands in or is evaluated exactly gives its weight back, so that the rest
// share what it did not use.
//
// That is 3D. In 2D the shares go by length alone, from the root, which is
// the cut (no first walk): a node then stands in where about q^L <= tolerance
// s / (total length), so that q varies with s only as s^(1 / L), L = 16, and
// distance would save few nodes (about 2% of the expansions, measured on a
// 40k-segment soup) while the first walk costs a large part of the work where
// expansions and exact terms are as cheap as in 2D. The budget's argument
// above holds for any shares.

namespace {

constexpr double up = 1 + 0x1p-40; // enlarges a computed upper bound past its rounding
constexpr double margin = 1 + 0x1p-30;

using Long = long double;
constexpr double unit = std::numeric_limits<double>::epsilon() / 2;
constexpr double long_unit = double(std::numeric_limits<Long>::epsilon() / 2);

// gamma_K = K u / (1 - K u), enlarged.
inline double gamma_of(double k, double u) {
    return k * u / (1 - k * u) * margin;
}

template <typename F> struct Complex {
    F re, im;
};
template <typename F> inline Complex<F> operator+(Complex<F> a, Complex<F> b) {
    return {a.re + b.re, a.im + b.im};
}
template <typename F> inline Complex<F> operator-(Complex<F> a, Complex<F> b) {
    return {a.re - b.re, a.im - b.im};
}
template <typename F> inline Complex<F> operator*(Complex<F> a, Complex<F> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename F> inline Complex<F> operator*(F a, Complex<F> b) {
    return {a * b.re, a * b.im};
}
template <typename F> inline Complex<F> conj(Complex<F> a) {
    return {a.re, -a.im};
}

// A majorant of a complex quantity: bounds of its real and imaginary parts'
// majorants (non-negative), combined as the quantities are but without
// cancellation.
struct Bound {
    double re, im;
};
inline Bound operator+(Bound a, Bound b) {
    return {a.re + b.re, a.im + b.im};
}
inline Bound operator*(Bound a, Bound b) {
    return {a.re * b.re + a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Bound operator*(double a, Bound b) {
    return {a * b.re, a * b.im};
}

template <typename T> inline double coordinate(const Vec2<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : v.y);
}
template <typename T> inline double coordinate(const Vec3<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : (k == 1 ? v.y : v.z));
}

// Solid harmonics of degrees 0..order, (l, m) at l (l + 1) / 2 + m, m <= l.
constexpr uint32_t harmonic(uint32_t l, uint32_t m) {
    return l * (l + 1) / 2 + m;
}

// R_l^m at (x, y, z) (|v|^2 = r2) for l < degrees, by the recurrences above;
// `X` a Complex or a Bound (then every input is an absolute value and the
// subtraction an addition).
template <typename F, typename X>
void regular(F x, F y, F z, F r2, uint32_t degrees, X *out, bool majorant) {
    // 1 / k, rounded as a division would round it (divisions are slow); k up
    // to (l + m) (l - m) <= order^2 and 2 m <= 2 order.
    static const std::vector<F> reciprocal = [] {
        constexpr uint32_t most = FarField<double, 3>::order;
        std::vector<F> table(size_t(most) * most + 2 * most + 1);
        for (size_t k = 1; k < table.size(); ++k)
            table[k] = F(1) / F(k);
        return table;
    }();
    const X xy{x, y};
    out[0] = X{F(1), F(0)};
    const F sign = majorant ? F(1) : F(-1);
    for (uint32_t m = 1; m < degrees; ++m)
        out[harmonic(m, m)] = (sign * reciprocal[2 * m]) * (xy * out[harmonic(m - 1, m - 1)]);
    for (uint32_t m = 0; m + 1 < degrees; ++m) {
        out[harmonic(m + 1, m)] = z * out[harmonic(m, m)];
        for (uint32_t l = m + 2; l < degrees; ++l) {
            const X a = F(2 * l - 1) * (z * out[harmonic(l - 1, m)]);
            const X b = r2 * out[harmonic(l - 2, m)];
            const X d = majorant ? a + b : a + F(-1) * b;
            out[harmonic(l, m)] = reciprocal[(l + m) * (l - m)] * d;
        }
    }
}

// The far field's kernels (expansions, decisions, the leaves' quadrature) once per instruction set
// (vector_kernels.h).
#define QUOR_VECTOR_KERNEL "far_field_kernel.h"
#include "vector_kernels.h"
#undef QUOR_VECTOR_KERNEL

// The Gauss-Legendre rule of n points on [0, 1] (Newton's iteration on the
// Legendre recurrence, in long double).
void gauss(uint32_t n, Long *nodes, Long *weights) {
    const Long pi = 3.14159265358979323846264338327950288L;
    for (uint32_t i = 0; i < n; ++i) {
        Long t = std::cos(pi * (Long(i) + 0.75L) / (Long(n) + 0.5L)), derivative = 1;
        for (int iteration = 0; iteration < 100; ++iteration) {
            Long p0 = 1, p1 = t;
            for (uint32_t k = 2; k <= n; ++k) {
                const Long p2 = ((2 * Long(k) - 1) * t * p1 - (Long(k) - 1) * p0) / Long(k);
                p0 = p1, p1 = p2;
            }
            derivative = Long(n) * (t * p1 - p0) / (t * t - 1);
            const Long step = p1 / derivative;
            t -= step;
            if (std::fabs(step) <= 2 * std::numeric_limits<Long>::epsilon()) break;
        }
        nodes[i] = (1 + t) / 2;
        weights[i] = 1 / ((1 - t * t) * derivative * derivative); // 2 / (...) on [-1, 1], halved
    }
}

} // namespace

template <typename T, uint32_t D, uint32_t Degrees> struct FarFieldBuild;

// 3D: the moments of a subtree, in units of its root's radius, with their
// majorants and the length of their longest rounding path.
struct Expansion3 {
    static constexpr uint32_t L = FarField<double, 3>::order;
    static constexpr uint32_t size = (L + 1) * (L + 2) / 2;
    Complex<Long> q[size];
    Bound bound[size];
    // The longest rounding paths in double (the leaves' quadrature) and in
    // long double (the translations).
    double paths, long_paths;
};

// 2D: the sums mu_k (k = 1..order) of a subtree, in units of its root's
// radius, with their majorants (|Re| + |Im|) and the lengths of their longest
// rounding paths (in long double).
struct Expansion2 {
    static constexpr uint32_t L = FarField<double, 2>::order;
    Complex<Long> mu[L];
    double bound[L], paths[L];
};

namespace {

// Q_l^m for any m, |m| <= l, from the stored m >= 0.
template <typename F> inline Complex<F> signed_moment(const Complex<F> *q, uint32_t l, int m) {
    if (m >= 0) return q[harmonic(l, uint32_t(m))];
    const Complex<F> c = conj(q[harmonic(l, uint32_t(-m))]);
    return (-m) % 2 ? Complex<F>{-c.re, -c.im} : c;
}
inline Bound signed_bound(const Bound *b, uint32_t l, int m) {
    return b[harmonic(l, uint32_t(m < 0 ? -m : m))];
}

// The irregular harmonics' majorant tables T_l^m (sum of both parts' bounds,
// at |x|, |y|, |z| <= s = 1), so that both parts of I_l^m(r) add up to at most
// T_l^m / s^(l+1): they bound what the recurrences compute, rounding included.
// And the bounds S_l^m = sqrt((l + m)! (l - m)!) of the harmonics themselves,
// |I_l^m(r)| <= S_l^m / s^(l+1): I_l^m(r) = (l - m)! P_l^m(cos g) e^(i m phi) /
// s^(l+1) (the recurrences are those of P_l^m), and the addition theorem at
// angle 0, sum_{|m|<=l} (l - |m|)! / (l + |m|)! P_l^|m|(t)^2 = P_l(1) = 1,
// bounds each term by 1. The majorants lose the recurrences' cancellations
// (T_8^0 / S_8^0 is about 200), so errors of the moments, which multiply the
// exact harmonics, are weighed with S.
struct IrregularBounds {
    double t[Expansion3::size], s[Expansion3::size];
    IrregularBounds() {
        const uint32_t L = Expansion3::L;
        Long factorial[2 * Expansion3::L + 1];
        factorial[0] = 1;
        for (uint32_t k = 1; k <= 2 * L; ++k)
            factorial[k] = factorial[k - 1] * Long(k); // (rounding far within `up`)
        for (uint32_t l = 0; l <= L; ++l)
            for (uint32_t m = 0; m <= l; ++m)
                s[harmonic(l, m)] = double(std::sqrt(factorial[l + m] * factorial[l - m])) * up;
        t[0] = 1;
        for (uint32_t m = 1; m <= L; ++m)
            t[harmonic(m, m)] =
                std::sqrt(2.0) * up * double(2 * m - 1) * t[harmonic(m - 1, m - 1)] * up;
        for (uint32_t m = 0; m < L; ++m) {
            t[harmonic(m + 1, m)] = double(2 * m + 1) * t[harmonic(m, m)] * up;
            for (uint32_t l = m + 2; l <= L; ++l) {
                const double c = std::fabs(double(l - 1) * double(l - 1) - double(m) * double(m));
                t[harmonic(l, m)] =
                    (double(2 * l - 1) * t[harmonic(l - 1, m)] + c * t[harmonic(l - 2, m)]) * up *
                    up;
            }
        }
    }
};
const IrregularBounds &irregular_bounds() {
    static const IrregularBounds bounds;
    return bounds;
}

} // namespace

template <typename T, uint32_t D>
FarField<T, D>::FarField(const Vec *corners, const std::vector<Range> &ranges, double tolerance)
    : probes_(ranges.size()), nodes_(ranges.size()), tolerance_(tolerance),
      degrees_(D == 3 && !(tolerance >= tight_tolerance && tolerance < loose_tolerance)
                   ? few_degrees
                   : order) {
    // 3D: the cut a little above where nodes begin to stand in, about
    // tolerance^(1 / degrees) (measured best on a 75k-triangle soup at 1e-9 to
    // 1e-3). (2D: the root is the cut.)
    const double cut = std::min(std::max(1.5 * std::pow(tolerance, 1.0 / degrees_), 0.125), 0.5);
    cut2_ = cut * cut;
    stride_ = 2 * (D == 3 ? (degrees_ + 1) * (degrees_ + 2) / 2 - 1 : degrees_);
    moments_.assign(ranges.size() * stride_, 0.0);
    constexpr uint32_t L = order;
    const double pi = two_pi / 2;
    // Centres, radii and areas.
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
        // Per simplex: the largest squared distance of its corners from the
        // centre, and (with `scale` = 1 / R) its size in units of R: the
        // edges from the corners themselves (relative to the centre they would
        // lose the bits of small simplices), the area with its rounding (the
        // cross product's, up to 8 u of its majorant). In units of R nothing
        // underflows at any scale where R does not.
        auto simplex = [&](uint32_t t, double scale, double *size) {
            const Vec *corner = c + size_t(D) * t;
            double reach2 = 0;
            for (uint32_t a = 0; a < D; ++a) {
                double r2 = 0;
                for (uint32_t j = 0; j < D; ++j) {
                    const double v = coordinate(corner[a], j) - centre[j];
                    r2 += v * v;
                }
                reach2 = std::max(reach2, r2);
            }
            if (!size) return reach2;
            double e[D - 1][D];
            for (uint32_t a = 0; a + 1 < D; ++a)
                for (uint32_t j = 0; j < D; ++j)
                    e[a][j] = (coordinate(corner[a + 1], j) - coordinate(corner[0], j)) * scale;
            if constexpr (D == 3) {
                double n[3], majorant = 0;
                for (uint32_t j = 0; j < 3; ++j) {
                    const uint32_t a = (j + 1) % 3, b = (j + 2) % 3;
                    n[j] = e[0][a] * e[1][b] - e[0][b] * e[1][a];
                    majorant += std::fabs(e[0][a] * e[1][b]) + std::fabs(e[0][b] * e[1][a]);
                }
                *size = 0.5 *
                        (std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 8 * unit * majorant);
            } else {
                *size = std::sqrt(e[0][0] * e[0][0] + e[0][1] * e[0][1]);
            }
            return reach2;
        };
        double radius2 = 0;
        for (uint32_t t = 0; t < n; ++t)
            radius2 = std::max(radius2, simplex(t, 1, nullptr));
        const double radius = std::sqrt(radius2) * up;
        probes_[k].radius = radius;
        node.inverse_radius = 1 / radius;
        // The truncation's weights, one per degree k: each simplex's size times
        // (its corners' reach / R)^k, at most its size (see the truncation
        // above); sizes in units of R.
        // (Corners so near one another that 1 / R^2 overflows, all at one
        // point for one, make simplices of no area to count: 0, not NaN.)
        double area = 0, spread[L] = {}, size = 0;
        const double inverse2 = node.inverse_radius * node.inverse_radius;
        for (uint32_t t = 0; t < n && std::isfinite(inverse2); ++t) {
            const double reach = std::sqrt(simplex(t, node.inverse_radius, &size) * inverse2);
            double power = 1;
            area += size;
            for (uint32_t k = 0; k < L; ++k) {
                power *= reach;
                spread[k] += size * std::min(1.0, power);
            }
        }
        const double rounded = (1 + (double(n) + 8 + 2 * L) * 2 * unit) * up * up * up;
        probes_[k].area = area * rounded * radius * (D == 3 ? radius : 1);
        for (uint32_t k = 0; k < L; ++k)
            node.truncation[k] = spread[k] * rounded / (D == 3 ? 4 * pi : 2 * pi);
        probes_[k].truncation = node.truncation[degrees_ - 1];
    });
    // An inner node's area at least its children's together, so that the
    // weights counted for its children add up to at most its own (see the
    // shares): sums of the leaves' (each an upper bound).
    for (size_t k = nodes_.size(); k-- > 0;)
        if (ranges[k].right != 0)
            probes_[k].area = (probes_[k + 1].area + probes_[ranges[k].right].area) * up;
    const double total = probes_.empty() ? 0 : probes_[0].area;
    // Tolerances or areas near the end of the exponent range: every term exact.
    if (!(tolerance >= 0x1p-900 && total >= 0x1p-900 && total <= 0x1p900)) {
        probes_.clear();
        nodes_.clear();
        return;
    }
    if (degrees_ == order)
        FarFieldBuild<T, D, order>{*this, corners, ranges}.run();
    else
        FarFieldBuild<T, D, few_degrees>{*this, corners, ranges}.run();
    // The reaches: below them, the bound exceeds the tolerance, the largest
    // share (a shortcut: a nearer point is declined before its bound is
    // worked out); in 2D, 16 times the node's share by length, which shares
    // seldom exceed.
    for (size_t k = 0; k < nodes_.size(); ++k) {
        const Node &node = nodes_[k];
        Probe &probe = probes_[k];
        const bool usable = probe.radius >= 0x1p-1000 && probe.radius <= 0x1p1000 &&
                            std::isfinite(node.truncation[0]) && std::isfinite(probe.rounding);
        if (!usable) {
            probe.reach2[0] = probe.reach2[1] = std::numeric_limits<double>::infinity();
            continue;
        }
        // b >= truncation (L + 3/2 or 1) q^(L + D - 1) and >= rounding q^(D -
        // 1), L the degrees used.
        const uint32_t top = degrees_;
        const double lead = node.truncation[top - 1] * (D == 3 ? double(top) + 1.5 : 1.0);
        // (Not limited to q <= 1, so that they scale with the share.)
        const double most = D == 3 ? tolerance : std::min(1.0, 16 * probe.area / total) * tolerance;
        const double q[2] = {std::pow(most / lead, 1.0 / double(top + D - 1)),
                             std::pow(most / probe.rounding, 1.0 / double(D - 1))};
        for (uint32_t i = 0; i < 2; ++i) {
            const double reach = probe.radius / (q[i] * (1 + 0x1p-20)); // 0 for a part of 0
            probe.reach2[i] = std::max(reach * reach * (1 - 0x1p-20), 0x1p-900);
        }
    }
    // Nearer to a node's centre than the least reach in its subtree, few of its
    // descendants could stand in (their centres lie within the node's box):
    // the subtree is summed at once (a choice of speed; the values are within
    // the tolerance either way).
    for (size_t k = nodes_.size(); k-- > 0;)
        for (uint32_t i = 0; i < 2; ++i) {
            double least = probes_[k].reach2[i];
            if (ranges[k].right != 0)
                least = std::min({least, probes_[k + 1].subtree_reach2[i],
                                  probes_[ranges[k].right].subtree_reach2[i]});
            probes_[k].subtree_reach2[i] = least;
        }
}

// The build of the moments and of the rounding coefficients, to degree L (the
// higher ones left 0).
template <typename T, uint32_t D, uint32_t Degrees> struct FarFieldBuild {
    using Field = FarField<T, D>;
    using Vec = typename Field::Vec;
    using Node = typename Field::Node;
    static constexpr uint32_t L = Degrees;
    Field &f;
    const Vec *corners;
    const std::vector<typename Field::Range> &ranges;

    using Expansion = std::conditional_t<D == 3, Expansion3, Expansion2>;

    void run() {
        // The subtrees below the top levels in parallel, then the top levels.
        std::vector<uint32_t> tops;
        plan(0, 0, tops);
        std::vector<Expansion> expansions(tops.size());
        parallel_for(uint32_t(tops.size()), [&](uint32_t i) { moments(tops[i], expansions[i]); });
        size_t next = 0;
        Expansion root;
        join(0, 0, expansions, next, root);
    }

    // 2D: the sums mu_k = sum (b^k - a^k) over node k's segments (a, b the
    // ends relative to its centre in units of its radius), directly. The
    // paths: the powers (5 per step), a subtraction, the sum over the
    // segments; the majorant 2 n 2^(k/2) (|Re| + |Im| <= sqrt 2 |z| per power).
    void leaf(uint32_t k, Expansion2 &out) {
        out = Expansion2{};
        const uint32_t n = ranges[k].count;
        if (!scaled(k)) return finish(k, out);
        checkpoint_after(n);
        const Long inverse = 1 / Long(f.probes_[k].radius);
        const double *centre = f.probes_[k].centre;
        const Vec *c = corners + 2 * size_t(ranges[k].first);
        for (uint32_t s = 0; s < n; ++s, c += 2) {
            const Complex<Long> a{(Long(c[0].x) - centre[0]) * inverse,
                                  (Long(c[0].y) - centre[1]) * inverse};
            const Complex<Long> b{(Long(c[1].x) - centre[0]) * inverse,
                                  (Long(c[1].y) - centre[1]) * inverse};
            Complex<Long> pa = a, pb = b;
            for (uint32_t i = 0; i < L; ++i) {
                out.mu[i] = out.mu[i] + (pb - pa);
                pa = pa * a, pb = pb * b;
            }
        }
        for (uint32_t i = 0; i < L; ++i) {
            out.bound[i] = 2 * double(n) * root2()[i];
            out.paths[i] = 5.0 * (i + 1) + 2 + double(n);
        }
        finish(k, out);
    }

    // 2D: node k's sums from its children's: with a child's centre at d and
    // its radius rho, both relative to node k's radius, a = rho a' + d, so
    //   mu_k = sum_{j=1..k} C(k, j) d^(k-j) rho^j mu'_j
    // (mu'_0 = 0). Computed in long double: the inputs d (3 roundings per
    // part) and rho (2); rho^j (3 j), d^m (5 m), the child's mu'_j scaled by
    // rho^j (1), times d^(k-j) (2) and C(k, j) (1), summed over j and both
    // children (2 k): at most the child's path + 7 k + 4 more, 7 k + 8 taken.
    // The majorant likewise from the children's (rounded up); the children's
    // errors, within gamma of their path times their majorants, are carried
    // by the translation within gamma of the sum of the paths times its
    // majorant (gamma_a + gamma_b + gamma_a gamma_b <= gamma_(a + b)). A child
    // whose radius is out of range keeps no sums: then node k's come from its
    // segments.
    void translate(uint32_t k, std::vector<Expansion2> &children, Expansion2 &out) {
        out = Expansion2{};
        if (!scaled(k)) return finish(k, out);
        const uint32_t child_index[2] = {k + 1, ranges[k].right};
        for (uint32_t c = 0; c < 2; ++c)
            if (!scaled(child_index[c])) return leaf(k, out);
        checkpoint_after(L * L);
        const double *centre = f.probes_[k].centre;
        const Long inverse = 1 / Long(f.probes_[k].radius);
        // C(k, j), k = 1..L (exact).
        static const std::vector<Long> binomials = [] {
            std::vector<Long> table((L + 1) * (L + 1), 0);
            for (uint32_t n = 0; n <= L; ++n) {
                table[n * (L + 1)] = 1;
                for (uint32_t j = 1; j <= n; ++j)
                    table[n * (L + 1) + j] =
                        table[(n - 1) * (L + 1) + j - 1] + table[(n - 1) * (L + 1) + j];
            }
            return table;
        }();
        for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t child = child_index[c];
            const Expansion2 &e = children[c];
            const Complex<Long> d{(Long(f.probes_[child].centre[0]) - centre[0]) * inverse,
                                  (Long(f.probes_[child].centre[1]) - centre[1]) * inverse};
            const Long ratio = Long(f.probes_[child].radius) * inverse;
            const double d_bound = (double(std::fabs(d.re)) + double(std::fabs(d.im))) * up;
            const double ratio_bound = double(ratio) * up;
            // The child's sums in units of this node's radius, and the powers of d.
            Complex<Long> q[L], powers[L];
            double q_bound[L], power_bounds[L];
            Long power = 1;
            double power_bound = 1;
            powers[0] = {1, 0}, power_bounds[0] = 1;
            for (uint32_t j = 0; j < L; ++j) {
                power *= ratio, power_bound *= ratio_bound * up;
                q[j] = power * e.mu[j];
                q_bound[j] = power_bound * e.bound[j] * up;
                if (j > 0)
                    powers[j] = powers[j - 1] * d,
                    power_bounds[j] = power_bounds[j - 1] * d_bound * up;
            }
            double path = 0; // the longest of the child's paths up to the degree
            for (uint32_t i = 0; i < L; ++i) {
                const uint32_t degree = i + 1;
                path = std::max(path, e.paths[i]);
                Complex<Long> sum = out.mu[i];
                double sum_bound = 0;
                for (uint32_t j = 1; j <= degree; ++j) {
                    const Long binomial = binomials[degree * (L + 1) + j];
                    sum = sum + binomial * (powers[degree - j] * q[j - 1]);
                    sum_bound += double(binomial) * power_bounds[degree - j] * q_bound[j - 1];
                }
                out.mu[i] = sum;
                out.bound[i] = (out.bound[i] + sum_bound) * up;
                out.paths[i] = std::max(out.paths[i], path + 7.0 * degree + 8);
            }
        }
        finish(k, out);
    }

    // 2D: node k's stored moments M_k = (-1)^(k+1) mu_k / k and rounding
    // coefficient (see the rounding above) from its sums: the factor adds 2 to
    // the paths, the rounding to double u of each part.
    void finish(uint32_t k, const Expansion2 &e) {
        if (!scaled(k)) {
            f.probes_[k].rounding = std::numeric_limits<double>::infinity();
            return;
        }
        const double evaluation = gamma_of(17.0 * L + 8, unit);
        double rounding = 0;
        for (uint32_t i = 0; i < L; ++i) {
            const uint32_t power = i + 1;
            const Long scale = Long(power % 2 ? 1 : -1) / Long(power);
            const double re = double(scale * e.mu[i].re), im = double(scale * e.mu[i].im);
            f.moments(k)[2 * i] = re, f.moments(k)[2 * i + 1] = im;
            const double error = gamma_of(e.paths[i] + 2, long_unit) * e.bound[i] / double(power) +
                                 unit * (std::fabs(re) + std::fabs(im));
            rounding += (error + evaluation * (std::fabs(re) + std::fabs(im) + error)) * root2()[i];
        }
        f.probes_[k].rounding = rounding / two_pi * margin;
    }

    // 2^(k / 2), k = 1..L.
    static const std::vector<double> &root2() {
        static const std::vector<double> table = [] {
            std::vector<double> t(L);
            for (uint32_t i = 0; i < L; ++i)
                t[i] = std::pow(2.0, 0.5 * double(i + 1));
            return t;
        }();
        return table;
    }

    // The top `depth` levels are joined from their subtrees' expansions.
    static constexpr uint32_t top_depth = 4;
    void plan(uint32_t k, uint32_t depth, std::vector<uint32_t> &tops) const {
        if (depth == top_depth || ranges[k].right == 0) {
            tops.push_back(k);
            return;
        }
        plan(k + 1, depth + 1, tops);
        plan(ranges[k].right, depth + 1, tops);
    }
    void join(uint32_t k, uint32_t depth, std::vector<Expansion> &done, size_t &next,
              Expansion &out) {
        if (depth == top_depth || ranges[k].right == 0) {
            out = done[next++];
            return;
        }
        std::vector<Expansion> children(2);
        join(k + 1, depth + 1, done, next, children[0]);
        join(ranges[k].right, depth + 1, done, next, children[1]);
        translate(k, children, out);
    }

    // The expansion of the subtree of node k, into `out` (and node k's stored
    // moments).
    void moments(uint32_t k, Expansion &out) {
        if (ranges[k].right == 0) {
            leaf(k, out);
            return;
        }
        std::vector<Expansion> children(2);
        moments(k + 1, children[0]);
        moments(ranges[k].right, children[1]);
        translate(k, children, out);
    }

    bool scaled(uint32_t k) const {
        const double r = f.probes_[k].radius;
        return r >= 0x1p-1000 && r <= 0x1p1000;
    }

    void leaf(uint32_t k, Expansion3 &out) {
        out = Expansion3{};
        const uint32_t n = ranges[k].count;
        out.paths = 64.0 * L + 512 + n, out.long_paths = 0;
        if (!scaled(k)) return finish(k, out);
        checkpoint_after(uint64_t(n) * 64);
        static const Rule rule;
        const double *centre = f.probes_[k].centre;
        const double inverse = f.nodes_[k].inverse_radius;
        const Bound *unit_bound = unit_bounds().b;
        const Vec *c = corners + 3 * size_t(ranges[k].first);
        Bound nu_bound{0, 0};
        double nz_bound = 0;
        Complex<double> q[Expansion3::size] = {};
        // The quadrature's points (padded with points of weight 0 to a
        // multiple of 8) and weights.
        constexpr uint32_t count = Rule::n_u * Rule::n_w, padded = (count + 7) / 8 * 8;
        alignas(64) double points[3][padded] = {}, weights[padded] = {};
        for (uint32_t i = 0; i < Rule::n_u; ++i)
            for (uint32_t j = 0; j < Rule::n_w; ++j)
                weights[i * Rule::n_w + j] = rule.weight[i][j];
        const uint32_t width = vector_lanes();
        for (uint32_t s = 0; s < n; ++s, c += 3) {
            // The first corner relative to the centre, the edges from the
            // corners themselves (so that they carry relative errors, however
            // small the simplex), in units of R.
            double v0[3] = {}, e1[3] = {}, e2[3] = {}; // set below (zeroed for -O2's flow analysis)
            for (uint32_t j = 0; j < 3; ++j) {
                v0[j] = (coordinate(c[0], j) - centre[j]) * inverse;
                e1[j] = (coordinate(c[1], j) - coordinate(c[0], j)) * inverse;
                e2[j] = (coordinate(c[2], j) - coordinate(c[1], j)) * inverse;
            }
            // The area vector: half of (b - a) x (c - a) = (b - a) x (c - b),
            // and its majorant.
            const double nx = (e1[1] * e2[2] - e1[2] * e2[1]) / 2;
            const double ny = (e1[2] * e2[0] - e1[0] * e2[2]) / 2;
            const double nz = (e1[0] * e2[1] - e1[1] * e2[0]) / 2;
            const double mx = (std::fabs(e1[1] * e2[2]) + std::fabs(e1[2] * e2[1])) / 2;
            const double my = (std::fabs(e1[2] * e2[0]) + std::fabs(e1[0] * e2[2])) / 2;
            const double mz = (std::fabs(e1[0] * e2[1]) + std::fabs(e1[1] * e2[0])) / 2;
            // The mean of each R_k^m over the simplex (k < L), from the
            // quadrature's points, several at once (the kernel's sums have
            // the same bits for any number of lanes).
            for (uint32_t i = 0; i < Rule::n_u; ++i)
                for (uint32_t j = 0; j < Rule::n_w; ++j) {
                    const uint32_t at = i * Rule::n_w + j;
                    points[0][at] = v0[0] + rule.u[i] * (e1[0] + rule.w[j] * e2[0]);
                    points[1][at] = v0[1] + rule.u[i] * (e1[1] + rule.w[j] * e2[1]);
                    points[2][at] = v0[2] + rule.u[i] * (e1[2] + rule.w[j] * e2[2]);
                }
            double sums[2 * harmonic(L, 0)]; // (re, im) pairs
#if QUOR_WIDE_LANES
            if (width == 8)
                widest::regular_means<L>(points[0], points[1], points[2], weights, padded, sums);
            else if (width == 4)
                wide::regular_means<L>(points[0], points[1], points[2], weights, padded, sums);
            else
#endif
                baseline::regular_means<L>(points[0], points[1], points[2], weights, padded, sums);
            Complex<double> mean[Expansion3::size];
            for (uint32_t h = 0; h < harmonic(L, 0); ++h)
                mean[h] = {sums[2 * h], sums[2 * h + 1]};
            const Complex<double> nu{nx, ny};
            nu_bound = nu_bound + Bound{mx, my};
            nz_bound += mz;
            for (uint32_t l = 1; l <= L; ++l)
                for (uint32_t m = 0; m <= l; ++m) {
                    auto mean_at = [&](int mm) {
                        return std::abs(mm) > int(l - 1) ? Complex<double>{0, 0}
                                                         : signed_moment(mean, l - 1, mm);
                    };
                    const Complex<double> term =
                        (nz * mean_at(int(m)) + 0.5 * (conj(nu) * mean_at(int(m) + 1))) +
                        (-0.5) * (nu * mean_at(int(m) - 1));
                    q[harmonic(l, m)] = q[harmonic(l, m)] + term;
                }
        }
        for (uint32_t h = 0; h < Expansion3::size; ++h)
            out.q[h] = Complex<Long>{q[h].re, q[h].im};
        // The majorants, linear in the normals' absolute values: summed first.
        for (uint32_t l = 1; l <= L; ++l)
            for (uint32_t m = 0; m <= l; ++m) {
                auto bound_at = [&](int mm) {
                    return std::abs(mm) > int(l - 1) ? Bound{0, 0}
                                                     : signed_bound(unit_bound, l - 1, mm);
                };
                out.bound[harmonic(l, m)] =
                    (nz_bound * bound_at(int(m)) + 0.5 * (nu_bound * bound_at(int(m) + 1))) +
                    0.5 * (nu_bound * bound_at(int(m) - 1));
            }
        finish(k, out);
    }

    // Node k's expansion from its children's.
    void translate(uint32_t k, std::vector<Expansion3> &children, Expansion3 &out) {
        out = Expansion3{};
        out.paths = std::max(children[0].paths, children[1].paths);
        out.long_paths =
            std::max(children[0].long_paths, children[1].long_paths) + 2.0 * L * L + 16.0 * L + 16;
        if (!scaled(k)) return finish(k, out);
        checkpoint_after(256);
        const double *centre = f.probes_[k].centre;
        const Long inverse = 1 / Long(f.probes_[k].radius);
        const uint32_t child_index[2] = {k + 1, ranges[k].right};
        for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t child = child_index[c];
            if (!scaled(child)) { // moments not kept: none for this node either
                out.paths = std::numeric_limits<double>::infinity();
                return finish(k, out);
            }
            Long d[3];
            for (uint32_t j = 0; j < 3; ++j)
                d[j] = (Long(f.probes_[child].centre[j]) - centre[j]) * inverse;
            const Long ratio = Long(f.probes_[child].radius) * inverse;
            Complex<Long> r[Expansion3::size];
            Bound rb[Expansion3::size];
            regular<Long>(d[0], d[1], d[2], d[0] * d[0] + d[1] * d[1] + d[2] * d[2], L, r, false);
            const double ad[3] = {double(std::fabs(d[0])), double(std::fabs(d[1])),
                                  double(std::fabs(d[2]))};
            regular<double>(ad[0] * up, ad[1] * up, ad[2] * up,
                            (ad[0] * ad[0] + ad[1] * ad[1] + ad[2] * ad[2]) * up * up, L, rb, true);
            // The child's moments in units of this node's radius.
            Complex<Long> q[Expansion3::size];
            Bound qb[Expansion3::size];
            Long power = 1;
            double power_bound = 1;
            for (uint32_t l = 0; l <= L; ++l) {
                power *= ratio, power_bound *= double(ratio) * up;
                for (uint32_t m = 0; m <= l; ++m) {
                    q[harmonic(l, m)] = power * children[c].q[harmonic(l, m)];
                    qb[harmonic(l, m)] = power_bound * children[c].bound[harmonic(l, m)];
                }
            }
            // Both with every m, -l <= m <= l, at l (l + 1) + m (no branches
            // below).
            constexpr uint32_t all = (L + 1) * (L + 1);
            Complex<Long> r_all[all], q_all[all];
            Bound rb_all[all], qb_all[all];
            for (uint32_t l = 0; l <= L; ++l)
                for (int m = -int(l); m <= int(l); ++m) {
                    const uint32_t at = uint32_t(int(l * (l + 1)) + m);
                    r_all[at] = signed_moment(r, l, m), q_all[at] = signed_moment(q, l, m);
                    rb_all[at] = signed_bound(rb, l, m), qb_all[at] = signed_bound(qb, l, m);
                }
            for (uint32_t l = 1; l <= L; ++l)
                for (uint32_t m = 0; m <= l; ++m) {
                    Complex<Long> sum = out.q[harmonic(l, m)];
                    Bound sum_bound = out.bound[harmonic(l, m)];
                    for (uint32_t j = 0; j < l; ++j) {
                        // k from -j to j with |m - k| <= l - j.
                        const int n = int(l - j);
                        const int first = std::max(-int(j), int(m) - n);
                        const int last = std::min(int(j), int(m) + n);
                        const uint32_t row = j * (j + 1), other = uint32_t(n * (n + 1));
                        for (int kk = first; kk <= last; ++kk) {
                            const uint32_t a = uint32_t(int(row) + kk);
                            const uint32_t b = uint32_t(int(other) + int(m) - kk);
                            sum = sum + r_all[a] * q_all[b];
                            sum_bound = sum_bound + rb_all[a] * qb_all[b];
                        }
                    }
                    out.q[harmonic(l, m)] = sum;
                    out.bound[harmonic(l, m)] = sum_bound;
                }
        }
        finish(k, out);
    }

    // Node k's stored moments M_l^m and rounding coefficient from its expansion.
    void finish(uint32_t k, const Expansion3 &e) {
        if (!scaled(k) || !std::isfinite(e.paths)) {
            f.probes_[k].rounding = std::numeric_limits<double>::infinity();
            return;
        }
        const double *t = irregular_bounds().t, *exact = irregular_bounds().s;
        const double moment_gamma = gamma_of(e.paths, unit) + gamma_of(e.long_paths, long_unit);
        const double evaluation = gamma_of(19.0 * L + 52 + double(Field::coefficients), unit);
        double rounding = 0;
        for (uint32_t l = 1; l <= L; ++l)
            for (uint32_t m = 0; m <= l; ++m) {
                const Complex<Long> q = e.q[harmonic(l, m)];
                const Long factor = Long((l % 2 ? 1 : -1) * (m > 0 ? 2 : 1));
                const double re = double(factor * q.re), im = double(-factor * q.im);
                const uint32_t at = harmonic(l, m) - 1;
                f.moments(k)[2 * at] = re, f.moments(k)[2 * at + 1] = im;
                const Bound b = e.bound[harmonic(l, m)];
                const double error = std::fabs(double(factor)) * moment_gamma * (b.re + b.im) * up +
                                     unit * (std::fabs(re) + std::fabs(im));
                rounding += error * exact[harmonic(l, m)] +
                            evaluation * (std::fabs(re) + std::fabs(im)) * t[harmonic(l, m)];
            }
        f.probes_[k].rounding = rounding / (4 * (two_pi / 2)) * margin + 0x1p-1000;
    }

    // The collapsed Gauss rule over the unit triangle: points (u, u w), weights
    // summing to 1.
    struct Rule {
        static constexpr uint32_t n_u = (L + 2) / 2, n_w = (L + 1) / 2;
        double u[n_u], w[n_w], weight[n_u][n_w];
        Rule() {
            Long lu[n_u], lw[n_w], wu[n_u], ww[n_w];
            gauss(n_u, lu, wu);
            gauss(n_w, lw, ww);
            for (uint32_t i = 0; i < n_u; ++i) {
                u[i] = double(lu[i]);
                for (uint32_t j = 0; j < n_w; ++j)
                    weight[i][j] = double(2 * wu[i] * lu[i] * ww[j]);
            }
            for (uint32_t j = 0; j < n_w; ++j)
                w[j] = double(lw[j]);
        }
    };
    // The regular harmonics' majorants at |x|, |y|, |z|, |v|^2 <= 1 (moved by
    // the quadrature's 40 u), for the leaves' majorants.
    struct UnitBounds {
        Bound b[Expansion3::size];
        UnitBounds() {
            const double one = 1 + 64 * unit;
            regular<double>(one * up, one * up, one * up, one * one * up, L, b, true);
            for (Bound &x : b)
                x = (1 + 0x1p-30) * x;
        }
    };
    static const UnitBounds &unit_bounds() {
        static const UnitBounds bounds;
        return bounds;
    }
};

namespace {

// The squared distance from p to a node's centre, and the offset r = c - p.
template <uint32_t D, typename Vec> inline double offset(const double *centre, Vec p, double *r) {
    double s2 = 0;
    for (uint32_t j = 0; j < D; ++j) {
        r[j] = centre[j] - coordinate(p, j);
        s2 += r[j] * r[j];
    }
    return s2;
}

// A node's weight in the shares: area / distance^2, computed (two
// roundings), in 3D; its length alone in 2D (see the shares).
template <uint32_t D> inline double weight_of(double area, double distance) {
    return D == 3 ? area / (distance * distance) : area;
}

// 2D: the Laurent series to `degree` at (x, y) = r / R, w = R / r, by
// Horner's rule.
inline double laurent_value(const double *moment, uint32_t degree, double x, double y) {
    const double inverse2 = 1 / (x * x + y * y);
    const Complex<double> w{x * inverse2, -y * inverse2};
    Complex<double> sum{moment[2 * (degree - 1)], moment[2 * (degree - 1) + 1]};
    for (uint32_t k = degree - 1; k >= 1; --k)
        sum = sum * w + Complex<double>{moment[2 * (k - 1)], moment[2 * (k - 1) + 1]};
    return (sum * w).im;
}

} // namespace

template <typename T, uint32_t D>
typename FarField<T, D>::Place FarField<T, D>::place(uint32_t index, Vec p, Cut *cut) const {
    const Probe &probe = probes_[index];
    // 2D: the root is the cut (no distance needed: the shares go by length).
    if constexpr (D == 2) {
        *cut = {index, std::numeric_limits<double>::infinity(), probe.area};
        return Place::cut;
    }
    double r[D];
    const double s2 = offset<D>(probe.centre, p, r);
    if (s2 < std::max(probe.subtree_reach2[0], probe.subtree_reach2[1])) return Place::hopeless;
    if (!(s2 * cut2_ >= probe.radius * probe.radius && s2 <= 0x1p900)) return Place::above;
    // (Distances and weights near the end of the exponent range: above.)
    const double distance = std::sqrt(s2) - probe.radius;
    const double weight = weight_of<D>(probe.area, distance);
    if (!(distance >= 0x1p-400 && weight <= 0x1p1000)) return Place::above;
    *cut = {index, distance, weight};
    return Place::cut;
}

template <typename T, uint32_t D>
typename FarField<T, D>::Reach FarField<T, D>::reach(const Budget &budget, const Cut &cut) const {
    // The bound's parts are at least lead q^n, n = L + D - 1, and rounding
    // q^(D - 1), so their squared reaches at a share sigma <= tolerance are
    // (tolerance / sigma)^(2 / n), resp. ^(2 / (D - 1)), times those at the
    // tolerance; with tolerance / sigma >= 2^(e - 1), at least 2^(2 (e - 1) /
    // n), from a table, resp. 2^(2 (e - 1) / (D - 1)). (The descendants'
    // shares are about the cut node's or less.)
    const uint32_t n = degrees_ + D - 1;
    // (A table per n <= order + D - 1.)
    static const std::vector<std::vector<double>> tables = [] {
        std::vector<std::vector<double>> all(order + D);
        for (uint32_t m = 1; m < all.size(); ++m)
            for (uint32_t j = 0; j < m; ++j)
                all[m].push_back(std::pow(2.0, double(j) / double(m)) * (1 - 0x1p-20));
        return all;
    }();
    const std::vector<double> &powers = tables[n];
    const double share =
        budget.weight > cut.weight ? budget.left * (cut.weight / budget.weight) : budget.left;
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (!(share > 0)) return {infinity, infinity};
    if (!(share < tolerance_)) return {};
    int e;
    std::frexp(tolerance_ / share, &e);
    const uint32_t t = 2 * uint32_t(e - 1);
    return {std::ldexp(powers[t % n], int(t / n)), std::ldexp(1.0, int(t / (D - 1)))};
}

template <typename T, uint32_t D>
bool FarField<T, D>::hopeless(uint32_t index, Vec p, const Reach &reach) const {
    double r[D];
    const Probe &probe = probes_[index];
    return offset<D>(probe.centre, p, r) < std::max(probe.subtree_reach2[0] * reach.truncation,
                                                    probe.subtree_reach2[1] * reach.rounding);
}

template <typename T, uint32_t D>
void FarField<T, D>::exact(uint32_t index, double distance, Budget *budget) const {
    budget->weight -= weight_of<D>(probes_[index].area, distance);
}

template <typename T, uint32_t D>
bool FarField<T, D>::add(uint32_t index, Vec p, const Reach &reach, double *distance, T *sigma,
                         Budget *budget) const {
    const Probe &probe = probes_[index];
    double r[D];
    const double s2 = offset<D>(probe.centre, p, r);
    // (A node declined here keeps its parent's distance.)
    if (!(s2 >= std::max(probe.reach2[0] * reach.truncation, probe.reach2[1] * reach.rounding) &&
          s2 <= 0x1p900))
        return false;
    // The node's coefficients, wanted if the bound fits: fetched meanwhile.
    __builtin_prefetch(&nodes_[index]);
    const char *coefficients = reinterpret_cast<const char *>(moments(index));
    for (size_t line = 0; line < stride_ * sizeof(double); line += 64)
        __builtin_prefetch(coefficients + line);
    const double s = std::sqrt(s2);
    if (D == 3 && s - probe.radius > *distance) {
        const double counted = weight_of<D>(probe.area, *distance);
        *distance = s - probe.radius;
        budget->weight -= counted - weight_of<D>(probe.area, *distance);
    }
    const double q = probe.radius / (s * (1 - 0x1p-40)); // rounded up
    if (!(q < 1)) return false;
    const double weight = weight_of<D>(probe.area, *distance);
    const double share =
        budget->weight > weight ? budget->left * (weight / budget->weight) : budget->left;
    // The least degree whose bound fits the share (far nodes need few terms);
    // the highest first, which most declined visits fail.
    const double rest = 1 / (1 - q);
    const double rounding = probe.rounding * (D == 3 ? q * q : q);
    const Node &node = nodes_[index];
    double bound;
    // (The degrees in use as a constant: the loops over them unrolled.)
    auto least_degree = [&](auto top) -> uint32_t {
        constexpr uint32_t Top = decltype(top)::value;
        double powers[Top + 1]; // q^(degree + D - 1)
        powers[0] = D == 3 ? q * q : q;
        for (uint32_t i = 1; i <= Top; ++i)
            powers[i] = powers[i - 1] * q;
        auto bound_at = [&](uint32_t degree, double weight) {
            const double truncation =
                D == 3 ? weight * powers[degree] * ((double(degree) + 1.5) * rest + q * rest * rest)
                       : weight * powers[degree] * rest;
            return (truncation + rounding) * margin + 0x1p-1000;
        };
        bound = bound_at(Top, probe.truncation);
        if (!(bound <= share)) return 0;
        for (uint32_t degree = 1; degree < Top; ++degree) {
            const double lower = bound_at(degree, node.truncation[degree - 1]);
            if (lower <= share) {
                bound = lower;
                return degree;
            }
        }
        return Top;
    };
    const uint32_t degree = degrees_ == order
                                ? least_degree(std::integral_constant<uint32_t, order>{})
                                : least_degree(std::integral_constant<uint32_t, few_degrees>{});
    if (degree == 0) return false;

    double value;
    if constexpr (D == 3) {
        // The irregular harmonics of r / R degree by degree: those of one
        // degree depend on the two degrees before alone, so they are worked
        // out side by side (real and imaginary parts apart), and their
        // products with the moments go to two alternating partial sums.
        // (far_field_kernel.h does the same for several points at once.)
        const double x = r[0] * node.inverse_radius, y = r[1] * node.inverse_radius,
                     z = r[2] * node.inverse_radius;
        const double inverse2 = 1 / (x * x + y * y + z * z);
        double re[order + 1], im[order + 1], before_re[order + 1], before_im[order + 1];
        re[0] = std::sqrt(inverse2), im[0] = 0, before_re[0] = 0, before_im[0] = 0;
        double sums[2] = {0, 0};
        for (uint32_t l = 1; l <= degree; ++l) {
            const double f = -double(2 * l - 1) * inverse2;
            const double diagonal_re = f * (x * re[l - 1] - y * im[l - 1]);
            const double diagonal_im = f * (x * im[l - 1] + y * re[l - 1]);
            const double a = double(2 * l - 1) * z;
            for (uint32_t m = 0; m < l; ++m) {
                const double c = -(double(l - 1) * double(l - 1) - double(m) * double(m));
                const double next_re = inverse2 * (a * re[m] + c * before_re[m]);
                const double next_im = inverse2 * (a * im[m] + c * before_im[m]);
                before_re[m] = re[m], before_im[m] = im[m];
                re[m] = next_re, im[m] = next_im;
            }
            re[l] = diagonal_re, im[l] = diagonal_im, before_re[l] = 0, before_im[l] = 0;
            const double *row = moments(index) + 2 * (harmonic(l, 0) - 1);
            for (uint32_t m = 0; m <= l; ++m)
                sums[m & 1] += row[2 * m] * re[m] - row[2 * m + 1] * im[m];
        }
        const double sum = sums[0] + sums[1];
        value = 0.5 * sum; // the terms are half solid angles
    } else {
        value = laurent_value(moments(index), degree, r[0] * node.inverse_radius,
                              r[1] * node.inverse_radius);
    }
    if (!std::isfinite(value)) return false;
    *sigma = T(value) + *sigma;
    budget->left = (budget->left - bound) * (1 - 0x1p-50);
    budget->weight -= weight;
    return true;
}

namespace {

// The lanes (8, 4 or 2) that fit `count` points best, at most `width`.
inline uint32_t lanes_for(uint32_t count, uint32_t width) {
    return count > 4 && width >= 8 ? 8 : (count > 2 && width >= 4 ? 4 : 2);
}

} // namespace

template <typename T, uint32_t D>
uint32_t FarField<T, D>::decide(uint32_t index, uint32_t points, const Vec *p, const Reach *reach,
                                double *distance, Budget *budget, Expansion *expansions) const {
    const Probe &probe = probes_[index];
    const Node &node = nodes_[index]; // (not read unless a point is beyond the reaches)
    double data[D + 6];
    for (uint32_t j = 0; j < D; ++j)
        data[j] = probe.centre[j];
    data[D] = probe.radius, data[D + 1] = probe.area, data[D + 2] = probe.rounding;
    data[D + 3] = probe.truncation, data[D + 4] = probe.reach2[0], data[D + 5] = probe.reach2[1];
    const uint32_t width = vector_lanes();
    uint32_t fits = 0;
    // The points in groups of the lanes that fit them best; a group's spare
    // lanes repeat its first point.
    while (points != 0) {
        const uint32_t lanes = lanes_for(uint32_t(__builtin_popcount(points)), width);
        uint32_t which[8], n = 0;
        for (; n < lanes && points != 0; ++n, points &= points - 1)
            which[n] = uint32_t(__builtin_ctz(points));
        alignas(64) double coordinates[D][8], truncation[8], rounding[8], distances[8], lefts[8],
            weights[8], offsets[D][8], degrees[8], bounds[8], fit_weights[8];
        for (uint32_t i = 0; i < lanes; ++i) {
            const uint32_t k = which[i < n ? i : 0];
            for (uint32_t j = 0; j < D; ++j)
                coordinates[j][i] = coordinate(p[k], j);
            truncation[i] = reach[k].truncation, rounding[i] = reach[k].rounding;
            distances[i] = distance[k], lefts[i] = budget[k].left, weights[i] = budget[k].weight;
        }
        const double *point[D];
        double *offset[D];
        for (uint32_t j = 0; j < D; ++j)
            point[j] = coordinates[j], offset[j] = offsets[j];
        // (The degrees in use as a constant: the loops over them unrolled.)
        auto decide_to = [&](auto top) {
            constexpr uint32_t Top = decltype(top)::value;
#define QUOR_DECIDE(set)                                                                           \
    set::decide_lanes<D, Top>(data, node.truncation, &node.inverse_radius, margin, moments(index), \
                              stride_ * sizeof(double), point, truncation, rounding, distances,    \
                              lefts, weights, offset, degrees, bounds, fit_weights)
#if QUOR_WIDE_LANES
            if (lanes == 8) return QUOR_DECIDE(widest);
            if (lanes == 4) return QUOR_DECIDE(wide);
#endif
            return QUOR_DECIDE(baseline);
#undef QUOR_DECIDE
        };
        const uint32_t mask = degrees_ == order
                                  ? decide_to(std::integral_constant<uint32_t, order>{})
                                  : decide_to(std::integral_constant<uint32_t, few_degrees>{});
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = which[i];
            distance[k] = distances[i];
            budget[k].weight = weights[i];
            if (!(mask >> i & 1)) continue;
            Expansion &e = expansions[k];
            for (uint32_t j = 0; j < D; ++j)
                e.offset[j] = offsets[j][i];
            e.degree = degrees[i], e.bound = bounds[i], e.weight = fit_weights[i];
            fits |= 1u << k;
        }
    }
    return fits;
}

template <typename T, uint32_t D>
void FarField<T, D>::evaluate(uint32_t index, uint32_t points, const Expansion *expansions,
                              double *values) const {
    // The points in groups of the lanes that fit them best; a group's spare
    // lanes repeat its first point.
    const uint32_t width = vector_lanes();
    while (points != 0) {
        const uint32_t lanes = lanes_for(uint32_t(__builtin_popcount(points)), width);
        uint32_t which[8], n = 0;
        for (; n < lanes && points != 0; ++n, points &= points - 1)
            which[n] = uint32_t(__builtin_ctz(points));
        alignas(64) double offsets[D][8], degrees[8], out[8];
        double least = order, most = 0;
        for (uint32_t i = 0; i < lanes; ++i) {
            const Expansion &e = expansions[which[i < n ? i : 0]];
            for (uint32_t j = 0; j < D; ++j)
                offsets[j][i] = e.offset[j];
            degrees[i] = e.degree;
            least = std::min(least, degrees[i]), most = std::max(most, degrees[i]);
        }
        const uint32_t low = uint32_t(least), high = uint32_t(most);
#define QUOR_EVALUATE(set)                                                                         \
    if constexpr (D == 3)                                                                          \
        set::expansion_values<order>(moments(index), low, high, offsets[0], offsets[1],            \
                                     offsets[D - 1], degrees, out);                                \
    else                                                                                           \
        set::laurent_values<order>(moments(index), low, high, offsets[0], offsets[1], degrees, out)
#if QUOR_WIDE_LANES
        if (lanes == 8) {
            QUOR_EVALUATE(widest);
        } else if (lanes == 4) {
            QUOR_EVALUATE(wide);
        } else
#endif
        {
            QUOR_EVALUATE(baseline);
        }
#undef QUOR_EVALUATE
        for (uint32_t i = 0; i < n; ++i)
            values[which[i]] = out[i];
    }
}

template <typename T, uint32_t D>
bool FarField<T, D>::take(const Expansion &expansion, double value, T *sigma,
                          Budget *budget) const {
    if (!std::isfinite(value)) return false;
    *sigma = T(value) + *sigma;
    budget->left = (budget->left - expansion.bound) * (1 - 0x1p-50);
    budget->weight -= expansion.weight;
    return true;
}

template class FarField<float, 2>;
template class FarField<double, 2>;
template class FarField<float, 3>;
template class FarField<double, 3>;

} // namespace quor
