#include "quor/kernels.h"
#include "segment_walk.h"

namespace quor {

// Adjoint of voxelize_forward_cf_2d: reads `d_occupancy` (n_x, n_y), x-first,
// adds into `d_vertices` (#n by 2). Each sub-piece takes its length times its
// cell's gradient, divided by the cell area, and spreads it along the segment's
// normal onto the two ends in proportion to its parameter midpoint.
template <typename T>
void voxelize_backward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_x, uint32_t n_y, T *d_vertices, const T *d_occupancy) {
    const CfGrid2<T> grid(n_x, n_y);
    const T area = grid.dx * grid.dy;
    for_each_boundary_piece(grid, vertices, simplices, num_simplices,
                            [&](uint32_t i_a, uint32_t i_b, Vec2<T> n) {
                                T *d_a = d_vertices + 2 * i_a, *d_b = d_vertices + 2 * i_b;
                                return [=](uint32_t cell, T l, T h) {
                                    T g = (l * d_occupancy[cell]) / area;
                                    d_a[0] += (n.x * (T(1) - h)) * g;
                                    d_a[1] += ((T(1) - h) * n.y) * g;
                                    d_b[0] += (n.x * h) * g;
                                    d_b[1] += (h * n.y) * g;
                                };
                            });
}

template void voxelize_backward_cf_2d<float>(const float *, const uint32_t *, uint32_t, uint32_t,
                                             uint32_t, float *, const float *);
template void voxelize_backward_cf_2d<double>(const double *, const uint32_t *, uint32_t, uint32_t,
                                              uint32_t, double *, const double *);

} // namespace quor
