// Exact tangent of the closed-form 3D voxelizer, by the transport theorem: a
// cell's covered volume changes at the rate of the normal speed of the surface
// integrated over the surface inside the cell. The speed is linear over a
// triangle, so the centroid rule on a fan of each piece integrates it exactly.
// Each piece writes only its own cell: parallel over slabs of columns. Computed
// in double for float arrays too; only the sums in d_occupancy are in T.
#include <vector>

#include "column_slabs.h"
#include "polygon_clip.h"
#include "quor/grid.h"
#include "voxelize_cf.h"
#include "triangle_walk.h"

namespace quor::detail {

template <typename T>
void voxelize_forward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n0, uint32_t n1, uint32_t n2, const T *d_vertices,
                            T *d_occupancy, const DomainMap3 &domain) {
    using R = double;
    const Vec3<R> h = voxel_size<R>(n0, n1, n2);
    const R V = (h.x * h.y) * h.z;

    for_each_simplex_by_slab(
        num_simplices, n0, triangle_walk_work(num_simplices, n0, n1, n2),
        [&](uint32_t t) { return triangle_columns(vertices, simplices, t, domain, h.x, n0); },
        [&](CellRange slab) {
            // Piece positions and normal speeds at the piece's entries, reused.
            return [&, slab, walk = TriangleWalk<R>(), w = std::vector<Vec3<R>>(),
                    u = std::vector<R>()](uint32_t t) mutable {
                const Triangle<R> tri = read_triangle(vertices, simplices, t, domain);
                Vec3<R> n_hat;
                if (!unit_normal(tri, n_hat)) return;
                const Vec3<R> phi(dot(widened(vertex3(d_vertices, tri.a)), n_hat),
                                  dot(widened(vertex3(d_vertices, tri.b)), n_hat),
                                  dot(widened(vertex3(d_vertices, tri.c)), n_hat));
                walk_triangle_cells(
                    tri.A, tri.B, tri.C, n0, n1, n2, walk, slab, [&](const CellPiece<R> &p) {
                        if (p.side != CubeSide::Inside)
                            return; // outside the cube: cannot move the clipped volume
                        piece_to_world(p.weights, tri.A, tri.B, tri.C, w);
                        u.clear();
                        for (const Vec3<R> &b : p.weights)
                            u.push_back(dot(b, phi));
                        const R c0 = u[0] / R(3);
                        R tau = 0;
                        for (size_t l = 1; l + 1 < w.size(); ++l)
                            tau = tau + ((u[l] / R(3) + c0) + u[l + 1] / R(3)) *
                                            fan_area(w[0], w[l], w[l + 1]);
                        d_occupancy[p.flat] = T(tau / V) + d_occupancy[p.flat];
                    });
            };
        });
}

template void voxelize_forward_cf_3d<float>(const float *, const uint32_t *, uint32_t, uint32_t,
                                            uint32_t, uint32_t, const float *, float *,
                                            const DomainMap3 &);
template void voxelize_forward_cf_3d<double>(const double *, const uint32_t *, uint32_t, uint32_t,
                                             uint32_t, uint32_t, const double *, double *,
                                             const DomainMap3 &);

} // namespace quor::detail
