// Small 3D meshes for the closed-form tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "../box_mesh.h"

struct Mesh3 {
    std::vector<double> vertices;    // #n by 3
    std::vector<uint32_t> simplices; // #m by 3
};

// The box [lo, hi] (reversed winding when `outward` is false).
inline Mesh3 box_mesh(const double lo[3], const double hi[3], bool outward = true) {
    Mesh3 m;
    quor::testing_meshes::box_mesh(lo, hi, m.vertices, m.simplices, outward);
    return m;
}

template <typename T> std::vector<T> cast_vertices(const Mesh3 &m) {
    return std::vector<T>(m.vertices.begin(), m.vertices.end());
}
