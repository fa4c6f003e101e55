// The reconstruction filter of the Monte Carlo kernels: the Box weight, the
// footprint of cells a sample may reach, the walk over that footprint, and the
// warning about radii smaller than half a cell.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "quor/grid.h"
#include "quor/records.h"
#include "quor/vec.h"

namespace quor {

// Whether an offset component d lies in the Box support of radius r. The support
// is half-open, (-r, r]: a sample on the face between two cells is exactly r from
// both centres and reaches only the upper one (a point on a face belongs to the
// cell above it, as in the grid coordinate), so no sample falls between two cells
// and the box keeps its integral. False for NaN.
template <typename T> inline bool in_box_support(T r, T d) {
    return d > -r && d <= r;
}

// Box weight of the offset d = cell centre - sample: 1 / (2r)^2 inside the
// half-open square of half side r, else 0 (NaN when r is 0).
// Inline: it runs once per (sample, cell) pair.
template <typename T> inline T filter_weight(const ReconstructionFilter<T> &filter, Vec2<T> d) {
    T r = filter.radius;
    bool inside = in_box_support(r, d.x) && in_box_support(r, d.y);
    return (inside ? T(1) : T(0)) / (r * (T(4) * r));
}

// 1 / (2r)^3 inside the half-open cube of half side r, else 0.
template <typename T> inline T filter_weight(const ReconstructionFilter<T> &filter, Vec3<T> d) {
    T r = filter.radius;
    bool inside = in_box_support(r, d.x) && in_box_support(r, d.y) && in_box_support(r, d.z);
    return (inside ? T(1) : T(0)) / (r * ((T(8) * r) * r));
}

// Whether the filter can weigh anything: its weight at the sample itself is a
// positive, finite number. False for a radius of 0 (0 / 0), below 0, NaN or
// infinite, and for radii so small that (2r)^dim underflows (the weight would be
// infinite, and 0 / 0 outside the support) or so large that the weight does.
// `Vec` picks the dimension. Kernels add nothing with a filter that is not usable.
template <typename Vec, typename T>
inline bool filter_is_usable(const ReconstructionFilter<T> &filter) {
    T w = filter_weight(filter, Vec(T(0)));
    return w > T(0) && w <= std::numeric_limits<T>::max();
}

// First and last cell index per axis a splat around grid coordinate g with the
// radius R (in cells) may reach: g - R and g + R truncated toward zero. Not clamped.
struct Footprint2 {
    int64_t lo[2], hi[2];
};
struct Footprint3 {
    int64_t lo[3], hi[3];
};
template <typename T> inline Footprint2 filter_footprint(Vec2<T> g, Vec2<T> R) {
    Vec2<T> lo = g - R, hi = g + R;
    return {{trunc_index(lo.x), trunc_index(lo.y)}, {trunc_index(hi.x), trunc_index(hi.y)}};
}
template <typename T> inline Footprint3 filter_footprint(Vec3<T> g, Vec3<T> R) {
    Vec3<T> lo = g - R, hi = g + R;
    return {{trunc_index(lo.x), trunc_index(lo.y), trunc_index(lo.z)},
            {trunc_index(hi.x), trunc_index(hi.y), trunc_index(hi.z)}};
}

// Visit the cells of a footprint clamped to the grid, y outer and x inner, as
// visit(x, y, flat) with the x-last flat index y * n_x + x.
template <typename Visit>
inline void for_each_footprint_cell(const Footprint2 &f, uint32_t n_y, uint32_t n_x,
                                    Visit &&visit) {
    CellRange ry = clamp_range(f.lo[1], f.hi[1], n_y);
    CellRange rx = clamp_range(f.lo[0], f.hi[0], n_x);
    for (uint32_t y = ry.begin; y < ry.end; ++y)
        for (uint32_t x = rx.begin; x < rx.end; ++x)
            visit(x, y, y * n_x + x);
}

// z outer, then y, then x inner, as visit(x, y, z, flat) with flat (z*n_y + y)*n_x + x.
template <typename Visit>
inline void for_each_footprint_cell(const Footprint3 &f, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                                    Visit &&visit) {
    CellRange rz = clamp_range(f.lo[2], f.hi[2], n_z);
    CellRange ry = clamp_range(f.lo[1], f.hi[1], n_y);
    CellRange rx = clamp_range(f.lo[0], f.hi[0], n_x);
    for (uint32_t z = rz.begin; z < rz.end; ++z)
        for (uint32_t y = ry.begin; y < ry.end; ++y)
            for (uint32_t x = rx.begin; x < rx.end; ++x)
                visit(x, y, z, (z * n_y + y) * n_x + x);
}

// Log one Warn line naming the first axis (x, y, z) whose half cell size exceeds
// the radius, when at most 15 samples were requested. `name` is the voxelizer's
// qualified name, e.g. "quor::voxelize_mc_2d()".
template <typename T>
void warn_if_radius_small(const char *name, uint32_t num_samples,
                          const ReconstructionFilter<T> &filter, Vec2<T> vs);
template <typename T>
void warn_if_radius_small(const char *name, uint32_t num_samples,
                          const ReconstructionFilter<T> &filter, Vec3<T> vs);

} // namespace quor
