#include "arrays.h"
#include "bindings.h"
#include "quor/kernels.h"
#include "run_kernel.h"

namespace quor::python {

namespace {

template <typename T>
void voxelize_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy, nb::object progress) {
    check_call(vertices, simplices, occupancy);
    uint32_t m = u32(simplices.shape(0));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            voxelize_cf_2d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                              u32(occupancy.shape(0)), u32(occupancy.shape(1)));
        else
            voxelize_cf_3d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                              u32(occupancy.shape(0)), u32(occupancy.shape(1)),
                              u32(occupancy.shape(2)));
    });
}

// The forward and backward functions take the same arguments and differ only in
// the kernels they reach (which of d_vertices and d_occupancy they write).
template <typename T, typename Kernel2d, typename Kernel3d>
void run_cf_derivative(Kernel2d kernel_2d, Kernel3d kernel_3d, Writes writes, Array<T> &vertices,
                       IndexArray &simplices, Array<T> &occupancy, Array<T> &d_vertices,
                       Array<T> &d_occupancy, const nb::object &progress) {
    check_call(vertices, simplices, occupancy, d_vertices, d_occupancy, writes);
    uint32_t m = u32(simplices.shape(0));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            kernel_2d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                      u32(occupancy.shape(1)), d_vertices.data(), d_occupancy.data());
        else
            kernel_3d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                      u32(occupancy.shape(1)), u32(occupancy.shape(2)), d_vertices.data(),
                      d_occupancy.data());
    });
}

template <typename T>
void voxelize_forward_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         Array<T> d_vertices, Array<T> d_occupancy, nb::object progress) {
    run_cf_derivative<T>(voxelize_forward_cf_2d<T>, voxelize_forward_cf_3d<T>, Writes::DOccupancy,
                         vertices, simplices, occupancy, d_vertices, d_occupancy, progress);
}

template <typename T>
void voxelize_backward_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                          Array<T> d_vertices, Array<T> d_occupancy, nb::object progress) {
    run_cf_derivative<T>(voxelize_backward_cf_2d<T>, voxelize_backward_cf_3d<T>, Writes::DVertices,
                         vertices, simplices, occupancy, d_vertices, d_occupancy, progress);
}

} // namespace

template <typename T> void bind_cf(nb::module_ &m) {
    // Outputs are bound without implicit conversion: a converted temporary would
    // swallow the result. `progress`, when given, is called with the fraction
    // done at coarse intervals and with 1.0 at the end. The kernels run with the
    // GIL released; Ctrl-C ends them within about a second with
    // KeyboardInterrupt, leaving the partial sums in the output.
    m.def(pick_name<T>("voxelize_cf_f32", "voxelize_cf_f64"), &voxelize_cf<T>, nb::arg("vertices"),
          nb::arg("simplices"), nb::arg("occupancy").noconvert(), nb::kw_only(),
          nb::arg("progress") = nb::none(), kernel_doc);
    m.def(pick_name<T>("voxelize_forward_cf_f32", "voxelize_forward_cf_f64"),
          &voxelize_forward_cf<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert(), nb::kw_only(),
          nb::arg("progress") = nb::none(), kernel_doc);
    m.def(pick_name<T>("voxelize_backward_cf_f32", "voxelize_backward_cf_f64"),
          &voxelize_backward_cf<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"), nb::kw_only(),
          nb::arg("progress") = nb::none(), kernel_doc);
}

template void bind_cf<float>(nb::module_ &);
template void bind_cf<double>(nb::module_ &);

} // namespace quor::python
