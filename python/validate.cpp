/*
 * Checks array shapes, devices, sizes and index values before a kernel runs, throwing at the first
 * failure. The shape checks must run first: the later ones rely on the ranks, matching columns and
 * shared device they establish. Messages that carry numbers are built with format_message.
 */
#include "validate.h"

#include <stdexcept>

#include "quor/log.h"

namespace quor::python {

namespace {

// The exception copies the text, so a message in the per-thread format buffer survives later
// formatting.
[[noreturn]] void fail(const char *message) {
    throw std::invalid_argument(message);
}

constexpr int64_t max_u32 = 0xFFFFFFFFll;

} // namespace

void check_same_device(const ArrayView &a, const ArrayView &b) {
    if (a.device_type != b.device_type || a.device_id != b.device_id)
        fail("Input arrays must be on the same device");
}

// The grid's rank sets the column count asked of the other two: a (4,5,6) grid needs (n,3) arrays.
// Each rank is tested before shape[1] is read, so a 1-D array is reported by its rank. Zero rows
// are accepted.
void validate_arrays(const ArrayView &vertices, const ArrayView &simplices, const ArrayView &grid) {
    int g = grid.ndim;
    if (g != 2 && g != 3)
        fail(format_message("Expected occupancy grid with shape (h,w) or (d,h,w) but array has %d "
                            "dimensions",
                            g));
    if (grid.shape[0] == 0 || grid.shape[1] == 0 || (g == 3 && grid.shape[2] == 0))
        fail("All dimensions of the ccupancy grid must be > 0");
    if (vertices.ndim != 2)
        fail(format_message("Expected vertices with shape (n,%d) but array has %d dimensions", g,
                            vertices.ndim));
    if (vertices.shape[1] != g)
        fail(format_message("Expected vertices with shape (n,%d) but array has shape (n,%d)", g,
                            int(vertices.shape[1])));
    if (simplices.ndim != 2)
        fail(format_message("Expected simplices with shape (n,%d) but array has %d dimensions", g,
                            simplices.ndim));
    if (simplices.shape[1] != g)
        fail(format_message("Expected simplices with shape (n,%d) but array has shape (n,%d)", g,
                            int(simplices.shape[1])));
    check_same_device(vertices, simplices);
    check_same_device(vertices, grid);
}

void validate_arrays_with_derivatives(const ArrayView &vertices, const ArrayView &simplices,
                                      const ArrayView &occupancy, const ArrayView &d_vertices,
                                      const ArrayView &d_occupancy) {
    validate_arrays(vertices, simplices, occupancy);
    check_same_device(vertices, d_vertices);
    check_same_device(vertices, d_occupancy);
    // Both grids must match the columns of the same `simplices`, so their ranks agree and the loop
    // below can compare them extent by extent.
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

// With three columns, 1,431,655,765 rows give exactly 2^32 - 1 and pass; one more row fails.
void check_rows(const ArrayView &a, const char *name) {
    // Vertex offsets and simplex positions are formed as row * columns in 32 bits.
    if (a.shape[0] * a.shape[1] > max_u32)
        fail(format_message("Array `%s` has %lld rows, too many for 32-bit indexing", name,
                            static_cast<long long>(a.shape[0])));
}

// A 65536 by 65535 grid passes, while 65536 by 65536 is 2^32 cells and fails.
void check_grid(const ArrayView &grid) {
    uint64_t cells = 1;
    for (int32_t i = 0; i < grid.ndim; ++i)
        cells *= static_cast<uint64_t>(grid.shape[i]);
    if (cells > uint64_t(max_u32))
        fail(format_message("Occupancy grid has %llu cells; at most 2^32 - 1 are supported",
                            static_cast<unsigned long long>(cells)));
}

} // namespace

void check_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices,
                          const ArrayView &grid) {
    // Testing one array is enough, because validate_arrays has already tied the others to its
    // device.
    check_host(vertices);
    check_rows(vertices, "vertices");
    check_rows(simplices, "simplices");
    check_grid(grid);
}

void check_host_and_sizes(const ArrayView &vertices, const ArrayView &simplices,
                          const ArrayView &occupancy, const ArrayView &d_vertices) {
    // d_occupancy needs no size check of its own, since its extents were found equal to those of
    // `occupancy`.
    check_host_and_sizes(vertices, simplices, occupancy);
    check_rows(d_vertices, "d_vertices");
}

// Counts single values, not rows, so the reported position is flat: with three columns, position 7
// is row 2, column 1. No indices pass trivially; with zero rows every index fails.
void check_indices(const uint32_t *simplices, uint64_t num_indices, int64_t num_rows,
                   const char *array_name) {
    for (uint64_t i = 0; i < num_indices; ++i)
        if (int64_t(simplices[i]) >= num_rows)
            fail(format_message("Index %u at position %llu of `simplices` is out of range for "
                                "`%s` with %lld rows",
                                simplices[i], static_cast<unsigned long long>(i), array_name,
                                static_cast<long long>(num_rows)));
}

} // namespace quor::python
