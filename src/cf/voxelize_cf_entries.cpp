// The closed-form entries of quor/voxelize.h: the record's settings handed to
// the kernels, which write x-first grids.
#include "foundation/kernel_call.h"
#include "quor/voxelize.h"
#include "voxelize_cf.h"

namespace quor {

// Adds into `occupancy` without clearing it, so the caller zeroes the grid to get plain fractions.
// Cells are x-first with the last axis contiguous: on a 4 by 3 grid, cell (2, 1) is occupancy[2 *
// 3 + 1], entry 7.
template <uint32_t D, typename T>
void voxelize_cf(const Mesh<T> &mesh, const ClosedFormSettings<D> &settings, T *occupancy) {
    // The kernels index their grids x-first, so the axis order is fixed here. Mesh and domain map
    // are then both taken from `call`, to match that order.
    KernelCall<D, T> call(mesh, settings.grid, AxisOrder::XFirst, settings.progress);
    const Mesh<T> &m = call.mesh();
    const uint32_t *n = settings.grid.extents;
    // Chosen at compile time: the 2D and 3D kernels take different domain map types, and n[2] is
    // read only in 3D.
    if constexpr (D == 2)
        detail::voxelize_cf_2d(m.vertices, m.simplices, m.num_simplices, occupancy, n[0], n[1],
                               call.domain(settings.domain));
    else
        detail::voxelize_cf_3d(m.vertices, m.simplices, m.num_simplices, occupancy, n[0], n[1],
                               n[2], call.domain(settings.domain));
}

// Derivative of the fractions along `d_vertices`, which passes through `call` like the mesh; the
// result is added into `d_occupancy`.
template <uint32_t D, typename T>
void voxelize_forward_cf(const Mesh<T> &mesh, const ClosedFormSettings<D> &settings,
                         const T *d_vertices, T *d_occupancy) {
    KernelCall<D, T> call(mesh, settings.grid, AxisOrder::XFirst, settings.progress);
    const Mesh<T> &m = call.mesh();
    const uint32_t *n = settings.grid.extents;
    if constexpr (D == 2)
        detail::voxelize_forward_cf_2d(m.vertices, m.simplices, m.num_simplices, n[0], n[1],
                                       call.tangent(d_vertices), d_occupancy,
                                       call.domain(settings.domain));
    else
        detail::voxelize_forward_cf_3d(m.vertices, m.simplices, m.num_simplices, n[0], n[1], n[2],
                                       call.tangent(d_vertices), d_occupancy,
                                       call.domain(settings.domain));
}

// Transpose of voxelize_forward_cf: `d_occupancy` is only read, and a vertex shared by several
// simplices accumulates the contributions of each.
template <uint32_t D, typename T>
void voxelize_backward_cf(const Mesh<T> &mesh, const ClosedFormSettings<D> &settings, T *d_vertices,
                          const T *d_occupancy) {
    // Must stay in scope until the kernel returns, which writes through the pointer from
    // call.gradient.
    KernelCall<D, T> call(mesh, settings.grid, AxisOrder::XFirst, settings.progress);
    const Mesh<T> &m = call.mesh();
    const uint32_t *n = settings.grid.extents;
    if constexpr (D == 2)
        detail::voxelize_backward_cf_2d(m.vertices, m.simplices, m.num_simplices, n[0], n[1],
                                        call.gradient(d_vertices), d_occupancy,
                                        call.domain(settings.domain));
    else
        detail::voxelize_backward_cf_3d(m.vertices, m.simplices, m.num_simplices, n[0], n[1], n[2],
                                        call.gradient(d_vertices), d_occupancy,
                                        call.domain(settings.domain));
}

// The templates are defined in this source file, so other sources can link only to the
// combinations instantiated here. A further scalar type also needs instantiations of the detail
// kernels.
#define QUOR_INSTANTIATE(D, T)                                                                     \
    template void voxelize_cf<D, T>(const Mesh<T> &, const ClosedFormSettings<D> &, T *);          \
    template void voxelize_forward_cf<D, T>(const Mesh<T> &, const ClosedFormSettings<D> &,        \
                                            const T *, T *);                                       \
    template void voxelize_backward_cf<D, T>(const Mesh<T> &, const ClosedFormSettings<D> &, T *,  \
                                             const T *);
QUOR_INSTANTIATE(2, float)
QUOR_INSTANTIATE(2, double)
QUOR_INSTANTIATE(3, float)
QUOR_INSTANTIATE(3, double)
#undef QUOR_INSTANTIATE

} // namespace quor
