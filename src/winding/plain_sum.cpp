/*
 * Adds up one signed term per simplex, in index order and in T, and divides the total once at the
 * end. An empty mesh gives 0.
 */
#include "plain_sum.h"

#include "winding_terms.h"

namespace quor {

template <typename T> T winding_number_2d(const MeshView<T> &mesh, Vec2<T> p) {
    T sigma = T(0);
    for (uint32_t m = 0; m < mesh.num_simplices; ++m) {
        Vec2<T> a, b;
        load_corner(mesh.vertices, mesh.simplices, m, 0, a);
        load_corner(mesh.vertices, mesh.simplices, m, 1, b);
        // Keep the order of the additions: another order rounds differently and can change the
        // last bits.
        sigma = segment_angle(a, b, p) + sigma;
    }
    return sigma / T(two_pi);
}

template <typename T> T winding_number_3d(const MeshView<T> &mesh, Vec3<T> p) {
    T sigma = T(0);
    for (uint32_t m = 0; m < mesh.num_simplices; ++m) {
        Vec3<T> a, b, c;
        load_corner(mesh.vertices, mesh.simplices, m, 0, a);
        load_corner(mesh.vertices, mesh.simplices, m, 1, b);
        load_corner(mesh.vertices, mesh.simplices, m, 2, c);
        sigma = half_solid_angle(a, b, c, p) + sigma;
    }
    // The terms are half solid angles, hence 2 pi and not 4 pi: seen from inside a closed outward
    // mesh they add up to 2 pi, which gives 1.
    return sigma / T(two_pi);
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template T winding_number_2d<T>(const MeshView<T> &, Vec2<T>);                                 \
    template T winding_number_3d<T>(const MeshView<T> &, Vec3<T>);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
