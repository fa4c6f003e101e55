#include <limits>
#include <stdexcept>
#include <optional>

#include <nanobind/stl/optional.h>

#include "arrays.h"
#include "bindings.h"
#include "mc/random.h"
#include "mc/voxelize_backward_mc.h"
#include "mc/voxelize_forward_mc.h"
#include "mc/voxelize_mc.h"
#include "quor/kernels.h"
#include "run_kernel.h"

namespace quor::python {

namespace {

// The engine state of a call: from the caller's seed, so that the same seed
// gives the same result on every run and platform, or from the random device
// when there is none.
uint32_t engine_state(std::optional<uint64_t> seed) {
    return seed ? engine_state_from_seed(*seed) : seed_from_random_device();
}

template <typename T>
void voxelize_mc(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                 uint32_t num_samples_per_voxel, uint8_t sampling_flags, T filter_radius,
                 std::optional<uint64_t> seed, double winding_tolerance, nb::object progress) {
    check_call(vertices, simplices, occupancy);
    if (!(winding_tolerance >= 0 && winding_tolerance <= std::numeric_limits<double>::max()))
        throw std::invalid_argument("winding_tolerance must be finite and non-negative");
    check_stratified_count(num_samples_per_voxel, sampling_flags, int32_t(occupancy.ndim()));
    SamplingSettings settings{num_samples_per_voxel, SamplingFlagBits(sampling_flags)};
    ReconstructionFilter<T> filter{FilterKind::Box, filter_radius, T(0)};
    uint32_t m = u32(simplices.shape(0));
    const std::optional<uint32_t> state = engine_state(seed);
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            voxelize_mc_2d_with_state<T>(vertices.data(), u32(vertices.shape(0)), simplices.data(),
                                         m, occupancy.data(), u32(occupancy.shape(0)),
                                         u32(occupancy.shape(1)), &settings, &filter, state,
                                         WindingEvaluation::Hierarchy, winding_tolerance);
        else
            voxelize_mc_3d_with_state<T>(vertices.data(), simplices.data(), m, occupancy.data(),
                                         u32(occupancy.shape(0)), u32(occupancy.shape(1)),
                                         u32(occupancy.shape(2)), &settings, &filter, state,
                                         WindingEvaluation::Hierarchy, winding_tolerance);
    });
}

// The forward and backward functions take the same arguments and differ only in
// the kernels they reach (which of d_vertices and d_occupancy they write).
template <typename T, typename Kernel2d, typename Kernel3d>
void run_mc_derivative(Kernel2d kernel_2d, Kernel3d kernel_3d, Writes writes, Array<T> &vertices,
                       IndexArray &simplices, Array<T> &occupancy, Array<T> &d_vertices,
                       Array<T> &d_occupancy, uint32_t num_samples_per_simplex,
                       uint8_t sampling_flags, T filter_radius, std::optional<uint64_t> seed,
                       const nb::object &progress) {
    check_call(vertices, simplices, occupancy, d_vertices, d_occupancy, writes);
    SamplingSettings settings{num_samples_per_simplex, SamplingFlagBits(sampling_flags)};
    ReconstructionFilter<T> filter{FilterKind::Box, filter_radius, T(0)};
    uint32_t m = u32(simplices.shape(0));
    Engine engine(engine_state(seed));
    run_kernel(progress, [&] {
        if (vertices.shape(1) == 2)
            kernel_2d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                      u32(occupancy.shape(1)), d_vertices.data(), d_occupancy.data(), settings,
                      filter, engine);
        else
            kernel_3d(vertices.data(), simplices.data(), m, u32(occupancy.shape(0)),
                      u32(occupancy.shape(1)), u32(occupancy.shape(2)), d_vertices.data(),
                      d_occupancy.data(), num_samples_per_simplex, filter, engine);
    });
}

template <typename T>
void voxelize_forward_mc(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                         Array<T> d_vertices, Array<T> d_occupancy,
                         uint32_t num_samples_per_simplex, uint8_t sampling_flags, T filter_radius,
                         std::optional<uint64_t> seed, nb::object progress) {
    run_mc_derivative<T>(detail::voxelize_forward_mc_2d<T>, detail::voxelize_forward_mc_3d<T>,
                         Writes::DOccupancy, vertices, simplices, occupancy, d_vertices,
                         d_occupancy, num_samples_per_simplex, sampling_flags, filter_radius, seed,
                         progress);
}

template <typename T>
void voxelize_backward_mc(Array<T> vertices, IndexArray simplices, Array<T> occupancy,
                          Array<T> d_vertices, Array<T> d_occupancy,
                          uint32_t num_samples_per_simplex, uint8_t sampling_flags, T filter_radius,
                          std::optional<uint64_t> seed, nb::object progress) {
    run_mc_derivative<T>(detail::voxelize_backward_mc_2d<T>, detail::voxelize_backward_mc_3d<T>,
                         Writes::DVertices, vertices, simplices, occupancy, d_vertices, d_occupancy,
                         num_samples_per_simplex, sampling_flags, filter_radius, seed, progress);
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
    // bind_cf.cpp.
    m.def(pick_name<T>("voxelize_mc_f32", "voxelize_mc_f64"), &voxelize_mc<T>, nb::arg("vertices"),
          nb::arg("simplices"), nb::arg("occupancy").noconvert(), nb::arg("num_samples_per_voxel"),
          nb::arg("sampling_flags") = default_flags, nb::arg("filter_radius"), nb::kw_only(),
          nb::arg("seed") = nb::none(), nb::arg("winding_tolerance") = default_winding_tolerance,
          nb::arg("progress") = nb::none(), kernel_doc);
    m.def(pick_name<T>("voxelize_forward_mc_f32", "voxelize_forward_mc_f64"),
          &voxelize_forward_mc<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices"), nb::arg("d_occupancy").noconvert(),
          nb::arg("num_samples_per_simplex"), nb::arg("sampling_flags") = default_flags,
          nb::arg("filter_radius"), nb::kw_only(), nb::arg("seed") = nb::none(),
          nb::arg("progress") = nb::none(), kernel_doc);
    m.def(pick_name<T>("voxelize_backward_mc_f32", "voxelize_backward_mc_f64"),
          &voxelize_backward_mc<T>, nb::arg("vertices"), nb::arg("simplices"), nb::arg("occupancy"),
          nb::arg("d_vertices").noconvert(), nb::arg("d_occupancy"),
          nb::arg("num_samples_per_simplex"), nb::arg("sampling_flags") = default_flags,
          nb::arg("filter_radius"), nb::kw_only(), nb::arg("seed") = nb::none(),
          nb::arg("progress") = nb::none(), kernel_doc);
}

template void bind_mc<float>(nb::module_ &);
template void bind_mc<double>(nb::module_ &);

} // namespace quor::python
