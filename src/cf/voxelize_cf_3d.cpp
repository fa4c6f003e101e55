// Exact volume fractions of a closed triangle mesh per cell, by columns: every
// triangle piece adds the signed volume of the vertical prism between it and a
// reference plane in the middle of the grid; outside the mesh the prisms of the
// faces above and below cancel. Every piece writes only its own column, so the
// kernel runs in parallel over slabs of columns. The walk and every piece's
// terms are computed in double for float grids too (see read_triangle); only
// the sums in the grid are in T.
#include <cmath>
#include <vector>

#include "column_fill.h"
#include "column_slabs.h"
#include "polygon_clip.h"
#include "quor/grid.h"
#include "voxelize_cf.h"
#include "triangle_walk.h"

namespace quor::detail {

template <typename T>
void voxelize_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n0, uint32_t n1, uint32_t n2, const DomainMap3 &domain) {
    using R = double;
    const Vec3<R> h = voxel_size<R>(n0, n1, n2);
    const R dx = h.x, dy = h.y, dz = h.z;
    const R S = dx * dy;        // column cross-section
    const R V = dz * (dx * dy); // cell volume
    const uint32_t m = n2 / 2;  // reference layer; the reference plane is its lower plane
    const R eps = clip_epsilon<R>;

    // Adds the prism of one piece (positions w) of a triangle of orientation s.
    auto add_piece = [&](const CellPiece<R> &p, std::vector<Vec3<R>> &w, R s, ColumnFill<T> &fill) {
        // Surface beyond the cube in z counts as lying on the cube's face.
        if (p.side != CubeSide::Inside) {
            const R plane = p.side == CubeSide::BelowCube ? R(-1) : p.z_top;
            for (Vec3<R> &q : w)
                q.z = plane;
        }
        const size_t n = w.size();

        // Projected area in the x-y plane.
        R sigma = 0;
        for (size_t q = 0; q < n; ++q) {
            const size_t r = q + 1 == n ? 0 : q + 1;
            sigma = (sigma + w[q].x * w[r].y) - w[r].x * w[q].y;
        }
        const R a = std::abs(sigma) * R(0.5);
        if (a < eps) return;

        const R z_base = p.k < m ? p.z_top : p.z_top - dz;

        // The prism inside the piece's own cell, by a fan around w[0]: each fan
        // triangle's projected area times the height of its centroid above z_base.
        R tau = 0;
        for (size_t l = 1; l + 1 < n; ++l) {
            const R c = (w[l].x - w[0].x) * (w[l + 1].y - w[0].y) -
                        (w[l + 1].x - w[0].x) * (w[l].y - w[0].y);
            tau = tau + (std::abs(c) * R(0.5)) * (((w[0].z + w[l].z) + w[l + 1].z) / R(3) - z_base);
        }
        // The prism's share of the whole cells between the piece's cell and the
        // reference layer, and its part in its own cell, which the slab adds at
        // its end.
        fill.add(p.i, p.j, p.k, (s * a) / S, (tau * s) / V);
    };

    for_each_simplex_by_slab(
        num_simplices, n0, triangle_walk_work(num_simplices, n0, n1, n2),
        [&](uint32_t t) { return triangle_columns(vertices, simplices, t, domain, dx, n0); },
        [&](CellRange slab) {
            // Working polygons and piece positions of the slab, reused.
            return [&, slab, walk = TriangleWalk<R>(), w = std::vector<Vec3<R>>(),
                    fill = ColumnFill<T>(occupancy, slab, n1, n2, m)](auto t) mutable {
                if constexpr (std::is_same_v<decltype(t), SlabEnd>) {
                    fill.flush();
                    return;
                } else {
                    const Triangle<R> tri = read_triangle(vertices, simplices, t, domain);
                    const R n_z = normal_z(tri);
                    if (std::abs(n_z) < eps) return; // parallel to z: no prism
                    const R s = n_z > R(0) ? R(1) : R(-1);
                    walk_triangle_cells(tri.A, tri.B, tri.C, n0, n1, n2, walk, slab,
                                        [&](const CellPiece<R> &p) {
                                            piece_to_world(p.weights, tri.A, tri.B, tri.C, w);
                                            add_piece(p, w, s, fill);
                                        });
                }
            };
        });
}

template void voxelize_cf_3d<float>(const float *, const uint32_t *, uint32_t, float *, uint32_t,
                                    uint32_t, uint32_t, const DomainMap3 &);
template void voxelize_cf_3d<double>(const double *, const uint32_t *, uint32_t, double *, uint32_t,
                                     uint32_t, uint32_t, const DomainMap3 &);

} // namespace quor::detail
