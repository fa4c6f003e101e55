// Exact adjoint of the closed-form 3D voxelizer, the transpose of the tangent
// kernel: each piece sends its cell's gradient back to the triangle's vertices
// along the unit normal, in proportion to the integrals of their barycentric
// weights over the piece. Triangles run in parallel, each summing its own
// contribution (in double, for float arrays too); the sums reach d_vertices
// in triangle order.
#include <vector>

#include "column_slabs.h"
#include "foundation/per_simplex_sums.h"
#include "polygon_clip.h"
#include "quor/grid.h"
#include "voxelize_cf.h"
#include "triangle_walk.h"

namespace quor::detail {

template <typename T>
void voxelize_backward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n0, uint32_t n1, uint32_t n2, T *d_vertices,
                             const T *d_occupancy, const DomainMap3 &domain) {
    using R = double;
    const Vec3<R> h = voxel_size<R>(n0, n1, n2);
    const R V = (h.x * h.y) * h.z;

    // Row of a triangle: for m = 0, 1, 2 the components m of A, B and C.
    sum_per_simplex<R>(
        num_simplices, 9, triangle_walk_work(num_simplices, n0, n1, n2),
        [&]() {
            return [&, walk = TriangleWalk<R>(),
                    w = std::vector<Vec3<R>>() /* piece positions, reused */](uint32_t t,
                                                                              R *row) mutable {
                const Triangle<R> tri = read_triangle(vertices, simplices, t, domain);
                Vec3<R> n_hat;
                if (!unit_normal(tri, n_hat)) return false;
                const R n_m[3] = {n_hat.x, n_hat.y, n_hat.z};
                walk_triangle_cells(
                    tri.A, tri.B, tri.C, n0, n1, n2, walk, [&](const CellPiece<R> &p) {
                        if (p.side != CubeSide::Inside)
                            return; // outside the cube: cannot move the clipped volume
                        piece_to_world(p.weights, tri.A, tri.B, tri.C, w);
                        const Polygon<R> &beta = p.weights;
                        // Integrals of the three weights over the piece, exact by the
                        // centroid rule on a fan around entry 0.
                        Vec3<R> I(R(0));
                        const Vec3<R> b0 = beta[0] / R(3);
                        for (size_t l = 1; l + 1 < w.size(); ++l)
                            I = I + ((b0 + beta[l] / R(3)) + beta[l + 1] / R(3)) *
                                        fan_area(w[0], w[l], w[l + 1]);
                        const R g = R(d_occupancy[p.flat]) / V;
                        for (uint32_t m = 0; m < 3; ++m) {
                            row[3 * m] += (I.x * n_m[m]) * g;
                            row[3 * m + 1] += (I.y * n_m[m]) * g;
                            row[3 * m + 2] += (I.z * n_m[m]) * g;
                        }
                    });
                return true;
            };
        },
        [&](uint32_t t, const R *row) {
            const uint32_t *s = simplices + uint32_t(3u * t);
            for (uint32_t m = 0; m < 3; ++m)
                for (uint32_t q = 0; q < 3; ++q)
                    d_vertices[uint32_t(3u * s[q] + m)] += T(row[3 * m + q]);
        });
}

template void voxelize_backward_cf_3d<float>(const float *, const uint32_t *, uint32_t, uint32_t,
                                             uint32_t, uint32_t, float *, const float *,
                                             const DomainMap3 &);
template void voxelize_backward_cf_3d<double>(const double *, const uint32_t *, uint32_t, uint32_t,
                                              uint32_t, uint32_t, double *, const double *,
                                              const DomainMap3 &);

} // namespace quor::detail
