/*
 * Estimates 3D occupancy from winding numbers, each summed directly over the triangles. The
 * sampling loop hands a point to winding_number_3d, which reads the mesh through a view and keeps
 * no state between points.
 */
#include <cmath>

#include "quor/kernels.h"
#include "voxelize_by_samples.h"
#include "voxelize_mc.h"

namespace quor {

// Each triangle adds half the signed solid angle it spans at p. The whole sphere has solid angle 4
// pi, so a closed surface wound once around p sums to 2 pi in halves, and the division gives 1. An
// empty mesh gives 0.
template <typename T> T winding_number_3d(const MeshView<T> &mesh, Vec3<T> p) {
    const T two_pi = T(6.283185307179586);
    T sigma = T(0);
    for (uint32_t m = 0; m < mesh.num_simplices; ++m) {
        Vec3<T> a, b, c;
        load_corner(mesh.vertices, mesh.simplices, m, 0, a);
        load_corner(mesh.vertices, mesh.simplices, m, 1, b);
        load_corner(mesh.vertices, mesh.simplices, m, 2, c);
        Vec3<T> to_a = a - p, to_b = b - p, to_c = c - p;
        T length_a = length(to_a), length_b = length(to_b), length_c = length(to_c);
        // With p exactly on a corner, the division below would be 0/0 and the NaN would spread to
        // the whole sum; the triangle counts as 0 instead.
        if (length_a == T(0) || length_b == T(0) || length_c == T(0)) continue;
        // normalize(), with the lengths kept for the test above.
        Vec3<T> a_hat = to_a / length_a, b_hat = to_b / length_b, c_hat = to_c / length_c;
        // Half the signed solid angle (Van Oosterom and Strackee): the triple
        // product over 1 plus the pairwise cosines, summed in this order.
        T numerator = dot(cross(a_hat, b_hat), c_hat);
        // Negative once the solid angle exceeds pi, which is why atan2 takes both parts and not
        // their ratio. For p at the origin and corners (1,0,0), (0,1,0), (0,0,1), numerator and
        // denominator are 1, the half angle is pi/4, and the result is 1/8: one octant.
        T denominator = ((dot(a_hat, b_hat) + T(1)) + dot(b_hat, c_hat)) + dot(c_hat, a_hat);
        // Terms are added in simplex order, so reordering the triangles can change the last bits.
        sigma = std::atan2(numerator, denominator) + sigma;
    }
    return sigma / two_pi;
}

template <typename T>
void voxelize_mc_3d_with_state(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                               T *occupancy, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                               const SamplingSettings *settings,
                               const ReconstructionFilter<T> *filter,
                               std::optional<uint32_t> engine_state) {
    const MeshView<T> mesh{vertices, simplices, num_simplices};
    // Every evaluation walks all the triangles, so its cost grows linearly with num_simplices.
    voxelize_by_samples("quor::voxelize_mc_3d()", mesh, occupancy,
                        make_sample_grid<T>(n_z, n_y, n_x), *settings, *filter, engine_state,
                        [&](Vec3<T> p) { return winding_number_3d(mesh, p); });
}

template <typename T>
void voxelize_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                    const SamplingSettings *settings, const ReconstructionFilter<T> *filter) {
    voxelize_mc_3d_with_state(vertices, simplices, num_simplices, occupancy, n_z, n_y, n_x,
                              settings, filter, std::nullopt);
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template T winding_number_3d<T>(const MeshView<T> &, Vec3<T>);                                 \
    template void voxelize_mc_3d_with_state<T>(                                                    \
        const T *, const uint32_t *, uint32_t, T *, uint32_t, uint32_t, uint32_t,                  \
        const SamplingSettings *, const ReconstructionFilter<T> *, std::optional<uint32_t>);       \
    template void voxelize_mc_3d<T>(const T *, const uint32_t *, uint32_t, T *, uint32_t,          \
                                    uint32_t, uint32_t, const SamplingSettings *,                  \
                                    const ReconstructionFilter<T> *);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
