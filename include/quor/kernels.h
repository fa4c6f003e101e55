// The twelve voxelization kernels, each for float and double.
//
// Meshes: `vertices` is #n by 2 (2D) or #n by 3 (3D), C order, one point per row
// (x, y[, z]); `simplices` is #m by 2 (segments a -> b) or #m by 3 (triangles
// A, B, C) of uint32 row indices into `vertices`. Loops that run counter-clockwise
// and surfaces whose (B - A) x (C - A) points outward give positive occupancy.
// The grid covers [-1, 1] per axis. Every kernel adds into its output and never
// clears it. Monte Carlo kernels use the x-last axis order, closed-form kernels
// the x-first order (see quor/grid.h). Each is a call of its entry in
// quor/voxelize.h, which takes either order and a seed.
//
// Threads: the kernels run on the library's threads (quor/threads.h), and their
// results do not depend on how many: the closed-form and derivative kernels give
// the same bits for every count (the Monte Carlo ones for the same draws). A
// CallMonitor installed on the calling thread sees their progress and can end
// them early; the output then holds the partial sums added so far.
#pragma once

#include <cstdint>

#include "quor/domain_map.h"
#include "quor/records.h"

namespace quor {

// ---- Monte Carlo (x-last order) -------------------------------------------

// Filtered Monte Carlo estimate of the covered fraction of every cell of an
// (n_y, n_x) grid, from the winding number of the segments at random samples.
template <typename T>
void voxelize_mc_2d(const T *vertices, uint32_t num_vertices, const uint32_t *simplices,
                    uint32_t num_simplices, T *occupancy, uint32_t n_y, uint32_t n_x,
                    const SamplingSettings *settings, const ReconstructionFilter<T> *filter);

// The same for triangles on an (n_z, n_y, n_x) grid, from solid angles.
template <typename T>
void voxelize_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                    const SamplingSettings *settings, const ReconstructionFilter<T> *filter);

// Tangent of the Monte Carlo occupancy: reads `d_vertices` (#n by 2), adds into
// `d_occupancy` (n_y, n_x). Samples `sampling.num_samples` points per segment.
template <typename T>
void voxelize_forward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_y, uint32_t n_x, const T *d_vertices, T *d_occupancy,
                            const SamplingSettings &sampling, ReconstructionFilter<T> filter);

// Adjoint of voxelize_forward_mc_2d: reads `d_occupancy` (n_y, n_x), adds into
// `d_vertices` (#n by 2).
template <typename T>
void voxelize_backward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_y, uint32_t n_x, T *d_vertices, const T *d_occupancy,
                             const SamplingSettings &sampling, ReconstructionFilter<T> filter);

// Tangent in 3D: reads `d_vertices` (#n by 3), adds into `d_occupancy`
// (n_z, n_y, n_x); `num_samples` points per triangle.
template <typename T>
void voxelize_forward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_z, uint32_t n_y, uint32_t n_x, const T *d_vertices,
                            T *d_occupancy, uint32_t num_samples, ReconstructionFilter<T> filter);

// Adjoint of voxelize_forward_mc_3d: reads `d_occupancy`, adds into `d_vertices`.
template <typename T>
void voxelize_backward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_z, uint32_t n_y, uint32_t n_x, T *d_vertices,
                             const T *d_occupancy, uint32_t num_samples,
                             ReconstructionFilter<T> filter);

// ---- Closed form (x-first order) ------------------------------------------
//
// `domain` maps the vertices into the grid's domain as they are read (see
// quor/domain_map.h; the identity by default). The kernels compute in double
// for float arrays too: only the sums in their outputs are in T, so a float
// grid holds the double result to float rounding at any resolution.

// Exact covered area fraction of every cell of an (n_x, n_y) grid: the area of
// (shape ∩ square) inside the cell divided by the cell's area.
template <typename T>
void voxelize_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_x, uint32_t n_y,
                    const DomainMap2 &domain = DomainMap2());

// Exact tangent of voxelize_cf_2d: reads `d_vertices` (#n by 2), adds into
// `d_occupancy` (n_x, n_y).
template <typename T>
void voxelize_forward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_x, uint32_t n_y, const T *d_vertices, T *d_occupancy,
                            const DomainMap2 &domain = DomainMap2());

// Exact adjoint of voxelize_cf_2d: reads `d_occupancy` (n_x, n_y), adds into
// `d_vertices` (#n by 2).
template <typename T>
void voxelize_backward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_x, uint32_t n_y, T *d_vertices, const T *d_occupancy,
                             const DomainMap2 &domain = DomainMap2());

// Exact covered volume fraction of every cell of an (n0, n1, n2) = (x, y, z)
// grid: the volume of (mesh ∩ cube) inside the cell divided by the cell's volume.
template <typename T>
void voxelize_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n0, uint32_t n1, uint32_t n2,
                    const DomainMap3 &domain = DomainMap3());

// Exact tangent of voxelize_cf_3d: reads `d_vertices` (#n by 3), adds into
// `d_occupancy` (n0, n1, n2).
template <typename T>
void voxelize_forward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n0, uint32_t n1, uint32_t n2, const T *d_vertices,
                            T *d_occupancy, const DomainMap3 &domain = DomainMap3());

// Exact adjoint of voxelize_cf_3d: reads `d_occupancy` (n0, n1, n2), adds into
// `d_vertices` (#n by 3).
template <typename T>
void voxelize_backward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n0, uint32_t n1, uint32_t n2, T *d_vertices,
                             const T *d_occupancy, const DomainMap3 &domain = DomainMap3());

} // namespace quor
