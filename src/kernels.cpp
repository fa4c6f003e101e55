// The functions of quor/kernels.h: the entries of quor/voxelize.h on the grids
// of their own order (x-last for Monte Carlo, x-first for the closed form),
// with the engine seeded from the random device.
#include "quor/kernels.h"

#include "quor/voxelize.h"

namespace quor {

namespace {

// The mesh of a call that gives no vertex count: the rows its simplices reach
// (`corners` indices each).
template <typename T>
Mesh<T> mesh_of(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                uint32_t corners) {
    // With no simplices the loop never runs, so the mesh gets 0 vertices however many the caller
    // holds.
    uint32_t rows = 0;
    // The product is taken in 64 bits: 1,500,000,000 triangles have 4,500,000,000 indices, more
    // than a uint32_t counts, and a 32-bit bound would end the scan early. Indices 0, 2, 5 raise
    // rows to 1, 3 and then 6, so the unused vertices 1, 3 and 4 still count, while vertices after
    // the highest index used do not.
    for (uint64_t i = 0; i < uint64_t(num_simplices) * corners; ++i)
        rows = simplices[i] >= rows ? simplices[i] + 1 : rows;
    // Both counts are uint32_t, so exchanging them here would compile without a warning.
    return {vertices, rows, simplices, num_simplices};
}

// D has to be named by the caller, because a braced list of cell counts gives the compiler nothing
// to deduce it from. The filter sets T.
template <uint32_t D, typename T>
MonteCarloSettings<D, T> monte_carlo(GridShape<D> grid, SamplingSettings sampling,
                                     const ReconstructionFilter<T> &filter) {
    // The empty braces matter: members that are not assigned below keep their default or zero
    // value instead of an indeterminate one.
    MonteCarloSettings<D, T> settings{};
    settings.grid = grid;
    settings.sampling = sampling;
    settings.filter = filter;
    return settings;
}

// Counterpart of monte_carlo for the closed form, which takes a domain map where the other takes
// samples and a filter.
template <uint32_t D>
ClosedFormSettings<D> closed_form(GridShape<D> grid, const DomainMap<D> &domain) {
    ClosedFormSettings<D> settings{};
    settings.grid = grid;
    settings.domain = domain;
    return settings;
}

} // namespace

// This entry receives the vertex count, so it skips the scan in mesh_of and vertices that no
// segment uses stay in the mesh.
template <typename T>
void voxelize_mc_2d(const T *vertices, uint32_t num_vertices, const uint32_t *simplices,
                    uint32_t num_simplices, T *occupancy, uint32_t n_y, uint32_t n_x,
                    const SamplingSettings *settings, const ReconstructionFilter<T> *filter) {
    // `settings` and `filter` are dereferenced unconditionally, so neither pointer may be null.
    // The inner braces hold the cell counts alone, which leaves the axis order at GridShape's
    // default; n_y = 2 and n_x = 3 give the shape (2, 3).
    voxelize_mc<2, T>({vertices, num_vertices, simplices, num_simplices},
                      monte_carlo<2, T>({{n_y, n_x}}, *settings, *filter), occupancy);
}

// As there is no vertex count here, each call first reads the whole index array once on the
// calling thread to find it.
template <typename T>
void voxelize_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_z, uint32_t n_y, uint32_t n_x,
                    const SamplingSettings *settings, const ReconstructionFilter<T> *filter) {
    // The corner count passed to mesh_of must equal the dimension in the template argument. With 4
    // triangles it scans 12 indices; a 2 here would stop after 8 and could miss the highest one.
    voxelize_mc<3, T>(mesh_of(vertices, simplices, num_simplices, 3),
                      monte_carlo<3, T>({{n_z, n_y, n_x}}, *settings, *filter), occupancy);
}

// Forward mode: a perturbation of the vertices goes in through `d_vertices` and the change of the
// cells comes out in `d_occupancy`. The const qualifiers show the direction.
template <typename T>
void voxelize_forward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_y, uint32_t n_x, const T *d_vertices, T *d_occupancy,
                            const SamplingSettings &sampling, ReconstructionFilter<T> filter) {
    voxelize_forward_mc<2, T>(mesh_of(vertices, simplices, num_simplices, 2),
                              monte_carlo<2, T>({{n_y, n_x}}, sampling, filter), d_vertices,
                              d_occupancy);
}

