#include "quor/winding.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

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

// Many points are visited in the order of the cells of their rays' lines on a
// grid over the mesh's box (2^cell_bits cells: of y in 2D; of (y, z) along a
// Morton curve in 3D), so that consecutive queries walk the same parts of the
// tree while they are in cache: that halves the time for a million random
// points. The points are copied in that order (a counting sort in `parts`
// parts, each part's points kept in their order, so that the order is the same
// for every thread count), and each value depends on its point alone anyway.
constexpr uint32_t cell_bits = 14, parts = 16;
constexpr uint64_t min_sorted = 65536;

inline uint32_t cell(double v, double lo, double hi, uint32_t cells) {
    const double t = hi > lo ? (v - lo) * (double(cells) / (hi - lo)) : 0.0;
    return t >= double(cells - 1) ? cells - 1 : (t > 0 ? uint32_t(t) : 0); // NaN: 0
}
inline uint32_t interleaved(uint32_t v) { // the low 8 bits of v, spread to the even bits
    v = (v | (v << 4)) & 0x0F0Fu;
    v = (v | (v << 2)) & 0x3333u;
    return (v | (v << 1)) & 0x5555u;
}
template <typename T> uint32_t ray_cell(const Vec2<T> &p, const Vec2<T> &lo, const Vec2<T> &hi) {
    return cell(p.y, lo.y, hi.y, 1u << cell_bits);
}
template <typename T> uint32_t ray_cell(const Vec3<T> &p, const Vec3<T> &lo, const Vec3<T> &hi) {
    constexpr uint32_t side = 1u << (cell_bits / 2);
    return interleaved(cell(p.y, lo.y, hi.y, side)) | interleaved(cell(p.z, lo.z, hi.z, side)) << 1;
}

template <typename Vec> struct SortedPoint {
    Vec p;
    uint64_t index;
};

// (Arrays left uninitialised: every entry is written before it is read.)
template <typename T, uint32_t D>
std::unique_ptr<SortedPoint<typename WindingHierarchy<T, D>::Vec>[]>
sorted_points(const WindingHierarchy<T, D> &hierarchy, const T *points, uint64_t n) {
    using Vec = typename WindingHierarchy<T, D>::Vec;
    const Vec lo = hierarchy.lower(), hi = hierarchy.upper();
    const uint32_t cells = 1u << cell_bits;
    auto part = [&](uint32_t k) { return std::make_pair(n * k / parts, n * (k + 1) / parts); };
    std::unique_ptr<uint32_t[]> keys(new uint32_t[n]);
    std::vector<uint64_t> start(size_t(parts) * cells, 0); // [cell][part]
    parallel_for(parts, [&](uint32_t k) {
        for (uint64_t i = part(k).first; i < part(k).second; ++i) {
            keys[i] = ray_cell(point_at(points, i, Vec()), lo, hi);
            ++start[size_t(keys[i]) * parts + k];
        }
    });
    uint64_t total = 0;
    for (uint64_t &s : start)
        total += std::exchange(s, total);
    std::unique_ptr<SortedPoint<Vec>[]> sorted(new SortedPoint<Vec>[n]);
    parallel_for(parts, [&](uint32_t k) {
        for (uint64_t i = part(k).first; i < part(k).second; ++i)
            sorted[start[size_t(keys[i]) * parts + k]++] = {point_at(points, i, Vec()), i};
    });
    return sorted;
}

