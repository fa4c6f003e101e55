/*
 * Accumulates the gradient of a sampled boundary integral from occupancy cells back to mesh
 * vertices. The 2D and 3D entries differ only in the sampler and grid they build, then share one
 * routine. It plans the draws of each simplex, walks the simplices with a visitor that fills a
 * scratch row, and adds each row to the shared vertex array. The caller's engine is read once
 * before the walk and moved on after it.
 */
#include "voxelize_backward_mc.h"

#include "boundary_plan.h"
#include "boundary_sampling.h"
#include "foundation/per_simplex_sums.h"

namespace quor {

namespace {

// Per reached cell, s = ((omega * d_occupancy[cell]) * measure) / N, scattered
// along the normal weights: component by component, and within a component
// corner by corner, row[axis * K + corner] += weight * s, into the simplex's
// scratch row. Nothing per sample.
template <typename Sampler> struct BackwardVisitor {
    using T = typename Sampler::Scalar;
    using Sample = typename Sampler::Sample;
    static constexpr int K = Sampler::num_corners;

    // Scratch for one simplex, dimension * K entries grouped by axis: with three corners, axis 2
    // and corner 1 is entry 2 * 3 + 1 = 7.
    T *row;
    const T *d_occupancy;
    T count;

    // Empty because s depends on the cell; the shared walk still calls this hook.
    void on_sample(const Sample &) {}

    // With omega 0.25, d_occupancy 2, measure 4 and count 8, s = ((0.25 * 2) * 4) / 8 = 0.25, and
    // each row entry grows by a quarter of its weight component.
    void on_cell(const Sample &sample, uint32_t flat, T omega) {
        T s = ((omega * d_occupancy[flat]) * sample.measure) / count;
        for (int axis = 0; axis < Sampler::dimension; ++axis)
            for (int i = 0; i < K; ++i)
                row[axis * K + i] += component(sample.weights[i], axis) * s;
    }
};

// Parallel over chunks of simplices, each starting its engine where a single
// pass would stand (boundary_plan.h); every simplex sums its gradient into a
// scratch row, and the rows reach d_vertices in simplex order.
template <typename Sampler, typename T>
void backward_mc(const Sampler &sampler, const uint32_t *simplices, uint32_t num_simplices,
                 uint32_t num_samples, const typename Sampler::Grid &grid, T *d_vertices,
                 const T *d_occupancy, Engine &engine) {
    constexpr uint32_t D = Sampler::dimension, K = Sampler::num_corners;
    const BoundaryPlan plan =
        plan_boundary_walk(sampler, simplices, num_simplices, num_samples, grid);
    // A copy, because threads position their own engines from it while the caller's stays
    // untouched until the end.
    const Engine start = engine;
    sum_per_simplex<T>(
        num_simplices, D * K, boundary_walk_work(num_simplices, num_samples),
        [&]() {
            // The engine copy e and the position at are captured by value and carried from one
            // simplex to the next, so threads share no random state.
            return [&, e = start, at = uint64_t(0)](uint32_t k, T *row) mutable {
                if (plan.first[k + 1] == plan.first[k]) return false; // no measure: no draws
                BackwardVisitor<Sampler> visitor{row, d_occupancy, T(num_samples)};
                walk_one_simplex(sampler, simplices, k, num_samples, grid, plan, start, e, at,
                                 visitor);
                return true;
            };
        },
        [&](uint32_t k, const T *row) {
            // Changes layout from axis-major to vertex-major: in 3D, row[7] goes to d_vertices[3 *
            // corners[1] + 2]. Simplices that share a vertex add to the same entries, hence the
            // +=.
            const uint32_t *corners = simplices + K * k;
            for (uint32_t axis = 0; axis < D; ++axis)
                for (uint32_t i = 0; i < K; ++i)
                    d_vertices[D * corners[i] + axis] += row[axis * K + i];
        });
    // Advances by the planned total of draws, however the work was split, so a following call
    // continues the sequence.
    engine = engine_after(start, plan.first[num_simplices]);
}

} // namespace

namespace detail {

template <typename T>
void voxelize_backward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_y, uint32_t n_x, T *d_vertices, const T *d_occupancy,
                             const SamplingSettings &sampling, ReconstructionFilter<T> filter,
                             Engine &engine) {
    backward_mc(SegmentSampler<T>(vertices, sampling), simplices, num_simplices,
                sampling.num_samples, BoundaryGrid2<T>(n_y, n_x, filter), d_vertices, d_occupancy,
                engine);
}

template <typename T>
void voxelize_backward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_z, uint32_t n_y, uint32_t n_x, T *d_vertices,
                             const T *d_occupancy, uint32_t num_samples,
                             ReconstructionFilter<T> filter, Engine &engine) {
    backward_mc(TriangleSampler<T>(vertices), simplices, num_simplices, num_samples,
                BoundaryGrid3<T>(n_z, n_y, n_x, filter), d_vertices, d_occupancy, engine);
}

} // namespace detail

#define QUOR_INSTANTIATE(T)                                                                        \
    template void detail::voxelize_backward_mc_2d<T>(                                              \
        const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, T *, const T *,                 \
        const SamplingSettings &, ReconstructionFilter<T>, Engine &);                              \
    template void detail::voxelize_backward_mc_3d<T>(const T *, const uint32_t *, uint32_t,        \
                                                     uint32_t, uint32_t, uint32_t, T *, const T *, \
                                                     uint32_t, ReconstructionFilter<T>, Engine &);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
