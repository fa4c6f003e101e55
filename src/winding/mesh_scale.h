// The winding number does not depend on the scale of a mesh, but its
// arithmetic does: squared lengths overflow beyond about 1e19 (float) or 1e154
// (double) and lose their bits below about 1e-19 or 1e-154. A mesh whose largest
// coordinate lies outside [2^-32, 2^32] (float) or [2^-100, 2^100] (double) is
// therefore evaluated multiplied by the power of two that brings that
// coordinate into [1/2, 1), and every query point with it; the multiplication
// is exact (bar coordinates that become subnormal, far below the mesh's own
// rounding), so the values are those of the same mesh at a moderate scale.
// Other meshes are evaluated as they are, to the bit.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh_access.h"

namespace quor {

template <typename T> class MeshScale {
  public:
    // `mesh`: vertices #n by dim (2 or 3), simplices #m by dim. Keeps a pointer
    // to the simplices and, at scale 1, to the vertices.
    MeshScale(const MeshView<T> &mesh, uint32_t dim);

    // The mesh to evaluate: `mesh` itself at scale 1, else its scaled copy.
    const MeshView<T> &mesh() const { return mesh_; }
    // The power of two applied (1 for meshes of moderate scale, non-finite
    // meshes and meshes at the origin alone).
    T scale() const { return scale_; }

    // The points to evaluate for points[0, count): `points` itself at scale 1,
    // else `scaled`, filled with their scaled copies. far[i] is set where a
    // finite point's copy overflows: a point that far (over 2^120 times the
    // mesh's largest coordinate) sees it under an angle of 0 to within rounding.
    template <typename Vec>
    const Vec *apply(const Vec *points, uint32_t count, Vec *scaled, bool *far) const;

  private:
    T scale_ = T(1);
    std::vector<T> vertices_; // the scaled vertices (scale_ != 1 only)
    MeshView<T> mesh_;
};

} // namespace quor
