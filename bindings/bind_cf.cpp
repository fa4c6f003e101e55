#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "arrays.h"
#include "bindings.h"
#include "quor/kernels.h"
#include "run_kernel.h"

namespace quor::python {

namespace {

using Coefficients = std::optional<std::vector<double>>;

// The map of the vertices into the domain, u = (x - center) * scale per axis,
// from the optional `center` and `scale` (one value per vertex column each,
// both or neither; scales positive). Neither gives the identity.
struct Domain {
    DomainMap2 map2;
    DomainMap3 map3;
};
inline Domain domain_of(size_t dim, const Coefficients &center, const Coefficients &scale) {
    Domain d;
    if (!center && !scale) return d;
    if (!center || !scale) throw std::invalid_argument("center and scale must be given together");
    if (center->size() != dim || scale->size() != dim)
        throw std::invalid_argument("center and scale must hold " + std::to_string(dim) +
                                    " values each, one per vertex column");
    double c[3], k[3];
    for (size_t a = 0; a < dim; ++a) {
        c[a] = (*center)[a];
        k[a] = (*scale)[a];
        if (!std::isfinite(c[a]) || !std::isfinite(k[a]) || !(k[a] > 0))
            throw std::invalid_argument("center must be finite and scale finite and positive");
    }
    if (dim == 2)
        d.map2 = {{c[0], c[1]}, {k[0], k[1]}};
    else
        d.map3 = {{c[0], c[1], c[2]}, {k[0], k[1], k[2]}};
    return d;
}

template <typename T>
void voxelize_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy, nb::object progress,
                 Coefficients center, Coefficients scale) {
    check_call(vertices, simplices, occupancy);
    const Domain d = domain_of(vertices.shape(1), center, scale);
    uint32_t m = u32(simplices.shape(0));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            voxelize_cf_2d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                              u32(occupancy.shape(0)), u32(occupancy.shape(1)), d.map2);
        else
            voxelize_cf_3d<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                              u32(occupancy.shape(0)), u32(occupancy.shape(1)),
                              u32(occupancy.shape(2)), d.map3);
    });
}

// The forward and backward functions take the same arguments and differ only in
// the kernels they reach (which of d_vertices and d_occupancy they write).
template <typename T, typename Kernel2d, typename Kernel3d>
void run_cf_derivative(Kernel2d kernel_2d, Kernel3d kernel_3d, Writes writes, Array<T> &vertices,
                       IndexArray &simplices, Array<T> &occupancy, Array<T> &d_vertices,
                       Array<T> &d_occupancy, const nb::object &progress,
                       const Coefficients &center, const Coefficients &scale) {
    check_call(vertices, simplices, occupancy, d_vertices, d_occupancy, writes);
    const Domain d = domain_of(vertices.shape(1), center, scale);
    uint32_t m = u32(simplices.shape(0));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            kernel_2d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                      u32(occupancy.shape(1)), d_vertices.data(), d_occupancy.data(), d.map2);
        else
            kernel_3d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                      u32(occupancy.shape(1)), u32(occupancy.shape(2)), d_vertices.data(),
                      d_occupancy.data(), d.map3);
    });
}

template <typename T>
void voxelize_forward_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         Array<T> d_vertices, Array<T> d_occupancy, nb::object progress,
                         Coefficients center, Coefficients scale) {
    run_cf_derivative<T>(voxelize_forward_cf_2d<T>, voxelize_forward_cf_3d<T>, Writes::DOccupancy,
                         vertices, simplices, occupancy, d_vertices, d_occupancy, progress, center,
                         scale);
}

template <typename T>
void voxelize_backward_cf(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                          Array<T> d_vertices, Array<T> d_occupancy, nb::object progress,
                          Coefficients center, Coefficients scale) {
    run_cf_derivative<T>(voxelize_backward_cf_2d<T>, voxelize_backward_cf_3d<T>, Writes::DVertices,
                         vertices, simplices, occupancy, d_vertices, d_occupancy, progress, center,
                         scale);
}

} // namespace

template <typename T> void bind_cf(nb::module_ &m) {
    // Outputs are bound without implicit conversion: a converted temporary would
    // swallow the result. `progress`, when given, is called with the fraction
    // done at coarse intervals and with 1.0 at the end. The kernels run with the
    // GIL released; Ctrl-C ends them within about a second with
    // KeyboardInterrupt, leaving the partial sums in the output. `center` and
    // `scale` (one value per vertex column, both or neither) map the vertices
    // into [-1, 1]^d as (x - center) * scale, computed in double as they are read.
    m.def(pick_name<T>("voxelize_cf_f32", "voxelize_cf_f64"), &voxelize_cf<T>, nb::arg("vertices"),
          nb::arg("simplices"), nb::arg("occupancy").noconvert(), nb::kw_only(),
          nb::arg("progress") = nb::none(), nb::arg("center") = nb::none(),
          nb::arg("scale") = nb::none(), kernel_doc);
    m.def(pick_name<T>("voxelize_forward_cf_f32", "voxelize_forward_cf_f64"),
          &voxelize_forward_cf<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert(), nb::kw_only(),
          nb::arg("progress") = nb::none(), nb::arg("center") = nb::none(),
          nb::arg("scale") = nb::none(), kernel_doc);
    m.def(pick_name<T>("voxelize_backward_cf_f32", "voxelize_backward_cf_f64"),
          &voxelize_backward_cf<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"), nb::kw_only(),
          nb::arg("progress") = nb::none(), nb::arg("center") = nb::none(),
          nb::arg("scale") = nb::none(), kernel_doc);
}

template void bind_cf<float>(nb::module_ &);
template void bind_cf<double>(nb::module_ &);

} // namespace quor::python
