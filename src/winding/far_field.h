// The far field of the winding hierarchy's nodes: per node, the multipole
// moments of its simplices about the node's centre, so that a point far from
// the node takes the node's expansion (its solid angle in 3D, its angle in 2D,
// to `order` in the node's radius over the distance) instead of one term per
// simplex, and a bound on that expansion's error (truncation and rounding,
// derived in the .cpp) that decides where the expansion may be used.
//
// The guarantee is a sum: at one point, the nodes that stand in hold disjoint
// sets of simplices, and each may stand in only where its error bound fits
// what is left of the point's budget (Budget), which starts at the tolerance
// and loses each standing-in node's bound. So their errors add up to at most
// the tolerance; every other simplex is evaluated exactly, as without a far
// field.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "quor/vec.h"

namespace quor {

template <typename T, uint32_t D> class FarField {
  public:
    using Vec = std::conditional_t<D == 2, Vec2<T>, Vec3<T>>;
    // Node k covers the simplices [first, first + count) of the corner array;
    // an inner node has the children k + 1 and `right`, a leaf right == 0.
    struct Range {
        uint32_t first, count, right;
    };
    // The harmonics kept: degrees 1 to `order` of the solid angle's expansion
    // (3D), powers 1 to `order` of the angle's Laurent series (2D).
    static constexpr uint32_t order = D == 3 ? 8 : 12;

    FarField() = default;
    // Over `corners` (D per simplex) for the nodes `ranges` (a tree in
    // preorder, node 0 the root), for a winding-number tolerance `tolerance` > 0.
    FarField(const Vec *corners, const std::vector<Range> &ranges, double tolerance);

    bool empty() const { return probes_.empty(); }

    // One point's share of the tolerance: what is left of it, and the area
    // (2D: length) of the simplices not yet evaluated, among which the rest is
    // shared out in proportion.
    struct Budget {
        double left, area;
    };
    Budget budget() const { return {tolerance_, total_}; }

    // Where node `node`'s bound at p fits its share of what is left of the
    // budget: adds its expansion (the sum of its simplices' terms: half solid
    // angles in 3D, angles in 2D) to *sigma, takes the bound from the budget
    // and returns true. Otherwise false, *sigma and the budget as they were.
    bool add(uint32_t node, Vec p, T *sigma, Budget *budget) const;
    // Whether p is nearer to `node` than the least reach of its subtree's
    // nodes, so that its simplices are better summed at once than walked.
    bool hopeless(uint32_t node, Vec p) const;
    // Node `node`'s simplices are evaluated exactly at this point: their share
    // goes to the others.
    void exact(uint32_t node, Budget *budget) const { budget->area -= nodes_[node].area; }

  private:
    template <typename, uint32_t> friend struct FarFieldBuild;
    // Per node, what decides whether a point is far enough for it at all (most
    // visits end there, so it is kept apart from the rest, compact): the
    // centre, the squared distance below which the bound cannot fit, and the
    // least of those in its subtree.
    struct Probe {
        double centre[D];
        double reach2, subtree_reach2;
    };
    // 3D: the moments (l, m), 1 <= l <= order, 0 <= m <= l; 2D: k = 1..order.
    static constexpr uint32_t coefficients = D == 3 ? (order + 1) * (order + 2) / 2 - 1 : order;
    // Per node, the rest: radius (every corner lies within it of the centre)
    // and its inverse, the area (2D: length), the bound's rounding and
    // truncation coefficients (see the .cpp; the latter per degree 1..order),
    // and the moments (real, imaginary) in units of the radius.
    struct Node {
        double radius, inverse_radius, area, rounding;
        double truncation[order];
        double moments[2 * coefficients];
    };
    std::vector<Probe> probes_;
    std::vector<Node> nodes_;
    double tolerance_ = 0;
    double total_ = 0; // the total area (2D: length), enlarged
};

} // namespace quor
