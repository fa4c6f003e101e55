#include "arrays.h"
#include "bindings.h"
#include "quor/winding.h"
#include "run_kernel.h"

namespace quor::python {

namespace {

template <typename T>
void winding_number(Array<T> vertices, IndexArray simplices, Array<T> points, Array<T> out,
                    nb::object progress) {
    ArrayView v = view_of(vertices), s = view_of(simplices), p = view_of(points), o = view_of(out);
    validate_query_arrays(v, s, p, o);
    check_query_host_and_sizes(v, s);
    check_index_conversion(simplices.problem);
    check_indices(simplices.data(), simplices.size(), v.shape[0], "vertices");
    check_output_apart(o, "out", v, "vertices");
    check_output_apart(o, "out", s, "simplices");
    check_output_apart(o, "out", p, "points");
    uint32_t m = u32(simplices.shape(0));
    uint64_t k = uint64_t(points.shape(0));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            winding_numbers_2d<T>(vertices.data(), simplices.data(), m, points.data(), k,
                                  out.data());
        else
            winding_numbers_3d<T>(vertices.data(), simplices.data(), m, points.data(), k,
                                  out.data());
    });
}

} // namespace

template <typename T> void bind_winding(nb::module_ &m) {
    // As with the voxelizers' outputs, `out` takes no implicit conversion: a
    // converted temporary would swallow the result.
    m.def(pick_name<T>("winding_number_f32", "winding_number_f64"), &winding_number<T>,
          nb::arg("vertices"), nb::arg("simplices"), nb::arg("points"), nb::arg("out").noconvert(),
          nb::kw_only(), nb::arg("progress") = nb::none(), kernel_doc);
}

template void bind_winding<float>(nb::module_ &);
template void bind_winding<double>(nb::module_ &);

} // namespace quor::python
