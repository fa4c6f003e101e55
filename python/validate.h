// Shape, device and index checks of the voxelization functions, run before any
// kernel. Every failure throws std::invalid_argument (Python: ValueError).
#pragma once

#include <cstdint>

#include <nanobind/ndarray.h>

namespace nb = nanobind;

namespace quor::python {

// What the checks read of an array: its dimensions, extents and device.
struct ArrayView {
    int32_t ndim;
    int64_t shape[4]; // the first min(ndim, 4) extents
    int32_t device_type;
    int32_t device_id;
};

template <typename Scalar, typename... Constraints>
ArrayView view_of(const nb::ndarray<Scalar, Constraints...> &a) {
    ArrayView v{static_cast<int32_t>(a.ndim()), {0, 0, 0, 0}, a.device_type(), a.device_id()};
    for (int32_t i = 0; i < v.ndim && i < 4; ++i)
        v.shape[i] = a.shape(i);
    return v;
}

// Grid of 2 or 3 non-zero extents; vertices and simplices with as many columns;
// all on one device. `vertices` may be d_vertices and `grid` d_occupancy.
void validate_arrays(const ArrayView &vertices, const ArrayView &simplices, const ArrayView &grid);

// validate_arrays on both triples, devices of the derivative arrays against
// `vertices`, and equal extents of `occupancy` and `d_occupancy`.
void validate_arrays_with_derivatives(const ArrayView &vertices, const ArrayView &simplices,
                                      const ArrayView &occupancy, const ArrayView &d_vertices,
                                      const ArrayView &d_occupancy);

void check_same_device(const ArrayView &a, const ArrayView &b);

// Beyond the shape checks: host memory only, counts and extents that fit the
// kernels' unsigned 32-bit index arithmetic.
void check_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices,
                          const ArrayView &grid);
void check_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices,
                          const ArrayView &occupancy, const ArrayView &d_vertices);

// Every index in `simplices` (num_indices values) is below `num_rows`, the row
// count of the array called `array_name`.
void check_indices(const uint32_t *simplices, uint64_t num_indices, int64_t num_rows,
                   const char *array_name);

} // namespace quor::python
