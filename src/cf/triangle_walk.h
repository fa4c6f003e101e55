// The walk that cuts a triangle into one convex piece per grid cell it crosses,
// shared by the three closed-form 3D kernels through a visitor. The grid is
// (n0, n1, n2) over [-1, 1]^3 in x-first order: cell (i, j, k) has the flat
// index (i * n1 + j) * n2 + k.
//
// The triangle is split at the upper plane of each column along x, each slab at
// the upper plane of each row along y, and each column piece at the upper plane
// of each layer along z. A point on a plane belongs to the cell below it. Pieces
// are barycentric, so their coordinates are interpolated: a cut is made only
// where the triangle's vertices lie on both sides of the plane (see
// sweep_cells), which keeps faces lying on a plane whole.
//
// Edges of the cube. Every cell must receive its share of (mesh ∩ cube), so:
//  - along x and y, the parts below -1 are cut off before the walk and the
//    parts beyond the last cell's upper plane are never visited: they add
//    nothing;
//  - along z, the part of a column piece below -1 and the part beyond the last
//    layer are visited too, in the lowest and the last layer, marked BelowCube
//    and AboveCube. The voxelizer counts them as lying on the plane z = -1 or
//    z = +1 (clamping the surface's height to the cube clamps every interval
//    inside the mesh to the cube, so the columns keep exactly the clipped
//    volume); the derivative kernels skip them, since surface outside the cube
//    cannot move the clipped volume.
// Only a triangle whose vertices reach beyond the cube is cut at the cube's
// planes, and without the degeneracy gap, so a face lying on a face of the cube
// is never torn apart by rounding. None of this acts on a mesh strictly inside
// the cube.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "mesh_access.h"
#include "polygon_clip.h"
#include "quor/domain_map.h"
#include "quor/grid.h"
#include "quor/vec.h"

