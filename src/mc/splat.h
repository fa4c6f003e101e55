// The splat of the Monte Carlo voxelizers: a sample's value is added, through the
// Box filter, into every cell whose centre lies within its half-open support.
#pragma once

#include <algorithm>
#include <cmath>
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

// How far, in flat cells, a footprint cell may lie from the sample's own cell:
// ceil(R) cells along each axis, plus one for the rounding of the sample's
// position in cell units; at most the axis' extent (also when R is not finite).
template <typename T> inline uint64_t axis_reach(T R, uint32_t n) {
    return R < T(n) ? std::min<uint64_t>(uint64_t(std::ceil(R)) + 1, n) : n;
}
template <typename T> inline uint64_t footprint_reach(const SplatTarget<SampleGrid2<T>> &t) {
    return axis_reach(t.R.x, t.grid.n_x) + axis_reach(t.R.y, t.grid.n_y) * t.grid.n_x;
}
template <typename T> inline uint64_t footprint_reach(const SplatTarget<SampleGrid3<T>> &t) {
    const uint64_t layer = uint64_t(t.grid.n_y) * t.grid.n_x;
    return axis_reach(t.R.x, t.grid.n_x) + axis_reach(t.R.y, t.grid.n_y) * t.grid.n_x +
           axis_reach(t.R.z, t.grid.n_z) * layer;
}

// Adds ((w * V) * S) to every footprint cell around `sample` in `cells` (all by
// default) whose weight w is greater than 0 (a weight of 0, below 0 or NaN adds
// nothing); y outer, x inner.
template <typename T>
inline void splat_sample(const SplatTarget<SampleGrid2<T>> &target,
                         const PlacedSample<Vec2<T>> &sample, T V, T S, FlatRange cells = {}) {
    const SampleGrid2<T> &grid = target.grid;
    for_each_footprint_cell(
        filter_footprint(sample.g, target.R), grid.n_y, grid.n_x,
        [&](uint32_t x, uint32_t y, uint32_t flat) {
            Vec2<T> centre(T(x) * grid.vs.x + grid.q0.x, T(y) * grid.vs.y + grid.q0.y);
            T w = filter_weight(target.filter, centre - sample.p);
            if (w > T(0)) target.occupancy[flat] = ((w * V) * S) + target.occupancy[flat];
        },
        cells);
}

// The same in 3D: z outer, then y, then x inner.
template <typename T>
inline void splat_sample(const SplatTarget<SampleGrid3<T>> &target,
                         const PlacedSample<Vec3<T>> &sample, T V, T S, FlatRange cells = {}) {
    const SampleGrid3<T> &grid = target.grid;
    for_each_footprint_cell(
        filter_footprint(sample.g, target.R), grid.n_z, grid.n_y, grid.n_x,
        [&](uint32_t x, uint32_t y, uint32_t z, uint32_t flat) {
            Vec3<T> centre(T(x) * grid.vs.x + grid.q0.x, T(y) * grid.vs.y + grid.q0.y,
                           T(z) * grid.vs.z + grid.q0.z);
            T w = filter_weight(target.filter, centre - sample.p);
            if (w > T(0)) target.occupancy[flat] = ((w * V) * S) + target.occupancy[flat];
        },
        cells);
}

} // namespace quor
