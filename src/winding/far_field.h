// The far field of the winding hierarchy's nodes: per node, the moments of its
// simplices about the node's centre up to second order, so that a point far
// from the node takes the second-order Taylor expansion of the node's solid
// angle (3D) or angle (2D) instead of one term per simplex, and a bound on that
// expansion's error (truncation and rounding, derived in the .cpp) that decides
// where the expansion may be used.
//
// The guarantee is a sum: a node may stand in for its simplices at p only when
// its error bound is at most tolerance * (its area / the mesh's area) (lengths
// in 2D). The nodes that stand in at one point hold disjoint sets of simplices,
// so their errors add up to at most the tolerance; every other simplex is
// evaluated exactly, as without a far field.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "quor/vec.h"

namespace quor {

template <typename T, uint32_t D> class FarField {
  public:
    using Vec = std::conditional_t<D == 2, Vec2<T>, Vec3<T>>;
    // Simplices [first, first + count) of the corner array: one node's.
    struct Range {
        uint32_t first, count;
    };

    FarField() = default;
    // Over `corners` (D per simplex) for the nodes `ranges` (node k covers
    // ranges[k]), for a winding-number tolerance `tolerance` > 0.
    FarField(const Vec *corners, const std::vector<Range> &ranges, double tolerance);

    bool empty() const { return probes_.empty(); }

    // Where node `node`'s bound at p fits its share of the tolerance: adds its
    // expansion (the sum of its simplices' terms, half solid angles in 3D,
    // angles in 2D) to *sigma and returns true. Otherwise false, *sigma as it was.
    bool add(uint32_t node, Vec p, T *sigma) const;

  private:
    // Per node, what decides whether a point is far enough for it at all (most
    // visits end there, so it is kept apart from the rest, compact): the
    // centre and the squared distance below which the bound cannot fit.
    struct Probe {
        double centre[D];
        double reach2;
    };
    // Per node, the rest: radius (every corner lies within it of the centre),
    // the bound's rounding coefficient (see the .cpp), the summed area vector,
    // the trace of the first moment, the first moment (i, j), the contraction
    // of the second moment used by the expansion, and the second moment (i, j <= k).
    static constexpr uint32_t pairs = D * (D + 1) / 2;
    struct Node {
        double radius, rounding;
        double normal[D];
        double trace;
        double first[D * D];
        double contraction[D];
        double second[D * pairs];
    };
    std::vector<Probe> probes_;
    std::vector<Node> nodes_;
    double tolerance_ = 0;
    double truncation_ = 0; // the total area over 4 pi (2D: length over 2 pi), enlarged
};

} // namespace quor
