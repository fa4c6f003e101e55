#include "quor/winding.h"

#include <algorithm>

#include "foundation/thread_pool.h"
#include "winding_hierarchy.h"

namespace quor {

namespace {

// Point i of a #k by 2 or #k by 3 array; the last argument picks the dimension.
template <typename T> inline Vec2<T> point_at(const T *points, uint64_t i, Vec2<T>) {
    return {points[2 * i], points[2 * i + 1]};
}
template <typename T> inline Vec3<T> point_at(const T *points, uint64_t i, Vec3<T>) {
    return {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
}

// out[i] += the winding number at point i, on the library's threads; a point's
// value depends on that point alone, so the result is the same for every
// thread count.
template <typename T, uint32_t D>
void add_winding_numbers(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                         const T *points, uint64_t num_points, T *out) {
    if (num_points == 0) return; // no hierarchy to build
    using Vec = typename WindingHierarchy<T, D>::Vec;
    const WindingHierarchy<T, D> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    // Points in groups of `batch`, which the hierarchy evaluates together.
    const uint32_t batch = WindingHierarchy<T, D>::batch;
    for_each_index((num_points + batch - 1) / batch, 500 * batch, [&](uint64_t group) {
        const uint64_t first = group * batch;
        const uint32_t count = uint32_t(std::min<uint64_t>(batch, num_points - first));
        Vec p[batch] = {};
        T values[batch];
        for (uint32_t i = 0; i < count; ++i)
            p[i] = point_at(points, first + i, Vec());
        hierarchy.winding_numbers(p, count, values);
        for (uint32_t i = 0; i < count; ++i)
            out[first + i] = values[i] + out[first + i];
    });
}

} // namespace

template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    add_winding_numbers<T, 2>(vertices, simplices, num_simplices, points, num_points, out);
}

template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    add_winding_numbers<T, 3>(vertices, simplices, num_simplices, points, num_points, out);
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template void winding_numbers_2d<T>(const T *, const uint32_t *, uint32_t, const T *,          \
                                        uint64_t, T *);                                            \
    template void winding_numbers_3d<T>(const T *, const uint32_t *, uint32_t, const T *,          \
                                        uint64_t, T *);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
