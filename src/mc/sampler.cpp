/*
 * Builds the sample grid, marks the cells near a mesh and rounds the sample count up for
 * stratified sampling. Marking goes simplex by simplex: the corners give a bounding box, which is
 * grown by the filter radius, converted to grid coordinates and written as bits into the caller's
 * words. Bits are set and never cleared here, so the words must start zeroed, and overlapping
 * simplices simply accumulate.
 */
#include "sampler.h"

#include <cmath>
#include <limits>

#include "filter.h"
#include "mesh_access.h"
#include "quor/log.h"

namespace quor {

template <typename T> SampleGrid2<T> make_sample_grid(uint32_t n_y, uint32_t n_x) {
    Vec2<T> vs = voxel_size<T>(n_x, n_y);
    // The third value is the centre of cell 0: four cells across [-1, 1] are 0.5 wide, which puts
    // it at 0.25 - 1 = -0.75.
    return {n_x, n_y, vs, vs * T(0.5) - Vec2<T>(T(1)), vs.x * vs.y};
}

template <typename T> SampleGrid3<T> make_sample_grid(uint32_t n_z, uint32_t n_y, uint32_t n_x) {
    Vec3<T> vs = voxel_size<T>(n_x, n_y, n_z);
    return {n_x, n_y, n_z, vs, vs * T(0.5) - Vec3<T>(T(1)), (vs.x * vs.y) * vs.z};
}

namespace {

// The cells from floor(a) to floor(b) per axis (inclusive, not yet clamped).
template <typename T> Footprint2 floor_box(Vec2<T> a, Vec2<T> b) {
    // Floor puts a coordinate of -0.3 in cell -1, outside the grid; truncation, as in
    // filter_footprint, would pull it into cell 0.
    return {{floor_index(a.x), floor_index(a.y)}, {floor_index(b.x), floor_index(b.y)}};
}
template <typename T> Footprint3 floor_box(Vec3<T> a, Vec3<T> b) {
    return {{floor_index(a.x), floor_index(a.y), floor_index(a.z)},
            {floor_index(b.x), floor_index(b.y), floor_index(b.z)}};
}

template <typename T>
void set_box_bits(const SampleGrid2<T> &grid, const Footprint2 &box, uint64_t *words) {
    // The walk clamps the box to the grid, so a box hanging over an edge sets bits for existing
    // cells only.
    for_each_footprint_cell(box, grid.n_y, grid.n_x,
                            [&](uint32_t, uint32_t, uint32_t flat) { set_bit(words, flat); });
}
template <typename T>
void set_box_bits(const SampleGrid3<T> &grid, const Footprint3 &box, uint64_t *words) {
    for_each_footprint_cell(
        box, grid.n_z, grid.n_y, grid.n_x,
        [&](uint32_t, uint32_t, uint32_t, uint32_t flat) { set_bit(words, flat); });
}

} // namespace

template <typename Grid> void mark_simplex_cells(const CellMarking<Grid> &marking, uint32_t k) {
    using T = typename Grid::Scalar;
    using Vec = typename Grid::Vec;
    const T inf = std::numeric_limits<T>::infinity();
    // Inverted bounds let the first corner replace both.
    Vec lo(inf), hi(-inf);
    for (uint32_t c = 0; c < Grid::dim; ++c) {
        Vec corner;
        load_corner(marking.vertices, marking.simplices, k, c, corner);
        lo = min(lo, corner);
        hi = max(hi, corner);
    }
    // The radius is a world length, so it is applied before the conversion to cell units, where it
    // may span a different number of cells per axis.
    Vec r(marking.radius);
    Vec a = world_to_grid(lo - r, marking.grid.vs);
    Vec b = world_to_grid(hi + r, marking.grid.vs);
    set_box_bits(marking.grid, floor_box(a, b), marking.words);
}

template <typename Grid> void mark_all_simplices(const CellMarking<Grid> &marking) {
    for (uint32_t k = 0; k < marking.num_simplices; ++k)
        mark_simplex_cells(marking, k);
}

template <typename T>
Strata<T> setup_stratification(SamplingFlagBits flags, uint32_t *num_samples, Vec2<T> vs) {
    if (!(flags & Stratified)) return {false, 0, Vec2<T>(T(0))};
    uint32_t N = *num_samples;
    // N = 10 gives t = 4 and a count of 16, while 16 stays 16. place_sample uses k / t as the
    // stratum row, which stays below t only while k is below t * t.
    uint32_t t = static_cast<uint32_t>(std::ceil(std::sqrt(double(N))));
    uint32_t squared = t * t;
    if (squared != N)
        log_message(LogLevel::Trace,
                    "quor::voxelize_mc_2d(): Increased sample count from %d to %d (=%d*%d) for "
                    "stratified sampling.",
                    int(N), int(squared), int(t), int(t));
    *num_samples = squared;
    return {true, t, vs / T(t)};
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template SampleGrid2<T> make_sample_grid<T>(uint32_t, uint32_t);                               \
    template SampleGrid3<T> make_sample_grid<T>(uint32_t, uint32_t, uint32_t);                     \
    template void mark_simplex_cells(const CellMarking<SampleGrid2<T>> &, uint32_t);               \
    template void mark_simplex_cells(const CellMarking<SampleGrid3<T>> &, uint32_t);               \
    template void mark_all_simplices(const CellMarking<SampleGrid2<T>> &);                         \
    template void mark_all_simplices(const CellMarking<SampleGrid3<T>> &);                         \
    template Strata<T> setup_stratification<T>(SamplingFlagBits, uint32_t *, Vec2<T>);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
