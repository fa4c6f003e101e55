#include "closing_strips.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quor {

namespace {

constexpr double two_pi = 6.283185307179586;

// Two doubles operated on together: one SSE2 register where there is one, else
// two scalars. Either way each lane sees the same correctly rounded operations,
// so results do not depend on which is used.
#if defined(__SSE2__)
struct Pair {
    __m128d v;
};
inline Pair pair(double a, double b) { return {_mm_set_pd(b, a)}; }
inline Pair splat(double a) { return {_mm_set1_pd(a)}; }
inline Pair operator+(Pair a, Pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline Pair operator-(Pair a, Pair b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) { return {_mm_mul_pd(a.v, b.v)}; }
inline Pair sqrt(Pair a) { return {_mm_sqrt_pd(a.v)}; }
inline Pair abs(Pair a) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }
// Masks: all bits set in a lane where a comparison holds.
inline Pair operator>(Pair a, Pair b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline Pair operator>=(Pair a, Pair b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline Pair operator<=(Pair a, Pair b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline Pair operator&(Pair a, Pair b) { return {_mm_and_pd(a.v, b.v)}; }
inline Pair operator|(Pair a, Pair b) { return {_mm_or_pd(a.v, b.v)}; }
inline Pair operator!(Pair mask) {
    return {_mm_xor_pd(mask.v, _mm_castsi128_pd(_mm_set1_epi64x(-1)))};
}
// mask ? a : b, lane by lane.
inline Pair select(Pair mask, Pair a, Pair b) {
    return {_mm_or_pd(_mm_and_pd(mask.v, a.v), _mm_andnot_pd(mask.v, b.v))};
}
inline double lane(Pair a, int i) {
    double out[2];
    _mm_storeu_pd(out, a.v);
    return out[i];
}
// 2^-e for m = f 2^e, 1 <= f < 2, from the exponent bits (2^1023 for m below the
// normal range; not finite or 0 for m not finite, which the caller detects).
inline Pair inverse_power_of_two(Pair m) {
    const __m128i exponent =
        _mm_and_si128(_mm_castpd_si128(m.v), _mm_set1_epi64x(0x7FF0000000000000ll));
    return {_mm_castsi128_pd(_mm_sub_epi64(_mm_set1_epi64x(0x7FE0000000000000ll), exponent))};
}
#else
struct Pair {
    double v[2];
};
inline Pair pair(double a, double b) { return {{a, b}}; }
inline Pair splat(double a) { return {{a, a}}; }
template <typename F> inline Pair each(Pair a, Pair b, F f) {
    return {{f(a.v[0], b.v[0]), f(a.v[1], b.v[1])}};
}
inline double mask_of(bool c) {
    const uint64_t bits = c ? ~uint64_t(0) : 0;
    double m;
    std::memcpy(&m, &bits, sizeof m);
    return m;
}
inline uint64_t bits_of(double a) {
    uint64_t b;
    std::memcpy(&b, &a, sizeof b);
    return b;
}
inline double from_bits(uint64_t b) {
    double a;
    std::memcpy(&a, &b, sizeof a);
    return a;
}
inline Pair operator+(Pair a, Pair b) { return each(a, b, [](double x, double y) { return x + y; }); }
inline Pair operator-(Pair a, Pair b) { return each(a, b, [](double x, double y) { return x - y; }); }
inline Pair operator*(Pair a, Pair b) { return each(a, b, [](double x, double y) { return x * y; }); }
inline Pair sqrt(Pair a) { return {{std::sqrt(a.v[0]), std::sqrt(a.v[1])}}; }
inline Pair abs(Pair a) { return {{std::fabs(a.v[0]), std::fabs(a.v[1])}}; }
inline Pair operator>(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return mask_of(x > y); });
}
inline Pair operator>=(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return mask_of(x >= y); });
}
inline Pair operator<=(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return mask_of(x <= y); });
}
inline Pair operator&(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return from_bits(bits_of(x) & bits_of(y)); });
}
inline Pair operator|(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return from_bits(bits_of(x) | bits_of(y)); });
}
inline Pair operator!(Pair mask) {
    return {{from_bits(~bits_of(mask.v[0])), from_bits(~bits_of(mask.v[1]))}};
}
inline Pair select(Pair mask, Pair a, Pair b) {
    Pair out;
    for (int i = 0; i < 2; ++i)
        out.v[i] = bits_of(mask.v[i]) ? a.v[i] : b.v[i];
    return out;
}
inline double lane(Pair a, int i) { return a.v[i]; }
inline Pair inverse_power_of_two(Pair m) {
    Pair out;
    for (int i = 0; i < 2; ++i)
        out.v[i] = from_bits(0x7FE0000000000000ull - (bits_of(m.v[i]) & 0x7FF0000000000000ull));
    return out;
}
#endif

