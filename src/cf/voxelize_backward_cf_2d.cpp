#include "column_slabs.h"
#include "foundation/per_simplex_sums.h"
#include "voxelize_cf.h"
#include "segment_walk.h"

namespace quor::detail {

// Adjoint of voxelize_forward_cf_2d: reads `d_occupancy` (n_x, n_y), x-first,
// adds into `d_vertices` (#n by 2). Each sub-piece takes its length times its
// cell's gradient, divided by the cell area, and spreads it along the segment's
// normal onto the two ends in proportion to its parameter midpoint. Segments
// run in parallel; each one's sums (in double, for float arrays too) reach
// d_vertices in segment order.
template <typename T>
void voxelize_backward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_x, uint32_t n_y, T *d_vertices, const T *d_occupancy,
                             const DomainMap2 &domain) {
    using R = double;
    const CfGrid2<R> grid(n_x, n_y);
    const R area = grid.dx * grid.dy;
    // Row of a segment: a.x, a.y, b.x, b.y.
    sum_per_simplex<R>(
        num_simplices, 4, segment_walk_work(num_simplices, n_x, n_y),
        [&]() {
            return [&](uint32_t k, R *row) {
                BoundarySegment<R> s;
                if (!boundary_segment(vertices, simplices, k, domain, s)) return false;
                const Vec2<R> n = s.n;
                for_each_boundary_piece(grid, s, CellRange{0, n_x}, [&](uint32_t cell, R l, R h) {
                    R g = (l * R(d_occupancy[cell])) / area;
                    row[0] += (n.x * (R(1) - h)) * g;
                    row[1] += ((R(1) - h) * n.y) * g;
                    row[2] += (n.x * h) * g;
                    row[3] += (h * n.y) * g;
                });
                return true;
            };
        },
        [&](uint32_t k, const R *row) {
            T *d_a = d_vertices + 2 * simplices[2 * k];
            T *d_b = d_vertices + 2 * simplices[2 * k + 1];
            d_a[0] += T(row[0]);
            d_a[1] += T(row[1]);
            d_b[0] += T(row[2]);
            d_b[1] += T(row[3]);
        });
}

template void voxelize_backward_cf_2d<float>(const float *, const uint32_t *, uint32_t, uint32_t,
                                             uint32_t, float *, const float *, const DomainMap2 &);
template void voxelize_backward_cf_2d<double>(const double *, const uint32_t *, uint32_t, uint32_t,
                                              uint32_t, double *, const double *,
                                              const DomainMap2 &);

} // namespace quor::detail
