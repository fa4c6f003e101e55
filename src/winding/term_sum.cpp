#include "term_sum.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vector_lanes.h"
#include "winding_terms.h"

namespace quor {

namespace {

// The terms. With a, b, c the corners minus p (in double: float corners convert
// exactly, and each difference rounds once), the triangle's half solid angle is
// the argument of
//   Z = den + i num,   num = a . (b x c),
//   den = |a| |b| |c| + (a . b) |c| + (b . c) |a| + (c . a) |b|,
// half_solid_angle's numerator and denominator times |a| |b| |c| > 0. Both are
// of degree 1 in each of a, b and c, so each vector may be scaled by a positive
// factor of its own without changing the argument: by the power of two that
// brings its largest coordinate into [1, 2), exactly (a coordinate pushed
// below the normal range on the way is below 2^-1022 of the largest, far below
// its rounding). Then every length lies in [1, 2 sqrt 3), no product over- or
// underflows whatever the triangle's size and distance, and Z is 0 only where
// a vector is (a corner at p: the term is 0, so the factor is 1) or where it
// cancels exactly (p on an edge, where the term has no value); it is not finite
// only for corners that are not (factor 1 too, rather than a product spoilt
// for the other triangles: the hierarchy has no such corners). Z itself is then
// brought to a largest part in [1, 2) by a power of two, so that 1 <= |Z| <
// 2 sqrt 2: a factor never shrinks the running product P, and rescaled to a
// largest part in [1, 2) every 64 factors, |P| stays in [1, 2^98): neither P
// nor the product of the eight lanes' P (below 2^784) leaves the normal range.
//
// The sum. Triangle i goes to lane i % sum_lanes, whose P = Z_i Z_{i+8} ...
// (from 1) has the lane's terms' sum as its argument plus 2 pi times the turns
// counted by turn() (vector_pack.h). The lanes' products are then multiplied
// in a fixed tree, counting turns the same way, and one atan2 gives the rest:
// the order of every operation is the same for 2, 4 or 8 lanes per vector.
//
// Rounding (eps = 2^-52, of double; first order). With lengths within 1.25 eps
// and dot products within 1.5 eps |a| |b|, each of den's four terms is within
// 5 eps |a| |b| |c|, and the additions of partial sums up to 4 |a| |b| |c| add
// 4.5 eps: den is within 19 eps |a| |b| |c|. num is within 2.5 eps of
// sum_i |a_i| (|b_j c_k| + |b_k c_j|) <= sqrt 2 |a| |b| |c|, 3.6 eps. So arg Z is
// within 20 eps / |Z^| of the exact term, where
//   |Z^| = |Z| / (|a| |b| |c|) = sqrt(2 (1 + a^.b^) (1 + b^.c^) (1 + c^.a^)) <= 4
// (hats: unit vectors): the term's own conditioning, which vanishes only as p
// nears an edge and which half_solid_angle's normalised form shares in
// double. Each complex product (one per triangle, seven in the tree) is
// within 2 sqrt 2 * eps / 2 relative, so adds 1.5 eps to the argument;
// scalings by powers of two add nothing, atan2 2 eps, and the turns 2 pi times
// whole numbers, rounded with the sum. In all, per term 20 eps / |Z^| + 1.5 eps
// (6.5 eps where the term is best conditioned), and 13 eps per call: as
// accurate as the sum of double atan2 terms (and measured far within it). The turn count is exact
// (turn()); only where p lies within rounding of a triangle itself (in its plane and inside it, so
// that the term is near +-pi and the sign of num is not certain) may a term
// come out 2 pi off, as the plain sum's does there too.
constexpr uint32_t sum_lanes = 8;

#define QUOR_VECTOR_KERNEL "term_sum_kernel.h"
#include "vector_kernels.h"
#undef QUOR_VECTOR_KERNEL

} // namespace

template <typename T>
double half_solid_angle_sum(const Vec3<T> *corners, uint32_t count, Vec3<T> p) {
    if (count == 0) return 0;
#if QUOR_WIDE_LANES
    // The same values whichever is used. Wider lanes pay from more triangles on
    // (measured: gathering the corners into the lanes takes most of a short
    // run's time, and eight lanes gain only on long runs).
    const uint32_t lanes = vector_lanes();
    if (count >= 32 && lanes >= 8) return widest::sum_in_lanes(corners, count, p);
    if (count >= 3 && lanes >= 4) return wide::sum_in_lanes(corners, count, p);
#endif
    return baseline::sum_in_lanes(corners, count, p);
}

template double half_solid_angle_sum(const Vec3<float> *, uint32_t, Vec3<float>);
template double half_solid_angle_sum(const Vec3<double> *, uint32_t, Vec3<double>);

} // namespace quor
