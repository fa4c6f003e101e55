// Exact volume fractions of a closed triangle mesh per cell, by columns: every
// triangle piece adds the signed volume of the vertical prism between it and a
// reference plane in the middle of the grid; outside the mesh the prisms of the
// faces above and below cancel. Every piece writes only its own column, so the
// kernel runs in parallel over slabs of columns.
#include <cmath>
#include <vector>

#include "column_slabs.h"
#include "polygon_clip.h"
#include "quor/grid.h"
#include "quor/kernels.h"
#include "triangle_walk.h"

namespace quor {

template <typename T>
void voxelize_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n0, uint32_t n1, uint32_t n2) {
    const Vec3<T> h = voxel_size<T>(n0, n1, n2);
    const T dx = h.x, dy = h.y, dz = h.z;
    const T S = dx * dy;        // column cross-section
    const T V = dz * (dx * dy); // cell volume
    const uint32_t m = n2 / 2;  // reference layer; the reference plane is its lower plane
    const T eps = clip_epsilon<T>;

    // Adds the prism of one piece (positions w) of a triangle of orientation s.
    auto add_piece = [&](const CellPiece<T> &p, std::vector<Vec3<T>> &w, T s) {
        // Surface beyond the cube in z counts as lying on the cube's face.
        if (p.side != CubeSide::Inside) {
            const T plane = p.side == CubeSide::BelowCube ? T(-1) : p.z_top;
            for (Vec3<T> &q : w)
                q.z = plane;
        }
        const size_t n = w.size();

        // Projected area in the x-y plane.
        T sigma = 0;
        for (size_t q = 0; q < n; ++q) {
            const size_t r = q + 1 == n ? 0 : q + 1;
            sigma = (sigma + w[q].x * w[r].y) - w[r].x * w[q].y;
        }
        const T a = std::abs(sigma) * T(0.5);
        if (a < eps) return;

        // Whole cells of the column between the piece's cell and the reference layer.
        const uint32_t column = p.flat - p.k;
        T z_base;
        if (p.k < m) {
            z_base = p.z_top;
            for (uint32_t l = p.k + 1; l < m; ++l)
                occupancy[column + l] += ((-s) * a) / S;
        } else {
            z_base = p.z_top - dz;
            for (uint32_t l = m; l < p.k; ++l)
                occupancy[column + l] += (s * a) / S;
        }

        // The prism inside the piece's own cell, by a fan around w[0]: each fan
        // triangle's projected area times the height of its centroid above z_base.
        T tau = 0;
        for (size_t l = 1; l + 1 < n; ++l) {
            const T c = (w[l].x - w[0].x) * (w[l + 1].y - w[0].y) -
                        (w[l + 1].x - w[0].x) * (w[l].y - w[0].y);
            tau = tau + (std::abs(c) * T(0.5)) * (((w[0].z + w[l].z) + w[l + 1].z) / T(3) - z_base);
        }
        occupancy[p.flat] = (tau * s) / V + occupancy[p.flat];
    };

    for_each_simplex_by_slab(
        num_simplices, n0, triangle_walk_work(num_simplices, n0, n1, n2),
        [&](uint32_t t) { return triangle_columns(vertices, simplices, t, dx, n0); },
        [&](CellRange slab) {
            // Working polygons and piece positions of the slab, reused.
            return [&, slab, walk = TriangleWalk<T>(),
                    w = std::vector<Vec3<T>>()](uint32_t t) mutable {
                const Triangle<T> tri = read_triangle(vertices, simplices, t);
                const T n_z = normal_z(tri);
                if (std::abs(n_z) < eps) return; // parallel to z: no prism
                const T s = n_z > T(0) ? T(1) : T(-1);
                walk_triangle_cells(tri.A, tri.B, tri.C, n0, n1, n2, walk, slab,
                                    [&](const CellPiece<T> &p) {
                                        piece_to_world(p.weights, tri.A, tri.B, tri.C, w);
                                        add_piece(p, w, s);
                                    });
            };
        });
}

template void voxelize_cf_3d<float>(const float *, const uint32_t *, uint32_t, float *, uint32_t,
                                    uint32_t, uint32_t);
template void voxelize_cf_3d<double>(const double *, const uint32_t *, uint32_t, double *, uint32_t,
                                     uint32_t, uint32_t);

} // namespace quor