// Backward mode reverses the flow, reading `d_occupancy` and writing `d_vertices`, yet keeps the
// parameter order of the forward function.
template <typename T>
void voxelize_backward_mc_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_y, uint32_t n_x, T *d_vertices, const T *d_occupancy,
                             const SamplingSettings &sampling, ReconstructionFilter<T> filter) {
    // The mesh and settings are built exactly as in the forward call, which the two need in order
    // to describe the same linear map. The signature carries no seed, so a caller cannot choose
    // one.
    voxelize_backward_mc<2, T>(mesh_of(vertices, simplices, num_simplices, 2),
                               monte_carlo<2, T>({{n_y, n_x}}, sampling, filter), d_vertices,
                               d_occupancy);
}

// Takes a bare sample count where the 2D function takes SamplingSettings, so callers have no way
// to pass flags.
template <typename T>
void voxelize_forward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_z, uint32_t n_y, uint32_t n_x, const T *d_vertices,
                            T *d_occupancy, uint32_t num_samples, ReconstructionFilter<T> filter) {
    // The flags are fixed to Empty. TriangleSampler takes no sampling settings at all, unlike
    // SegmentSampler, which looks for Stratified.
    voxelize_forward_mc<3, T>(mesh_of(vertices, simplices, num_simplices, 3),
                              monte_carlo<3, T>({{n_z, n_y, n_x}}, {num_samples, Empty}, filter),
                              d_vertices, d_occupancy);
}

// `d_vertices` needs a row of three values for every vertex index in use: if the highest index is
// 5, that means 6 rows or 18 values.
template <typename T>
void voxelize_backward_mc_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_z, uint32_t n_y, uint32_t n_x, T *d_vertices,
                             const T *d_occupancy, uint32_t num_samples,
                             ReconstructionFilter<T> filter) {
    voxelize_backward_mc<3, T>(mesh_of(vertices, simplices, num_simplices, 3),
                               monte_carlo<3, T>({{n_z, n_y, n_x}}, {num_samples, Empty}, filter),
                               d_vertices, d_occupancy);
}

// The cell counts come as n_x, n_y, the reverse of the Monte Carlo functions. All are uint32_t, so
// a call with them exchanged still compiles and describes a different grid.
template <typename T>
void voxelize_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n_x, uint32_t n_y, const DomainMap2 &domain) {
    // XFirst has to be stated, since leaving it out selects the default order that the Monte Carlo
    // functions rely on. The counts must be listed in the same order: n_x = 3 and n_y = 2 give the
    // shape (3, 2).
    voxelize_cf<2, T>(mesh_of(vertices, simplices, num_simplices, 2),
                      closed_form<2>({{n_x, n_y}, AxisOrder::XFirst}, domain), occupancy);
}

template <typename T>
void voxelize_forward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n_x, uint32_t n_y, const T *d_vertices, T *d_occupancy,
                            const DomainMap2 &domain) {
    // The grid and domain must match those given to voxelize_cf_2d for the result to be the
    // derivative of that occupancy.
    voxelize_forward_cf<2, T>(mesh_of(vertices, simplices, num_simplices, 2),
                              closed_form<2>({{n_x, n_y}, AxisOrder::XFirst}, domain), d_vertices,
                              d_occupancy);
}

template <typename T>
void voxelize_backward_cf_2d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n_x, uint32_t n_y, T *d_vertices, const T *d_occupancy,
                             const DomainMap2 &domain) {
    voxelize_backward_cf<2, T>(mesh_of(vertices, simplices, num_simplices, 2),
                               closed_form<2>({{n_x, n_y}, AxisOrder::XFirst}, domain), d_vertices,
                               d_occupancy);
}

// The counts are numbered by array axis; under XFirst, n0 is the number of cells along x.
template <typename T>
void voxelize_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                    T *occupancy, uint32_t n0, uint32_t n1, uint32_t n2, const DomainMap3 &domain) {
    voxelize_cf<3, T>(mesh_of(vertices, simplices, num_simplices, 3),
                      closed_form<3>({{n0, n1, n2}, AxisOrder::XFirst}, domain), occupancy);
}

