/*
 * Binds point queries against a mesh: winding numbers as floating point and crossing parities as
 * int8, one result per point. Both functions first pass their arrays through the same checks, then
 * pick the 2D or 3D kernel by the column count of the vertices and run it through run_kernel. The
 * kernels get raw pointers and counts, so the checks must come first.
 */
#include <limits>
#include <stdexcept>

#include "arrays.h"
#include "bindings.h"
#include "quor/winding.h"
#include "run_kernel.h"

namespace quor::python {

namespace {

// A query's checks: shapes, host memory, indices, `out` apart from the inputs.
template <typename T, typename Out>
void check_query(const Array<T> &vertices, const IndexArray &simplices, const Array<T> &points,
                 const Array<Out> &out) {
    ArrayView v = view_of(vertices), s = view_of(simplices), p = view_of(points), o = view_of(out);
    validate_query_arrays(v, s, p, o);
    // Host memory must be established before check_indices, which dereferences the simplices
    // pointer.
    check_query_host_and_sizes(v, s);
    check_index_conversion(simplices.problem);
    check_indices(simplices.data(), simplices.size(), v.shape[0], "vertices");
    check_output_apart(o, "out", v, "vertices");
    check_output_apart(o, "out", s, "simplices");
    check_output_apart(o, "out", p, "points");
}

// The arrays are held by value for the whole call, which keeps their buffers alive while the
// kernel runs without the GIL.
template <typename T>
void winding_number(Array<T> vertices, IndexArray simplices, Array<T> points, Array<T> out,
                    double tolerance, nb::object progress) {
    check_query(vertices, simplices, points, out);
    // Written as a negated range so that NaN, which fails both comparisons, is refused along with
    // infinity.
    if (!(tolerance >= 0 && tolerance <= std::numeric_limits<double>::max()))
        throw std::invalid_argument("tolerance must be finite and non-negative");
    // Narrowing loses nothing, since check_query has bounded rows times columns to 32 bits. The
    // number of points has no such bound and stays in 64 bits.
    uint32_t m = u32(simplices.shape(0));
    uint64_t k = uint64_t(points.shape(0));
    // The GIL is released inside this lambda, so it must not touch Python objects.
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            winding_numbers_2d<T>(vertices.data(), simplices.data(), m, points.data(), k,
                                  out.data(), tolerance);
        else
            winding_numbers_3d<T>(vertices.data(), simplices.data(), m, points.data(), k,
                                  out.data(), tolerance);
    });
}

// Takes the same path as winding_number, but without a tolerance and with an int8 output whatever
// T is.
template <typename T>
void crossing_parity(Array<T> vertices, IndexArray simplices, Array<T> points, Array<int8_t> out,
                     nb::object progress) {
    check_query(vertices, simplices, points, out);
    uint32_t m = u32(simplices.shape(0));
    uint64_t k = uint64_t(points.shape(0));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            crossing_parities_2d<T>(vertices.data(), simplices.data(), m, points.data(), k,
                                    out.data());
        else
            crossing_parities_3d<T>(vertices.data(), simplices.data(), m, points.data(), k,
                                    out.data());
    });
}

} // namespace

template <typename T> void bind_winding(nb::module_ &m) {
    // As with the voxelizers' outputs, `out` takes no implicit conversion: a
    // converted temporary would swallow the result.
    m.def(pick_name<T>("winding_number_f32", "winding_number_f64"), &winding_number<T>,
          nb::arg("vertices"), nb::arg("simplices"), nb::arg("points"), nb::arg("out").noconvert(),
          nb::kw_only(), nb::arg("tolerance") = 0.0, nb::arg("progress") = nb::none(), kernel_doc);
    // out (int8): the parity of the +x ray's crossings, -1 where not certain.
    m.def(pick_name<T>("crossing_parity_f32", "crossing_parity_f64"), &crossing_parity<T>,
          nb::arg("vertices"), nb::arg("simplices"), nb::arg("points"), nb::arg("out").noconvert(),
          nb::kw_only(), nb::arg("progress") = nb::none(), kernel_doc);
}

// The template is defined in this source file, so module.cpp can link only to the scalar types
// instantiated here.
template void bind_winding<float>(nb::module_ &);
template void bind_winding<double>(nb::module_ &);

} // namespace quor::python
