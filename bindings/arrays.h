// Array parameter types and the per-call checks shared by the binding files.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include "quor/grid.h"
#include "quor/voxelize.h"
#include "validate.h"

namespace nb = nanobind;

namespace quor::python {

// Mutable, C-ordered, any device and shape; shapes are checked in validate.h.
template <typename T> using Array = nb::ndarray<T, nb::c_contig>;

// The uint32 index array the kernels read. The binding library converts other
// integer and float arrays into it, and that conversion wraps and truncates, so
// the caster below reads the original values first: `problem` holds the message
// for the first one the conversion would change, empty when there is none.
struct IndexArray : nb::ndarray<uint32_t, nb::c_contig> {
    std::string problem;
};

// The Python name of a function for scalar type T (names must be static strings).
template <typename T> constexpr const char *pick_name(const char *name_f32, const char *name_f64) {
    return sizeof(T) == 4 ? name_f32 : name_f64;
}

inline uint32_t u32(size_t value) {
    return static_cast<uint32_t>(value);
}

// Checks of a three-array function (vertices, simplices, occupancy), in order;
// the kernel writes `occupancy`.
template <typename T>
void check_call(const Array<T> &vertices, const IndexArray &simplices, const Array<T> &occupancy) {
    ArrayView v = view_of(vertices), s = view_of(simplices), o = view_of(occupancy);
    validate_arrays(v, s, o);
    check_host_and_sizes(v, s, o);
    check_index_conversion(simplices.problem);
    check_indices(simplices.data(), simplices.size(), v.shape[0], "vertices");
    check_output_apart(o, "occupancy", v, "vertices");
    check_output_apart(o, "occupancy", s, "simplices");
}

// Which array a derivative function writes: d_occupancy (forward) or d_vertices
// (backward). The other one is read.
enum class Writes { DOccupancy, DVertices };

// The `occupancy` argument of the derivative functions, which read only the
// grid's shape and device: the grid array, or its shape as a tuple of ints.
using GridShapeTuple = nb::typed<nb::tuple, int, nb::ellipsis>;
template <typename T> using GridArgument = std::variant<Array<T>, GridShapeTuple>;

// The view of a grid argument: the array's, or the shape's (view_of_shape).
template <typename T> ArrayView view_of(const GridArgument<T> &grid, const ArrayView &like) {
    if (const Array<T> *array = std::get_if<Array<T>>(&grid)) return view_of(*array);
    return view_of_shape(std::get<GridShapeTuple>(grid), like);
}

// Checks of a five-array function (`occupancy` a grid argument); indices must
// also address rows of d_vertices, and the written array must not overlap any
// array the kernel reads.
template <typename T>
void check_call(const Array<T> &vertices, const IndexArray &simplices, const ArrayView &o,
                const Array<T> &d_vertices, const Array<T> &d_occupancy, Writes writes) {
    ArrayView v = view_of(vertices), s = view_of(simplices), dv = view_of(d_vertices),
              dO = view_of(d_occupancy);
    validate_arrays_with_derivatives(v, s, o, dv, dO);
    check_host_and_sizes(v, s, o, dv);
    check_index_conversion(simplices.problem);
    check_indices(simplices.data(), simplices.size(), v.shape[0], "vertices");
    check_indices(simplices.data(), simplices.size(), dv.shape[0], "d_vertices");
    const bool forward = writes == Writes::DOccupancy;
    const ArrayView &out = forward ? dO : dv, &other = forward ? dv : dO;
    const char *out_name = forward ? "d_occupancy" : "d_vertices";
    check_output_apart(out, out_name, v, "vertices");
    check_output_apart(out, out_name, s, "simplices");
    check_output_apart(out, out_name, other, forward ? "d_vertices" : "d_occupancy");
}

// The mesh of a call, from its checked arrays.
template <typename T> Mesh<T> mesh_of(const Array<T> &vertices, const IndexArray &simplices) {
    return {vertices.data(), u32(vertices.shape(0)), simplices.data(), u32(simplices.shape(0))};
}

// The grid of a call (2 or 3 extents, checked) in the axis order `order`.
template <uint32_t D> GridShape<D> grid_of(const ArrayView &grid, AxisOrder order) {
    GridShape<D> g{};
    for (uint32_t a = 0; a < D; ++a)
        g.extents[a] = u32(size_t(grid.shape[a]));
    g.order = order;
    return g;
}

// Calls f(std::integral_constant<uint32_t, D>()) with D = `ndim` (2 or 3, checked).
template <typename F> void with_dimension(int32_t ndim, F &&f) {
    if (ndim == 2)
        f(std::integral_constant<uint32_t, 2>());
    else
        f(std::integral_constant<uint32_t, 3>());
}

} // namespace quor::python

namespace nanobind::detail {

// IndexArray: a uint32 C-ordered array is taken as it is; anything else that
// the binding library can convert is first inspected in place (see IndexArray).
template <> struct type_caster<quor::python::IndexArray> {
    using Plain = nb::ndarray<uint32_t, nb::c_contig>;
    using PlainCaster = type_caster<Plain>;
    NB_TYPE_CASTER(quor::python::IndexArray, PlainCaster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        const uint32_t exact = flags & ~uint32_t(cast_flags::convert);
        PlainCaster plain;
        std::string problem;
        if (!plain.from_python(src, exact, cleanup)) {
            if (!(flags & uint32_t(cast_flags::convert))) return false;
            type_caster<nb::ndarray<nb::ro>> original;
            if (original.from_python(src, exact, cleanup))
                problem = quor::python::describe_unconvertible_index(original.value, "simplices");
            if (!plain.from_python(src, flags, cleanup)) return false;
        }
        static_cast<Plain &>(value) = std::move(plain.value);
        value.problem = std::move(problem);
        return true;
    }

    static handle from_cpp(const quor::python::IndexArray &a, rv_policy policy,
                           cleanup_list *cleanup) noexcept {
        return PlainCaster::from_cpp(a, policy, cleanup);
    }
};

} // namespace nanobind::detail
