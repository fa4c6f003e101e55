// Parallel loop of the kernels that write per-vertex sums (the backward
// kernels): the simplices are cut into chunks that run in parallel, each
// simplex adding its whole contribution into a zeroed scratch row of its own;
// the rows are then added to the output one simplex after another, in simplex
// order, on the calling thread. The output therefore receives the same sums in
// the same order whatever the number of threads. (Within a simplex the terms
// are summed first and the sum added once, instead of each term being added to
// the output in turn.)
#pragma once

#include <cstdint>
#include <vector>

#include "thread_pool.h"

namespace quor {

// Calls on_chunk() once per chunk and the callable it returns as
// contribute(k, row) for every simplex k of the chunk, in order, with `row`
// its `width` zeroed scratch values; contribute returns false when the simplex
// adds nothing (its row is then skipped). Afterwards add(k, row) runs for every
// contributing simplex k = 0, 1, ... in order. `work` estimates the call's cost
// and decides the number of chunks.
template <typename T, typename OnChunk, typename Add>
void sum_per_simplex(uint32_t num_simplices, uint32_t width, uint64_t work, OnChunk &&on_chunk,
                     Add &&add) {
    constexpr uint32_t check_every = 16;
    std::vector<T> rows(size_t(num_simplices) * width, T(0));
    std::vector<uint8_t> used(num_simplices, 0);
    const uint32_t chunks = chunk_count(work, num_simplices);
    parallel_for(chunks, [&](uint32_t c) {
        const ChunkRange r = chunk_range(num_simplices, chunks, c);
        auto contribute = on_chunk();
        for (uint32_t k = r.begin; k < r.end; ++k) {
            if ((k - r.begin) % check_every == 0) checkpoint();
            used[k] = contribute(k, rows.data() + size_t(k) * width) ? 1 : 0;
        }
    });
    for (uint32_t k = 0; k < num_simplices; ++k)
        if (used[k]) add(k, static_cast<const T *>(rows.data() + size_t(k) * width));
}

} // namespace quor
