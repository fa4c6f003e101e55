// The sum of many triangles' terms (winding_terms.h's half solid angles) seen
// from one point, in double and without an arctangent per triangle: each term
// is the argument of a complex number, and the terms are summed as the
// argument of their product, with the whole turns counted exactly (the .cpp
// derives the arithmetic and its rounding). The triangles are spread over
// eight running products in the order they arrive, whatever the runs they come
// in, and these are combined in a fixed way at the end, so that the value does
// not depend on the instruction set used (vector_lanes.h) nor on how the
// triangles were split into runs.
#pragma once

#include <cstdint>

#include "quor/vec.h"

namespace quor {

// The running products of HalfSolidAngleSum, one per lane: (re, im) and the
// whole turns lost. 64-byte aligned so that any vector width loads a lane group
// at once.
struct LaneProducts {
    static constexpr uint32_t count = 8;
    alignas(64) double re[count];
    alignas(64) double im[count];
    alignas(64) int64_t turns[count];
};

// The sum of the half solid angles under which triangles are seen from one
// point p, in radians, over all the runs passed to add(): the sum of
// half_solid_angle(a, b, c, p) over the triangles, to within a few eps of
// double per term (for terms away from their singularities, p on the
// triangles' edges) and a few eps in all. A triangle with a corner exactly at
// p adds 0, as does one with a corner that is not finite. The value has the
// same bits whichever runs the triangles came in (triangle k of all those
// added goes to lane k % 8) and whichever instruction set is used.
template <typename T> class HalfSolidAngleSum {
  public:
    HalfSolidAngleSum();

    // Adds the triangles `corners` (#count by 3 corners, each a point (x, y,
    // z): triangle i is corners[3 i, 3 i + 3)) seen from p, the same point at
    // every call.
    void add(const Vec3<T> *corners, uint32_t count, Vec3<T> p);

    // The sum so far (0 before any triangle).
    double value() const;

    // Whether no triangle was added.
    bool empty() const { return blocks_ == 0 && pending_ == 0; }

  private:
    // Triangles kept until there are eight, the lanes' width: each block of
    // eight multiplies every lane's product once.
    static constexpr uint32_t block = LaneProducts::count;

    LaneProducts lanes_;
    Vec3<T> pending_corners_[3 * block];
    Vec3<T> p_;
    uint64_t blocks_ = 0;  // the blocks multiplied in
    uint32_t pending_ = 0; // the triangles in pending_corners_
    uint32_t width_;       // the lanes per vector used (vector_lanes())
};

// The sum of the half solid angles under which the triangles `corners` (#count
// by 3 corners, each a point (x, y, z): triangle i is corners[3 i, 3 i + 3)) are
// seen from p, in radians: HalfSolidAngleSum over one run.
template <typename T>
double half_solid_angle_sum(const Vec3<T> *corners, uint32_t count, Vec3<T> p);

} // namespace quor
