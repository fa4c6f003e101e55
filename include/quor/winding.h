// Generalised winding numbers of a mesh at arbitrary points.
//
// Meshes as in quor/kernels.h: `vertices` #n by 2 (2D) or #n by 3 (3D), C
// order; `simplices` #m by 2 (segments a -> b) or #m by 3 (triangles a, b, c)
// of row indices into `vertices`. The winding number is +1 inside a
// counter-clockwise loop or a closed surface whose (b - a) x (c - a) points
// outward, -1 for the opposite orientation, 0 outside, sums of these for nested
// or overlapping pieces, and fractional near open pieces (holes, single
// simplices). A simplex with a corner exactly at the point adds nothing.
#pragma once

#include <cstdint>

namespace quor {

// Adds to out[i] (#k) the winding number of the segments at point i of `points`
// (#k by 2, (x, y) per row).
template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out);

// Adds to out[i] (#k) the winding number of the triangles at point i of `points`
// (#k by 3, (x, y, z) per row).
template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out);

} // namespace quor
