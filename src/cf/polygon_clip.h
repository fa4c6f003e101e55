// Convex polygons on a triangle, carried as barycentric points (the weights of
// the triangle's vertices A, B, C), and their split at an axis-aligned plane.
// A plane x = c is the linear condition dot(beta, (A.x, B.x, C.x)) = c on the
// weights, so pieces never become clipped copies of positions and the derivative
// kernels can interpolate per-vertex values straight from the weights.
#pragma once

#include <vector>

#include "quor/vec.h"

namespace quor {

// Boundary of a convex polygon in order, closed from the last entry back to the
// first. Fewer than 3 entries count as empty; repeated entries add nothing.
template <typename T> using Polygon = std::vector<Vec3<T>>;

// Degeneracy threshold of the closed-form kernels.
template <typename T> constexpr T clip_epsilon = T(1e-12);

// Splits `input` at `level` along the coordinate row `row` (the three vertex
// coordinates along one axis): `below` receives the part whose coordinate is at
// most `level`, `above` the part where it is greater, both in the input's order.
// An edge crossing the level gets a crossing point (in both parts) only when its
// end coordinates differ by more than `min_gap`; the grid planes use clip_epsilon.
// `below` and `above` are cleared first and must not alias `input`.
template <typename T>
void split_polygon(const Polygon<T> &input, Vec3<T> row, T level, Polygon<T> &below,
                   Polygon<T> &above, T min_gap = clip_epsilon<T>);

// Positions of the piece's entries, in order: (A * b0 + B * b1) + C * b2 each.
// `world` is cleared and refilled, so its storage is reused from piece to piece.
template <typename T>
void piece_to_world(const Polygon<T> &piece, Vec3<T> A, Vec3<T> B, Vec3<T> C,
                    std::vector<Vec3<T>> &world);

// Area of the triangle p0, p1, p2 in space: half the length of the cross product.
template <typename T> inline T fan_area(Vec3<T> p0, Vec3<T> p1, Vec3<T> p2) {
    return length(cross(p1 - p0, p2 - p0)) * T(0.5);
}

} // namespace quor
