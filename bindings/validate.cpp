/*
 * Checks the arrays of a binding call before a kernel gets their pointers, and throws on the first
 * violation. The order matters: shape and device checks come first, because the size, index and
 * overlap checks rely on the column counts and on host memory they establish. Index arrays get an
 * extra pass over their original values during argument conversion; its message is stored and
 * thrown later by check_index_conversion. Mesh calls take their dimension from the grid, point
 * queries from the columns of the vertices.
 */
#include "validate.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "quor/log.h"
#include "quor/records.h"

namespace quor::python {

namespace {

// The binding library turns std::invalid_argument into a Python ValueError. The exception copies
// the text, so the message need not outlive the throw.
[[noreturn]] void fail(const char *message) {
    throw std::invalid_argument(message);
}

// Signed 64-bit, so that comparisons with extents and signed index values are not converted to
// unsigned.
constexpr int64_t max_u32 = 0xFFFFFFFFll;

// An (n, g) array named `name`: the shape checks of vertices and simplices.
void check_row_shape(const ArrayView &array, const char *name, int g) {
    if (array.ndim != 2)
        fail(format_message("Expected %s with shape (n,%d) but array has %d dimensions", name, g,
                            array.ndim));
    if (array.shape[1] != g)
        fail(format_message("Expected %s with shape (n,%d) but array has shape (n,%d)", name, g,
                            int(array.shape[1])));
}

} // namespace

// Builds a view without memory: the device is copied from `like`, so the same-device checks hold,
// and the two zeros at the end give an empty address range, which check_output_apart never reports
// as overlapping.
ArrayView view_of_shape(const nb::tuple &shape, const ArrayView &like) {
    ArrayView v{int32_t(shape.size()), {0, 0, 0, 0}, like.device_type, like.device_id, 0, 0};
    for (size_t i = 0; i < shape.size(); ++i) {
        PyObject *item = shape[i].ptr();
        // Python's bool is a subclass of int and would pass the index check, so it is refused by
        // name. Other types that implement __index__, such as NumPy integers, are accepted.
        if (PyBool_Check(item) || !PyIndex_Check(item))
            throw nb::type_error("occupancy, when a shape, must be a tuple of ints");
        nb::object index = nb::steal(PyNumber_Index(item));
        if (!index.is_valid()) throw nb::python_error();
        int overflow = 0;
        const long long extent = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // An integer beyond 64 bits sets `overflow`, which must be tested because the returned -1
        // alone does not tell it from a real -1.
        if (overflow != 0 || extent < 0 || extent > max_u32)
            fail(format_message("Extent %zu of the occupancy shape is outside [0, 2^32)", i));
        // The view has room for four extents. A longer tuple keeps its true length in ndim, so
        // validate_arrays refuses it by its number of dimensions.
        if (i < 4) v.shape[i] = extent;
    }
    return v;
}

void check_same_device(const ArrayView &a, const ArrayView &b) {
    if (a.device_type != b.device_type || a.device_id != b.device_id)
        fail("Input arrays must be on the same device");
}

// The grid is checked first because its number of dimensions sets the columns required of the
// other two: a (4,5,6) grid needs vertices and simplices of shape (n,3).
void validate_arrays(const ArrayView &vertices, const ArrayView &simplices, const ArrayView &grid) {
    int g = grid.ndim;
    if (g != 2 && g != 3)
        fail(format_message("Expected occupancy grid with shape (h,w) or (d,h,w) but array has %d "
                            "dimensions",
                            g));
    if (grid.shape[0] == 0 || grid.shape[1] == 0 || (g == 3 && grid.shape[2] == 0))
        fail("All dimensions of the ccupancy grid must be > 0");
    check_row_shape(vertices, "vertices", g);
    check_row_shape(simplices, "simplices", g);
    check_same_device(vertices, simplices);
    check_same_device(vertices, grid);
}

void validate_arrays_with_derivatives(const ArrayView &vertices, const ArrayView &simplices,
                                      const ArrayView &occupancy, const ArrayView &d_vertices,
                                      const ArrayView &d_occupancy) {
    validate_arrays(vertices, simplices, occupancy);
    check_same_device(vertices, d_vertices);
    check_same_device(vertices, d_occupancy);
    // The same simplices must match both grids' dimension counts, so the two grids have equal ndim
    // once this passes, and the loop below can compare extent by extent. Row counts of vertices
    // and d_vertices are not compared; check_call instead checks the indices against each.
    validate_arrays(d_vertices, simplices, d_occupancy);
    for (int32_t i = 0; i < occupancy.ndim; ++i)
        if (occupancy.shape[i] != d_occupancy.shape[i])
            fail(format_message("Shape mismatch in dimension `%d` between `occupancy` (=%d) and "
                                "`d_occupancy` (=%d)",
                                i, int(occupancy.shape[i]), int(d_occupancy.shape[i])));
}

namespace {

void check_host(const ArrayView &a) {
    if (a.device_type != nb::device::cpu::value) fail("Input arrays must be in host (CPU) memory");
}

// With 3 columns the limit is 1431655765 rows, whose product is exactly 2^32 - 1; one row more is
// refused. The product is formed in 64 bits.
void check_rows(const ArrayView &a, const char *name) {
    // Vertex offsets and simplex positions are formed as row * columns in 32 bits.
    if (a.shape[0] * a.shape[1] > max_u32)
        fail(format_message("Array `%s` has %lld rows, too many for 32-bit indexing", name,
                            static_cast<long long>(a.shape[0])));
}

void check_grid(const ArrayView &grid) {
    uint64_t cells = 1;
    for (int32_t i = 0; i < grid.ndim; ++i)
        cells *= static_cast<uint64_t>(grid.shape[i]);
    if (cells > uint64_t(max_u32))
        fail(format_message("Occupancy grid has %llu cells; at most 2^32 - 1 are supported",
                            static_cast<unsigned long long>(cells)));
}

} // namespace

// Expects validate_arrays to have passed: the arrays then share one device, so testing the
// vertices alone covers them all.
void check_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices,
                          const ArrayView &grid) {
    check_host(vertices);
    check_rows(vertices, "vertices");
    check_rows(simplices, "simplices");
    check_grid(grid);
}

