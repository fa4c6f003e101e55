// Shape, device and index checks of the voxelization functions, run before any
// kernel. Every failure throws std::invalid_argument (Python: ValueError).
#pragma once

#include <cstdint>
#include <string>

#include <nanobind/ndarray.h>

namespace nb = nanobind;

namespace quor::python {

// What the checks read of an array: its dimensions, extents, device and the
// bytes [begin, end) it occupies.
struct ArrayView {
    int32_t ndim;
    int64_t shape[4]; // the first min(ndim, 4) extents
    int32_t device_type;
    int32_t device_id;
    uintptr_t begin, end;
};

template <typename Scalar, typename... Constraints>
ArrayView view_of(const nb::ndarray<Scalar, Constraints...> &a) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(a.data());
    ArrayView v{static_cast<int32_t>(a.ndim()),
                {0, 0, 0, 0},
                a.device_type(),
                a.device_id(),
                begin,
                begin + a.nbytes()};
    for (int32_t i = 0; i < v.ndim && i < 4; ++i)
        v.shape[i] = a.shape(i);
    return v;
}

// A grid given by its shape alone (a tuple of ints): its extents on the device
// of `like`, occupying no memory. Raises TypeError for an entry that is not
// an int and ValueError for one outside [0, 2^32).
ArrayView view_of_shape(const nb::tuple &shape, const ArrayView &like);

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

// The message for the first value of an index array (any dtype, strides and
// shape, read in C order) that a conversion to uint32 would change: an integer
// outside [0, 2^32), a float that is not such an integer, or a dtype that holds
// no integers. Empty when every value converts exactly, and for arrays outside
// host memory (refused later by check_host_and_sizes).
std::string describe_unconvertible_index(const nb::ndarray<nb::ro> &original,
                                         const char *array_name);

// Throws `problem` (from describe_unconvertible_index) unless it is empty.
void check_index_conversion(const std::string &problem);

// An array the kernel writes must not share memory with one it reads: writing
// it would change the input during the call.
void check_output_apart(const ArrayView &output, const char *output_name, const ArrayView &input,
                        const char *input_name);

// With `Stratified` a 2D voxelizer raises the sample count to the next square,
// which must fit the 32-bit count: at most 65535^2.
void check_stratified_count(uint32_t num_samples, uint8_t sampling_flags, int32_t grid_ndim);

} // namespace quor::python

namespace quor::python {

// The checks of the winding-number query, in the order of the voxelization
// functions: vertices (n,2) or (n,3), simplices and points (k,d) with as many
// columns, out (k,), all on one device; then host memory and counts that fit
// 32-bit index arithmetic.
void validate_query_arrays(const ArrayView &vertices, const ArrayView &simplices,
                           const ArrayView &points, const ArrayView &out);
void check_query_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices);

} // namespace quor::python