// out[i] += the winding number at point i, on the library's threads; a point's
// value depends on that point alone, so the result is the same for every
// thread count.
template <typename T, uint32_t D>
void add_winding_numbers(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                         const T *points, uint64_t num_points, T *out, double tolerance) {
    if (num_points == 0) return; // no hierarchy to build
    using Vec = typename WindingHierarchy<T, D>::Vec;
    const WindingHierarchy<T, D> hierarchy(MeshView<T>{vertices, simplices, num_simplices},
                                           tolerance);
    // Progress counts the queries alone (the hierarchy's build reports none).
    std::unique_ptr<SortedPoint<Vec>[]> sorted;
    if (hierarchy.built() && num_points >= min_sorted) {
        ProgressPhase silent(ProgressPhase::silent);
        sorted = sorted_points(hierarchy, points, num_points);
    }
    // Points in groups of `batch`, which the hierarchy evaluates together.
    const uint32_t batch = WindingHierarchy<T, D>::batch;
    const uint64_t groups = (num_points + batch - 1) / batch;
    auto evaluate = [&](uint64_t group) {
        const uint64_t first = group * batch;
        const uint32_t count = uint32_t(std::min<uint64_t>(batch, num_points - first));
        uint64_t index[batch];
        Vec p[batch] = {};
        T values[batch];
        for (uint32_t i = 0; i < count; ++i) {
            if (!sorted) {
                index[i] = first + i;
                p[i] = point_at(points, first + i, Vec());
            } else {
                index[i] = sorted[first + i].index;
                p[i] = sorted[first + i].p;
            }
        }
        hierarchy.winding_numbers(p, count, values);
        for (uint32_t i = 0; i < count; ++i)
            out[index[i]] = values[i] + out[index[i]];
    };
    // A group costs from a microsecond (a ray walk on a closed mesh) to many
    // milliseconds (a soup: a term per simplex). The terms of the first group,
    // evaluated here, size the chunks of the others: about 20 ms at most each
    // (at 50 ns a term), so that a soup keeps every thread busy however few its
    // points and its progress moves in small steps; at most 1024 chunks, whose
    // cost stays negligible.
    const uint64_t before = work_counted();
    evaluate(0);
    const uint64_t group_ns = std::max<uint64_t>(500 * batch, 50 * (work_counted() - before));
    const uint64_t rest = groups - 1;
    const uint64_t work = rest > UINT64_MAX / group_ns ? UINT64_MAX : rest * group_ns;
    const uint32_t chunks = uint32_t(std::min<uint64_t>(
        {rest, 1024, std::max<uint64_t>(chunk_count(work, 1024), work / 20000000)}));
    parallel_for(chunks, [&](uint32_t c) {
        auto start = [&](uint64_t k) {
            return 1 + k * (rest / chunks) + std::min(k, rest % chunks);
        };
        for (uint64_t group = start(c); group < start(c + 1); ++group) {
            if ((group - start(c)) % 256 == 0) checkpoint();
            evaluate(group);
        }
    });
}

// out[i] = the crossing parity at point i; each depends on its point alone.
template <typename T, uint32_t D>
void crossing_parities(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                       const T *points, uint64_t num_points, int8_t *out) {
    if (num_points == 0) return;
    using Vec = typename WindingHierarchy<T, D>::Vec;
    const WindingHierarchy<T, D> hierarchy(MeshView<T>{vertices, simplices, num_simplices});
    for_each_index(num_points, 2000, [&](uint64_t i) {
        out[i] = int8_t(hierarchy.crossing_parity(point_at(points, i, Vec())));
    });
}

} // namespace

template <typename T>
void winding_numbers_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out, double tolerance) {
    add_winding_numbers<T, 2>(vertices, simplices, num_simplices, points, num_points, out,
                              tolerance);
}

template <typename T>
void winding_numbers_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                        const T *points, uint64_t num_points, T *out, double tolerance) {
    add_winding_numbers<T, 3>(vertices, simplices, num_simplices, points, num_points, out,
                              tolerance);
}

template <typename T>
void crossing_parities_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                          const T *points, uint64_t num_points, int8_t *out) {
    crossing_parities<T, 2>(vertices, simplices, num_simplices, points, num_points, out);
}

template <typename T>
void crossing_parities_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                          const T *points, uint64_t num_points, int8_t *out) {
    crossing_parities<T, 3>(vertices, simplices, num_simplices, points, num_points, out);
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template void winding_numbers_2d<T>(const T *, const uint32_t *, uint32_t, const T *,          \
                                        uint64_t, T *, double);                                    \
    template void winding_numbers_3d<T>(const T *, const uint32_t *, uint32_t, const T *,          \
                                        uint64_t, T *, double);                                    \
    template void crossing_parities_2d<T>(const T *, const uint32_t *, uint32_t, const T *,        \
                                          uint64_t, int8_t *);                                     \
    template void crossing_parities_3d<T>(const T *, const uint32_t *, uint32_t, const T *,        \
                                          uint64_t, int8_t *);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
