// The voxelizer's entries: one per operation (the occupancy, its tangent, its
// adjoint) and method (Monte Carlo, closed form), for D = 2 or 3 and T = float
// or double. Each takes the mesh, one settings record and its arrays.
//
// Meshes: `vertices` is #n by D, C order, one point per row (x, y[, z]);
// `simplices` is #m by D (segments a -> b, or triangles A, B, C) of row indices
// into `vertices`. Loops that run counter-clockwise and surfaces whose
// (B - A) x (C - A) points outward give positive occupancy. The grid covers
// [-1, 1] per axis; its array is C-ordered with the extents and axis order of
// the record's `grid` (quor/grid.h), x-last unless it says otherwise: (n_y,
// n_x) or (n_z, n_y, n_x). Every entry adds into its output and never clears it.
//
// The functions of quor/kernels.h are these entries on grids of one order each;
// on a grid of the other order an entry reads the mesh with its axes reversed
// ((x, y, z) becomes (z, y, x), and two corners of every simplex swap places to
// keep its orientation): the x-first grid of that mesh is the x-last grid of
// the mesh itself, written in the kernel's own order of cells.
//
// Threads and progress as in quor/kernels.h. A record's `progress` monitor, when
// set, is installed for the call (quor/threads.h); otherwise the monitor
// installed on the calling thread, if any, sees the call.
#pragma once

#include <cstdint>
#include <optional>

#include "quor/domain_map.h"
#include "quor/grid.h"
#include "quor/records.h"
#include "quor/threads.h"

namespace quor {

// A mesh: `vertices` #num_vertices by D, `simplices` #num_simplices by D, every
// index below num_vertices. The derivatives' `d_vertices` has the vertices' shape.
template <typename T> struct Mesh {
    const T *vertices;
    uint32_t num_vertices;
    const uint32_t *simplices;
    uint32_t num_simplices;
};

// Settings of the Monte Carlo entries.
template <uint32_t D, typename T> struct MonteCarloSettings {
    GridShape<D> grid;
    // Samples per cell (voxelize_mc) or per simplex (the derivatives), and the
    // sampling flags; the 3D derivatives ignore the flags.
    SamplingSettings sampling;
    ReconstructionFilter<T> filter;
    // The engine's state before the first draw (engine_state_from_seed makes
    // one from any seed); none: seeded from the random device.
    std::optional<uint32_t> engine_state;
    // voxelize_mc: each sample's winding number may differ from the exact one
    // by this much where that is faster; 0 computes every term.
    double winding_tolerance = 0;
    const CallMonitor *progress = nullptr;
};

// Settings of the closed-form entries. `domain` maps the vertices into the
// grid's domain as they are read, in vertex order (see quor/domain_map.h).
template <uint32_t D> struct ClosedFormSettings {
    GridShape<D> grid;
    DomainMap<D> domain;
    const CallMonitor *progress = nullptr;
};

// Filtered Monte Carlo estimate of the covered fraction of every cell: adds
// into `occupancy` (settings.grid).
template <uint32_t D, typename T>
void voxelize_mc(const Mesh<T> &mesh, const MonteCarloSettings<D, T> &settings, T *occupancy);

// Tangent of the Monte Carlo occupancy: reads `d_vertices` (#n by D), adds into
// `d_occupancy` (settings.grid).
template <uint32_t D, typename T>
void voxelize_forward_mc(const Mesh<T> &mesh, const MonteCarloSettings<D, T> &settings,
                         const T *d_vertices, T *d_occupancy);

// Adjoint of voxelize_forward_mc: reads `d_occupancy` (settings.grid), adds into
// `d_vertices` (#n by D). With the engine state of a forward call it is that
// call's exact transpose.
template <uint32_t D, typename T>
void voxelize_backward_mc(const Mesh<T> &mesh, const MonteCarloSettings<D, T> &settings,
                          T *d_vertices, const T *d_occupancy);

// Exact covered area or volume fraction of every cell: the measure of (shape ∩
// domain) inside the cell over the cell's; adds into `occupancy` (settings.grid).
// Computed in double for float arrays too: only the sums in the output are in T.
template <uint32_t D, typename T>
void voxelize_cf(const Mesh<T> &mesh, const ClosedFormSettings<D> &settings, T *occupancy);

// Exact tangent of voxelize_cf: reads `d_vertices` (#n by D), adds into
// `d_occupancy` (settings.grid).
template <uint32_t D, typename T>
void voxelize_forward_cf(const Mesh<T> &mesh, const ClosedFormSettings<D> &settings,
                         const T *d_vertices, T *d_occupancy);

// Exact adjoint of voxelize_cf: reads `d_occupancy` (settings.grid), adds into
// `d_vertices` (#n by D).
template <uint32_t D, typename T>
void voxelize_backward_cf(const Mesh<T> &mesh, const ClosedFormSettings<D> &settings, T *d_vertices,
                          const T *d_occupancy);

} // namespace quor
