// The grid over [-1, 1] per axis: cell sizes, the continuous grid coordinate and
// the two rules that turn a coordinate into a cell index.
//
// Axis orders of the occupancy arrays (x, y, z are the cell indices along the
// vertex components 0, 1, 2):
//   x-last  (Monte Carlo kernels): 2D (n_y, n_x), flat y*n_x + x;
//                                  3D (n_z, n_y, n_x), flat (z*n_y + y)*n_x + x.
//   x-first (closed-form kernels): 2D (n_x, n_y), flat x*n_y + y;
//                                  3D (n_x, n_y, n_z), flat (x*n_y + y)*n_z + z.
// GridShape below names the order of an array, so that a caller states which
// one it holds and the kernels' entries (quor/voxelize.h) handle the rest.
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

// Cells, along an axis of n cells of size h over [-1, 1], that a simplex whose
// coordinates there span [lo, hi] may reach: one more on each side for the
// rounding of interpolated points, and all of them when the span is not finite.
template <typename T> inline CellRange cells_reached(T lo, T hi, T h, uint32_t n) {
    if (!(std::isfinite(lo) && std::isfinite(hi))) return {0, n};
    return clamp_range(trunc_index((lo + T(1)) / h) - 1, trunc_index((hi + T(1)) / h) + 1, n);
}

// Which array axis the x cells run along: the last (x-last) or the first.
enum class AxisOrder : uint8_t { XLast, XFirst };

// The grid accessor: an occupancy array's extents (C order, as in its shape)
// and its axis order, read per vertex component. D is 2 or 3.
template <uint32_t D> struct GridShape {
    uint32_t extents[D];
    AxisOrder order = AxisOrder::XLast;

    // The array axis along which the cells of vertex component c (0: x, 1: y,
    // 2: z) run.
    uint32_t array_axis(uint32_t c) const { return order == AxisOrder::XLast ? D - 1 - c : c; }

    // Number of cells along vertex component c.
    uint32_t cells_along(uint32_t c) const { return extents[array_axis(c)]; }

    // Flat index in the array of the cell whose index along vertex component
    // c is cell[c].
    uint64_t flat(const uint32_t (&cell)[D]) const {
        uint64_t f = 0;
        for (uint32_t a = 0; a < D; ++a)
            f = f * extents[a] + cell[order == AxisOrder::XLast ? D - 1 - a : a];
        return f;
    }

    uint64_t num_cells() const {
        uint64_t n = 1;
        for (uint32_t a = 0; a < D; ++a)
            n *= extents[a];
        return n;
    }
};

} // namespace quor
