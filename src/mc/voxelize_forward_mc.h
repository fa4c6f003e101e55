// Forward-mode Monte Carlo kernels on an engine the caller provides, so that
// tests can run them and their adjoints on equal draws. The entries of
// quor/voxelize.h start an engine from the record's state and call these.
#pragma once

#include <cstdint>

#include "quor/records.h"
#include "random.h"

namespace quor::detail {

// Adds to `d_occupancy` (n_y, n_x; x-last) the tangent of the filtered occupancy
// along `d_vertices` (#n by 2), from `sampling.num_samples` points per segment.
template <typename T>
void voxelize_forward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_y, uint32_t n_x, const T *d_vertices, T *d_occupancy,
                            const SamplingSettings &sampling, ReconstructionFilter<T> filter,
                            Engine &engine);

// The same for triangles: `d_vertices` #n by 3, `d_occupancy` (n_z, n_y, n_x),
// `num_samples` points per triangle.
template <typename T>
void voxelize_forward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_z, uint32_t n_y, uint32_t n_x, const T *d_vertices,
                            T *d_occupancy, uint32_t num_samples, ReconstructionFilter<T> filter,
                            Engine &engine);

} // namespace quor::detail
