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
// `grid`), the filter, its radius in cell units R = radius / vs, and its weight
// inside the support (the same everywhere there, so computed once).
template <typename Grid> struct SplatTarget {
    using T = typename Grid::Scalar;
    T *occupancy;
    Grid grid;
    ReconstructionFilter<T> filter;
    typename Grid::Vec R;
    T weight;
};

// For a usable filter (filter_is_usable) only: the weight is then positive
// inside the support and 0 outside.
template <typename Grid, typename T = typename Grid::Scalar>
inline SplatTarget<Grid> make_splat_target(T *occupancy, const Grid &grid,
                                           const ReconstructionFilter<T> &filter) {
    using Vec = typename Grid::Vec;
    return {occupancy, grid, filter, filter.radius / grid.vs, filter_weight(filter, Vec(T(0)))};
}

// The cells of the footprint [lo, hi] along one axis of n cells, clamped to the
// grid, whose centres T(i) * vs + q0 lie in the support of radius r around the
// coordinate p. The offset from p grows with i and the support is an interval,
// so these cells are consecutive.
template <typename T>
inline CellRange cells_in_support(int64_t lo, int64_t hi, uint32_t n, T vs, T q0, T p, T r) {
    const CellRange range = clamp_range(lo, hi, n);
    uint32_t begin = range.begin;
    while (begin < range.end && !in_box_support(r, (T(begin) * vs + q0) - p))
        ++begin;
    uint32_t end = begin;
    while (end < range.end && in_box_support(r, (T(end) * vs + q0) - p))
        ++end;
    return {begin, end};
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

// A range of flat (x-last) cell indices; all cells by default. A thread that
// owns one adds just the part of every splat that falls in it.
struct FlatRange {
    uint64_t begin = 0, end = UINT64_MAX;
};

namespace detail {
// The x cells of the row starting at flat index `base` that lie in `cells`.
inline CellRange row_part(uint64_t base, CellRange rx, const FlatRange &cells) {
    uint64_t lo = std::max<uint64_t>(base + rx.begin, cells.begin);
    uint64_t hi = std::min<uint64_t>(base + rx.end, cells.end);
    if (lo >= hi) return {0, 0};
    return {uint32_t(lo - base), uint32_t(hi - base)};
}
} // namespace detail

// A sample's splat: the cells of its footprint inside the support along each
// axis (the box weight is a product of per-axis tests, so its support among the
// footprint's cells is a box of cells), and the term ((w * V) * S) each of them
// receives, w being the filter's weight inside the support.
template <typename Vec> struct Splat;
template <typename T> struct Splat<Vec2<T>> {
    CellRange y, x;
    T term;
};
template <typename T> struct Splat<Vec3<T>> {
    CellRange z, y, x;
    T term;
};

// The splat of value V with the sample weight S at `sample`.
template <typename T>
inline Splat<Vec2<T>> make_splat(const SplatTarget<SampleGrid2<T>> &target,
                                 const PlacedSample<Vec2<T>> &sample, T V, T S) {
    const SampleGrid2<T> &grid = target.grid;
    const T r = target.filter.radius;
    const Footprint2 f = filter_footprint(sample.g, target.R);
    return {cells_in_support(f.lo[1], f.hi[1], grid.n_y, grid.vs.y, grid.q0.y, sample.p.y, r),
            cells_in_support(f.lo[0], f.hi[0], grid.n_x, grid.vs.x, grid.q0.x, sample.p.x, r),
            (target.weight * V) * S};
}
template <typename T>
inline Splat<Vec3<T>> make_splat(const SplatTarget<SampleGrid3<T>> &target,
                                 const PlacedSample<Vec3<T>> &sample, T V, T S) {
    const SampleGrid3<T> &grid = target.grid;
    const T r = target.filter.radius;
    const Footprint3 f = filter_footprint(sample.g, target.R);
    return {cells_in_support(f.lo[2], f.hi[2], grid.n_z, grid.vs.z, grid.q0.z, sample.p.z, r),
            cells_in_support(f.lo[1], f.hi[1], grid.n_y, grid.vs.y, grid.q0.y, sample.p.y, r),
            cells_in_support(f.lo[0], f.hi[0], grid.n_x, grid.vs.x, grid.q0.x, sample.p.x, r),
            (target.weight * V) * S};
}

// Adds the splat's term to its cells that lie in `cells` (all by default), y
// outer, x inner (z outer in 3D): the order in which the footprint is walked.
template <typename T>
inline void add_splat(const SplatTarget<SampleGrid2<T>> &target, const Splat<Vec2<T>> &splat,
                      FlatRange cells = {}) {
    for (uint32_t y = splat.y.begin; y < splat.y.end; ++y) {
        const uint64_t base = uint64_t(y) * target.grid.n_x;
        const CellRange part = detail::row_part(base, splat.x, cells);
        for (uint32_t x = part.begin; x < part.end; ++x)
            target.occupancy[base + x] = splat.term + target.occupancy[base + x];
    }
}
template <typename T>
inline void add_splat(const SplatTarget<SampleGrid3<T>> &target, const Splat<Vec3<T>> &splat,
                      FlatRange cells = {}) {
    for (uint32_t z = splat.z.begin; z < splat.z.end; ++z)
        for (uint32_t y = splat.y.begin; y < splat.y.end; ++y) {
            const uint64_t base = (uint64_t(z) * target.grid.n_y + y) * target.grid.n_x;
            const CellRange part = detail::row_part(base, splat.x, cells);
            for (uint32_t x = part.begin; x < part.end; ++x)
                target.occupancy[base + x] = splat.term + target.occupancy[base + x];
        }
}

// Adds ((w * V) * S) to every footprint cell around `sample` whose weight w is
// greater than 0.
template <typename Grid, typename Vec>
inline void splat_sample(const SplatTarget<Grid> &target, const PlacedSample<Vec> &sample,
                         typename Grid::Scalar V, typename Grid::Scalar S) {
    add_splat(target, make_splat(target, sample, V, S));
}

} // namespace quor
