#include "quor/winding.h"

#include <algorithm>

#include "foundation/thread_pool.h"
#include "winding_hierarchy.h"

namespace quor {

namespace {

// out[i] += winding(i) for every point, in chunks on the library's threads; a
// point's value depends on that point alone, so the result is the same for
// every thread count.
template <typename T, typename Winding>
void add_winding_numbers(uint64_t num_points, T *out, const Winding &winding) {
    // Points between two checks for Ctrl-C (more only past 2^40 points, to keep
    // the block count in 32 bits).
    const uint64_t block = std::max<uint64_t>(256, num_points / UINT32_MAX + 1);
    const uint32_t blocks = uint32_t((num_points + block - 1) / block);
    const uint32_t chunks = chunk_count(num_points * 500, blocks);
    parallel_for(chunks, [&](uint32_t c) {
        const ChunkRange range = chunk_range(blocks, chunks, c);
        for (uint64_t b = range.begin; b < range.end; ++b) {
            checkpoint();
            const uint64_t end = std::min(num_points, (b + 1) * block);
            for (uint64_t i = b * block; i < end; ++i)
                out[i] = winding(i) + out[i];
        }
    });
}

} // namespace

template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
    const WindingHierarchy<T, 2> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    add_winding_numbers(num_points, out, [&](uint64_t i) {
        return hierarchy.winding_number(Vec2<T>(points[2 * i], points[2 * i + 1]));
    });
}

template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out) {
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