void check_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices,
                          const ArrayView &occupancy, const ArrayView &d_vertices) {
    check_host_and_sizes(vertices, simplices, occupancy);
    check_rows(d_vertices, "d_vertices");
}

// `num_indices` counts single entries, not simplices. With zero rows the first index already
// fails, while an empty simplices array passes for any row count.
void check_indices(const uint32_t *simplices, uint64_t num_indices, int64_t num_rows,
                   const char *array_name) {
    for (uint64_t i = 0; i < num_indices; ++i)
        if (int64_t(simplices[i]) >= num_rows)
            fail(format_message("Index %u at position %llu of `simplices` is out of range for "
                                "`%s` with %lld rows",
                                simplices[i], static_cast<unsigned long long>(i), array_name,
                                static_cast<long long>(num_rows)));
}

namespace {

// IEEE half precision to double.
double half_to_double(uint16_t h) {
    // Five exponent bits and ten mantissa bits. Exponent 0 holds zero and the subnormals, in steps
    // of 2^-24; exponent 31 holds infinity and NaN. Otherwise the implicit leading bit is added:
    // 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    const int exponent = (h >> 10) & 31, mantissa = h & 1023;
    double v = exponent == 0    ? std::ldexp(double(mantissa), -24)
               : exponent == 31 ? (mantissa ? std::nan("") : HUGE_VAL)
                                : std::ldexp(double(mantissa + 1024), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

// Copies the bytes because `p` may be unaligned for U, and reading through a cast pointer would be
// undefined behaviour.
template <typename U> U load(const uint8_t *p) {
    U value;
    std::memcpy(&value, p, sizeof(U));
    return value;
}

// The message for one value at `p`, or null when it converts exactly.
const char *describe_value(const uint8_t *p, nb::dlpack::dtype dt, unsigned long long position,
                           const char *name) {
    using Code = nb::dlpack::dtype_code;
    const unsigned bits = dt.bits;
    if (dt.code == uint8_t(Code::Bool)) return nullptr;
    if (dt.code == uint8_t(Code::Int)) {
        long long v = bits == 8    ? load<int8_t>(p)
                      : bits == 16 ? load<int16_t>(p)
                      : bits == 32 ? load<int32_t>(p)
                                   : load<int64_t>(p);
        // Only the uint32 range matters here; whether the index addresses an existing row is left
        // to check_indices.
        if (v >= 0 && v <= max_u32) return nullptr;
        return format_message("Index %lld at position %llu of `%s` is outside [0, 2^32)", v,
                              position, name);
    }
    if (dt.code == uint8_t(Code::UInt)) {
        unsigned long long v = bits == 8    ? load<uint8_t>(p)
                               : bits == 16 ? load<uint16_t>(p)
                               : bits == 32 ? load<uint32_t>(p)
                                            : load<uint64_t>(p);
        if (v <= static_cast<unsigned long long>(max_u32)) return nullptr;
        return format_message("Index %llu at position %llu of `%s` is outside [0, 2^32)", v,
                              position, name);
    }
    if (dt.code == uint8_t(Code::Float) && (bits == 16 || bits == 32 || bits == 64)) {
        double v = bits == 16   ? half_to_double(load<uint16_t>(p))
                   : bits == 32 ? double(load<float>(p))
                                : load<double>(p);
        // Infinity equals its own floor and so passes this test, but the range test below refuses
        // it. 2.0 passes both, and 2.5 stops here.
        if (v != std::floor(v) || std::isnan(v))
            return format_message("Index %g at position %llu of `%s` is not an integer", v,
                                  position, name);
        // 2^32 - 1 is exact in double, so the upper bound is not rounded.
        if (!(v >= 0 && v <= double(max_u32)))
            return format_message("Index %g at position %llu of `%s` is outside [0, 2^32)", v,
                                  position, name);
        return nullptr;
    }
    // Reached by types such as complex numbers, whatever the value. The first element triggers it,
    // so an empty array of such a type gives no message.
    return format_message("Array `%s` must hold integer vertex indices (dtype code %u, %u bits)",
                          name, unsigned(dt.code), bits);
}

} // namespace

// Walks the original array in C order without copying it and returns the message for the first
// value that would change, or an empty string. Arrays outside host memory are not read, and
// check_host_and_sizes refuses them later.
std::string describe_unconvertible_index(const nb::ndarray<nb::ro> &original,
                                         const char *array_name) {
    if (original.device_type() != nb::device::cpu::value || original.dtype().lanes != 1) return {};
    const size_t ndim = original.ndim(), count = original.size(), item = original.itemsize();
    const auto *base =
        static_cast<const uint8_t *>(original.data_handle()) + original.byte_offset();
    std::vector<size_t> index(ndim, 0);
    for (size_t position = 0; position < count; ++position) {
        // Strides count elements and can be negative, as in a reversed view, so the sum is signed
        // and is scaled to bytes only at the end.
        int64_t offset = 0; // in elements
        for (size_t i = 0; i < ndim; ++i)
            offset += int64_t(index[i]) * original.stride(i);
        if (const char *message = describe_value(base + offset * int64_t(item), original.dtype(),
                                                 position, array_name))
            return message;
        // Works like an odometer: for shape (2,3), the step after (0,2) resets the last index to 0
        // and carries into the first, giving (1,0) at position 3. After the final element all
        // indices wrap to 0, and `count` ends the walk.
        for (size_t i = ndim; i-- > 0;) { // next position in C order
            if (++index[i] < original.shape(i)) break;
            index[i] = 0;
        }
    }
    return {};
}

// Has to run before check_indices, which sees only converted values: an int64 index of 2^32 + 1
// wraps to 1 and could pass as a valid row.
void check_index_conversion(const std::string &problem) {
    if (!problem.empty()) throw std::invalid_argument(problem);
}

void check_output_apart(const ArrayView &output, const char *output_name, const ArrayView &input,
                        const char *input_name) {
    // The ranges are half-open, so arrays that merely touch, such as bytes [0, 24) and [24, 48),
    // count as apart. An empty range overlaps nothing, even when it lies inside the other.
    const bool empty = output.begin == output.end || input.begin == input.end;
    if (!empty && output.begin < input.end && input.begin < output.end)
        fail(format_message("Output array `%s` overlaps input array `%s`; pass separate arrays",
                            output_name, input_name));
}

void check_stratified_count(uint32_t num_samples, uint8_t sampling_flags, int32_t grid_ndim) {
    // 65535 squared is 4294836225, the largest square that fits in 32 bits; 65536 squared is 2^32
    // and would wrap to 0.
    const uint32_t max_square = 65535u * 65535u;
    if (grid_ndim == 2 && (sampling_flags & Stratified) && num_samples > max_square)
        fail(format_message("num_samples_per_voxel (%u) is too large for stratified sampling: it "
                            "is raised to the next square, which must be at most %u (=65535*65535)",
                            num_samples, max_square));
}

} // namespace quor::python

namespace quor::python {

// There is no grid to give the dimension, so the columns of the vertices set it for simplices and
// points. `out` needs one entry per point, and zero points are accepted.
void validate_query_arrays(const ArrayView &vertices, const ArrayView &simplices,
                           const ArrayView &points, const ArrayView &out) {
    if (vertices.ndim != 2)
        fail(format_message("Expected vertices with shape (n,2) or (n,3) but array has %d "
                            "dimensions",
                            vertices.ndim));
    const int g = int(vertices.shape[1]);
    if (g != 2 && g != 3)
        fail(format_message("Expected vertices with shape (n,2) or (n,3) but array has shape "
                            "(n,%d)",
                            g));
    check_row_shape(simplices, "simplices", g);
    if (points.ndim != 2)
        fail(format_message("Expected points with shape (k,%d) but array has %d dimensions", g,
                            points.ndim));
    if (points.shape[1] != g)
        fail(format_message("Expected points with shape (k,%d) but array has shape (k,%d)", g,
                            int(points.shape[1])));
    if (out.ndim != 1)
        fail(format_message("Expected out with shape (k,) but array has %d dimensions", out.ndim));
    if (out.shape[0] != points.shape[0])
        fail(format_message("Shape mismatch in dimension `0` between `points` (=%lld) and `out` "
                            "(=%lld)",
                            static_cast<long long>(points.shape[0]),
                            static_cast<long long>(out.shape[0])));
    check_same_device(vertices, simplices);
    check_same_device(vertices, points);
    check_same_device(vertices, out);
}

// Leaves out the points, whose count reaches the kernels in 64 bits. Testing the vertices for host
// memory covers the other arrays only after validate_query_arrays has matched their devices.
void check_query_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices) {
    check_host(vertices);
    check_rows(vertices, "vertices");
    check_rows(simplices, "simplices");
}

} // namespace quor::python
