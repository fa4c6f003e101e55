#include "closing_strips.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Four- and eight-lane kernels for x86-64 CPUs with AVX2 and AVX-512, chosen at
// run time; the library itself is built for the baseline instruction set.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUOR_WIDE_LANES 1
#include <immintrin.h>
#else
#define QUOR_WIDE_LANES 0
#endif

namespace quor {

namespace {

constexpr double two_pi = 6.283185307179586;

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
// plain sum's own bound of a few eps per simplex.
//
// Turns. With arguments in (-pi, pi] (-0 counting as +0) and |arg Z| <= pi, the
// product P' = P Z passes the negative real axis, adding a turn, exactly when
// Im Z >= 0, Im P >= 0 and Im P' < 0 (a turn less when all three signs are
// reversed). Under rounding the test stays exact: where the sum of the two
// arguments is near 0 or +-pi with P and Z on either side, the two products
// forming Im P' have one sign, so that its sign is the exact one.
namespace baseline {

// Two doubles operated on together: one SSE2 register where there is one, else
// two scalars. Either way each lane sees the same correctly rounded operations,
// so results do not depend on which is used. Masks have all bits set in a lane
// where a comparison holds; counters hold an int64 per lane.
#if defined(__SSE2__)
struct Pair {
    static constexpr uint32_t lanes = 2;
    __m128d v;
};
inline Pair load(const double *a) {
    return {_mm_loadu_pd(a)};
}
inline Pair splat(double a) {
    return {_mm_set1_pd(a)};
}
inline Pair operator+(Pair a, Pair b) {
    return {_mm_add_pd(a.v, b.v)};
}
inline Pair operator-(Pair a, Pair b) {
    return {_mm_sub_pd(a.v, b.v)};
}
inline Pair operator*(Pair a, Pair b) {
    return {_mm_mul_pd(a.v, b.v)};
}
inline Pair sqrt(Pair a) {
    return {_mm_sqrt_pd(a.v)};
}
inline Pair abs(Pair a) {
    return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)};
}
inline Pair max(Pair a, Pair b) {
    return {_mm_max_pd(a.v, b.v)};
}
inline Pair operator>(Pair a, Pair b) {
    return {_mm_cmpgt_pd(a.v, b.v)};
}
inline Pair operator>=(Pair a, Pair b) {
    return {_mm_cmpge_pd(a.v, b.v)};
}
inline Pair operator|(Pair a, Pair b) {
    return {_mm_or_pd(a.v, b.v)};
}
// The turn counter after a factor (see Turns above): for masks ccw, up and next,
// counter + 1 where ccw, up and not next, counter - 1 where none of ccw and up
// but next, that is counter - (ccw == up ? up - next : 0) with masks as -1.
inline Pair turn(Pair counter, Pair ccw, Pair up, Pair next) {
    const __m128i step = _mm_sub_epi64(_mm_castpd_si128(up.v), _mm_castpd_si128(next.v));
    const __m128i same = _mm_castpd_si128(_mm_xor_pd(ccw.v, up.v));
    return {
        _mm_castsi128_pd(_mm_sub_epi64(_mm_castpd_si128(counter.v), _mm_andnot_si128(same, step)))};
}
inline double lane(Pair a, int i) {
    double out[2];
    _mm_storeu_pd(out, a.v);
    return out[i];
}
inline int64_t counter_lane(Pair a, int i) {
    int64_t out[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_castpd_si128(a.v));
    return out[i];
}
// 2^-e for m = f 2^e, 1 <= f < 2, from the exponent bits (2^1023 for m below the
// normal range; not finite or 0 for m not finite).
inline Pair inverse_power_of_two(Pair m) {
    const __m128i exponent =
        _mm_and_si128(_mm_castpd_si128(m.v), _mm_set1_epi64x(0x7FF0000000000000ll));
    return {_mm_castsi128_pd(_mm_sub_epi64(_mm_set1_epi64x(0x7FE0000000000000ll), exponent))};
}
#else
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
inline double mask_of(bool c) {
    return from_bits(c ? ~uint64_t(0) : 0);
}
struct Pair {
    static constexpr uint32_t lanes = 2;
    double v[2];
};
template <typename F> inline Pair each(Pair a, Pair b, F f) {
    return {{f(a.v[0], b.v[0]), f(a.v[1], b.v[1])}};
}
inline Pair load(const double *a) {
    return {{a[0], a[1]}};
}
inline Pair splat(double a) {
    return {{a, a}};
}
inline Pair operator+(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return x + y; });
}
inline Pair operator-(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return x - y; });
}
inline Pair operator*(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return x * y; });
}
inline Pair sqrt(Pair a) {
    return {{std::sqrt(a.v[0]), std::sqrt(a.v[1])}};
}
inline Pair abs(Pair a) {
    return {{std::fabs(a.v[0]), std::fabs(a.v[1])}};
}
// As maxpd: the second operand where either is NaN.
inline Pair max(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return x > y ? x : y; });
}
inline Pair operator>(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return mask_of(x > y); });
}
inline Pair operator>=(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return mask_of(x >= y); });
}
inline Pair operator|(Pair a, Pair b) {
    return each(a, b, [](double x, double y) { return from_bits(bits_of(x) | bits_of(y)); });
}
inline Pair turn(Pair counter, Pair ccw, Pair up, Pair next) {
    Pair out;
    for (int i = 0; i < 2; ++i) {
        const uint64_t step = bits_of(up.v[i]) - bits_of(next.v[i]);
        const uint64_t same = ~(bits_of(ccw.v[i]) ^ bits_of(up.v[i]));
        out.v[i] = from_bits(bits_of(counter.v[i]) - (same & step));
    }
    return out;
}
inline double lane(Pair a, int i) {
    return a.v[i];
}
inline int64_t counter_lane(Pair a, int i) {
    return int64_t(bits_of(a.v[i]));
}
inline Pair inverse_power_of_two(Pair m) {
    Pair out;
    for (int i = 0; i < 2; ++i)
        out.v[i] = from_bits(0x7FE0000000000000ull - (bits_of(m.v[i]) & 0x7FF0000000000000ull));
    return out;
}
#endif

