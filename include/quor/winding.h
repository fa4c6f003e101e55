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
// (#k by 2, (x, y) per row). With `tolerance` > 0 each value may differ from the
// exact one by up to `tolerance` (besides rounding), where that is faster; 0
// computes every term.
template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out, double tolerance = 0);

// Adds to out[i] (#k) the winding number of the triangles at point i of `points`
// (#k by 3, (x, y, z) per row), `tolerance` as above.
template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out, double tolerance = 0);

// out[i] (#k) = the parity (0 or 1) of the number of segments (2D, points #k by
// 2) or triangles (3D, points #k by 3) that the ray from point i along +x
// crosses, whatever their orientation; -1 where that is not certain (the point
// within rounding of the mesh, the ray through an edge or a vertex, or a
// coordinate not finite).
template <typename T>
void crossing_parities_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                          const T *points, uint64_t num_points, int8_t *out);
template <typename T>
void crossing_parities_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                          const T *points, uint64_t num_points, int8_t *out);

} // namespace quor