// floor(angle / (pi / 2)) for the angle in (-pi, pi] of re + i im (-0 counting
// as +0), or one less at the quadrants' edges: -2, -1, 0 or 1.
inline Pair quadrant(Pair re, Pair im) {
    const Pair zero = splat(0), right = re > zero;
    return select(im >= zero, select(right, splat(0), splat(1)),
                  select(right, splat(-1), splat(-2)));
}

inline double inverse_power_of_two(double m) { return lane(inverse_power_of_two(splat(m)), 0); }

template <typename T> inline double largest_magnitude(const Vec2<T> &v) {
    return std::max(std::fabs(double(v.x)), std::fabs(double(v.y)));
}
template <typename T> inline double largest_magnitude(const Vec3<T> &v) {
    return std::max({std::fabs(double(v.x)), std::fabs(double(v.y)), std::fabs(double(v.z))});
}

} // namespace

template <typename T, uint32_t D>
ClosingStrips<T, D>::ClosingStrips(std::vector<Vec> trails, std::vector<uint32_t> starts,
                                   std::vector<int32_t> weights)
    : points_(std::move(trails)), starts_(std::move(starts)), weights_(std::move(weights)) {
    double largest = 0;
    for (const Vec &v : points_)
        largest = std::max(largest, largest_magnitude(v));
    if (largest > 0) scale_ = inverse_power_of_two(largest);
}

template <typename T, uint32_t D> size_t ClosingStrips<T, D>::memory_bytes() const {
    return points_.capacity() * sizeof(Vec) + starts_.capacity() * sizeof(uint32_t) +
           weights_.capacity() * sizeof(int32_t);
}

