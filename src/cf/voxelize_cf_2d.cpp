#include <cmath>

#include "column_fill.h"
#include "column_slabs.h"
#include "voxelize_cf.h"
#include "segment_walk.h"

namespace quor::detail {

// Exact covered fraction of every cell of the (n_x, n_y) grid, x-first: cell
// (c, r) is occupancy[c * n_y + r]. `vertices` is #n by 2, `simplices` #m by 2.
//
// Every sub-piece of a segment adds s * w times its mean height above the
// reference line y = m * dy - 1 (m = n_y / 2): the full cells between its row and
// the reference row get w / dx each, its own cell the part of its trapezoid
// inside it. Over a closed loop the parts outside the shape cancel.
//
// Edges of the square: a cell receives the fraction of (shape ∩ square). Per
// column the shape is the signed span between the boundary heights and the
// reference line, so clamping heights into [-1, 1] clips the shape. The parts of
// a segment above y = 1 (below y = -1) are therefore walked flattened onto that
// edge, and the parts left of x = -1 or right of x = 1 are dropped. A segment
// inside the square is walked once over [0, 1], exactly as without clipping.
//
// Every sub-piece writes only its own column, so the kernel runs in parallel
// over slabs of columns. The walk and every sub-piece's terms are computed in
// double for float grids too (see read_triangle); only the sums in the grid are
// in T.
template <typename T>
void voxelize_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_x, uint32_t n_y, const DomainMap2 &domain) {
    using R = double;
    const CfGrid2<R> grid(n_x, n_y);
    const R dx = grid.dx, dy = grid.dy, area = dx * dy;
    const R eps = cf_epsilon<R>;
    const uint32_t m = n_y / 2;

    for_each_simplex_by_slab(
        num_simplices, n_x, segment_walk_work(num_simplices, n_x, n_y),
        [&](uint32_t k) { return segment_columns(vertices, simplices, k, domain, dx, n_x); },
        [&](CellRange slab) {
            return [&, slab, fill = ColumnFill<T>(occupancy, slab, 1, n_y, m)](auto k) mutable {
                if constexpr (std::is_same_v<decltype(k), SlabEnd>) {
                    fill.flush();
                    return;
                } else {
                    const Vec2<R> a = domain(vertex2(vertices, simplices[2 * k]));
                    const Vec2<R> b = domain(vertex2(vertices, simplices[2 * k + 1]));
                    Vec2<R> e = b - a;
                    if (length(e) < eps || std::abs(e.x) < eps) return; // vertical or degenerate
                    const R s = e.x < R(0) ? R(1) : R(-1);

                    // Adds the sub-pieces of `part` of the segment p -> q.
                    auto add_part = [&](Vec2<R> p, Vec2<R> q, Interval<R> part) {
                        walk_segment(grid, p, q, part, slab,
                                     [&](uint32_t c, uint32_t r, R h0, R h1, R y_top) {
                                         Vec2<R> p0 = point_at(p, q, h0), p1 = point_at(p, q, h1);
                                         R w = std::abs(p1.x - p0.x);
                                         if (length(p1 - p0) < eps || w < eps) return;
                                         // Its share of the whole cells to the reference
                                         // row and its part in its own cell, which the
                                         // slab adds at its end.
                                         const R y_ref = r < m ? y_top : y_top - dy;
                                         fill.add(c, 0, r, s * w / dx,
                                                  ((p0.y + p1.y) * R(0.5) - y_ref) * w * s / area);
                                     });
                    };

                    // Walked from the nearer end; the sign s keeps the direction a -> b.
                    const SegmentEnds<R> ends = nearer_end_first(a, b);
                    const Vec2<R> p = ends.p, q = ends.q;
                    SquareParts<R> parts = clip_to_square(p, q);
                    add_part(p, q, parts.inside);
                    add_part(Vec2<R>(p.x, R(-1)), Vec2<R>(q.x, R(-1)), parts.below);
                    add_part(Vec2<R>(p.x, R(1)), Vec2<R>(q.x, R(1)), parts.above);
                }
            };
        });
}

template void voxelize_cf_2d<float>(const float *, const uint32_t *, uint32_t, float *, uint32_t,
                                    uint32_t, const DomainMap2 &);
template void voxelize_cf_2d<double>(const double *, const uint32_t *, uint32_t, double *, uint32_t,
                                     uint32_t, const DomainMap2 &);

} // namespace quor::detail
