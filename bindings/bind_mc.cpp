#include <limits>
#include <optional>
#include <stdexcept>

#include <nanobind/stl/optional.h>

#include "arrays.h"
#include "bindings.h"
#include "quor/voxelize.h"
#include "run_kernel.h"

namespace quor::python {

namespace {

// The record of a call: the engine state from the caller's seed, so that the
// same seed gives the same result on every run and platform, or none (the
// random device) without one.
template <uint32_t D, typename T>
MonteCarloSettings<D, T> settings_of(const ArrayView &grid, uint32_t num_samples,
                                     uint8_t sampling_flags, T filter_radius,
                                     std::optional<uint64_t> seed) {
    MonteCarloSettings<D, T> s{};
    s.grid = grid_of<D>(grid, AxisOrder::XLast);
    s.sampling = {num_samples, SamplingFlagBits(sampling_flags)};
    s.filter = {FilterKind::Box, filter_radius, T(0)};
    if (seed) s.engine_state = engine_state_from_seed(*seed);
    return s;
}

template <typename T>
void voxelize_mc_binding(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         uint32_t num_samples_per_voxel, uint8_t sampling_flags, T filter_radius,
                         std::optional<uint64_t> seed, double winding_tolerance,
                         nb::object progress) {
    check_call(vertices, simplices, occupancy);
    if (!(winding_tolerance >= 0 && winding_tolerance <= std::numeric_limits<double>::max()))
        throw std::invalid_argument("winding_tolerance must be finite and non-negative");
    check_stratified_count(num_samples_per_voxel, sampling_flags, int32_t(occupancy.ndim()));
    const ArrayView grid = view_of(occupancy);
    with_dimension(grid.ndim, [&](auto d) {
        constexpr uint32_t D = decltype(d)::value;
        auto s =
            settings_of<D, T>(grid, num_samples_per_voxel, sampling_flags, filter_radius, seed);
        s.winding_tolerance = winding_tolerance;
        run_entry(progress, [&](const CallMonitor *monitor) {
            s.progress = monitor;
            voxelize_mc<D, T>(mesh_of(vertices, simplices), s, occupancy.data());
        });
    });
}

// The forward and backward functions take the same arguments and differ only in
// the entry they reach (which of d_vertices and d_occupancy it writes).
enum class Direction { Forward, Backward };

template <Direction direction, typename T>
void mc_derivative_binding(Array<T> vertices, IndexArray simplices, GridArgument<T> occupancy,
                           Array<T> d_vertices, Array<T> d_occupancy,
                           uint32_t num_samples_per_simplex, uint8_t sampling_flags,
                           T filter_radius, std::optional<uint64_t> seed, nb::object progress) {
    const ArrayView grid = view_of(occupancy, view_of(vertices));
    const bool forward = direction == Direction::Forward;
    check_call(vertices, simplices, grid, d_vertices, d_occupancy,
               forward ? Writes::DOccupancy : Writes::DVertices);
    with_dimension(grid.ndim, [&](auto d) {
        constexpr uint32_t D = decltype(d)::value;
        auto s =
            settings_of<D, T>(grid, num_samples_per_simplex, sampling_flags, filter_radius, seed);
        run_entry(progress, [&](const CallMonitor *monitor) {
            s.progress = monitor;
            if constexpr (forward)
                voxelize_forward_mc<D, T>(mesh_of(vertices, simplices), s, d_vertices.data(),
                                          d_occupancy.data());
            else
                voxelize_backward_mc<D, T>(mesh_of(vertices, simplices), s, d_vertices.data(),
                                           d_occupancy.data());
        });
    });
}

// Binds a derivative function twice (see bind_mc): every argument by position
// or keyword, and `filter_radius` by keyword alone with `default_flags`. The
// output among d_vertices and d_occupancy takes no implicit conversion.
template <Direction direction, typename T, typename DVertices, typename DOccupancy>
void bind_mc_derivative(nb::module_ &m, const char *name, uint8_t default_flags,
                        DVertices d_vertices, DOccupancy d_occupancy) {
    m.def(name, &mc_derivative_binding<direction, T>, nb::arg("vertices"), nb::arg("simplices"),
          nb::arg("occupancy"), d_vertices, d_occupancy, nb::arg("num_samples_per_simplex"),
          nb::arg("sampling_flags"), nb::arg("filter_radius"), nb::kw_only(),
          nb::arg("seed") = nb::none(), nb::arg("progress") = nb::none(), kernel_doc);
    m.def(
        name,
        [default_flags](Array<T> vertices, IndexArray simplices, GridArgument<T> occupancy,
                        Array<T> d_vertices, Array<T> d_occupancy, uint32_t num_samples_per_simplex,
                        T filter_radius, std::optional<uint64_t> seed, nb::object progress) {
            mc_derivative_binding<direction, T>(vertices, simplices, occupancy, d_vertices,
                                                d_occupancy, num_samples_per_simplex, default_flags,
                                                filter_radius, seed, progress);
        },
        nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"), d_vertices, d_occupancy,
        nb::arg("num_samples_per_simplex"), nb::kw_only(), nb::arg("filter_radius"),
        nb::arg("seed") = nb::none(), nb::arg("progress") = nb::none());
}

} // namespace

template <typename T> void bind_mc(nb::module_ &m) {
    const uint8_t default_flags =
        uint8_t(SamplingFlagBits::Adaptive | SamplingFlagBits::Stratified);
    // The samples' winding numbers within 1e-6 of the exact ones: a bias far
    // below the estimate's noise (1/sqrt(samples) of a cell's fraction).
    const double default_winding_tolerance = 1e-6;
    // Outputs are bound without implicit conversion: a converted temporary would
    // swallow the result. `seed` (keyword only, an int in [0, 2^64)) fixes the
    // draws; None seeds from the random device. `progress` and the GIL: as in
    // bind_cf.cpp. `sampling_flags` has a default and `filter_radius`, after it,
    // none: each function is bound twice, with both taken by position or
    // keyword, and with `filter_radius` by keyword alone and the default flags.
    const char *voxelize = pick_name<T>("voxelize_mc_f32", "voxelize_mc_f64");
    m.def(voxelize, &voxelize_mc_binding<T>, nb::arg("vertices"), nb::arg("simplices"),
          nb::arg("occupancy").noconvert(), nb::arg("num_samples_per_voxel"),
          nb::arg("sampling_flags"), nb::arg("filter_radius"), nb::kw_only(),
          nb::arg("seed") = nb::none(), nb::arg("winding_tolerance") = default_winding_tolerance,
          nb::arg("progress") = nb::none(), kernel_doc);
    m.def(
        voxelize,
        [default_flags](Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                        uint32_t num_samples_per_voxel, T filter_radius,
                        std::optional<uint64_t> seed, double winding_tolerance,
                        nb::object progress) {
            voxelize_mc_binding<T>(vertices, simplices, occupancy, num_samples_per_voxel,
                                   default_flags, filter_radius, seed, winding_tolerance, progress);
        },
        nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy").noconvert(),
        nb::arg("num_samples_per_voxel"), nb::kw_only(), nb::arg("filter_radius"),
        nb::arg("seed") = nb::none(), nb::arg("winding_tolerance") = default_winding_tolerance,
        nb::arg("progress") = nb::none());
    bind_mc_derivative<Direction::Forward, T>(
        m, pick_name<T>("voxelize_forward_mc_f32", "voxelize_forward_mc_f64"), default_flags,
        nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert());
    bind_mc_derivative<Direction::Backward, T>(
        m, pick_name<T>("voxelize_backward_mc_f32", "voxelize_backward_mc_f64"), default_flags,
        nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"));
}

template void bind_mc<float>(nb::module_ &);
template void bind_mc<double>(nb::module_ &);

} // namespace quor::python
