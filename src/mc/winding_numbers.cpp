#include "quor/winding.h"

#include "foundation/thread_pool.h"
#include "winding_hierarchy.h"

namespace quor {

namespace {

// out[i] += winding(i) for every point, on the library's threads; a point's
// value depends on that point alone, so the result is the same for every
// thread count.
template <typename T, typename Winding>
void add_winding_numbers(uint64_t num_points, T *out, const Winding &winding) {
    for_each_index(num_points, 500, [&](uint64_t i) { out[i] = winding(i) + out[i]; });
}

} // namespace

template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    if (num_points == 0) return; // no hierarchy to build
    const WindingHierarchy<T, 2> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    add_winding_numbers(num_points, out, [&](uint64_t i) {
        return hierarchy.winding_number(Vec2<T>(points[2 * i], points[2 * i + 1]));
    });
}

template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    if (num_points == 0) return; // no hierarchy to build
    const WindingHierarchy<T, 3> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    add_winding_numbers(num_points, out, [&](uint64_t i) {
        return hierarchy.winding_number(
            Vec3<T>(points[3 * i], points[3 * i + 1], points[3 * i + 2]));
    });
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
