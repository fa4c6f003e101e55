#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "arrays.h"
#include "bindings.h"
#include "quor/voxelize.h"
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

template <uint32_t D>
ClosedFormSettings<D> settings_of(const ArrayView &grid, bool x_last, const Domain &d) {
    ClosedFormSettings<D> s{};
    s.grid = grid_of<D>(grid, x_last ? AxisOrder::XLast : AxisOrder::XFirst);
    if constexpr (D == 2)
        s.domain = d.map2;
    else
        s.domain = d.map3;
    return s;
}

template <typename T>
void voxelize_cf_binding(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         nb::object progress, Coefficients center, Coefficients scale,
                         bool x_last) {
    check_call(vertices, simplices, occupancy);
    const Domain d = domain_of(vertices.shape(1), center, scale);
    const ArrayView grid = view_of(occupancy);
    with_dimension(grid.ndim, [&](auto dim) {
        constexpr uint32_t D = decltype(dim)::value;
        auto s = settings_of<D>(grid, x_last, d);
        run_entry(progress, [&](const CallMonitor *monitor) {
            s.progress = monitor;
            voxelize_cf<D, T>(mesh_of(vertices, simplices), s, occupancy.data());
        });
    });
}

// The forward and backward functions take the same arguments and differ only in
// the entry they reach (which of d_vertices and d_occupancy it writes).
enum class Direction { Forward, Backward };

template <Direction direction, typename T>
void cf_derivative_binding(Array<T> vertices, IndexArray simplices, GridArgument<T> occupancy,
                           Array<T> d_vertices, Array<T> d_occupancy, nb::object progress,
                           Coefficients center, Coefficients scale, bool x_last) {
    const ArrayView grid = view_of(occupancy, view_of(vertices));
    const bool forward = direction == Direction::Forward;
    check_call(vertices, simplices, grid, d_vertices, d_occupancy,
               forward ? Writes::DOccupancy : Writes::DVertices);
    const Domain d = domain_of(vertices.shape(1), center, scale);
    with_dimension(grid.ndim, [&](auto dim) {
        constexpr uint32_t D = decltype(dim)::value;
        auto s = settings_of<D>(grid, x_last, d);
        run_entry(progress, [&](const CallMonitor *monitor) {
            s.progress = monitor;
            if constexpr (forward)
                voxelize_forward_cf<D, T>(mesh_of(vertices, simplices), s, d_vertices.data(),
                                          d_occupancy.data());
            else
                voxelize_backward_cf<D, T>(mesh_of(vertices, simplices), s, d_vertices.data(),
                                           d_occupancy.data());
        });
    });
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
    // The grids are x-first unless `x_last` is true. The derivatives take the
    // grid's shape as `occupancy` in place of the grid.
    m.def(pick_name<T>("voxelize_cf_f32", "voxelize_cf_f64"), &voxelize_cf_binding<T>,
          nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy").noconvert(),
          nb::kw_only(), nb::arg("progress") = nb::none(), nb::arg("center") = nb::none(),
          nb::arg("scale") = nb::none(), nb::arg("x_last") = false, kernel_doc);
    m.def(pick_name<T>("voxelize_forward_cf_f32", "voxelize_forward_cf_f64"),
          &cf_derivative_binding<Direction::Forward, T>, nb::arg("vertices"), nb::arg("simplices"),
          nb::arg("occupancy"), nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert(),
          nb::kw_only(), nb::arg("progress") = nb::none(), nb::arg("center") = nb::none(),
          nb::arg("scale") = nb::none(), nb::arg("x_last") = false, kernel_doc);
    m.def(pick_name<T>("voxelize_backward_cf_f32", "voxelize_backward_cf_f64"),
          &cf_derivative_binding<Direction::Backward, T>, nb::arg("vertices"), nb::arg("simplices"),
          nb::arg("occupancy"), nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"),
          nb::kw_only(), nb::arg("progress") = nb::none(), nb::arg("center") = nb::none(),
          nb::arg("scale") = nb::none(), nb::arg("x_last") = false, kernel_doc);
}

template void bind_cf<float>(nb::module_ &);
template void bind_cf<double>(nb::module_ &);

} // namespace quor::python
