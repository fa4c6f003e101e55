// Parallel loops of the Monte Carlo derivative kernels over the boundary walk
// (boundary_sampling.h). One pass on one thread draws simplex after simplex from
// one engine; here every simplex k knows where its draws start in that
// sequence, so a chunk of simplices can start its own engine there
// (engine_after) and the draws, hence the results, are the same for every
// thread count and every split into chunks.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/thread_pool.h"
#include "quor/grid.h"
#include "boundary_sampling.h"
#include "random.h"

namespace quor {

// Where each simplex's draws start (first[k]; first[m] is the total), and the
// cells along the grid's first array axis (z in 3D, y in 2D) its samples may
// reach with the filter.
struct BoundaryPlan {
    std::vector<uint64_t> first;
    std::vector<CellRange> rows;
};

// Draws per sample: one variate per sample on a segment, two on a triangle.
template <typename Sampler> uint64_t steps_per_sample() {
    using T = typename Sampler::Scalar;
    return uint64_t(Sampler::dimension == 2 ? 1 : 2) * steps_per_variate<T>();
}

// Rough cost of a walk in nanoseconds, which sets the number of chunks.
inline uint64_t boundary_walk_work(uint32_t num_simplices, uint32_t num_samples) {
    return uint64_t(num_simplices) * num_samples * 100;
}

// Walks simplex k alone (its samples and their cells, as in the walk over all
// simplices) with `engine`, which must stand at plan.first[k]; `engine_at`
// tracks where the engine stands, so that consecutive simplices need no jump.
template <typename Sampler, typename Visitor>
void walk_one_simplex(const Sampler &sampler, const uint32_t *simplices, uint32_t k,
                      uint32_t num_samples, const typename Sampler::Grid &grid,
                      const BoundaryPlan &plan, const Engine &start, Engine &engine,
                      uint64_t &engine_at, Visitor &visitor) {
    if (engine_at != plan.first[k]) engine = engine_after(start, plan.first[k]);
    walk_boundary_samples(sampler, simplices + uint32_t(Sampler::num_corners) * k, 1, num_samples,
                          grid, engine, visitor);
    engine_at = plan.first[k + 1];
}

// The plan of a walk over `num_simplices` simplices with `num_samples` samples
// each. Simplices of zero measure draw nothing (the walk skips them).
template <typename Sampler>
BoundaryPlan plan_boundary_walk(const Sampler &sampler, const uint32_t *simplices,
                                uint32_t num_simplices, uint32_t num_samples,
                                const typename Sampler::Grid &grid) {
    using T = typename Sampler::Scalar;
    constexpr int K = Sampler::num_corners;
    constexpr int axis = Sampler::dimension - 1; // the first array axis: y or z
    const T vs = component(grid.vs, axis), radius = grid.filter.radius;
    const uint32_t n = grid.num_rows();
    const uint64_t per_simplex = uint64_t(num_samples) * steps_per_sample<Sampler>();
    BoundaryPlan plan;
    plan.first.assign(size_t(num_simplices) + 1, 0);
    plan.rows.resize(num_simplices);
    const uint32_t parts = chunk_count(uint64_t(num_simplices) * 20, num_simplices);
    ProgressPhase silent(ProgressPhase::silent); // the walk that follows counts
    parallel_for(parts, [&](uint32_t p) {
        const ChunkRange r = chunk_range(num_simplices, parts, p);
        for (uint32_t k = r.begin; k < r.end; ++k) {
            const uint32_t *corners = simplices + uint32_t(K) * k;
            const auto simplex = sampler.simplex(corners);
            plan.first[k + 1] = simplex.frame.measure == T(0) ? 0 : per_simplex;
            T lo = T(0), hi = T(0);
            for (int i = 0; i < K; ++i) {
                const T c = component(Sampler::point(sampler.vertices, corners[i]), axis);
                if (i == 0 || c < lo) lo = c;
                if (i == 0 || c > hi) hi = c;
            }
            plan.rows[k] = cells_reached(lo - radius, hi + radius, vs, n);
        }
    });
    for (uint32_t k = 0; k < num_simplices; ++k)
        plan.first[k + 1] += plan.first[k];
    return plan;
}

} // namespace quor
