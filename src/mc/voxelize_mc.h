// The Monte Carlo voxelizers on a given engine state and winding evaluation,
// which the entries of quor/voxelize.h reach; tests fix the draws and compare
// the evaluations through them.
#pragma once

#include <cstdint>
#include <optional>

#include "quor/records.h"
#include "quor/vec.h"

namespace quor {

// How the Monte Carlo voxelizers evaluate the winding number of a sample:
// through the hierarchy (winding_hierarchy.h; the plain sum for tiny meshes), or
// by the plain sum over every simplex, kept as the reference for tests. The
// hierarchy takes `winding_tolerance` (its queries' tolerance, 0 for exact).
enum class WindingEvaluation { Hierarchy, PlainSum };

// voxelize_mc_2d (quor/kernels.h: segments #m by 2 into an (n_y, n_x) grid, x
// last) with the engine state given (any value in [1, 2^31 - 2]), or seeded
// from the random device when `engine_state` is empty.
template <typename T>
void voxelize_mc_2d_with_state(const T *vertices, uint32_t num_vertices, const uint32_t *simplices,
                               uint32_t num_simplices, T *occupancy, uint32_t n_y, uint32_t n_x,
                               const SamplingSettings *settings,
                               const ReconstructionFilter<T> *filter,
                               std::optional<uint32_t> engine_state,
                               WindingEvaluation evaluation = WindingEvaluation::Hierarchy,
                               double winding_tolerance = 0);

// voxelize_mc_3d (triangles #m by 3 into an (n_z, n_y, n_x) grid, x last) with
// the engine state given, as above.
template <typename T>
void voxelize_mc_3d_with_state(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                               T *occupancy, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                               const SamplingSettings *settings,
                               const ReconstructionFilter<T> *filter,
                               std::optional<uint32_t> engine_state,
                               WindingEvaluation evaluation = WindingEvaluation::Hierarchy,
                               double winding_tolerance = 0);

} // namespace quor
