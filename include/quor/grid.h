// The grid over [-1, 1] per axis: cell sizes, the continuous grid coordinate and
// the two rules that turn a coordinate into a cell index.
//
// Axis orders of the occupancy arrays (x, y, z are the cell indices along the
// vertex components 0, 1, 2):
//   x-last  (Monte Carlo kernels): 2D (n_y, n_x), flat y*n_x + x;
//                                  3D (n_z, n_y, n_x), flat (z*n_y + y)*n_x + x.
//   x-first (closed-form kernels): 2D (n_x, n_y), flat x*n_y + y;
//                                  3D (n_x, n_y, n_z), flat (x*n_y + y)*n_z + z.
#pragma once

#include <cmath>
#include <cstdint>

#include "quor/vec.h"

namespace quor {

// Cell size per axis: 2 / n, with the count converted to T.
template <typename T> inline Vec2<T> voxel_size(uint32_t n_x, uint32_t n_y) {
    return {T(2) / T(n_x), T(2) / T(n_y)};
}
template <typename T> inline Vec3<T> voxel_size(uint32_t n_x, uint32_t n_y, uint32_t n_z) {
    return {T(2) / T(n_x), T(2) / T(n_y), T(2) / T(n_z)};
}

// Continuous grid coordinate: 0 at the lower edge of the domain, n at the upper
// edge; cell i covers [i, i + 1).
template <typename T> inline Vec2<T> world_to_grid(Vec2<T> p, Vec2<T> vs) {
    return (p - Vec2<T>(T(-1))) / vs + Vec2<T>(T(0));
}
template <typename T> inline Vec3<T> world_to_grid(Vec3<T> p, Vec3<T> vs) {
    return (p - Vec3<T>(T(-1))) / vs + Vec3<T>(T(0));
}

// Number of cells, as a 64-bit product.
inline uint64_t cell_count(uint32_t n0, uint32_t n1) {
    return uint64_t(n0) * uint64_t(n1);
}
inline uint64_t cell_count(uint32_t n0, uint32_t n1, uint32_t n2) {
    return uint64_t(n0) * uint64_t(n1) * uint64_t(n2);
}

namespace detail {
// Coordinates are clamped into +-2^40 before conversion: far outside any grid,
// exact in float and double, and it keeps the conversion defined for huge
// values, infinities and NaN (which goes to the low end, giving empty ranges).
template <typename T> inline T clamp_coordinate(T g) {
    constexpr T limit = T(1099511627776.0);
    if (!(g > -limit)) return -limit;
    if (g > limit) return limit;
    return g;
}
} // namespace detail

// Truncation rule: g toward zero, as a (possibly out-of-grid) cell index.
template <typename T> inline int64_t trunc_index(T g) {
    return static_cast<int64_t>(detail::clamp_coordinate(g));
}

// Floor rule: floor(g), as a (possibly out-of-grid) cell index.
template <typename T> inline int64_t floor_index(T g) {
    return static_cast<int64_t>(std::floor(detail::clamp_coordinate(g)));
}

// Half-open range of cells [max(0, lo), min(n, hi + 1)) along an axis of n cells;
// empty when begin >= end.
struct CellRange {
    uint32_t begin, end;
};

inline CellRange clamp_range(int64_t lo, int64_t hi, uint32_t n) {
    int64_t begin = lo < 0 ? 0 : lo > int64_t(n) ? int64_t(n) : lo;
    int64_t end = hi + 1 < begin ? begin : hi + 1 > int64_t(n) ? int64_t(n) : hi + 1;
    return {static_cast<uint32_t>(begin), static_cast<uint32_t>(end)};
}

} // namespace quor
