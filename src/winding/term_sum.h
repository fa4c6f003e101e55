// The sum of many triangles' terms (winding_terms.h's half solid angles) seen
// from one point, in double and without an arctangent per triangle: each term
// is the argument of a complex number, and the terms of a run are summed as the
// argument of their product, with the whole turns counted exactly (the .cpp
// derives the arithmetic and its rounding). The triangles are spread over the
// lanes of a vector in a fixed way, so that the value does not depend on the
// instruction set used (vector_lanes.h).
#pragma once

#include <cstdint>

#include "quor/vec.h"

namespace quor {

// The sum of the half solid angles under which the triangles `corners` (#count
// by 3 corners, each a point (x, y, z): triangle i is corners[3 i, 3 i + 3)) are
// seen from p, in radians: the sum of half_solid_angle(a, b, c, p) over the
// triangles, to within a few eps of double per term (for terms away from their
// singularities, p on the triangle's edges). A triangle with a corner exactly at
// p adds 0, as does one with a corner that is not finite.
template <typename T>
double half_solid_angle_sum(const Vec3<T> *corners, uint32_t count, Vec3<T> p);

} // namespace quor