namespace quor {

// Where a visited piece lies along z relative to the cube.
enum class CubeSide : uint8_t { Inside, BelowCube, AboveCube };

// One piece handed to the visitor: its cell, the cell's upper z plane
// (k + 1) * dz - 1 as used for the cut, and the piece as barycentric entries
// (at least 3), valid only during the call.
template <typename T> struct CellPiece {
    uint32_t i, j, k, flat;
    T z_top;
    CubeSide side;
    const Polygon<T> &weights;
};

// Working polygons of the walk, owned by the kernel call and reused from piece
// to piece and triangle to triangle; they trade storage by swapping.
template <typename T> struct TriangleWalk {
    Polygon<T> x_rest, x_next, slab, y_next, column, z_next, cell;
    TriangleWalk() {
        for (Polygon<T> *p : {&x_rest, &x_next, &slab, &y_next, &column, &z_next, &cell})
            p->reserve(16);
    }
};

// A triangle of the mesh: vertex indices and positions.
template <typename T> struct Triangle {
    uint32_t a, b, c;
    Vec3<T> A, B, C;
};

// Triangle t of a #m by 3 index array into a #n by 3 vertex array of any scalar
// type (element 3q + m is component m of vertex q; offsets in unsigned 32-bit
// arithmetic), its corners mapped into the domain by `map`. The kernels walk in
// double whatever the type of their arrays: at 1024 cells per axis a float
// grid plane, or a float point interpolated on a triangle, lies a few 1e-5 of
// a cell off, which is as much error in every cut cell.
template <typename T>
inline Triangle<double> read_triangle(const T *vertices, const uint32_t *simplices, uint32_t t,
                                      const DomainMap3 &map) {
    const uint32_t *s = simplices + uint32_t(3u * t);
    return {s[0],
            s[1],
            s[2],
            map(vertex3(vertices, s[0])),
            map(vertex3(vertices, s[1])),
            map(vertex3(vertices, s[2]))};
}

// Unit normal of (B - A) x (C - A), pointing to the side from which A, B, C run
// counter-clockwise; false for a normal shorter than the threshold (no area).
// When far vertices make the products overflow, the direction comes from the
// edges, and then their product, scaled by powers of two (which keeps it).
template <typename T> inline bool unit_normal(const Triangle<T> &tri, Vec3<T> &n_hat) {
    const Vec3<T> e1 = tri.B - tri.A, e2 = tri.C - tri.A;
    Vec3<T> n = cross(e1, e2);
    T l = length(n);
    if (!std::isfinite(l)) {
        n = scaled_to_unit_range(cross(scaled_to_unit_range(e1), scaled_to_unit_range(e2)));
        l = length(n);
        if (!(l > T(0)) || !std::isfinite(l)) return false;
    } else if (l < clip_epsilon<T>) {
        return false;
    }
    n_hat = n / l;
    return true;
}

// The z component of (B - A) x (C - A): its sign is the side the triangle faces
// along z. When far vertices make the products overflow, it is taken from the
// edges scaled by powers of two, which keeps the sign.
template <typename T> inline T normal_z(const Triangle<T> &tri) {
    Vec3<T> e1 = tri.B - tri.A, e2 = tri.C - tri.A;
    const T n_z = e1.x * e2.y - e1.y * e2.x;
    if (std::isfinite(n_z)) return n_z;
    e1 = scaled_to_unit_range(e1);
    e2 = scaled_to_unit_range(e2);
    return e1.x * e2.y - e1.y * e2.x;
}

namespace detail {

template <typename T> inline bool is_finite(Vec3<T> p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// One axis of the walk for one triangle: the coordinate row (the three vertex
// coordinates along the axis), cell size and count, the least and greatest
// vertex coordinate, and the triangle's first and last cell, clamped to the grid.
template <typename T> struct WalkAxis {
    Vec3<T> row;
    T h;
    uint32_t n;
    T min, max;
    int64_t lo, hi;
};

// Cell of a coordinate by truncation of (x + 1) / h toward zero; the first cell
// of a range is clamped to [0, n - 1] (kept at most n - 1 so that a face exactly
// on the cube's upper face still reaches the last cell), the last to at most n - 1.
template <typename T> inline int64_t first_cell(T x, T h, uint32_t n) {
    const int64_t c = trunc_index((x + T(1)) / h);
    return c < 0 ? 0 : c > int64_t(n) - 1 ? int64_t(n) - 1 : c;
}
template <typename T> inline int64_t last_cell(T x, T h, uint32_t n) {
    const int64_t c = trunc_index((x + T(1)) / h);
    return c > int64_t(n) - 1 ? int64_t(n) - 1 : c;
}

template <typename T> inline WalkAxis<T> walk_axis(T a, T b, T c, T h, uint32_t n) {
    const T lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
    const T hi = a > b ? (a > c ? a : c) : (b > c ? b : c);
    return {{a, b, c}, h, n, lo, hi, first_cell(lo, h, n), last_cell(hi, h, n)};
}

// Cells that a slab or column piece reaches along an axis: from the least to the
// greatest coordinate of its entries, kept within the triangle's own cells (the
// entries are interpolated and may stray past the triangle's bounds by rounding;
// a piece of a face lying on a plane must still find its cell). NaN entries are
// passed over.
struct CellSpan {
    int64_t begin, end;
};
template <typename T> inline CellSpan piece_span(const Polygon<T> &poly, const WalkAxis<T> &ax) {
    T lo = std::numeric_limits<T>::max(), hi = -std::numeric_limits<T>::max();
    for (const Vec3<T> &b : poly) {
        const T d = dot(b, ax.row);
        if (d < lo) lo = d;
        if (d > hi) hi = d;
    }
    if (ax.lo > ax.hi) // the triangle has no cell along this axis
        return {ax.lo, ax.hi};
    auto within = [&](int64_t c) { return c < ax.lo ? ax.lo : c > ax.hi ? ax.hi : c; };
    return {within(first_cell(lo, ax.h, ax.n)), within(last_cell(hi, ax.h, ax.n))};
}

// Cuts `rest` at the upper planes of cells span.begin..span.end along the axis
// and hands each part below a plane with at least 3 entries to
// on_cell(c, level, part). Stops early when the remainder empties, or before
// cell `stop`. Returns the index after the last cut: n means `rest` now holds
// what lies beyond the cube.
//
// Entries of a piece are interpolated, so a face lying on a plane (or within
// rounding of it) has entries on both sides of it, which a split would tear
// apart or leave behind. A cut is therefore made only where the triangle truly
// crosses the plane: when its vertices all lie above, the cell gets nothing;
// when they all lie on or below it, and in the last cell of the range, the cell
// takes the whole remainder. Where no entry strays, this is what the split
// gives. The cube's upper plane, when the triangle reaches beyond it, is cut
// without the degeneracy gap.
template <typename T, typename OnCell>
inline int64_t sweep_cells(Polygon<T> &rest, Polygon<T> &next, Polygon<T> &part,
                           const WalkAxis<T> &ax, CellSpan span, OnCell &&on_cell,
                           int64_t stop = INT64_MAX) {
    int64_t c = span.begin;
    for (; c <= span.end && c < stop && rest.size() >= 3; ++c) {
        const T level = T(c + 1) * ax.h - T(1);
        const bool beyond_cube = c + 1 == int64_t(ax.n) && ax.max > level && ax.max > T(1);
        if (ax.min > level) continue;
        if (!beyond_cube && (ax.max <= level || c == span.end)) {
            std::swap(rest, part);
            rest.clear();
        } else {
            split_polygon(rest, ax.row, level, part, next, beyond_cube ? T(0) : clip_epsilon<T>);
            std::swap(rest, next);
        }
        if (part.size() >= 3) on_cell(uint32_t(c), level, part);
    }
    return c;
}

// Splits `poly` at the cube's lower plane -1 along the axis, without the gap:
// `below` receives the part outside, `poly` keeps the part inside.
template <typename T>
inline void cut_at_lower_face(Polygon<T> &poly, const WalkAxis<T> &ax, Polygon<T> &below,
                              Polygon<T> &next) {
    split_polygon(poly, ax.row, T(-1), below, next, T(0));
    std::swap(poly, next);
}

} // namespace detail

// Calls visit(const CellPiece<T> &) for every piece of the triangle A, B, C in
// the grid (n0, n1, n2): i increasing outermost, then j, then k. Along z a
// column may also yield a BelowCube piece (first, in layer 0) and an AboveCube
// piece (last, in layer n2 - 1); see the comment at the top. `w` holds the
// working polygons, kept by the caller across triangles. Only the pieces of
// the columns i in [columns.begin, columns.end) are visited; they are the same
// pieces as in a walk over all columns, since every column is still cut off the
// same remainder (a thread that owns a slab of columns walks just its slab).
template <typename T, typename Visit>
void walk_triangle_cells(Vec3<T> A, Vec3<T> B, Vec3<T> C, uint32_t n0, uint32_t n1, uint32_t n2,
                         TriangleWalk<T> &w, CellRange columns, Visit &&visit) {
    // A triangle with a NaN or infinite coordinate has no place in the grid.
    if (!(detail::is_finite(A) && detail::is_finite(B) && detail::is_finite(C))) return;
    const Vec3<T> h = voxel_size<T>(n0, n1, n2);
    const detail::WalkAxis<T> x = detail::walk_axis(A.x, B.x, C.x, h.x, n0);
    const detail::WalkAxis<T> y = detail::walk_axis(A.y, B.y, C.y, h.y, n1);
    const detail::WalkAxis<T> z = detail::walk_axis(A.z, B.z, C.z, h.z, n2);

    // Outside the cube in x or y nothing counts: cut it off below -1 here; the
    // part beyond the last column or row is never visited.
    Polygon<T> &rest = w.x_rest;
    rest.assign({Vec3<T>(1, 0, 0), Vec3<T>(0, 1, 0), Vec3<T>(0, 0, 1)});
    if (x.min < T(-1)) detail::cut_at_lower_face(rest, x, w.slab, w.x_next);
    if (y.min < T(-1)) detail::cut_at_lower_face(rest, y, w.slab, w.x_next);

    auto layer_walk = [&](uint32_t i, uint32_t j, Polygon<T> &column) {
        const uint32_t base = (i * n1 + j) * n2;
        const detail::CellSpan span = detail::piece_span(column, z);
        if (z.min < T(-1)) {
            detail::cut_at_lower_face(column, z, w.cell, w.z_next);
            if (w.cell.size() >= 3)
                visit(CellPiece<T>{i, j, 0, base, h.z - T(1), CubeSide::BelowCube, w.cell});
        }
        const int64_t after = detail::sweep_cells(
            column, w.z_next, w.cell, z, span, [&](uint32_t k, T level, const Polygon<T> &piece) {
                visit(CellPiece<T>{i, j, k, base + k, level, CubeSide::Inside, piece});
            });
        if (after == int64_t(n2) && column.size() >= 3)
            visit(CellPiece<T>{i, j, n2 - 1, base + (n2 - 1), T(n2) * h.z - T(1),
                               CubeSide::AboveCube, column});
    };

    detail::sweep_cells(
        rest, w.x_next, w.slab, x, detail::CellSpan{x.lo, x.hi},
        [&](uint32_t i, T, Polygon<T> &slab) {
            if (i < columns.begin) return;
            detail::sweep_cells(
                slab, w.y_next, w.column, y, detail::piece_span(slab, y),
                [&](uint32_t j, T, Polygon<T> &column) { layer_walk(i, j, column); });
        },
        int64_t(columns.end));
}

template <typename T, typename Visit>
void walk_triangle_cells(Vec3<T> A, Vec3<T> B, Vec3<T> C, uint32_t n0, uint32_t n1, uint32_t n2,
                         TriangleWalk<T> &w, Visit &&visit) {
    walk_triangle_cells(A, B, C, n0, n1, n2, w, CellRange{0, n0}, visit);
}

} // namespace quor
