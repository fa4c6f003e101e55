/*
 * Gives Python the Monte Carlo occupancy and its two derivatives, for one scalar type per bind_mc
 * call. A wrapper checks its arrays first, packs the plain sampling and filter arguments into the
 * records the kernels expect, and then picks the 2D or 3D kernel by the column count of
 * `vertices`. The kernels write into the caller's output array, so no value is returned.
 */
#include "arrays.h"
#include "bindings.h"
#include "quor/kernels.h"

namespace quor::python {

namespace {

template <typename T>
void voxelize_mc(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                 uint32_t num_samples_per_voxel, uint8_t sampling_flags, T filter_radius) {
    check_call(vertices, simplices, occupancy);
    // The cast keeps the caller's bits as given: 1 is Adaptive, 2 is Stratified, 3 is both.
    SamplingSettings settings{num_samples_per_voxel, SamplingFlagBits(sampling_flags)};
    // Box is the one shape offered from Python, and it does not use sigma, hence the zero.
    ReconstructionFilter<T> filter{FilterKind::Box, filter_radius, T(0)};
    uint32_t m = u32(simplices.shape(0));
    // The 2D kernel also takes the vertex count; the 3D one does not. Both receive pointers to the
    // two local records, which live until the call returns.
    if (vertices.shape(1) == 2)
        voxelize_mc_2d<T>(vertices.data(), u32(vertices.shape(0)), simplices.data(), m,
                          occupancy.data(), u32(occupancy.shape(0)), u32(occupancy.shape(1)),
                          &settings, &filter);
    else
        voxelize_mc_3d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                          u32(occupancy.shape(0)), u32(occupancy.shape(1)), u32(occupancy.shape(2)),
                          &settings, &filter);
}

// The forward and backward functions take the same arguments and differ only in
// the kernels they reach (which of d_vertices and d_occupancy they write).
template <typename T, typename Kernel2d, typename Kernel3d>
void run_mc_derivative(Kernel2d kernel_2d, Kernel3d kernel_3d, Array<T> &vertices,
                       IndexArray &simplices, Array<T> &occupancy, Array<T> &d_vertices,
                       Array<T> &d_occupancy, uint32_t num_samples_per_simplex,
                       uint8_t sampling_flags, T filter_radius) {
    // This has to come first: it guarantees that the counts narrowed below fit 32 bits and that
    // the grid has as many dimensions as `vertices` has columns.
    check_call(vertices, simplices, occupancy, d_vertices, d_occupancy);
    SamplingSettings settings{num_samples_per_simplex, SamplingFlagBits(sampling_flags)};
    ReconstructionFilter<T> filter{FilterKind::Box, filter_radius, T(0)};
    uint32_t m = u32(simplices.shape(0));
    // The 3D kernels take the bare sample count instead of the settings record, so sampling_flags
    // has no effect on 3D derivatives.
    if (vertices.shape(1) == 2)
        kernel_2d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                  u32(occupancy.shape(1)), d_vertices.data(), d_occupancy.data(), settings, filter);
    else
        kernel_3d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                  u32(occupancy.shape(1)), u32(occupancy.shape(2)), d_vertices.data(),
                  d_occupancy.data(), num_samples_per_simplex, filter);
}

template <typename T>
void voxelize_forward_mc(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         Array<T> d_vertices, Array<T> d_occupancy,
                         uint32_t num_samples_per_simplex, uint8_t sampling_flags,
                         T filter_radius) {
    run_mc_derivative<T>(voxelize_forward_mc_2d<T>, voxelize_forward_mc_3d<T>, vertices, simplices,
                         occupancy, d_vertices, d_occupancy, num_samples_per_simplex,
                         sampling_flags, filter_radius);
}

template <typename T>
void voxelize_backward_mc(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                          Array<T> d_vertices, Array<T> d_occupancy,
                          uint32_t num_samples_per_simplex, uint8_t sampling_flags,
                          T filter_radius) {
    run_mc_derivative<T>(voxelize_backward_mc_2d<T>, voxelize_backward_mc_3d<T>, vertices,
                         simplices, occupancy, d_vertices, d_occupancy, num_samples_per_simplex,
                         sampling_flags, filter_radius);
}

} // namespace

template <typename T> void bind_mc(nb::module_ &m) {
    // Or-ing the enumerators gives an int, 1 | 2 = 3, which is cast back to the byte the wrappers
    // take. Since filter_radius has no default but follows sampling_flags, a caller who leaves the
    // flags out must pass the radius by keyword.
    const uint8_t default_flags =
        uint8_t(SamplingFlagBits::Adaptive | SamplingFlagBits::Stratified);
    // Outputs are bound without implicit conversion: a converted temporary would
    // swallow the result.
    m.def(pick_name<T>("voxelize_mc_f32", "voxelize_mc_f64"), &voxelize_mc<T>, nb::arg("vertices"),
          nb::arg("simplices"), nb::arg("occupancy").noconvert(), nb::arg("num_samples_per_voxel"),
          nb::arg("sampling_flags") = default_flags, nb::arg("filter_radius"));
    m.def(pick_name<T>("voxelize_forward_mc_f32", "voxelize_forward_mc_f64"),
          &voxelize_forward_mc<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert(),
          nb::arg("num_samples_per_simplex"), nb::arg("sampling_flags") = default_flags,
          nb::arg("filter_radius"));
    // The adjoint writes d_vertices, so the ban on conversion moves there from d_occupancy.
    m.def(pick_name<T>("voxelize_backward_mc_f32", "voxelize_backward_mc_f64"),
          &voxelize_backward_mc<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"),
          nb::arg("num_samples_per_simplex"), nb::arg("sampling_flags") = default_flags,
          nb::arg("filter_radius"));
}

// module.cpp calls both versions but cannot see the template's body, so they are instantiated
// here.
template void bind_mc<float>(nb::module_ &);
template void bind_mc<double>(nb::module_ &);

} // namespace quor::python
