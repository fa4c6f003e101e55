#include "term_sum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
// The sum. Triangle k of all those added for the point goes to lane k % 8,
// whose P = Z_k Z_{k+8} ... (from 1) has the lane's terms' sum as its argument
// plus 2 pi times the turns counted by turn() (vector_pack.h): the triangles
// wait in a block of eight, whatever the runs they come in, and each full block
// multiplies every lane's P once, the products being rescaled after every 64th
// block of the point. The lanes' products are multiplied in a fixed tree at
// the end, counting turns the same way, and one atan2 gives the rest: the
// order of every operation is the same for 2, 4 or 8 lanes per vector and for
// any split of the triangles into runs, so the value has the same bits.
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
// (6.5 eps where the term is best conditioned), and 13 eps once per point,
// however many runs its triangles came in: as accurate as the sum of double
// atan2 terms (and measured far within it). The turn count is exact (turn());
// only where p lies within rounding of a triangle itself (in its plane and
// inside it, so that the term is near +-pi and the sign of num is not certain)
// may a term come out 2 pi off, as the plain sum's does there too.
constexpr uint32_t sum_lanes = LaneProducts::count;

#define QUOR_VECTOR_KERNEL "term_sum_kernel.h"
#include "vector_kernels.h"
#undef QUOR_VECTOR_KERNEL

// Kernels with the widest lanes `width` allows: the same values whichever.
template <typename T>
void multiply_block(uint32_t width, const Vec3<T> *corners, uint32_t n, const Vec3<T> &p,
                    bool rescale, LaneProducts *products) {
#if QUOR_WIDE_LANES
    if (width >= 8) return widest::multiply_block(corners, n, p, rescale, products);
    if (width >= 4) return wide::multiply_block(corners, n, p, rescale, products);
#endif
    baseline::multiply_block(corners, n, p, rescale, products);
}

double combine_lanes(uint32_t width, const LaneProducts &products, uint64_t count) {
#if QUOR_WIDE_LANES
    if (width >= 8) return widest::combine_lanes(products, count);
    if (width >= 4) return wide::combine_lanes(products, count);
#endif
    return baseline::combine_lanes(products, count);
}

} // namespace

template <typename T> HalfSolidAngleSum<T>::HalfSolidAngleSum() : width_(vector_lanes()) {
    for (uint32_t l = 0; l < block; ++l)
        lanes_.re[l] = 1, lanes_.im[l] = 0, lanes_.turns[l] = 0;
}

template <typename T>
void HalfSolidAngleSum<T>::add(const Vec3<T> *corners, uint32_t count, Vec3<T> p) {
    p_ = p;
    while (count > 0) {
        // A full block straight from the run where it starts one, else through
        // the pending triangles.
        const Vec3<T> *full = corners;
        if (pending_ == 0 && count >= block) {
            corners += 3 * block, count -= block;
        } else {
            // (A triangle at a time: a copy of fixed size is inlined.)
            const uint32_t take = std::min(block - pending_, count);
            for (uint32_t i = 0; i < take; ++i, corners += 3)
                std::memcpy(pending_corners_ + 3 * (pending_ + i), corners, 3 * sizeof *corners);
            count -= take, pending_ += take;
            if (pending_ < block) return;
            full = pending_corners_, pending_ = 0;
        }
        multiply_block(width_, full, block, p, blocks_ % 64 == 63, &lanes_);
        ++blocks_;
    }
}

template <typename T> double HalfSolidAngleSum<T>::value() const {
    if (empty()) return 0;
    LaneProducts products = lanes_;
    if (pending_ > 0) multiply_block(width_, pending_corners_, pending_, p_, false, &products);
    return combine_lanes(width_, products, blocks_ * block + pending_);
}

template <typename T>
double half_solid_angle_sum(const Vec3<T> *corners, uint32_t count, Vec3<T> p) {
    HalfSolidAngleSum<T> sum;
    sum.add(corners, count, p);
    return sum.value();
}

template class HalfSolidAngleSum<float>;
template class HalfSolidAngleSum<double>;
template double half_solid_angle_sum(const Vec3<float> *, uint32_t, Vec3<float>);
template double half_solid_angle_sum(const Vec3<double> *, uint32_t, Vec3<double>);

} // namespace quor
