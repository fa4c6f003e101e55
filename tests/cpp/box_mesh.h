// The box test mesh of the C++ tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quor::testing_meshes {

// Appends the box [lo, hi] per axis: 8 corners (#8 by 3), corner c taking x from
// bit 0, y from bit 1 and z from bit 2 of c, and two triangles per face (#12 by 3)
// whose (B - A) x (C - A) points outward (inward when `outward` is false).
template <typename T>
void box_mesh(const double lo[3], const double hi[3], std::vector<T> &vertices,
              std::vector<uint32_t> &triangles, bool outward = true) {
    const uint32_t first = uint32_t(vertices.size() / 3);
    for (uint32_t c = 0; c < 8; ++c)
        for (uint32_t axis = 0; axis < 3; ++axis)
            vertices.push_back(T((c >> axis) & 1 ? hi[axis] : lo[axis]));
    // Each face as a quad, counter-clockwise seen from outside.
    const uint32_t quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto &q : quads) {
        uint32_t tris[2][3] = {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
        for (auto &t : tris) {
            if (!outward) std::swap(t[1], t[2]);
            for (uint32_t corner : t)
                triangles.push_back(first + corner);
        }
    }
}

} // namespace quor::testing_meshes
