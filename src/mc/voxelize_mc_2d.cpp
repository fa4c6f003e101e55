/*
 * Estimates 2D occupancy from winding numbers at sample points. The mesh is wrapped in a view, a
 * hierarchy is built over it once, and the sampling loop calls back with groups of points, whose
 * values come from that hierarchy or from the plain sum. Both settings and filter are
 * dereferenced, so neither pointer may be null.
 */
#include <cmath>

#include "quor/log.h"
#include "voxelize_by_samples.h"
#include "voxelize_mc.h"
#include "winding/plain_sum.h"
#include "winding/winding_hierarchy.h"

namespace quor {

template <typename T>
void voxelize_mc_2d_with_state(const T *vertices, uint32_t num_vertices, const uint32_t *simplices,
                               uint32_t num_simplices, T *occupancy, uint32_t n_y, uint32_t n_x,
                               const SamplingSettings *settings,
                               const ReconstructionFilter<T> *filter,
                               std::optional<uint32_t> engine_state, WindingEvaluation evaluation,
                               double winding_tolerance) {
    // The grid is printed x first, the reverse of the parameters: n_y = 4, n_x = 6 shows as [6,4].
    // Nothing but this message uses num_vertices.
    log_message(LogLevel::Trace,
                "quor::voxelize_mc_2d(): mesh=[%d vertices, %d simplices] grid=[%d,%d] "
                "mc=[%d samples, stratified:%d, adaptive:%d]",
                int(num_vertices), int(num_simplices), int(n_x), int(n_y),
                int(settings->num_samples), (settings->flags & Stratified) ? 1 : 0,
                (settings->flags & Adaptive) ? 1 : 0);
    const MeshView<T> mesh{vertices, simplices, num_simplices};
    // The callback names the hierarchy in either mode, so it has to exist; for the plain sum it
    // gets a view of zero simplices and does not index a mesh that goes unqueried.
    const WindingHierarchy<T, 2> hierarchy(
        evaluation == WindingEvaluation::Hierarchy ? mesh : MeshView<T>{vertices, simplices, 0},
        winding_tolerance);
    // A group of samples goes to the hierarchy in a single query, so it must fit one batch.
    static_assert(samples_per_evaluation <= WindingHierarchy<T, 2>::batch);
    voxelize_by_samples("quor::voxelize_mc_2d()", mesh, occupancy, make_sample_grid<T>(n_y, n_x),
                        *settings, *filter, engine_state,
                        [&](const Vec2<T> *points, uint32_t count, T *values) {
                            if (evaluation == WindingEvaluation::Hierarchy)
                                return hierarchy.winding_numbers(points, count, values);
                            for (uint32_t i = 0; i < count; ++i)
                                values[i] = winding_number_2d(mesh, points[i]);
                        });
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template void voxelize_mc_2d_with_state<T>(                                                    \
        const T *, uint32_t, const uint32_t *, uint32_t, T *, uint32_t, uint32_t,                  \
        const SamplingSettings *, const ReconstructionFilter<T> *, std::optional<uint32_t>,        \
        WindingEvaluation, double);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
