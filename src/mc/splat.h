// The splat of the Monte Carlo voxelizers: a sample's value is added, through the
// Box filter, into every cell whose centre lies within its half-open support.
#pragma once

#include <cstdint>

#include "quor/grid.h"

#include "filter.h"
#include "sampler.h"

namespace quor {

// Where samples are splatted: the occupancy grid (x-last order, the shape of
// `grid`), the filter, and its radius in cell units R = radius / vs.
template <typename Grid> struct SplatTarget {
    using T = typename Grid::Scalar;
    T *occupancy;
    Grid grid;
    ReconstructionFilter<T> filter;
    typename Grid::Vec R;
};

template <typename Grid, typename T = typename Grid::Scalar>
inline SplatTarget<Grid> make_splat_target(T *occupancy, const Grid &grid,
                                           const ReconstructionFilter<T> &filter) {
    return {occupancy, grid, filter, filter.radius / grid.vs};
}

// Rows of a grid along its first array axis (y in 2D, z in 3D): the unit in
// which splats are shared out between threads.
template <typename T> inline uint32_t num_rows(const SampleGrid2<T> &grid) {
    return grid.n_y;
}
template <typename T> inline uint32_t num_rows(const SampleGrid3<T> &grid) {
    return grid.n_z;
}

// Keeps the footprint's rows along the grid's first array axis `axis` inside
// `rows`: a thread that owns a slab of rows adds just its part of every splat.
template <typename Footprint> inline Footprint clamp_rows(Footprint f, int axis, CellRange rows) {
    if (f.lo[axis] < int64_t(rows.begin)) f.lo[axis] = rows.begin;
    if (f.hi[axis] >= int64_t(rows.end)) f.hi[axis] = int64_t(rows.end) - 1;
    return f;
}

// Adds ((w * V) * S) to every footprint cell around `sample` in the rows `rows`
// (all by default) whose weight w is greater than 0 (a weight of 0, below 0 or
// NaN adds nothing); y outer, x inner.
template <typename T>
inline void splat_sample(const SplatTarget<SampleGrid2<T>> &target,
                         const PlacedSample<Vec2<T>> &sample, T V, T S,
                         CellRange rows = {0, UINT32_MAX}) {
    const SampleGrid2<T> &grid = target.grid;
    for_each_footprint_cell(clamp_rows(filter_footprint(sample.g, target.R), 1, rows), grid.n_y,
                            grid.n_x, [&](uint32_t x, uint32_t y, uint32_t flat) {
                                Vec2<T> centre(T(x) * grid.vs.x + grid.q0.x,
                                               T(y) * grid.vs.y + grid.q0.y);
                                T w = filter_weight(target.filter, centre - sample.p);
                                if (w > T(0))
                                    target.occupancy[flat] = ((w * V) * S) + target.occupancy[flat];
                            });
}

// The same in 3D: z outer, then y, then x inner.
template <typename T>
inline void splat_sample(const SplatTarget<SampleGrid3<T>> &target,
                         const PlacedSample<Vec3<T>> &sample, T V, T S,
                         CellRange rows = {0, UINT32_MAX}) {
    const SampleGrid3<T> &grid = target.grid;
    for_each_footprint_cell(
        clamp_rows(filter_footprint(sample.g, target.R), 2, rows), grid.n_z, grid.n_y, grid.n_x,
        [&](uint32_t x, uint32_t y, uint32_t z, uint32_t flat) {
            Vec3<T> centre(T(x) * grid.vs.x + grid.q0.x, T(y) * grid.vs.y + grid.q0.y,
                           T(z) * grid.vs.z + grid.q0.z);
            T w = filter_weight(target.filter, centre - sample.p);
            if (w > T(0)) target.occupancy[flat] = ((w * V) * S) + target.occupancy[flat];
        });
}

} // namespace quor
