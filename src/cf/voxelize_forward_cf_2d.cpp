#include "quor/kernels.h"
#include "segment_walk.h"

namespace quor {

// Tangent of voxelize_cf_2d: reads `d_vertices` (#n by 2, one perturbation per
// vertex row), adds into `d_occupancy` (n_x, n_y), x-first. Each sub-piece adds
// its length times the normal velocity at its parameter midpoint, divided by
// the cell area, to its cell.
template <typename T>
void voxelize_forward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_x, uint32_t n_y, const T *d_vertices, T *d_occupancy) {
    const CfGrid2<T> grid(n_x, n_y);
    const T area = grid.dx * grid.dy;
    for_each_boundary_piece(grid, vertices, simplices, num_simplices,
                            [&](uint32_t i_a, uint32_t i_b, Vec2<T> n) {
                                // Normal velocities of the two ends, read once per segment.
                                T v_a = dot(vertex2(d_vertices, i_a), n);
                                T v_b = dot(vertex2(d_vertices, i_b), n);
                                return [=](uint32_t cell, T l, T h) {
                                    d_occupancy[cell] += (((T(1) - h) * v_a + h * v_b) * l) / area;
                                };
                            });
}

template void voxelize_forward_cf_2d<float>(const float *, const uint32_t *, uint32_t, uint32_t,
                                            uint32_t, const float *, float *);
template void voxelize_forward_cf_2d<double>(const double *, const uint32_t *, uint32_t, uint32_t,
                                             uint32_t, const double *, double *);

} // namespace quor
