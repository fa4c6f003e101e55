// The Monte Carlo entries of quor/voxelize.h: the record's settings handed to
// the kernels, which write x-last grids.
#include "foundation/kernel_call.h"
#include "quor/voxelize.h"
#include "random.h"
#include "voxelize_backward_mc.h"
#include "voxelize_forward_mc.h"
#include "voxelize_mc.h"

namespace quor {

namespace {

// A given state makes the draws repeatable; without one, each call seeds a new engine. The forward
// and backward entries both start here, so equal states give them equal engines, which a
// comparison of the two as adjoints needs.
Engine engine_of(const std::optional<uint32_t> &state) {
    return Engine(state ? *state : seed_from_random_device());
}

} // namespace

// The optional state is passed on unopened, because this kernel does its own seeding, whereas the
// derivative kernels take a ready engine by reference.
template <uint32_t D, typename T>
void voxelize_mc(const Mesh<T> &mesh, const MonteCarloSettings<D, T> &settings, T *occupancy) {
    // The kernels read the mesh that the call returns, not the argument, so `call` must stay alive
    // until the kernel is done: `m` is a reference obtained from it.
    KernelCall<D, T> call(mesh, settings.grid, AxisOrder::XLast, settings.progress);
    const Mesh<T> &m = call.mesh();
    // Slowest axis first, to match the x-last grids: extents {4, 6, 8} mean n_z = 4, n_y = 6, n_x
    // = 8. In 2D the first two are n_y and n_x, and n[2] is not read.
    const uint32_t *n = settings.grid.extents;
    if constexpr (D == 2)
        voxelize_mc_2d_with_state(m.vertices, m.num_vertices, m.simplices, m.num_simplices,
                                  occupancy, n[0], n[1], &settings.sampling, &settings.filter,
                                  settings.engine_state, WindingEvaluation::Hierarchy,
                                  settings.winding_tolerance);
    else
        voxelize_mc_3d_with_state(m.vertices, m.simplices, m.num_simplices, occupancy, n[0], n[1],
                                  n[2], &settings.sampling, &settings.filter, settings.engine_state,
                                  WindingEvaluation::Hierarchy, settings.winding_tolerance);
}

// Pushes a vertex tangent to an occupancy tangent. The tangent goes through the same KernelCall as
// the mesh, so the kernel gets both from one source and not the raw pointer. In 2D the kernel
// receives the whole sampling record; in 3D it receives just num_samples, so the sampling flags
// have no effect there.
template <uint32_t D, typename T>
void voxelize_forward_mc(const Mesh<T> &mesh, const MonteCarloSettings<D, T> &settings,
                         const T *d_vertices, T *d_occupancy) {
    KernelCall<D, T> call(mesh, settings.grid, AxisOrder::XLast, settings.progress);
    const Mesh<T> &m = call.mesh();
    const uint32_t *n = settings.grid.extents;
    Engine engine = engine_of(settings.engine_state);
    if constexpr (D == 2)
        detail::voxelize_forward_mc_2d(m.vertices, m.simplices, m.num_simplices, n[0], n[1],
                                       call.tangent(d_vertices), d_occupancy, settings.sampling,
                                       settings.filter, engine);
    else
        detail::voxelize_forward_mc_3d(m.vertices, m.simplices, m.num_simplices, n[0], n[1], n[2],
                                       call.tangent(d_vertices), d_occupancy,
                                       settings.sampling.num_samples, settings.filter, engine);
}

// The reverse direction: d_occupancy is the input, and the gradient is written through the pointer
// that call.gradient supplies for d_vertices. As in the forward entry, the 3D kernel takes
// num_samples alone.
template <uint32_t D, typename T>
void voxelize_backward_mc(const Mesh<T> &mesh, const MonteCarloSettings<D, T> &settings,
                          T *d_vertices, const T *d_occupancy) {
    KernelCall<D, T> call(mesh, settings.grid, AxisOrder::XLast, settings.progress);
    const Mesh<T> &m = call.mesh();
    const uint32_t *n = settings.grid.extents;
    Engine engine = engine_of(settings.engine_state);
    if constexpr (D == 2)
        detail::voxelize_backward_mc_2d(m.vertices, m.simplices, m.num_simplices, n[0], n[1],
                                        call.gradient(d_vertices), d_occupancy, settings.sampling,
                                        settings.filter, engine);
    else
        detail::voxelize_backward_mc_3d(m.vertices, m.simplices, m.num_simplices, n[0], n[1], n[2],
                                        call.gradient(d_vertices), d_occupancy,
                                        settings.sampling.num_samples, settings.filter, engine);
}

// The templates are defined in this source file, so other units can link only the combinations
// listed here. The else branches above take any D other than 2 as 3D, which holds because 2 and 3
// are the only dimensions instantiated.
#define QUOR_INSTANTIATE(D, T)                                                                     \
    template void voxelize_mc<D, T>(const Mesh<T> &, const MonteCarloSettings<D, T> &, T *);       \
    template void voxelize_forward_mc<D, T>(const Mesh<T> &, const MonteCarloSettings<D, T> &,     \
                                            const T *, T *);                                       \
    template void voxelize_backward_mc<D, T>(const Mesh<T> &, const MonteCarloSettings<D, T> &,    \
                                             T *, const T *);
QUOR_INSTANTIATE(2, float)
QUOR_INSTANTIATE(2, double)
QUOR_INSTANTIATE(3, float)
QUOR_INSTANTIATE(3, double)
#undef QUOR_INSTANTIATE

} // namespace quor
