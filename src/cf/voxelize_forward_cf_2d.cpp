#include "column_slabs.h"
#include "voxelize_cf.h"
#include "segment_walk.h"

namespace quor::detail {

// Tangent of voxelize_cf_2d: reads `d_vertices` (#n by 2, one perturbation per
// vertex row), adds into `d_occupancy` (n_x, n_y), x-first. Each sub-piece adds
// its length times the normal velocity at its parameter midpoint, divided by
// the cell area, to its cell. Parallel over slabs of columns. Computed in
// double for float arrays too; only the sums in d_occupancy are in T.
template <typename T>
void voxelize_forward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_x, uint32_t n_y, const T *d_vertices, T *d_occupancy,
                            const DomainMap2 &domain) {
    using R = double;
    const CfGrid2<R> grid(n_x, n_y);
    const R area = grid.dx * grid.dy;
    for_each_simplex_by_slab(
        num_simplices, n_x, segment_walk_work(num_simplices, n_x, n_y),
        [&](uint32_t k) { return segment_columns(vertices, simplices, k, domain, grid.dx, n_x); },
        [&](CellRange slab) {
            return [&, slab](uint32_t k) {
                BoundarySegment<R> s;
                if (!boundary_segment(vertices, simplices, k, domain, s)) return;
                // Normal velocities of the two ends, read once per segment.
                R v_a = dot(widened(vertex2(d_vertices, s.i_a)), s.n);
                R v_b = dot(widened(vertex2(d_vertices, s.i_b)), s.n);
                for_each_boundary_piece(grid, s, slab, [&](uint32_t cell, R l, R h) {
                    d_occupancy[cell] += T((((R(1) - h) * v_a + h * v_b) * l) / area);
                });
            };
        });
}

template void voxelize_forward_cf_2d<float>(const float *, const uint32_t *, uint32_t, uint32_t,
                                            uint32_t, const float *, float *, const DomainMap2 &);
template void voxelize_forward_cf_2d<double>(const double *, const uint32_t *, uint32_t, uint32_t,
                                             uint32_t, const double *, double *,
                                             const DomainMap2 &);

} // namespace quor::detail
