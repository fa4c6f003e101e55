#include "voxelize_forward_mc.h"

#include "boundary_plan.h"
#include "boundary_sampling.h"

namespace quor {

namespace {

// Per sample, the normal velocity t: the perturbation interpolated at the
// sample, along the normal, ((dot(d_0, w_0) + 0) + dot(d_1, w_1)) [+ dot(d_2, w_2)].
// Per reached cell, d_occupancy += ((omega * t) * measure) / N.
template <typename Sampler> struct ForwardVisitor {
    using T = typename Sampler::Scalar;
    using Sample = typename Sampler::Sample;

    const T *d_vertices;
    T *d_occupancy;
    T count;
    T t;

    void on_sample(const Sample &s) {
        t = dot(Sampler::point(d_vertices, s.corners[0]), s.weights[0]) + T(0);
        for (int i = 1; i < Sampler::num_corners; ++i)
            t = t + dot(Sampler::point(d_vertices, s.corners[i]), s.weights[i]);
    }

    void on_cell(const Sample &s, uint32_t flat, T omega) {
        d_occupancy[flat] += ((omega * t) * s.measure) / count;
    }
};

// Parallel over slabs of the grid's first array axis (z or y): each slab walks,
// in order, the simplices whose samples may reach it, with the draws a single
// pass would make (boundary_plan.h), and adds only into its own cells; so
// every cell sums the same terms in the same order for every thread count.
template <typename Sampler, typename T>
void forward_mc(const Sampler &sampler, const uint32_t *simplices, uint32_t num_simplices,
                uint32_t num_samples, const typename Sampler::Grid &grid, const T *d_vertices,
                T *d_occupancy, Engine &engine) {
    const BoundaryPlan plan =
        plan_boundary_walk(sampler, simplices, num_simplices, num_samples, grid);
    const Engine start = engine;
    const uint32_t n_rows = grid.num_rows();
    const uint32_t slabs = chunk_count(boundary_walk_work(num_simplices, num_samples), n_rows);
    parallel_for(slabs, [&](uint32_t slab) {
        const ChunkRange r = chunk_range(n_rows, slabs, slab);
        typename Sampler::Grid part = grid;
        part.rows = {r.begin, r.end};
        ForwardVisitor<Sampler> visitor{d_vertices, d_occupancy, T(num_samples), T(0)};
        Engine e = start;
        uint64_t at = 0;
        for (uint32_t k = 0; k < num_simplices; ++k) {
            if (k % 16 == 0) checkpoint();
            const CellRange reach = plan.rows[k];
            if (plan.first[k + 1] == plan.first[k] || reach.end <= r.begin || r.end <= reach.begin)
                continue;
            walk_one_simplex(sampler, simplices, k, num_samples, part, plan, start, e, at, visitor);
        }
    });
    engine = engine_after(start, plan.first[num_simplices]);
}

} // namespace

namespace detail {

template <typename T>
void voxelize_forward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_y, uint32_t n_x, const T *d_vertices, T *d_occupancy,
                            const SamplingSettings &sampling, ReconstructionFilter<T> filter,
                            Engine &engine) {
    forward_mc(SegmentSampler<T>(vertices, sampling), simplices, num_simplices,
               sampling.num_samples, BoundaryGrid2<T>(n_y, n_x, filter), d_vertices, d_occupancy,
               engine);
}

template <typename T>
void voxelize_forward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_z, uint32_t n_y, uint32_t n_x, const T *d_vertices,
                            T *d_occupancy, uint32_t num_samples, ReconstructionFilter<T> filter,
                            Engine &engine) {
    forward_mc(TriangleSampler<T>(vertices), simplices, num_simplices, num_samples,
               BoundaryGrid3<T>(n_z, n_y, n_x, filter), d_vertices, d_occupancy, engine);
}

} // namespace detail

#define QUOR_INSTANTIATE(T)                                                                        \
    template void detail::voxelize_forward_mc_2d<T>(                                               \
        const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, const T *, T *,                 \
        const SamplingSettings &, ReconstructionFilter<T>, Engine &);                              \
    template void detail::voxelize_forward_mc_3d<T>(const T *, const uint32_t *, uint32_t,         \
                                                    uint32_t, uint32_t, uint32_t, const T *, T *,  \
                                                    uint32_t, ReconstructionFilter<T>, Engine &);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