// 3D. With A = u - p and B = v - p (scaled by scale_, exactly), the strip's half
// solid angle is the argument of Z = D + i N, where (the apex formula of the
// triangle terms with c / |c| = -x, times |A| |B| > 0)
//   N = A.z B.y - A.y B.z,  D = s_A s_B + A.y B.y + A.z B.z,  s = |A| - A.x.
// s is taken as num / den without cancellation (num = A.y^2 + A.z^2 over
// den = |A| + A.x when A.x > 0, else num = |A| - A.x over 1), and Z is used
// times den_A den_B > 0:  Z' = nn + (dot + i N) dd.
//
// Rounding. Every component of Z' is a short sum of products of the inputs, so
// its error is at most a few eps (of double; the inputs' own rounding in T, A
// being formed in T, counts a few eps of T) times S = nn + (|dot| + |N|) dd,
// which bounds those products. A factor counts only when S <= 16 (|Re Z'| +
// |Im Z'|): its argument is then within about 16 * 8 eps of the exact one (S
// grows past that bound only within about 1/16 of a strip's length of the
// boundary edge itself, where the mesh's own terms are as ill-conditioned).
// Each complex product adds at most 3 eps of double to the argument, and the
// rescaling by powers of two none. So each strip adds at most about 128 eps (T)
// to the half angle, 20 eps to the winding number: with at most one strip per
// eight simplices, below the plain sum's own bound of a few eps per simplex.
//
// Turns. With arguments in (-pi, pi] and k = quadrant(), the product P' = P Z
// satisfies arg P + arg Z = arg P' + 2 pi t with t in {-1, 0, 1}, and
// k(P) + k(Z) - k(P') - 4 t lies in [-2, 1] whatever the rounding (each k is its
// argument over pi / 2 less something in [0, 1], and the product's rounding
// moves the argument by far less than a quadrant); so t is read off exactly.
template <typename T, uint32_t D>
template <uint32_t L>
void ClosingStrips<T, D>::winding_numbers(const Vec *p, uint32_t count, double *value,
                                          bool *certain) const {
    if constexpr (D == 2) {
        (void)L;
        for (uint32_t i = 0; i < count; ++i) {
            double sigma = 0;
            for (size_t k = 0; k < points_.size(); ++k) {
                // The angle from -x to v - p is the direction from v to p.
                const T dy = p[i].y - points_[k].y, dx = p[i].x - points_[k].x;
                if (dx == T(0) && dy == T(0)) continue; // p at v: the term is 0
                sigma = double(weights_[k]) * std::atan2(double(dy), double(dx)) + sigma;
            }
            value[i] = sigma / two_pi;
            certain[i] = true;
        }
    } else {
        // L points in L / 2 pairs of lanes (a lone point fills both lanes).
        constexpr uint32_t P = (L + 1) / 2;
        Pair px[P], py[P], pz[P];
        for (uint32_t i = 0; i < P; ++i) {
            const Vec &a = p[std::min(2 * i, count - 1)], &b = p[std::min(2 * i + 1, count - 1)];
            px[i] = pair(a.x, b.x), py[i] = pair(a.y, b.y), pz[i] = pair(a.z, b.z);
        }
        Pair re[P], im[P], k[P], turns[P], bad[P];
        for (uint32_t i = 0; i < P; ++i)
            re[i] = splat(1), im[i] = k[i] = turns[i] = bad[i] = splat(0);
        const Pair scale = splat(scale_), zero = splat(0), one = splat(1), sixteen = splat(16);
        const Pair tiny = splat(0x1p-600), lowest = splat(0x1p-400), highest = splat(0x1p400);
        for (size_t trail = 0; trail + 1 < starts_.size(); ++trail) {
            Pair ay[P], az[P], num[P], den[P]; // the trail's previous vertex
            for (uint32_t i = 0; i < P; ++i)
                ay[i] = az[i] = num[i] = den[i] = zero;
            for (uint32_t j = starts_[trail]; j < starts_[trail + 1]; ++j) {
                const Pair ux = splat(points_[j].x), uy = splat(points_[j].y);
                const Pair uz = splat(points_[j].z);
                for (uint32_t i = 0; i < P; ++i) {
                    // u - p in double (in T for doubles, as the ray test forms
                    // it), scaled exactly.
                    const Pair x = (ux - px[i]) * scale, y = (uy - py[i]) * scale;
                    const Pair z = (uz - pz[i]) * scale;
                    const Pair rho2 = y * y + z * z, r2 = x * x + rho2;
                    // Far enough from 0 and infinity for every product below.
                    bad[i] = bad[i] | !((r2 >= lowest) & (r2 <= highest));
                    const Pair r = sqrt(r2), ahead = x > zero;
                    const Pair bnum = select(ahead, rho2, r - x), bden = select(ahead, r + x, one);
                    if (j > starts_[trail]) {
                        const Pair n = az[i] * y - ay[i] * z, dot = ay[i] * y + az[i] * z;
                        const Pair nn = num[i] * bnum, dd = den[i] * bden;
                        const Pair zr = nn + dot * dd, zi = n * dd;
                        const Pair size = abs(zr) + abs(zi);
                        const Pair bound = nn + (abs(dot) + abs(n)) * dd;
                        bad[i] = bad[i] | !((bound <= sixteen * size) & (size >= tiny));
                        const Pair pr = re[i] * zr - im[i] * zi, pi = re[i] * zi + im[i] * zr;
                        const Pair kp = quadrant(pr, pi), kt = k[i] + quadrant(zr, zi) - kp;
                        turns[i] = turns[i] + (select(kt >= splat(2), one, zero) -
                                               select(kt <= splat(-3), one, zero));
                        k[i] = kp;
                        const Pair s = inverse_power_of_two(select(abs(pr) > abs(pi), abs(pr),
                                                                   abs(pi)));
                        re[i] = pr * s, im[i] = pi * s;
                    }
                    ay[i] = y, az[i] = z, num[i] = bnum, den[i] = bden;
                }
            }
        }
        for (uint32_t l = 0; l < count; ++l) {
            const double r = lane(re[l / 2], l % 2), i = lane(im[l / 2], l % 2);
            certain[l] = lane(bad[l / 2], l % 2) == 0 && std::isfinite(r) && std::isfinite(i) &&
                         !(r == 0 && i == 0);
            value[l] = lane(turns[l / 2], l % 2) + std::atan2(i + 0.0, r) / two_pi;
        }
    }
}

#define QUOR_INSTANTIATE(T, D)                                                                     \
    template class ClosingStrips<T, D>;                                                            \
    template void ClosingStrips<T, D>::winding_numbers<1>(const Vec *, uint32_t, double *,         \
                                                          bool *) const;                           \
    template void ClosingStrips<T, D>::winding_numbers<ClosingStrips<T, D>::batch>(                \
        const Vec *, uint32_t, double *, bool *) const;
QUOR_INSTANTIATE(float, 2)
QUOR_INSTANTIATE(double, 2)
QUOR_INSTANTIATE(float, 3)
QUOR_INSTANTIATE(double, 3)
#undef QUOR_INSTANTIATE

} // namespace quor