using Pack = Pair;
#include "closing_strips_kernel.h"

inline double inverse_power_of_two(double m) {
    return lane(inverse_power_of_two(splat(m)), 0);
}

} // namespace baseline

#if QUOR_WIDE_LANES
#pragma GCC push_options
#pragma GCC target("avx2")
namespace wide {

// Four doubles in one AVX2 register, with the same operations as Pair.
struct Quad {
    static constexpr uint32_t lanes = 4;
    __m256d v;
};
inline Quad load(const double *a) {
    return {_mm256_loadu_pd(a)};
}
inline Quad splat(double a) {
    return {_mm256_set1_pd(a)};
}
inline Quad operator+(Quad a, Quad b) {
    return {_mm256_add_pd(a.v, b.v)};
}
inline Quad operator-(Quad a, Quad b) {
    return {_mm256_sub_pd(a.v, b.v)};
}
inline Quad operator*(Quad a, Quad b) {
    return {_mm256_mul_pd(a.v, b.v)};
}
inline Quad sqrt(Quad a) {
    return {_mm256_sqrt_pd(a.v)};
}
inline Quad abs(Quad a) {
    return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)};
}
inline Quad max(Quad a, Quad b) {
    return {_mm256_max_pd(a.v, b.v)};
}
inline Quad operator>(Quad a, Quad b) {
    return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OS)};
}
inline Quad operator>=(Quad a, Quad b) {
    return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OS)};
}
inline Quad operator|(Quad a, Quad b) {
    return {_mm256_or_pd(a.v, b.v)};
}
inline Quad turn(Quad counter, Quad ccw, Quad up, Quad next) {
    const __m256i step = _mm256_sub_epi64(_mm256_castpd_si256(up.v), _mm256_castpd_si256(next.v));
    const __m256i same = _mm256_castpd_si256(_mm256_xor_pd(ccw.v, up.v));
    return {_mm256_castsi256_pd(
        _mm256_sub_epi64(_mm256_castpd_si256(counter.v), _mm256_andnot_si256(same, step)))};
}
inline double lane(Quad a, int i) {
    double out[4];
    _mm256_storeu_pd(out, a.v);
    return out[i];
}
inline int64_t counter_lane(Quad a, int i) {
    int64_t out[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_castpd_si256(a.v));
    return out[i];
}
inline Quad inverse_power_of_two(Quad m) {
    const __m256i exponent =
        _mm256_and_si256(_mm256_castpd_si256(m.v), _mm256_set1_epi64x(0x7FF0000000000000ll));
    return {
        _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_set1_epi64x(0x7FE0000000000000ll), exponent))};
}

