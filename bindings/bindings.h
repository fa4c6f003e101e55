// Registration functions of the quor_ext module, one per family and file,
// called from module.cpp in the module's registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace quor::python {

// __version__ and build_type().
void bind_build(nb::module_ &m);

// The SamplingFlags enumeration and DefaultSamplingFlags.
void bind_sampling(nb::module_ &m);

// voxelize_mc_*, voxelize_forward_mc_*, voxelize_backward_mc_* for one scalar type.
template <typename T> void bind_mc(nb::module_ &m);

// voxelize_cf_*, voxelize_forward_cf_*, voxelize_backward_cf_* for one scalar type.
template <typename T> void bind_cf(nb::module_ &m);

// set_num_threads() and get_num_threads().
void bind_threads(nb::module_ &m);

// winding_number_* for one scalar type: the winding number of a mesh at points.
template <typename T> void bind_winding(nb::module_ &m);

// The LogLevel enumeration and set_log_level().
void bind_log(nb::module_ &m);

// Sends the library's log lines to sys.stdout; the module's last step.
void route_log_to_python();

} // namespace quor::python
