// Where the Monte Carlo voxelizers put their samples: the grid they sample, the
// adaptive marks (full sample count only near the mesh), the voxel-major sample
// schedule, stratification and the placement of a sample inside its voxel.
#pragma once

#include <cstdint>

#include "quor/bitset.h"
#include "quor/grid.h"
#include "quor/records.h"
#include "quor/vec.h"
#include "random.h"

namespace quor {

// An x-last grid over [-1, 1]^2: (n_y, n_x) cells of size vs, cell 0 centred at
// q0, each of area `cell_measure`.
template <typename T> struct SampleGrid2 {
    using Scalar = T;
    using Vec = Vec2<T>;
    static constexpr uint32_t dim = 2;
    uint32_t n_x, n_y;
    Vec2<T> vs;
    Vec2<T> q0;
    T cell_measure;
};

// The same over [-1, 1]^3, (n_z, n_y, n_x) cells of volume `cell_measure`.
template <typename T> struct SampleGrid3 {
    using Scalar = T;
    using Vec = Vec3<T>;
    static constexpr uint32_t dim = 3;
    uint32_t n_x, n_y, n_z;
    Vec3<T> vs;
    Vec3<T> q0;
    T cell_measure;
};

// Grids from the extents in array order: (n_y, n_x) or (n_z, n_y, n_x).
template <typename T> SampleGrid2<T> make_sample_grid(uint32_t n_y, uint32_t n_x);
template <typename T> SampleGrid3<T> make_sample_grid(uint32_t n_z, uint32_t n_y, uint32_t n_x);

template <typename T> inline uint64_t num_cells(const SampleGrid2<T> &g) {
    return cell_count(g.n_x, g.n_y);
}
template <typename T> inline uint64_t num_cells(const SampleGrid3<T> &g) {
    return cell_count(g.n_x, g.n_y, g.n_z);
}

// ---- adaptive marks -------------------------------------------------------

// What the marking pass reads: the mesh (`vertices` #n by dim, `simplices` #m by
// dim), the grid, the filter radius, and the bits to set (one per cell, x-last).
template <typename Grid> struct CellMarking {
    using T = typename Grid::Scalar;
    const T *vertices;
    const uint32_t *simplices;
    uint32_t num_simplices;
    Grid grid;
    T radius;
    uint64_t *words;
};

// Mark the cells that overlap simplex k's bounding box grown by the radius. The
// box corners go to cells by the floor rule, so a box ending between grid
// coordinates -1 and 0 marks nothing and one ending exactly on an integer marks
// the cell that begins there.
template <typename Grid> void mark_simplex_cells(const CellMarking<Grid> &marking, uint32_t k);

// mark_simplex_cells for the simplices 0, 1, ... in order.
template <typename Grid> void mark_all_simplices(const CellMarking<Grid> &marking);

// Owns the marks of one call and frees them on every way out, including a log
// sink that throws.
class AdaptiveMarks {
  public:
    explicit AdaptiveMarks(Allocator &allocator) : allocator_(allocator) {}
    AdaptiveMarks(const AdaptiveMarks &) = delete;
    AdaptiveMarks &operator=(const AdaptiveMarks &) = delete;
    ~AdaptiveMarks() { free_bitset(&bits_, allocator_); }

    // One zeroed bit per cell.
    uint64_t *create(uint64_t num_cells) {
        create_bitset(&bits_, num_cells, allocator_);
        return bits_.words;
    }

