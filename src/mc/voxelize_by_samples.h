// The sample walk shared by the 2D and 3D Monte Carlo voxelizers: everything
// a voxelizer does once its arguments are in records, with the winding
// numbers supplied by the voxelizer as a visitor.
#pragma once

#include <cstdint>
#include <algorithm>
#include <optional>
#include <vector>

#include "filter.h"
#include "foundation/thread_pool.h"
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

// Samples travel in blocks of a fixed size: scheduled in order, then drawn,
// placed and given their winding numbers (each independent of the others, the
// draws of sample i starting where a single pass through the block's draws
// would be), then splatted in schedule order. The grid is therefore the same as
// when each sample is splatted right after its draw.
template <typename Vec> struct SampleBlock {
    // Large enough that the loops' start and end cost little beside their
    // work; smaller for calls with fewer samples.
    static constexpr uint64_t max_capacity = 131072;
    explicit SampleBlock(uint64_t samples)
        : capacity(uint32_t(std::min(samples, max_capacity))), voxels(capacity), ranks(capacity),
          counts(capacity), splats(capacity) {}
    uint32_t capacity;
    uint32_t size = 0;
    std::vector<uint32_t> voxels; // the samples' cells
    std::vector<uint32_t> ranks;  // k, the sample's rank in its cell
    std::vector<uint32_t> counts; // n_v, the cell's samples
    std::vector<Splat<Vec>> splats;
};

// Samples whose winding numbers the walk asks for at once: the visitor
// winding(points, count, values) sets values[i] for i < count <= this many
// points, each value depending on its own point alone.
constexpr uint32_t samples_per_evaluation = 8;

// Engine steps of one sample's draws.
template <typename T> inline uint32_t steps_per_sample(const Vec2<T> &) {
    return 2 * steps_per_variate<T>();
}
template <typename T> inline uint32_t steps_per_sample(const Vec3<T> &) {
    return 3 * steps_per_variate<T>();
}

// Draws and places the block's scheduled samples, `engine` being the state
// before the block's first draw, and makes each one's splat of its winding
// number with the weight cell measure / n_v, in ranges on the library's
// threads; each range starts its own engine where its first sample's draws
// begin, so the block is the same for every thread count. `sample_ns` is an
// estimate of one sample's cost, which decides how many chunks pay. Runs
// alongside() as one more chunk. Returns the engine after the block's draws.
template <typename Grid, typename Strata, typename Winding, typename Alongside>
inline Engine draw_and_evaluate_block(SampleBlock<typename Grid::Vec> &block,
                                      const SplatTarget<Grid> &target, const Strata &strata,
                                      const Engine &engine, const Winding &winding,
                                      uint64_t sample_ns, Alongside &&alongside) {
    using T = typename Grid::Scalar;
    using Vec = typename Grid::Vec;
    const uint64_t steps = steps_per_sample(Vec{});
    for_each_range(
        block.size, sample_ns,
        [&](uint64_t begin, uint64_t end) {
            Engine local = engine_after(engine, begin * steps);
            Uniform<T> uniform;
            for (uint64_t first = begin; first < end; first += samples_per_evaluation) {
                const uint32_t count =
                    uint32_t(std::min<uint64_t>(samples_per_evaluation, end - first));
                PlacedSample<Vec> samples[samples_per_evaluation];
                Vec points[samples_per_evaluation];
                T values[samples_per_evaluation];
                for (uint32_t k = 0; k < count; ++k) {
                    const uint64_t i = first + k;
                    Vec u;
                    draw_sample(local, uniform, u);
                    samples[k] = place_sample(target.grid, strata, block.voxels[i], block.ranks[i],
                                              block.counts[i], u);
                    points[k] = samples[k].p;
                }
                winding(points, count, values);
                for (uint32_t k = 0; k < count; ++k) {
                    const T weight = target.grid.cell_measure / T(block.counts[first + k]);
                    block.splats[first + k] = make_splat(target, samples[k], values[k], weight);
                }
            }
        },
        alongside);
    return engine_after(engine, block.size * steps);
}

