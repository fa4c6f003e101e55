/*
 * Gives Python the closed-form occupancy and its two derivatives, for one scalar type per bind_cf
 * call. A wrapper first runs check_call, which throws before a kernel sees unsuitable arrays, then
 * picks the 2D or 3D kernel by the column count of `vertices` and hands it raw pointers. Results
 * go straight into the caller's output array; nothing is returned.
 */
#include "arrays.h"
#include "bindings.h"
#include "quor/kernels.h"

namespace quor::python {

namespace {

template <typename T>
void voxelize_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy) {
    check_call(vertices, simplices, occupancy);
    // check_rows has bounded rows times columns by 2^32 - 1, so narrowing the row count loses
    // nothing.
    uint32_t m = u32(simplices.shape(0));
    // Validation lets through only 2 or 3 columns and a grid of that same rank, so the else branch
    // may read shape(2).
    if (vertices.shape(1) == 2)
        voxelize_cf_2d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                          u32(occupancy.shape(0)), u32(occupancy.shape(1)));
    else
        voxelize_cf_3d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                          u32(occupancy.shape(0)), u32(occupancy.shape(1)),
                          u32(occupancy.shape(2)));
}

// The forward and backward functions take the same arguments and differ only in
// the kernels they reach (which of d_vertices and d_occupancy they write).
template <typename T, typename Kernel2d, typename Kernel3d>
void run_cf_derivative(Kernel2d kernel_2d, Kernel3d kernel_3d, Array<T> &vertices,
                       IndexArray &simplices, Array<T> &occupancy, Array<T> &d_vertices,
                       Array<T> &d_occupancy) {
    // Of `occupancy` only the extents are used below; its values never reach a derivative kernel.
    check_call(vertices, simplices, occupancy, d_vertices, d_occupancy);
    uint32_t m = u32(simplices.shape(0));
    if (vertices.shape(1) == 2)
        kernel_2d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                  u32(occupancy.shape(1)), d_vertices.data(), d_occupancy.data());
    else
        kernel_3d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                  u32(occupancy.shape(1)), u32(occupancy.shape(2)), d_vertices.data(),
                  d_occupancy.data());
}

template <typename T>
void voxelize_forward_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         Array<T> d_vertices, Array<T> d_occupancy) {
    run_cf_derivative<T>(voxelize_forward_cf_2d<T>, voxelize_forward_cf_3d<T>, vertices, simplices,
                         occupancy, d_vertices, d_occupancy);
}

template <typename T>
void voxelize_backward_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                          Array<T> d_vertices, Array<T> d_occupancy) {
    run_cf_derivative<T>(voxelize_backward_cf_2d<T>, voxelize_backward_cf_3d<T>, vertices,
                         simplices, occupancy, d_vertices, d_occupancy);
}

} // namespace

template <typename T> void bind_cf(nb::module_ &m) {
    // Outputs are bound without implicit conversion: a converted temporary would
    // swallow the result.
    m.def(pick_name<T>("voxelize_cf_f32", "voxelize_cf_f64"), &voxelize_cf<T>, nb::arg("vertices"),
          nb::arg("simplices"), nb::arg("occupancy").noconvert());
    // Here d_occupancy is the output, so it alone refuses conversion; the four inputs may arrive
    // as converted copies.
    m.def(pick_name<T>("voxelize_forward_cf_f32", "voxelize_forward_cf_f64"),
          &voxelize_forward_cf<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert());
    // The roles swap: d_vertices receives the result and d_occupancy is read.
    m.def(pick_name<T>("voxelize_backward_cf_f32", "voxelize_backward_cf_f64"),
          &voxelize_backward_cf<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"));
}

// The template's body is visible only in this file, so both scalar types the module binds are
// instantiated here.
template void bind_cf<float>(nb::module_ &);
template void bind_cf<double>(nb::module_ &);

} // namespace quor::python
