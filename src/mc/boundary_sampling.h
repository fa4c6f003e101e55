// Random points on the mesh boundary for the Monte Carlo derivative kernels.
//
// A boundary point p moving with velocity v changes the filtered occupancy of a
// cell c at the rate filter(c - p) * dot(v, n). The walk below draws points on
// every simplex and hands the kernels two points of action:
//   visitor.on_sample(sample)            once per sample, before its cells;
//   visitor.on_cell(sample, flat, omega) once per reached cell whose filter
//                                        weight omega is not zero.
// A filter that cannot weigh anything (filter_is_usable) reaches no cell, so a
// radius of 0 or one whose weight overflows adds nothing instead of NaN.
// The forward kernels use both, the backward kernels only on_cell; sharing the
// walk keeps their draws, and so their results, exact transposes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "filter.h"
#include "mesh_access.h"
#include "quor/grid.h"
#include "quor/records.h"
#include "quor/vec.h"
#include "random.h"

namespace quor {

// Unit normal and measure of a simplex. The normal is NaN when the measure is 0.
template <typename Point> struct SimplexFrame {
    Point normal;
    decltype(Point::x) measure;
};

// Segment a -> b: normal (e.y, -e.x) / |e| with e = b - a (outward for
// counter-clockwise loops), measure |e|.
template <typename T> SimplexFrame<Vec2<T>> segment_frame(Vec2<T> a, Vec2<T> b);

// Triangle A, B, C: normal of m = (B - A) x (C - A), measure |m| / 2.
template <typename T> SimplexFrame<Vec3<T>> triangle_frame(Vec3<T> a, Vec3<T> b, Vec3<T> c);

// One point on simplex `corners`: `weights[i]` is the normal times corner i's
// interpolation weight at `position`; `measure` is the simplex's measure.
template <typename Point, int K> struct BoundarySample {
    uint32_t corners[K];
    Point weights[K];
    Point position;
    decltype(Point::x) measure;
};

// Centre of cell `index` along an axis of cell size vs.
template <typename T> inline T cell_centre(uint32_t index, T vs) {
    return (T(index) + T(0.5)) * vs - T(1);
}

// Component `axis` (0 x, 1 y, 2 z) of a vector.
template <typename T> inline T component(Vec2<T> v, int axis) {
    return axis == 0 ? v.x : v.y;
}
template <typename T> inline T component(Vec3<T> v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// The grid of a derivative kernel, x-last order: (n_y, n_x) or (n_z, n_y, n_x).
// for_each_weighted_cell(p, visit) calls visit(flat, omega) for the cells of the
// filter footprint around p whose weight omega = filter_weight(c - p) is not
// zero, with the cell centre c = (index + 0.5) * vs - 1 per axis; none at all
// when the filter is not usable. Only the cells in `rows` along the first array
// axis (y or z) are visited: a thread that owns a slab of rows sees just its
// part of every footprint.
template <typename T> struct BoundaryGrid2 {
    using Point = Vec2<T>;
    uint32_t n_y, n_x;
    ReconstructionFilter<T> filter;
    Point vs;    // cell size
    Point reach; // filter radius in cells
    bool usable; // filter_is_usable
    CellRange rows{0, UINT32_MAX};

    uint32_t num_rows() const { return n_y; }

    BoundaryGrid2(uint32_t n_y_, uint32_t n_x_, const ReconstructionFilter<T> &filter_)
        : n_y(n_y_), n_x(n_x_), filter(filter_), vs(voxel_size<T>(n_x_, n_y_)),
          reach(filter_.radius / vs), usable(filter_is_usable<Point>(filter_)) {}

    template <typename Visit> void for_each_weighted_cell(Point p, Visit &&visit) const {
        if (!usable) return;
        Footprint2 f = filter_footprint(world_to_grid(p, vs), reach);
        if (f.lo[1] < int64_t(rows.begin)) f.lo[1] = rows.begin;
        if (f.hi[1] >= int64_t(rows.end)) f.hi[1] = int64_t(rows.end) - 1;
        for_each_footprint_cell(f, n_y, n_x, [&](uint32_t x, uint32_t y, uint32_t flat) {
            Point c(cell_centre(x, vs.x), cell_centre(y, vs.y));
            T omega = filter_weight(filter, c - p);
            if (omega != T(0)) visit(flat, omega);
        });
    }
};

template <typename T> struct BoundaryGrid3 {
    using Point = Vec3<T>;
    uint32_t n_z, n_y, n_x;
    ReconstructionFilter<T> filter;
    Point vs;
    Point reach;
    bool usable;
    CellRange rows{0, UINT32_MAX};

    uint32_t num_rows() const { return n_z; }

    BoundaryGrid3(uint32_t n_z_, uint32_t n_y_, uint32_t n_x_,
                  const ReconstructionFilter<T> &filter_)
        : n_z(n_z_), n_y(n_y_), n_x(n_x_), filter(filter_), vs(voxel_size<T>(n_x_, n_y_, n_z_)),
          reach(filter_.radius / vs), usable(filter_is_usable<Point>(filter_)) {}

    template <typename Visit> void for_each_weighted_cell(Point p, Visit &&visit) const {
        if (!usable) return;
        Footprint3 f = filter_footprint(world_to_grid(p, vs), reach);
        if (f.lo[2] < int64_t(rows.begin)) f.lo[2] = rows.begin;
        if (f.hi[2] >= int64_t(rows.end)) f.hi[2] = int64_t(rows.end) - 1;
        for_each_footprint_cell(
            f, n_z, n_y, n_x, [&](uint32_t x, uint32_t y, uint32_t z, uint32_t flat) {
                Point c(cell_centre(x, vs.x), cell_centre(y, vs.y), cell_centre(z, vs.z));
                T omega = filter_weight(filter, c - p);
                if (omega != T(0)) visit(flat, omega);
            });
    }
};

// What the walk and the kernels know of a sampler over D-dimensional simplices
// with D corners (segments in 2D, triangles in 3D).
template <typename T, int D> struct SamplerTypes {
    using Scalar = T;
    using Point = std::conditional_t<D == 2, Vec2<T>, Vec3<T>>;
    using Grid = std::conditional_t<D == 2, BoundaryGrid2<T>, BoundaryGrid3<T>>;
    using Sample = BoundarySample<Point, D>;
    static constexpr int num_corners = D;
    static constexpr int dimension = D;

    // Point `index` of a vertex-shaped array (positions or perturbations).
    static Point point(const T *array, uint32_t index) {
        if constexpr (D == 2)
            return vertex2(array, index);
        else
            return vertex3(array, index);
    }
};

// Segments of a #n by 2 vertex array: sample j of N is a uniform point on the
// segment, or with `Stratified` a uniform point in the j-th of N equal parts.
// One draw per sample; `Adaptive` has no effect.
template <typename T> struct SegmentSampler : SamplerTypes<T, 2> {
    using Point = Vec2<T>;
    using Sample = typename SamplerTypes<T, 2>::Sample;
    using SamplerTypes<T, 2>::point;

    const T *vertices;
    bool stratified;
    T inv_count; // 1 / N

    SegmentSampler(const T *vertices_, const SamplingSettings &sampling)
        : vertices(vertices_), stratified((sampling.flags & Stratified) != 0),
          inv_count(T(1) / T(sampling.num_samples)) {}

    struct Simplex {
        Point a, e;
        SimplexFrame<Point> frame;
    };

    Simplex simplex(const uint32_t *corners) const {
        Point a = point(vertices, corners[0]);
        Point b = point(vertices, corners[1]);
        return {a, b - a, segment_frame(a, b)};
    }

    void sample(const Simplex &s, uint32_t j, Engine &engine, Uniform<T> &uniform,
                Sample &out) const {
        T u = uniform(engine);
        if (stratified) u = inv_count * (T(j) + u);
        out.weights[0] = s.frame.normal * (T(1) - u);
        out.weights[1] = s.frame.normal * u;
        out.position = s.a + s.e * u;
    }
};

// Triangles of a #n by 3 vertex array: two draws per sample, folded back into
// the triangle when they leave it, so every sample is uniform on the triangle.
template <typename T> struct TriangleSampler : SamplerTypes<T, 3> {
    using Point = Vec3<T>;
    using Sample = typename SamplerTypes<T, 3>::Sample;
    using SamplerTypes<T, 3>::point;

    const T *vertices;

    explicit TriangleSampler(const T *vertices_) : vertices(vertices_) {}

    struct Simplex {
        Point a, e1, e2;
        SimplexFrame<Point> frame;
    };

    Simplex simplex(const uint32_t *corners) const {
        Point a = point(vertices, corners[0]);
        Point b = point(vertices, corners[1]);
        Point c = point(vertices, corners[2]);
        return {a, b - a, c - a, triangle_frame(a, b, c)};
    }

    void sample(const Simplex &s, uint32_t, Engine &engine, Uniform<T> &uniform,
                Sample &out) const {
        T u = uniform(engine);
        T v = uniform(engine);
        if (u + v > T(1)) {
            u = T(1) - u;
            v = T(1) - v;
        }
        out.weights[0] = s.frame.normal * ((T(1) - u) - v);
        out.weights[1] = s.frame.normal * u;
        out.weights[2] = s.frame.normal * v;
        out.position = (s.a + s.e1 * u) + s.e2 * v;
    }
};

// The walk: simplices k = 0, 1, ... of `simplices` (#m by K vertex indices), N
// samples each in order, and for every sample the cells its filter reaches.
// Simplices of zero measure are skipped without drawing: they have no normal,
// and their true contribution is zero.
template <typename Sampler, typename Visitor>
void walk_boundary_samples(const Sampler &sampler, const uint32_t *simplices,
                           uint32_t num_simplices, uint32_t num_samples,
                           const typename Sampler::Grid &grid, Engine &engine, Visitor &&visitor) {
    using T = typename Sampler::Scalar;
    constexpr int K = Sampler::num_corners;
    Uniform<T> uniform;
    typename Sampler::Sample sample;
    for (uint32_t k = 0; k < num_simplices; ++k) {
        const uint32_t *corners = simplices + uint32_t(K) * k;
        typename Sampler::Simplex simplex = sampler.simplex(corners);
        if (simplex.frame.measure == T(0)) continue;
        for (int i = 0; i < K; ++i)
            sample.corners[i] = corners[i];
        sample.measure = simplex.frame.measure;
        for (uint32_t j = 0; j < num_samples; ++j) {
            sampler.sample(simplex, j, engine, uniform, sample);
            visitor.on_sample(sample);
            grid.for_each_weighted_cell(sample.position, [&](uint32_t flat, T omega) {
                visitor.on_cell(sample, flat, omega);
            });
        }
    }
}

} // namespace quor
