// The walk of a 2D segment through an (n_x, n_y) grid over [-1, 1]^2, shared by
// the closed-form 2D voxelizer and its two derivatives.
//
// A segment a -> b is the point a * (1 - t) + b * t for t in [0, 1]; its pieces
// are carried as parameter intervals, never as clipped copies of coordinates.
// The walk cuts an interval column by column (splitting at each column's right
// edge) and every column piece row by row (splitting at each row's top edge),
// and hands every sub-piece to a visitor together with its cell.
#pragma once

#include <cmath>
#include <cstdint>

#include "mesh_access.h"
#include "quor/domain_map.h"
#include "quor/grid.h"
#include "quor/vec.h"

namespace quor {

// Degeneracy threshold of the closed-form kernels.
template <typename T> constexpr T cf_epsilon = T(1e-12);

// A parameter interval [lo, hi]; empty when lo >= hi.
template <typename T> struct Interval {
    T lo, hi;
};

// The parts of an interval below (coordinate <= c) and above (> c) a value c.
template <typename T> struct IntervalSplit {
    bool has_below = false, has_above = false;
    Interval<T> below{T(0), T(0)}, above{T(0), T(0)};
};

// Splits [t0, t1] of a segment whose coordinate is p0 at t = 0 and p1 at t = 1
// at the value c. A point on c counts as below, a NaN coordinate as above. A
// crossing whose coordinate changes by no more than epsilon lies along c: it is
// kept whole below, so the rest of the piece stays in the current cell instead
// of being lost.
// Inline: it runs once per column and once per cell a segment crosses.
template <typename T> inline IntervalSplit<T> split_segment_interval(T p0, T p1, T t0, T t1, T c) {
    IntervalSplit<T> out;
    if (t0 >= t1) return out;
    T q0 = (T(1) - t0) * p0 + p1 * t0;
    T q1 = (T(1) - t1) * p0 + p1 * t1;
    bool below0 = c >= q0, below1 = c >= q1;
    if (below0 && below1) {
        out.has_below = true;
        out.below = {t0, t1};
        return out;
    }
    if (!below0 && !below1) {
        out.has_above = true;
        out.above = {t0, t1};
        return out;
    }
    if (!(std::abs(q1 - q0) > cf_epsilon<T>)) {
        out.has_below = true;
        out.below = {t0, t1};
        return out;
    }
    T t_cross = (t1 - t0) * ((c - q0) / (q1 - q0)) + t0;
    out.has_below = out.has_above = true;
    if (below0) {
        out.below = {t0, t_cross};
        out.above = {t_cross, t1};
    } else {
        out.above = {t0, t_cross};
        out.below = {t_cross, t1};
    }
    return out;
}

// Point of segment a -> b at parameter t: a * (1 - t) + b * t.
template <typename T> inline Vec2<T> point_at(Vec2<T> a, Vec2<T> b, T t) {
    return a * (T(1) - t) + b * t;
}

// A segment's ends in the order the walk takes them: from the end nearer the
// grid's domain (smaller largest absolute coordinate) to the other. Positions
// are interpolated as p * (1 - t) + q * t, so a part near p has a small t and a
// far end q, however far, enters only scaled by it: the rounding error of a
// part inside the domain is that of its own size. Taken from the far end, t
// would be close to 1 and 1 - t would round the part away. `reversed` is true
// when p is b; the segment's direction (its sign, its normal) stays a -> b.
template <typename T> struct SegmentEnds {
    Vec2<T> p, q;
    bool reversed;
};
template <typename T> inline SegmentEnds<T> nearer_end_first(Vec2<T> a, Vec2<T> b) {
    const T reach_a = std::fmax(std::abs(a.x), std::abs(a.y));
    const T reach_b = std::fmax(std::abs(b.x), std::abs(b.y));
    if (reach_b < reach_a) return {b, a, true};
    return {a, b, false};
}

// The unit normal (e.y, -e.x) / |e| of a segment with direction e, computed on
// e scaled by a power of two (exact, so ordinary segments get the same bits),
// so that |e|^2 neither overflows for far vertices nor underflows.
template <typename T> inline Vec2<T> segment_normal(Vec2<T> e) {
    const Vec2<T> f = scaled_to_unit_range(e);
    return Vec2<T>(f.y, -f.x) / length(f);
}

// Grid geometry of the closed-form 2D kernels (x-first order, flat index c * n_y + r).
template <typename T> struct CfGrid2 {
    uint32_t n_x, n_y;
    T dx, dy;
    CfGrid2(uint32_t n_x_, uint32_t n_y_) : n_x(n_x_), n_y(n_y_) {
        Vec2<T> vs = voxel_size<T>(n_x, n_y);
        dx = vs.x;
        dy = vs.y;
    }
};

// The parts of a segment against the closed square [-1, 1]^2, as parameter
// intervals (each possibly empty). Parts left of x = -1 or right of x = +1 are
// dropped; of the rest, `inside` has -1 <= y <= 1, `below` has y < -1 and
// `above` has y > 1. A segment inside the square gives inside = [0, 1] exactly.
template <typename T> struct SquareParts {
    Interval<T> below, inside, above;
};
template <typename T> SquareParts<T> clip_to_square(Vec2<T> a, Vec2<T> b);

namespace detail {

// Cell index of grid coordinate g on an axis of n cells, truncated and clamped
// into [0, n - 1]; defined for any g, NaN and infinities included.
template <typename T> inline uint32_t walk_index(T g, uint32_t n) {
    int64_t i = trunc_index(g);
    return static_cast<uint32_t>(i < 0 ? 0 : i > int64_t(n) - 1 ? int64_t(n) - 1 : i);
}

// The split at the upper edge of cell i of a range that ends at cell `last`.
// The last cell keeps the whole remainder: the range comes from the piece's own
// extent, so a remainder beyond it is only rounding drift across that cell's
// upper edge (an edge lying on a grid line, or the square's edge at +1, which
// n * (2 / n) - 1 may round below), and dropping it would lose boundary.
template <typename T>
inline IntervalSplit<T> split_at_upper_edge(T p0, T p1, Interval<T> iv, uint32_t i, uint32_t last,
                                            T edge) {
    if (i < last) return split_segment_interval(p0, p1, iv.lo, iv.hi, edge);
    IntervalSplit<T> out;
    out.has_below = true;
    out.below = iv;
    return out;
}

} // namespace detail

// Walks the parameter interval `part` of segment a -> b through the grid:
// columns from left to right, within a column rows from bottom to top, and calls
// visit(c, r, h0, h1, y_top) for the sub-piece [h0, h1] in cell (c, r), whose top
// edge is y_top. Start and end indices are clamped into the grid, so any input
// (NaN, infinities, huge values) stays inside it and the loops stay bounded; a
// part lying on the top or right edge of the square thus counts in the last row
// or column. Only the columns c in [columns.begin, columns.end) are visited;
// their sub-pieces are those of a walk over all columns (a thread that owns a
// slab of columns walks just its slab).
template <typename T, typename Visit>
inline void walk_segment(const CfGrid2<T> &grid, Vec2<T> a, Vec2<T> b, Interval<T> part,
                         CellRange columns, Visit &&visit) {
    using detail::walk_index;
    if (!(part.lo < part.hi)) return;
    const T one = T(1);
    // Ends of the part; a and b themselves for the whole segment.
    Vec2<T> e0 = point_at(a, b, part.lo), e1 = point_at(a, b, part.hi);
    uint32_t c_lo = walk_index((std::fmin(e0.x, e1.x) + one) / grid.dx, grid.n_x);
    uint32_t c_hi = walk_index((std::fmax(e0.x, e1.x) + one) / grid.dx, grid.n_x);
    uint32_t r_lo = walk_index((std::fmin(e0.y, e1.y) + one) / grid.dy, grid.n_y);
    uint32_t r_hi = walk_index((std::fmax(e0.y, e1.y) + one) / grid.dy, grid.n_y);

    Interval<T> rest = part;
    for (uint32_t c = c_lo; c <= c_hi && c < columns.end && rest.lo < rest.hi; ++c) {
        T x_right = T(c + 1) * grid.dx - one;
        IntervalSplit<T> col = detail::split_at_upper_edge(a.x, b.x, rest, c, c_hi, x_right);
        if (col.has_below && c >= columns.begin) {
            Interval<T> piece = col.below;
            T y0 = (one - piece.lo) * a.y + b.y * piece.lo;
            T y1 = (one - piece.hi) * a.y + b.y * piece.hi;
            uint32_t p_lo = walk_index((std::fmin(y0, y1) + one) / grid.dy, grid.n_y);
            uint32_t p_hi = walk_index((std::fmax(y0, y1) + one) / grid.dy, grid.n_y);
            p_lo = p_lo < r_lo ? r_lo : p_lo;
            p_hi = p_hi > r_hi ? r_hi : p_hi;
            p_lo = p_lo > p_hi ? p_hi : p_lo; // drift must not empty the range
            for (uint32_t r = p_lo; r <= p_hi && piece.lo < piece.hi; ++r) {
                T y_top = T(r + 1) * grid.dy - one;
                IntervalSplit<T> row = detail::split_at_upper_edge(a.y, b.y, piece, r, p_hi, y_top);
                if (row.has_below) visit(c, r, row.below.lo, row.below.hi, y_top);
                piece = row.has_above ? row.above : Interval<T>{piece.hi, piece.hi};
            }
        }
        rest = col.has_above ? col.above : Interval<T>{rest.hi, rest.hi};
    }
}

template <typename T, typename Visit>
inline void walk_segment(const CfGrid2<T> &grid, Vec2<T> a, Vec2<T> b, Interval<T> part,
                         Visit &&visit) {
    walk_segment(grid, a, b, part, CellRange{0, grid.n_x}, visit);
}

// A segment of the mesh as the 2D derivatives see it: its ends, their vertex
// indices and its unit normal n = (e.y, -e.x) / |e| (segment_normal), outward
// for counter-clockwise loops.
template <typename T> struct BoundarySegment {
    Vec2<T> a, b;
    uint32_t i_a, i_b;
    Vec2<T> n;
};

// Segment k of a #m by 2 index array into a #n by 2 vertex array of any scalar
// type, its ends mapped into the domain by `map` and held in double (the
// kernels walk in double, see read_triangle); false when it is shorter than
// epsilon (it has no normal and adds nothing).
template <typename T>
inline bool boundary_segment(const T *vertices, const uint32_t *simplices, uint32_t k,
                             const DomainMap2 &map, BoundarySegment<double> &out) {
    out.i_a = simplices[2 * k];
    out.i_b = simplices[2 * k + 1];
    out.a = map(vertex2(vertices, out.i_a));
    out.b = map(vertex2(vertices, out.i_b));
    Vec2<double> e = out.b - out.a;
    double len = length(e);
    if (len < cf_epsilon<double>) return false;
    out.n = segment_normal(e);
    return true;
}

// The boundary pieces the 2D derivatives integrate over: on_piece(cell, l, h)
// for every sub-piece of the segment inside the closed square, in the columns
// `columns`, of length l >= epsilon, with the flat x-first index of its cell
// and its parameter midpoint h along a -> b. Parts outside the square are
// skipped: the clipped area does not change with them. The walk runs from the
// nearer end (nearer_end_first).
template <typename T, typename OnPiece>
inline void for_each_boundary_piece(const CfGrid2<T> &grid, const BoundarySegment<T> &s,
                                    CellRange columns, OnPiece &&on_piece) {
    const SegmentEnds<T> e = nearer_end_first(s.a, s.b);
    walk_segment(grid, e.p, e.q, clip_to_square(e.p, e.q).inside, columns,
                 [&](uint32_t c, uint32_t r, T h0, T h1, T) {
                     Vec2<T> d = point_at(e.p, e.q, h1) - point_at(e.p, e.q, h0);
                     T l = length(d);
                     if (l < cf_epsilon<T>) return;
                     T h = (h0 + h1) * T(0.5);
                     on_piece(c * grid.n_y + r, l, e.reversed ? T(1) - h : h);
                 });
}

} // namespace quor
