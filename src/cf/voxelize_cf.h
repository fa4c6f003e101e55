// The closed-form kernels in their own order of cells, x-first: 2D grids
// (n_x, n_y), 3D grids (n0, n1, n2) = (x, y, z). Arguments as the functions of
// quor/kernels.h, which reach them through the entries of quor/voxelize.h.
#pragma once

#include <cstdint>

#include "quor/domain_map.h"

namespace quor::detail {

// Covered area fraction of every cell: adds into `occupancy` (n_x, n_y).
template <typename T>
void voxelize_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_x, uint32_t n_y, const DomainMap2 &domain);

// Tangent: reads `d_vertices` (#n by 2), adds into `d_occupancy` (n_x, n_y).
template <typename T>
void voxelize_forward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_x, uint32_t n_y, const T *d_vertices, T *d_occupancy,
                            const DomainMap2 &domain);

// Adjoint: reads `d_occupancy` (n_x, n_y), adds into `d_vertices` (#n by 2).
template <typename T>
void voxelize_backward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_x, uint32_t n_y, T *d_vertices, const T *d_occupancy,
                             const DomainMap2 &domain);

// Covered volume fraction of every cell: adds into `occupancy` (n0, n1, n2).
template <typename T>
void voxelize_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n0, uint32_t n1, uint32_t n2, const DomainMap3 &domain);

// Tangent: reads `d_vertices` (#n by 3), adds into `d_occupancy` (n0, n1, n2).
template <typename T>
void voxelize_forward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n0, uint32_t n1, uint32_t n2, const T *d_vertices,
                            T *d_occupancy, const DomainMap3 &domain);

// Adjoint: reads `d_occupancy` (n0, n1, n2), adds into `d_vertices` (#n by 3).
template <typename T>
void voxelize_backward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n0, uint32_t n1, uint32_t n2, T *d_vertices,
                             const T *d_occupancy, const DomainMap3 &domain);

} // namespace quor::detail
