// Array parameter types and the per-call checks shared by the binding files.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "validate.h"

namespace nb = nanobind;

namespace quor::python {

// Mutable, C-ordered, any device and shape; shapes are checked in validate.h.
template <typename T> using Array = nb::ndarray<T, nb::c_contig>;
using IndexArray = nb::ndarray<uint32_t, nb::c_contig>;

// The Python name of a function for scalar type T (names must be static strings).
template <typename T> constexpr const char *pick_name(const char *name_f32, const char *name_f64) {
    return sizeof(T) == 4 ? name_f32 : name_f64;
}

inline uint32_t u32(size_t value) {
    return static_cast<uint32_t>(value);
}

// Checks of a three-array function (vertices, simplices, occupancy), in order.
template <typename T>
void check_call(const Array<T> &vertices, const IndexArray &simplices, const Array<T> &occupancy) {
    ArrayView v = view_of(vertices), s = view_of(simplices), o = view_of(occupancy);
    validate_arrays(v, s, o);
    check_host_and_sizes(v, s, o);
    check_indices(simplices.data(), simplices.size(), v.shape[0], "vertices");
}

// Checks of a five-array function; indices must also address rows of d_vertices.
template <typename T>
void check_call(const Array<T> &vertices, const IndexArray &simplices, const Array<T> &occupancy,
                const Array<T> &d_vertices, const Array<T> &d_occupancy) {
    ArrayView v = view_of(vertices), s = view_of(simplices), o = view_of(occupancy),
              dv = view_of(d_vertices), dO = view_of(d_occupancy);
    validate_arrays_with_derivatives(v, s, o, dv, dO);
    check_host_and_sizes(v, s, o, dv);
    check_indices(simplices.data(), simplices.size(), v.shape[0], "vertices");
    check_indices(simplices.data(), simplices.size(), dv.shape[0], "d_vertices");
}

} // namespace quor::python
