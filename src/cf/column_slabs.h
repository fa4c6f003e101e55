// Parallel loop of the closed-form kernels that write grid cells: every chunk
// owns a slab of columns (the cells whose x index lies in [begin, end)) and
// walks, in the usual order, the simplices whose x extent reaches it, visiting
// only the pieces in its slab. Every cell thus receives the same terms in the
// same order as in a walk on one thread, whatever the number of threads.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "foundation/thread_pool.h"
#include "mesh_access.h"
#include "quor/domain_map.h"
#include "quor/grid.h"

namespace quor {

// Columns that segment k (of a #m by 2 index array) or triangle t (#m by 3)
// may reach, on n columns of width dx, once mapped into the domain by `map`.
template <typename T>
inline CellRange segment_columns(const T *vertices, const uint32_t *simplices, uint32_t k,
                                 const DomainMap2 &map, double dx, uint32_t n) {
    const double a = map(vertex2(vertices, simplices[2 * k])).x;
    const double b = map(vertex2(vertices, simplices[2 * k + 1])).x;
    return cells_reached(a < b ? a : b, a < b ? b : a, dx, n);
}
template <typename T>
inline CellRange triangle_columns(const T *vertices, const uint32_t *simplices, uint32_t t,
                                  const DomainMap3 &map, double dx, uint32_t n) {
    const uint32_t *s = simplices + uint32_t(3u * t);
    const double a = map(vertex3(vertices, s[0])).x, b = map(vertex3(vertices, s[1])).x,
                 c = map(vertex3(vertices, s[2])).x;
    const double lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
    const double hi = a > b ? (a > c ? a : c) : (b > c ? b : c);
    return cells_reached(lo, hi, dx, n);
}

// Rough cost of a closed-form call in nanoseconds, which sets the number of
// slabs or chunks: per simplex walked, plus per cell of the grid (the fill).
inline uint64_t segment_walk_work(uint32_t m, uint32_t n_x, uint32_t n_y) {
    return uint64_t(m) * 200 + uint64_t(n_x) * n_y / 2;
}
inline uint64_t triangle_walk_work(uint32_t m, uint32_t n0, uint32_t n1, uint32_t n2) {
    return uint64_t(m) * 1000 + uint64_t(n0) * n1 * n2 / 2;
}

// Calls on_slab(slab) once per slab of the n_columns columns, and the callable
// it returns as walk(k) for every simplex k = 0, 1, ... whose reach(k)
// (cells_reached) meets the slab, in order, then as walk(SlabEnd{}) once when
// it takes that argument. on_slab runs on the thread of its slab and keeps that
// slab's scratch in the returned callable. `work` (an estimate of the call's
// cost) decides how many slabs: one for small inputs.
struct SlabEnd {};
template <typename Walk> inline void end_slab(Walk &walk) {
    if constexpr (std::is_invocable_v<Walk &, SlabEnd>) walk(SlabEnd{});
}
template <typename Reach, typename OnSlab>
void for_each_simplex_by_slab(uint32_t num_simplices, uint32_t n_columns, uint64_t work,
                              Reach &&reach, OnSlab &&on_slab) {
    constexpr uint32_t check_every = 16;
    const uint32_t slabs = chunk_count(work, n_columns);
    if (slabs == 1) {
        auto walk = on_slab(CellRange{0, n_columns});
        for (uint32_t k = 0; k < num_simplices; ++k) {
            if (k % check_every == 0) checkpoint();
            walk(k);
        }
        end_slab(walk);
        return;
    }
    std::vector<CellRange> reaches(num_simplices);
    const uint32_t parts = chunk_count(uint64_t(num_simplices) * 10, num_simplices);
    {
        ProgressPhase silent(ProgressPhase::silent); // the slabs' loop counts
        parallel_for(parts, [&](uint32_t p) {
            const ChunkRange r = chunk_range(num_simplices, parts, p);
            for (uint32_t k = r.begin; k < r.end; ++k)
                reaches[k] = reach(k);
        });
    }
    parallel_for(slabs, [&](uint32_t s) {
        const ChunkRange r = chunk_range(n_columns, slabs, s);
        const CellRange slab{r.begin, r.end};
        auto walk = on_slab(slab);
        for (uint32_t k = 0; k < num_simplices; ++k) {
            if (k % check_every == 0) checkpoint();
            if (reaches[k].begin < slab.end && slab.begin < reaches[k].end) walk(k);
        }
        end_slab(walk);
    });
}

} // namespace quor
