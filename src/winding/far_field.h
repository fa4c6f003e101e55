// The far field of the winding hierarchy's nodes: per node, the multipole
// moments of its simplices about the node's centre, so that a point far from
// the node takes the node's expansion (its solid angle in 3D, its angle in 2D,
// to `order` in the node's radius over the distance) instead of one term per
// simplex, and a bound on that expansion's error (truncation and rounding,
// derived in the .cpp) that decides where the expansion may be used.
//
// The guarantee is a sum: at one point, the nodes that stand in hold disjoint
// sets of simplices, and each may stand in only where its error bound fits
// its share of what is left of the point's budget (Budget), which starts at
// the tolerance and loses each standing-in node's bound. So their errors add
// up to at most the tolerance; every other simplex is evaluated exactly, as
// without a far field. In 3D the shares follow distance: a first walk finds
// the cut, the first nodes on each path from the root that are far enough
// (radius over distance below a ratio set by the tolerance; none above it
// stands in), each weighted by its area over its distance to the point
// squared, and what is left is shared out below the cut in proportion to those
// weights. In 2D the root is the cut and the weights are lengths.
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
    // The harmonics stored: degrees 1 to `order` of the solid angle's
    // expansion (3D), powers 1 to `order` of the angle's Laurent series (2D).
    static constexpr uint32_t order = D == 3 ? 12 : 16;
    // Those built and used, degrees(): all in 2D; in 3D all only at
    // tolerances in [tight_tolerance, loose_tolerance), else `few_degrees`.
    // Above, the high degrees cost more to build than they save; below, their
    // moments' rounding (bounded through majorants, which grow with the
    // degree) takes the shares that their smaller truncation would leave.
    // (Measured on a 75k-triangle soup: at 1e-6 degree 12 costs 0.44 times
    // the work per point of degree 8, at 1e-8 3.8 times.)
    static constexpr uint32_t few_degrees = 8;
    static constexpr double loose_tolerance = 1e-4, tight_tolerance = 1e-7;

    FarField() = default;
    // Over `corners` (D per simplex) for the nodes `ranges` (a tree in
    // preorder, node 0 the root), for a winding-number tolerance `tolerance` > 0.
    FarField(const Vec *corners, const std::vector<Range> &ranges, double tolerance);

    bool empty() const { return probes_.empty(); }
    uint32_t degrees() const { return degrees_; }

    // A node of the cut at one point: its distance to the point (the radius
    // taken off: d = s - R > 0; 2D: infinity, unused) and its weight, area /
    // d^2 (2D: length).
    struct Cut {
        uint32_t node;
        double distance, weight;
    };
    // A node's place at p in the first walk: cut (radius over distance small
    // enough: it and its subtree may stand in; *cut set), hopeless (p is
    // nearer than the least reach of its subtree's nodes: none of them could
    // take even the whole tolerance, so its simplices are better summed at
    // once than walked), or above (neither: its simplices are evaluated
    // exactly or its children placed in turn). In 2D every node is a cut: the
    // walk places the root alone.
    enum class Place { above, cut, hopeless };
    Place place(uint32_t node, Vec p, Cut *cut) const;
    // One point's tolerance below the cut: what is left of it, and the weight
    // of the nodes not yet evaluated (about: only the shares depend on it),
    // among which the rest is shared out in proportion. It starts at the sum
    // of the cut's weights.
    struct Budget {
        double left, weight;
    };
    Budget budget(double weights) const { return {tolerance_, weights}; }
    // For the subtree of a cut node: the factors (>= 1) on the squared reaches
    // at the tolerance (those of the bound's truncation and rounding parts)
    // below which no node of it can fit its share (see hopeless()).
    struct Reach {
        double truncation = 1, rounding = 1;
    };
    Reach reach(const Budget &budget, const Cut &cut) const;

    // Node `node`, at or below the cut, at p: *distance holds its parent's
    // distance (the cut node's for the cut node), and its weight (as a cut
    // node's) was counted in the budget at that distance. 3D: sets *distance
    // to its own (at least the parent's; its children are counted at it:
    // their weights add up to at most its own) and gives the difference
    // back. Where its bound fits its share of what is left of the
    // budget: adds its expansion (the sum of its simplices' terms: half solid
    // angles in 3D, angles in 2D) to *sigma, takes the bound from the budget
    // and returns true. Otherwise false, *sigma as it was. `reach` is
    // reach(budget, cut).
    bool add(uint32_t node, Vec p, const Reach &reach, double *distance, T *sigma,
             Budget *budget) const;
    // add() at several points together, each with add()'s bits, in three
    // steps: decide() does what add() does before the evaluation (the
    // distances and the budgets' weights) and returns the mask of the points
    // whose bound fits, with expansions[i] what the rest needs; evaluate()
    // gives their expansions' values; take() adds one to *sigma and takes the
    // bound from the budget, or returns false (nothing changed) where the
    // value is not finite. Point i (p[i], reach[i], distance[i], budget[i],
    // expansions[i], values[i]) takes part for each bit i set in `points`.
    struct Expansion {
        double offset[D]; // the node's centre - p, in units of its radius
        double degree, bound, weight;
    };
    uint32_t decide(uint32_t node, uint32_t points, const Vec *p, const Reach *reach,
                    double *distance, Budget *budget, Expansion *expansions) const;
    void evaluate(uint32_t node, uint32_t points, const Expansion *expansions,
                  double *values) const;
    bool take(const Expansion &expansion, double value, T *sigma, Budget *budget) const;
    // Node `node` (at `distance`, as add() left it) is evaluated exactly at
    // this point: its weight goes to the others.
    void exact(uint32_t node, double distance, Budget *budget) const;
    // Whether p is nearer to `node` than the least reaches of its subtree's
    // nodes (scaled by `reach` to the shares at hand), so that its simplices
    // are better summed at once than walked.
    bool hopeless(uint32_t node, Vec p, const Reach &reach) const;

    // Starts fetching what a visit to `node` reads first.
    void prefetch(uint32_t node) const { __builtin_prefetch(&probes_[node]); }

  private:
    template <typename, uint32_t, uint32_t> friend struct FarFieldBuild;
    // Per node, what decides whether a point is far enough for it (most visits
    // end there, so it is kept apart from the rest, compact): the centre, the
    // radius (every corner lies within it of the centre), the area (2D:
    // length; a leaf's enlarged, an inner node's at least the sum of its
    // children's), the bound's rounding coefficient and truncation coefficient
    // at the highest degree in use (see the .cpp), and the squared distances below which
    // the truncation part, resp. the rounding part, of the bound exceeds the
    // tolerance, its own and the least of those in its subtree.
    struct Probe {
        double centre[D];
        double radius, area, rounding, truncation;
        double reach2[2], subtree_reach2[2];
    };
    // 3D: the moments (l, m), 1 <= l <= order, 0 <= m <= l; 2D: k = 1..order.
    static constexpr uint32_t coefficients = D == 3 ? (order + 1) * (order + 2) / 2 - 1 : order;
    // Per node, the rest: the inverse radius and the truncation coefficients
    // per degree 1..order; and apart, its moments (real, imaginary) in units
    // of the radius, those of the degrees in use (`stride_` doubles a node).
    struct Node {
        double inverse_radius;
        double truncation[order];
    };
    const double *moments(uint32_t node) const { return moments_.data() + node * stride_; }
    double *moments(uint32_t node) { return moments_.data() + node * stride_; }
    std::vector<Probe> probes_;
    std::vector<Node> nodes_;
    std::vector<double> moments_;
    double tolerance_ = 0;
    uint32_t degrees_ = order;
    size_t stride_ = 0;
    double cut2_ = 0; // the largest squared radius over distance of a cut node (3D)
};

} // namespace quor
