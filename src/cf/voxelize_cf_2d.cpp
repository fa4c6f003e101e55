#include <cmath>

#include "column_slabs.h"
#include "quor/kernels.h"
#include "segment_walk.h"

namespace quor {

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
// over slabs of columns.
template <typename T>
void voxelize_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_x, uint32_t n_y) {
    const CfGrid2<T> grid(n_x, n_y);
    const T dx = grid.dx, dy = grid.dy, area = dx * dy;
    const T eps = cf_epsilon<T>;
    const uint32_t m = n_y / 2;

    for_each_simplex_by_slab(
        num_simplices, n_x, segment_walk_work(num_simplices, n_x, n_y),
        [&](uint32_t k) { return segment_columns(vertices, simplices, k, dx, n_x); },
        [&](CellRange slab) {
            return [&, slab](uint32_t k) {
                const Vec2<T> a = vertex2(vertices, simplices[2 * k]);
                const Vec2<T> b = vertex2(vertices, simplices[2 * k + 1]);
                Vec2<T> e = b - a;
                if (length(e) < eps || std::abs(e.x) < eps) return; // vertical or degenerate
                const T s = e.x < T(0) ? T(1) : T(-1);

                // Adds the sub-pieces of `part` of the segment p -> q.
                auto add_part = [&](Vec2<T> p, Vec2<T> q, Interval<T> part) {
                    walk_segment(grid, p, q, part, slab,
                                 [&](uint32_t c, uint32_t r, T h0, T h1, T y_top) {
                                     Vec2<T> p0 = point_at(p, q, h0), p1 = point_at(p, q, h1);
                                     T w = std::abs(p1.x - p0.x);
                                     if (length(p1 - p0) < eps || w < eps) return;
                                     T *column = occupancy + c * n_y;
                                     T y_ref;
                                     if (r < m) {
                                         y_ref = y_top;
                                         const T fill = (-s) * w / dx;
                                         for (uint32_t j = r + 1; j < m; ++j)
                                             column[j] += fill;
                                     } else {
                                         y_ref = y_top - dy;
                                         const T fill = s * w / dx;
                                         for (uint32_t j = m; j < r; ++j)
                                             column[j] += fill;
                                     }
                                     column[r] += ((p0.y + p1.y) * T(0.5) - y_ref) * w * s / area;
                                 });
                };

                // Walked from the nearer end; the sign s keeps the direction a -> b.
                const SegmentEnds<T> ends = nearer_end_first(a, b);
                const Vec2<T> p = ends.p, q = ends.q;
                SquareParts<T> parts = clip_to_square(p, q);
                add_part(p, q, parts.inside);
                add_part(Vec2<T>(p.x, T(-1)), Vec2<T>(q.x, T(-1)), parts.below);
                add_part(Vec2<T>(p.x, T(1)), Vec2<T>(q.x, T(1)), parts.above);
            };
        });
}

template void voxelize_cf_2d<float>(const float *, const uint32_t *, uint32_t, float *, uint32_t,
                                    uint32_t);
template void voxelize_cf_2d<double>(const double *, const uint32_t *, uint32_t, double *, uint32_t,
                                     uint32_t);

} // namespace quor
