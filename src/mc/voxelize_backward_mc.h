// Reverse-mode Monte Carlo kernels on an engine the caller provides; with the
// engine state of a forward call they compute exactly its transpose. The
// entries of quor/voxelize.h start an engine from the record's state and call
// these.
#pragma once

#include <cstdint>

#include "quor/records.h"
#include "random.h"

namespace quor::detail {

// Adds to `d_vertices` (#n by 2) the gradient of <d_occupancy, occupancy>, with
// `d_occupancy` (n_y, n_x; x-last), from `sampling.num_samples` points per segment.
template <typename T>
void voxelize_backward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_y, uint32_t n_x, T *d_vertices, const T *d_occupancy,
                             const SamplingSettings &sampling, ReconstructionFilter<T> filter,
                             Engine &engine);

// The same for triangles: `d_vertices` #n by 3, `d_occupancy` (n_z, n_y, n_x),
// `num_samples` points per triangle.
template <typename T>
void voxelize_backward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_z, uint32_t n_y, uint32_t n_x, T *d_vertices,
                             const T *d_occupancy, uint32_t num_samples,
                             ReconstructionFilter<T> filter, Engine &engine);

} // namespace quor::detail
