// The plain sums: the winding number at one point as the sum of every simplex's
// term, the reference the hierarchy is tested against and its fallback for
// tiny meshes.
#pragma once

#include "mesh_access.h"
#include "quor/vec.h"

namespace quor {

// Winding number at p of the segments of `mesh` (vertices #n by 2, simplices
// #m by 2): the sum of the signed angles under which they are seen from p, over
// 2 pi (+1 inside a counter-clockwise loop). A segment with an end exactly at p
// has no direction there and adds nothing.
template <typename T> T winding_number_2d(const MeshView<T> &mesh, Vec2<T> p);

// Generalised winding number at p of the triangles of `mesh` (vertices #n by 3,
// simplices #m by 3): the sum of their solid angles over 4 pi (+1 inside a closed
// mesh whose (b - a) x (c - a) points outward). A triangle with a corner exactly
// at p adds nothing.
template <typename T> T winding_number_3d(const MeshView<T> &mesh, Vec3<T> p);

} // namespace quor
