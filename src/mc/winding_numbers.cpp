#include "quor/winding.h"

#include "winding_hierarchy.h"

namespace quor {

template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    const WindingHierarchy<T, 2> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    for (uint64_t i = 0; i < num_points; ++i)
        out[i] = hierarchy.winding_number(Vec2<T>(points[2 * i], points[2 * i + 1])) + out[i];
}

template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    const WindingHierarchy<T, 3> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    for (uint64_t i = 0; i < num_points; ++i)
        out[i] = hierarchy.winding_number(
                     Vec3<T>(points[3 * i], points[3 * i + 1], points[3 * i + 2])) +
                 out[i];
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template void winding_numbers_2d<T>(const T *, const uint32_t *, uint32_t, const T *,         \
                                        uint64_t, T *);                                            \
    template void winding_numbers_3d<T>(const T *, const uint32_t *, uint32_t, const T *,         \
                                        uint64_t, T *);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
