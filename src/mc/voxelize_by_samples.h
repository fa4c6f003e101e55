// The sample walk shared by the 2D and 3D Monte Carlo voxelizers: everything
// a voxelizer does once its arguments are in records, with the winding
// number supplied by the voxelizer as a visitor.
#pragma once

#include <cstdint>
#include <optional>

#include "filter.h"
#include "mesh_access.h"
#include "quor/allocator.h"
#include "quor/records.h"
#include "random.h"
#include "sampler.h"
#include "splat.h"

namespace quor {

// Stratification is a 2D affair: the 3D voxelizer ignores the flag.
template <typename T>
inline Strata<T> make_strata(const SampleGrid2<T> &grid, SamplingFlagBits flags,
                             uint32_t *num_samples) {
    return setup_stratification(flags, num_samples, grid.vs);
}
template <typename T>
inline NoStrata make_strata(const SampleGrid3<T> &, SamplingFlagBits, uint32_t *) {
    return {};
}

// In this order: the radius warning (under `name`), the adaptive marks when asked
// for, the seeding of the engine (from `engine_state`, or from the random device
// when it is empty), the 2D stratification, and then for every scheduled sample
// its draws and placement, its value winding(p), and its splat into `occupancy`
// (x-last, the shape of `grid`) with the weight cell measure / n_v. The marks are
// freed before returning.
template <typename Grid, typename Winding>
void voxelize_by_samples(const char *name, const MeshView<typename Grid::Scalar> &mesh,
                         typename Grid::Scalar *occupancy, const Grid &grid,
                         const SamplingSettings &settings,
                         const ReconstructionFilter<typename Grid::Scalar> &filter,
                         std::optional<uint32_t> engine_state, Winding &&winding) {
    using T = typename Grid::Scalar;
    using Vec = typename Grid::Vec;
    Allocator &allocator = DefaultAllocator::instance();
    warn_if_radius_small(name, settings.num_samples, filter, grid.vs);

    AdaptiveMarks marks(allocator);
    const uint64_t *marked = nullptr;
    if (settings.flags & Adaptive) {
        uint64_t *words = marks.create(num_cells(grid));
        mark_all_simplices(CellMarking<Grid>{mesh.vertices, mesh.simplices, mesh.num_simplices,
                                             grid, filter.radius, words});
        marked = words;
    }

    Engine engine(engine_state ? *engine_state : seed_from_random_device());
    uint32_t num_samples = settings.num_samples;
    const auto strata = make_strata(grid, settings.flags, &num_samples);

    // The box weight is the same everywhere inside its support, so when it is not
    // positive at the centre (radius 0, negative, NaN, infinite, or so large that
    // 1 / (2r)^2 underflows) no sample can add anything, and a footprint clamped
    // to the whole grid would only cost time.
    if (!(filter_weight(filter, Vec(T(0))) > T(0))) return;

    Uniform<T> uniform;
    const SplatTarget<Grid> target = make_splat_target(occupancy, grid, filter);
    const SampleSchedule schedule{num_cells(grid), num_samples, marked};
    for_each_scheduled_sample(schedule, [&](uint32_t v, uint32_t k, uint32_t n_v) {
        Vec u;
        draw_sample(engine, uniform, u);
        const PlacedSample<Vec> sample = place_sample(grid, strata, v, k, n_v, u);
        splat_sample(target, sample, winding(sample.p), grid.cell_measure / T(n_v));
    });
}

} // namespace quor