template <typename T>
void voxelize_forward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                            uint32_t n0, uint32_t n1, uint32_t n2, const T *d_vertices,
                            T *d_occupancy, const DomainMap3 &domain) {
    voxelize_forward_cf<3, T>(mesh_of(vertices, simplices, num_simplices, 3),
                              closed_form<3>({{n0, n1, n2}, AxisOrder::XFirst}, domain), d_vertices,
                              d_occupancy);
}

// As in 2D, the constness of the last two arrays is swapped against the forward function while
// their order stays.
template <typename T>
void voxelize_backward_cf_3d(const T *vertices, const uint32_t *simplices, uint32_t num_simplices,
                             uint32_t n0, uint32_t n1, uint32_t n2, T *d_vertices,
                             const T *d_occupancy, const DomainMap3 &domain) {
    voxelize_backward_cf<3, T>(mesh_of(vertices, simplices, num_simplices, 3),
                               closed_form<3>({{n0, n1, n2}, AxisOrder::XFirst}, domain),
                               d_vertices, d_occupancy);
}

// The template bodies live in this source file, so other files can link only to the types
// instantiated here. A new function needs an entry in this list, and a changed signature must be
// repeated in it: a mismatch fails to compile, a forgotten entry fails at link time.
#define QUOR_INSTANTIATE(T)                                                                        \
    template void voxelize_mc_2d<T>(const T *, uint32_t, const uint32_t *, uint32_t, T *,          \
                                    uint32_t, uint32_t, const SamplingSettings *,                  \
                                    const ReconstructionFilter<T> *);                              \
    template void voxelize_mc_3d<T>(const T *, const uint32_t *, uint32_t, T *, uint32_t,          \
                                    uint32_t, uint32_t, const SamplingSettings *,                  \
                                    const ReconstructionFilter<T> *);                              \
    template void voxelize_forward_mc_2d<T>(const T *, const uint32_t *, uint32_t, uint32_t,       \
                                            uint32_t, const T *, T *, const SamplingSettings &,    \
                                            ReconstructionFilter<T>);                              \
    template void voxelize_backward_mc_2d<T>(const T *, const uint32_t *, uint32_t, uint32_t,      \
                                             uint32_t, T *, const T *, const SamplingSettings &,   \
                                             ReconstructionFilter<T>);                             \
    template void voxelize_forward_mc_3d<T>(const T *, const uint32_t *, uint32_t, uint32_t,       \
                                            uint32_t, uint32_t, const T *, T *, uint32_t,          \
                                            ReconstructionFilter<T>);                              \
    template void voxelize_backward_mc_3d<T>(const T *, const uint32_t *, uint32_t, uint32_t,      \
                                             uint32_t, uint32_t, T *, const T *, uint32_t,         \
                                             ReconstructionFilter<T>);                             \
    template void voxelize_cf_2d<T>(const T *, const uint32_t *, uint32_t, T *, uint32_t,          \
                                    uint32_t, const DomainMap2 &);                                 \
    template void voxelize_forward_cf_2d<T>(const T *, const uint32_t *, uint32_t, uint32_t,       \
                                            uint32_t, const T *, T *, const DomainMap2 &);         \
    template void voxelize_backward_cf_2d<T>(const T *, const uint32_t *, uint32_t, uint32_t,      \
                                             uint32_t, T *, const T *, const DomainMap2 &);        \
    template void voxelize_cf_3d<T>(const T *, const uint32_t *, uint32_t, T *, uint32_t,          \
                                    uint32_t, uint32_t, const DomainMap3 &);                       \
    template void voxelize_forward_cf_3d<T>(const T *, const uint32_t *, uint32_t, uint32_t,       \
                                            uint32_t, uint32_t, const T *, T *,                    \
                                            const DomainMap3 &);                                   \
    template void voxelize_backward_cf_3d<T>(const T *, const uint32_t *, uint32_t, uint32_t,      \
                                             uint32_t, uint32_t, T *, const T *,                   \
                                             const DomainMap3 &);
// One T covers vertices, occupancy, derivatives and filter, so a call cannot mix precisions. The
// macro body already ends in a semicolon, hence none here.
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
