// Internal entry points of the Monte Carlo voxelizers and their winding numbers.
// The public kernels (quor/kernels.h) seed the engine from the random device; the
// entry points here take the engine state so that tests can fix the draws.
#pragma once

#include <cstdint>
#include <optional>

#include "mesh_access.h"
#include "quor/records.h"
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

// How the Monte Carlo voxelizers evaluate the winding number of a sample:
// through the hierarchy (winding_hierarchy.h; the plain sum for tiny meshes), or
// by the plain sum over every simplex, kept as the reference for tests.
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
                               WindingEvaluation evaluation = WindingEvaluation::Hierarchy);

// voxelize_mc_3d (triangles #m by 3 into an (n_z, n_y, n_x) grid, x last) with
// the engine state given, as above.
template <typename T>
void voxelize_mc_3d_with_state(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                               T *occupancy, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                               const SamplingSettings *settings,
                               const ReconstructionFilter<T> *filter,
                               std::optional<uint32_t> engine_state,
                               WindingEvaluation evaluation = WindingEvaluation::Hierarchy);

} // namespace quor
