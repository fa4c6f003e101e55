// The winding-number contribution of one simplex seen from a point: the signed
// angle of a segment, or half the signed solid angle of a triangle. The plain
// sums, the leaves of the hierarchy and its closing fans all use these, so that
// every path evaluates a simplex with the same arithmetic.
#pragma once

#include <cmath>

#include "quor/vec.h"

namespace quor {

// A winding number is its terms' sum over 2 pi (the solid angles' over 4 pi:
// the terms of triangles are half angles). The sums in T divide by T(two_pi),
// this double rounded to T.
constexpr double two_pi = 6.283185307179586;

// Signed angle in (-pi, pi] under which the segment a -> b is seen from p,
// positive when b lies counter-clockwise of a. 0 when an end is exactly at p.
template <typename T> inline T segment_angle(Vec2<T> a, Vec2<T> b, Vec2<T> p) {
    Vec2<T> to_a = a - p, to_b = b - p;
    T length_a = length(to_a), length_b = length(to_b);
    if (length_a == T(0) || length_b == T(0)) return T(0);
    // normalize(), with the lengths kept for the test above.
    Vec2<T> a_hat = to_a / length_a, b_hat = to_b / length_b;
    return std::atan2(cross(a_hat, b_hat), dot(a_hat, b_hat));
}

// Half the signed solid angle under which the triangle (a, b, c) is seen from p
// (Van Oosterom and Strackee): the triple product over 1 plus the pairwise
// cosines, summed in this order. 0 when a corner is exactly at p.
template <typename T> inline T half_solid_angle(Vec3<T> a, Vec3<T> b, Vec3<T> c, Vec3<T> p) {
    Vec3<T> to_a = a - p, to_b = b - p, to_c = c - p;
    T length_a = length(to_a), length_b = length(to_b), length_c = length(to_c);
    if (length_a == T(0) || length_b == T(0) || length_c == T(0)) return T(0);
    Vec3<T> a_hat = to_a / length_a, b_hat = to_b / length_b, c_hat = to_c / length_c;
    T numerator = dot(cross(a_hat, b_hat), c_hat);
    T denominator = ((dot(a_hat, b_hat) + T(1)) + dot(b_hat, c_hat)) + dot(c_hat, a_hat);
    return std::atan2(numerator, denominator);
}

} // namespace quor