  private:
    Allocator &allocator_;
    Bitset bits_{};
};

// ---- schedule -------------------------------------------------------------

// Voxel-major sample schedule: every voxel of `num_cells` in flat order, `num_samples`
// samples each, except that with `marks` an unmarked voxel gets only its first one.
struct SampleSchedule {
    uint64_t num_cells;
    uint32_t num_samples;
    const uint64_t *marks; // null: every voxel is sampled fully
};

// Calls visit(v, k, n_v) for every sample k of voxel v that is not skipped, in the
// order of the schedule; n_v is the voxel's sample count (N, or 1 if unmarked).
// Skipped samples draw nothing, so walking voxels and then their samples is the
// same as walking the counter s = v*N + k.
template <typename Visit>
inline void for_each_scheduled_sample(const SampleSchedule &schedule, Visit &&visit) {
    const uint32_t N = schedule.num_samples;
    for (uint64_t v = 0; v < schedule.num_cells; ++v) {
        bool full = schedule.marks == nullptr || test_bit(schedule.marks, v);
        uint32_t n_v = full ? N : (N > 0 ? 1u : 0u);
        for (uint32_t k = 0; k < n_v; ++k)
            visit(static_cast<uint32_t>(v), k, n_v);
    }
}

// ---- draws and placement --------------------------------------------------

// The draws of one sample: u1, then u2 (and in 3D then u3), nothing else.
template <typename T> inline void draw_sample(Engine &engine, Uniform<T> &uniform, Vec2<T> &u) {
    u.x = uniform(engine);
    u.y = uniform(engine);
}
template <typename T> inline void draw_sample(Engine &engine, Uniform<T> &uniform, Vec3<T> &u) {
    u.x = uniform(engine);
    u.y = uniform(engine);
    u.z = uniform(engine);
}

// A placed sample: its world position p and its position g in cell units, the
// centre of its splat footprint.
template <typename Vec> struct PlacedSample {
    Vec p;
    Vec g;
};

// t x t strata of size `size` per voxel, when stratified (t = 0 otherwise).
template <typename T> struct Strata {
    bool stratified;
    uint32_t t;
    Vec2<T> size;
};

// With `Stratified` in `flags`: t = ceil(sqrt(N)), logs the Trace message when
// t*t differs from *num_samples, and raises *num_samples to t*t. Otherwise
// leaves *num_samples as it is. 2D only.
template <typename T>
Strata<T> setup_stratification(SamplingFlagBits flags, uint32_t *num_samples, Vec2<T> vs);

// The 3D voxelizer places uniformly whatever the flags.
struct NoStrata {};

// Sample k of n_v in voxel v from the draws (u1, u2): in stratum (k mod t, k div t)
// when stratified and n_v > 1, uniform over the voxel otherwise.
template <typename T>
inline PlacedSample<Vec2<T>> place_sample(const SampleGrid2<T> &grid, const Strata<T> &strata,
                                          uint32_t v, uint32_t k, uint32_t n_v, Vec2<T> u) {
    uint32_t x = v % grid.n_x, y = v / grid.n_x;
    const Vec2<T> cell{T(x), T(y)};
    Vec2<T> corner(grid.vs.x * cell.x - T(1), grid.vs.y * cell.y - T(1));
    if (strata.stratified && n_v > 1) {
        T i = T(k % strata.t), j = T(k / strata.t), t = T(strata.t);
        Vec2<T> p((i + u.x) * strata.size.x + corner.x, (u.y + j) * strata.size.y + corner.y);
        return {p, {cell.x + (i + u.x) / t, cell.y + (j + u.y) / t}};
    }
    return {corner + Vec2<T>(u.x * grid.vs.x, u.y * grid.vs.y), cell + u};
}

// Uniform placement of a sample in voxel v from the draws (u1, u2, u3).
template <typename T>
inline PlacedSample<Vec3<T>> place_sample(const SampleGrid3<T> &grid, const NoStrata &, uint32_t v,
                                          uint32_t, uint32_t, Vec3<T> u) {
    uint32_t s = grid.n_x * grid.n_y;
    uint32_t r = v % s;
    const Vec3<T> cell{T(r % grid.n_x), T(r / grid.n_x), T(v / s)};
    Vec3<T> corner(grid.vs.x * cell.x - T(1), grid.vs.y * cell.y - T(1), grid.vs.z * cell.z - T(1));
    return {corner + Vec3<T>(u.x * grid.vs.x, u.y * grid.vs.y, u.z * grid.vs.z), cell + u};
}

} // namespace quor
