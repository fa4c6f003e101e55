// Small 3D meshes for the closed-form tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct Mesh3 {
    std::vector<double> vertices;    // #n by 3
    std::vector<uint32_t> simplices; // #m by 3
};

// The box [lo, hi], two triangles per face, counter-clockwise seen from outside
// (reversed winding when `outward` is false).
inline Mesh3 box_mesh(const double lo[3], const double hi[3], bool outward = true) {
    Mesh3 m;
    for (int c = 0; c < 8; ++c) // corner c has bit 0 for x, bit 1 for y, bit 2 for z
        for (int a = 0; a < 3; ++a)
            m.vertices.push_back((c >> a) & 1 ? hi[a] : lo[a]);
    // Each face as a quad in counter-clockwise order seen from outside.
    const uint32_t quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto &q : quads) {
        uint32_t tris[2][3] = {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
        for (auto &t : tris) {
            if (!outward) std::swap(t[1], t[2]);
            m.simplices.insert(m.simplices.end(), t, t + 3);
        }
    }
    return m;
}

template <typename T> std::vector<T> cast_vertices(const Mesh3 &m) {
    return std::vector<T>(m.vertices.begin(), m.vertices.end());
}
