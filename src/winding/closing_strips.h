// The surface that closes a mesh's boundary through infinity: the points of
// the boundary swept along -x to infinity. In 3D a half-strip per boundary edge
// u -> v (the "triangle" u, v and the point at infinity in direction -x); in 2D
// a half-line per boundary point. The ray from p along +x never crosses it (it
// runs parallel to it, and meets it only by passing through the boundary
// itself), so the winding number of an open mesh is the signed number of its
// simplices that this ray crosses plus the winding number of these strips.
//
// A strip's term is the closing fan's term with its apex moved to infinity:
// half the solid angle of the spherical triangle (u - p, v - p, -x) in 3D, the
// angle between -x and v - p in 2D. In 3D the terms of a point are summed as the
// argument of the product of the complex numbers whose arguments they are, one
// atan2 in all, with the whole turns counted exactly (see the .cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "quor/vec.h"

namespace quor {

template <typename T, uint32_t D> class ClosingStrips {
  public:
    using Vec = std::conditional_t<D == 2, Vec2<T>, Vec3<T>>;
    // Points evaluated together (lanes of the arithmetic); each point's value
    // is computed by the same operations whatever the other points are.
    static constexpr uint32_t batch = 8;

    ClosingStrips() = default;
    // 3D: `trails` lists vertex positions; trail k runs through
    // trails[starts[k], starts[k + 1]), one strip per step, or weights[j]
    // strips for the step into point j where `weights` is not empty (an edge
    // of multiplicity above one, walked once). 2D: `trails` lists boundary
    // points and `weights` their multiplicities (ends minus starts).
    ClosingStrips(const std::vector<Vec> &trails, std::vector<uint32_t> starts,
                  std::vector<int32_t> weights);

    bool empty() const { return coords_.empty(); }
    // The number of points the strips run through: the terms of a query.
    size_t size() const { return coords_.size() / D; }

    // For count points p[0, count) (count <= L): value[i] = the strips' winding
    // number at p[i], and certain[i] false where it could not be given to
    // within the rounding bound of the .cpp (p near a boundary edge, or too far
    // or too near a boundary vertex for the exponent range).
    template <uint32_t L>
    void winding_numbers(const Vec *p, uint32_t count, double *value, bool *certain) const;

  private:
    // 3D: each step's multiplicity, or null for one each.
    const int32_t *repeats() const { return weights_.empty() ? nullptr : weights_.data(); }
    double scale_ = 1;           // a power of two bringing the boundary within [-2, 2]
    std::vector<double> coords_; // the trails' points (D coordinates each), times scale_
    std::vector<uint32_t> starts_;
    std::vector<int32_t> weights_;
};

} // namespace quor