// Adds the block's splats in order. The cells the block reaches are cut into
// ranges of flat indices, one per chunk; a chunk goes through the splats in
// order and adds the part of each that falls in its range (skipping samples
// whose footprint cannot reach it, and the rows outside the range), with a
// checkpoint every 256 samples. Every cell thus receives its terms in the order
// of the samples, whatever the thread count. At most `max_chunks` chunks.
template <typename Grid, typename Vec>
inline void splat_block(const SplatTarget<Grid> &target, const SampleBlock<Vec> &block,
                        uint32_t max_chunks) {
    const uint32_t n = block.size;
    if (n == 0) return;
    const uint64_t reach = footprint_reach(target);
    const uint64_t first = block.voxels[0], last = block.voxels[n - 1];
    const uint64_t lo = first > reach ? first - reach : 0;
    const uint64_t hi = std::min(num_cells(target.grid), last + reach + 1);
    const uint32_t span = uint32_t(hi - lo); // the grid has fewer than 2^32 cells
    // Every chunk looks at every sample: no more chunks than threads.
    const uint32_t chunks =
        std::min({chunk_count(uint64_t(n) * 40, span), get_num_threads(), max_chunks});
    parallel_for(chunks, [&](uint32_t c) {
        const ChunkRange part = chunk_range(span, chunks, c);
        const FlatRange cells{lo + part.begin, lo + part.end};
        for (uint32_t i = 0; i < n; ++i) {
            if (i % 256 == 0) checkpoint();
            const uint64_t v = block.voxels[i];
            if (v + reach < cells.begin || v >= cells.end + reach) continue;
            add_splat(target, block.splats[i], cells);
        }
    });
}

// In this order: the radius warning (under `name`), the adaptive marks when asked
// for, the seeding of the engine (from `engine_state`, or from the random device
// when it is empty), the 2D stratification, and then for every scheduled sample
// its draws and placement, its winding number, and its splat into `occupancy`
// (x-last, the shape of `grid`) with the weight cell measure / n_v. The marks are
// freed before returning.
template <typename Grid, typename Winding>
void voxelize_by_samples(const char *name, const MeshView<typename Grid::Scalar> &mesh,
                         typename Grid::Scalar *occupancy, const Grid &grid,
                         const SamplingSettings &settings,
                         const ReconstructionFilter<typename Grid::Scalar> &filter,
                         std::optional<uint32_t> engine_state, Winding &&winding) {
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
    // a positive finite number (radius 0, negative, NaN, infinite, or so small or
    // large that 1 / (2r)^d overflows or underflows) no sample can add anything
    // sound, and a footprint clamped to the whole grid would only cost time.
    if (!filter_is_usable<Vec>(filter)) return;

    const SplatTarget<Grid> target = make_splat_target(occupancy, grid, filter);
    const SampleSchedule schedule{num_cells(grid), num_samples, marked};
    // Two blocks: while one is drawn and evaluated, the one before it is
    // splatted by one chunk of the same loop (blocks are splatted in order).
    const uint64_t at_most = num_cells(grid) * uint64_t(num_samples);
    SampleBlock<Vec> blocks[2] = {SampleBlock<Vec>(at_most), SampleBlock<Vec>(at_most)};
    SampleBlock<Vec> *filling = &blocks[0], *waiting = nullptr;
    // About 100 ns per sample for small meshes through the hierarchy, growing
    // with the logarithm of the simplex count; only the number of chunks
    // depends on it.
    uint64_t sample_ns = 100;
    for (uint32_t m = mesh.num_simplices; m > 64; m /= 2)
        sample_ns += 20;
    // The blocks' loops report progress as the part of the grid's cells done.
    const double cells = double(num_cells(grid));
    double done = 0, reached = 0;
    auto flush = [&] {
        ProgressPhase phase(done, reached);
        engine = draw_and_evaluate_block(*filling, target, strata, engine, winding, sample_ns, [&] {
            if (waiting) splat_block(target, *waiting, 1);
        });
        waiting = filling;
        filling = filling == &blocks[0] ? &blocks[1] : &blocks[0];
        filling->size = 0;
        done = reached;
    };
    for_each_scheduled_sample(schedule, [&](uint32_t v, uint32_t k, uint32_t n_v) {
        SampleBlock<Vec> &block = *filling;
        block.voxels[block.size] = v;
        block.ranks[block.size] = k;
        block.counts[block.size] = n_v;
        reached = double(v + 1) / cells;
        if (++block.size == block.capacity) flush();
    });
    if (filling->size > 0) flush();
    ProgressPhase silent(ProgressPhase::silent);
    if (waiting) splat_block(target, *waiting, get_num_threads());
}

} // namespace quor