using Pack = Quad;
#include "closing_strips_kernel.h"

} // namespace wide
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
namespace widest {

// Eight doubles in one AVX-512 register, with the same operations as Pair
// (masks kept as vectors, as there).
struct Oct {
    static constexpr uint32_t lanes = 8;
    __m512d v;
};
inline Oct load(const double *a) {
    return {_mm512_loadu_pd(a)};
}
inline Oct splat(double a) {
    return {_mm512_set1_pd(a)};
}
inline Oct operator+(Oct a, Oct b) {
    return {_mm512_add_pd(a.v, b.v)};
}
inline Oct operator-(Oct a, Oct b) {
    return {_mm512_sub_pd(a.v, b.v)};
}
inline Oct operator*(Oct a, Oct b) {
    return {_mm512_mul_pd(a.v, b.v)};
}
// (The masked forms, all lanes set: the plain ones start from an undefined
// register, which GCC 12 warns about.)
inline Oct sqrt(Oct a) {
    return {_mm512_mask_sqrt_pd(a.v, 0xFF, a.v)};
}
inline Oct abs(Oct a) {
    return {_mm512_andnot_pd(_mm512_set1_pd(-0.0), a.v)};
}
inline Oct max(Oct a, Oct b) {
    return {_mm512_mask_max_pd(a.v, 0xFF, a.v, b.v)};
}
inline Oct mask(__mmask8 m) {
    return {_mm512_castsi512_pd(_mm512_movm_epi64(m))};
}
inline Oct operator>(Oct a, Oct b) {
    return mask(_mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OS));
}
inline Oct operator>=(Oct a, Oct b) {
    return mask(_mm512_cmp_pd_mask(a.v, b.v, _CMP_GE_OS));
}
inline Oct operator|(Oct a, Oct b) {
    return {_mm512_or_pd(a.v, b.v)};
}
inline Oct turn(Oct counter, Oct ccw, Oct up, Oct next) {
    const __m512i step = _mm512_sub_epi64(_mm512_castpd_si512(up.v), _mm512_castpd_si512(next.v));
    const __m512d kept = _mm512_andnot_pd(_mm512_xor_pd(ccw.v, up.v), _mm512_castsi512_pd(step));
    return {_mm512_castsi512_pd(
        _mm512_sub_epi64(_mm512_castpd_si512(counter.v), _mm512_castpd_si512(kept)))};
}
inline double lane(Oct a, int i) {
    double out[8];
    _mm512_storeu_pd(out, a.v);
    return out[i];
}
inline int64_t counter_lane(Oct a, int i) {
    int64_t out[8];
    _mm512_storeu_si512(out, _mm512_castpd_si512(a.v));
    return out[i];
}
inline Oct inverse_power_of_two(Oct m) {
    const __m512i exponent =
        _mm512_and_si512(_mm512_castpd_si512(m.v), _mm512_set1_epi64(0x7FF0000000000000ll));
    return {
        _mm512_castsi512_pd(_mm512_sub_epi64(_mm512_set1_epi64(0x7FE0000000000000ll), exponent))};
}

using Pack = Oct;
#include "closing_strips_kernel.h"

} // namespace widest
#pragma GCC pop_options
#endif

// The most lanes this CPU offers (2, 4 or 8), and the most that may be used.
uint32_t lanes_available() {
#if QUOR_WIDE_LANES
    static const uint32_t lanes =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
            ? 8
            : (__builtin_cpu_supports("avx2") ? 4 : 2);
    return lanes;
#else
    return 2;
#endif
}
uint32_t lanes_allowed = 8;

template <typename T> inline double coordinate(const Vec2<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : v.y);
}
template <typename T> inline double coordinate(const Vec3<T> &v, uint32_t k) {
    return double(k == 0 ? v.x : (k == 1 ? v.y : v.z));
}

} // namespace

uint32_t use_strip_lanes(uint32_t most) {
    lanes_allowed = most;
    return std::min(most, lanes_available());
}

template <typename T, uint32_t D>
ClosingStrips<T, D>::ClosingStrips(const std::vector<Vec> &trails, std::vector<uint32_t> starts,
                                   std::vector<int32_t> weights)
    : starts_(std::move(starts)), weights_(std::move(weights)) {
    double largest = 0;
    for (const Vec &v : trails)
        for (uint32_t k = 0; k < D; ++k)
            largest = std::max(largest, std::fabs(coordinate(v, k)));
    if (largest > 0) scale_ = baseline::inverse_power_of_two(largest);
    coords_.reserve(size_t(D) * trails.size());
    for (const Vec &v : trails)
        for (uint32_t k = 0; k < D; ++k)
            coords_.push_back(coordinate(v, k) * scale_);
}

template <typename T, uint32_t D> size_t ClosingStrips<T, D>::memory_bytes() const {
    return coords_.capacity() * sizeof(double) + starts_.capacity() * sizeof(uint32_t) +
           weights_.capacity() * sizeof(int32_t);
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
                sigma = double(weights_[k]) * std::atan2(dy, dx) + sigma;
            }
            value[i] = sigma / two_pi;
            certain[i] = true;
        }
    } else {
#if QUOR_WIDE_LANES
        // The same values whichever is used; wider lanes pay from more points on.
        const uint32_t lanes = std::min(lanes_allowed, lanes_available());
        if (L >= 8 && count >= 5 && lanes >= 8) {
            widest::strip_winding_numbers<T, L>(coords_.data(), starts_.data(), starts_.size(),
                                                scale, p, count, value, certain);
            return;
        }
        if (L >= 4 && count >= 3 && lanes >= 4) {
            wide::strip_winding_numbers<T, L>(coords_.data(), starts_.data(), starts_.size(), scale,
                                              p, count, value, certain);
            return;
        }
#endif
        baseline::strip_winding_numbers<T, L>(coords_.data(), starts_.data(), starts_.size(), scale,
                                              p, count, value, certain);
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
