// A bounding-volume hierarchy over the simplices of a mesh that evaluates the
// generalised winding number exactly (equal to the plain sum over all simplices
// up to rounding) for any mesh: closed, open, non-manifold, inconsistently
// oriented, overlapping or degenerate. A closed mesh costs a ray query; an open
// one about one term per unmatched boundary edge besides. Vertices at equal
// positions count as one, so that a mesh stored unwelded is closed too.
//
// Three identities make it fast:
// - Closing fans. The simplices of a node may be replaced, for a point outside
//   the node's box, by any surface with the same boundary inside the box: the
//   fan from one boundary vertex over the node's unmatched boundary edges (in 2D
//   the segments from one boundary vertex to the unmatched endpoints). A node
//   without boundary adds exactly 0 there.
// - Ray crossings. When the whole mesh has no boundary, the winding number away
//   from the surface is the signed number of simplices that the ray from p
//   along +x crosses. Every crossing decision is checked against a rounding
//   bound; a point whose decision is not certain (on or within rounding of the
//   surface, or a ray through an edge or vertex) takes the closing-fan sum.
// - Strips to infinity. For a mesh with a small boundary, the ray count of the
//   mesh alone plus the terms of the surface that sweeps the boundary to
//   infinity along -x (closing_strips.h), which that ray never crosses. (In 3D
//   they cost far less than a term each: at tolerance 0 they serve every open
//   mesh, and with a tolerance up to about 8,000 strips, below 1e-3 one more
//   per four simplices, beyond which the far field answers faster.)
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "closing_strips.h"
#include "far_field.h"
#include "mesh_access.h"
#include "mesh_scale.h"
#include "quor/vec.h"

namespace quor {

// Built once from a mesh (vertices #n by D, simplices #m by D: segments in 2D,
// triangles in 3D) in O(m log m); then answers winding-number queries. It keeps
// a pointer to the mesh's arrays (for the plain sum), which must outlive it.
// Its values do not depend on the mesh's scale (mesh_scale.h).
// Queries are const and may run concurrently. With a `tolerance` > 0, the
// queries that sum terms may evaluate far nodes by their expansion
// (far_field.h): each value is then within `tolerance` of the exact winding
// number (besides the rounding of the exact terms); 0 keeps every term exact.
template <typename T, uint32_t D> class WindingHierarchy {
  public:
    using Vec = std::conditional_t<D == 2, Vec2<T>, Vec3<T>>;

    explicit WindingHierarchy(const MeshView<T> &mesh, double tolerance = 0);

    // The winding number at p: the plain sum's value (winding_number_2d/3d) up
    // to rounding; an integer wherever the mesh has no boundary and p is not
    // within rounding of it. Meshes too small for a hierarchy, meshes with
    // non-finite vertices and non-finite p go to the plain sum.
    T winding_number(Vec p) const;
    // values[i] = winding_number(points[i]) for i < count <= batch, the points
    // evaluated together where that is faster (the values are the same).
    static constexpr uint32_t batch = ClosingStrips<T, D>::batch;
    void winding_numbers(const Vec *points, uint32_t count, T *values) const;

    // The parity (0 or 1) of the number of simplices that the ray from p along
    // +x crosses, whatever their orientation; -1 where a crossing is not
    // certain (p within rounding of the surface, the ray through an edge or a
    // vertex) or p is not finite.
    int crossing_parity(Vec p) const;

    // The closing-fan evaluation alone (the fallback of the ray crossings), for
    // tests.
    T winding_number_by_fans(Vec p) const;

    // Whether queries use the hierarchy (false: every query is the plain sum).
    bool built() const { return !nodes_.empty(); }
    // The box of the simplices [lo, hi] (built hierarchies only).
    Vec lower() const { return nodes_[0].lo / scaling_.scale(); }
    Vec upper() const { return nodes_[0].hi / scaling_.scale(); }
    // Whether the mesh has no boundary, so that queries count ray crossings.
    bool closed() const { return closed_; }

    // A node: its box, its simplices [first, first + count) in leaf order (leaves
    // only; count 0 for inner nodes, whose left child follows them), the index
    // of its right child, and its closing fan [fan_first, fan_first + fan_count)
    // (fan_count == no_fan: no fan is kept, and far points descend as near ones;
    // then fan_first is the number of the subtree's simplices if no node of
    // the subtree keeps a fan, so that they are summed in one run, else 0).
    struct Node {
        Vec lo, hi;
        T margin;
        uint32_t first, count, right, fan_first, fan_count;
    };
    static constexpr uint32_t no_fan = 0xFFFFFFFFu;

    // The +x ray walk's compact copy of the tree, one per inner node: the boxes
    // of its two children as that ray sees them (the largest x, then the least
    // and largest of each other coordinate, as floats rounded outward), and per
    // child either its inner node or, for a leaf, its simplices.
    static constexpr uint32_t ray_box_size = 2 * D - 1;
    struct RayNode {
        float box[2][ray_box_size];
        uint32_t child[2]; // an index into ray_nodes_, or a leaf's first simplex
        uint32_t count[2]; // 0 for an inner node, else the leaf's simplex count
    };

  private:
    // The terms one query evaluates, handed to checkpoint_after() in lumps, so
    // that the walks pay an addition per leaf rather than a call.
    struct Work {
        uint64_t terms = 0;
        void add(uint64_t n);
        void flush();
    };
    T plain_sum(Vec p, Work &work) const;
    // sums[i] = the closing-fan sum (with the far field's expansions, if
    // any) at points[i], i < count <= Lanes, in radians: the points walked
    // together, each with the bits of its walk alone.
    template <uint32_t Lanes>
    void fan_sums(const Vec *points, uint32_t count, T *sums, Work &work) const;
    bool close_together(const Vec *points, uint32_t count) const;
    bool count_crossings(Vec p, int64_t *count, Work &work) const;
    bool leaf_crossings(uint32_t first, uint32_t count, Vec p, int64_t *crossings) const;

    struct Builder;

    MeshView<T> mesh_;
    MeshScale<T> scaling_; // meshes at extreme scales are evaluated scaled (mesh_scale.h)
    bool closed_ = false;
    std::vector<Node> nodes_;
    std::vector<Vec> corners_;          // D corners per simplex, in leaf order
    float ray_root_[ray_box_size] = {}; // the root's box as the ray walk sees it
    std::vector<RayNode> ray_nodes_;
    std::vector<float> ray_boxes_; // ray_box_size per simplex, in leaf order
    std::vector<Vec> fans_;        // D corners per fan simplex
    // For an open mesh with a small boundary: the strips closing it.
    ClosingStrips<T, D> strips_;
    // For a tolerance > 0, where queries sum terms: the nodes' expansions.
    FarField<T, D> far_;
};

} // namespace quor
