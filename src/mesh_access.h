// Reading the points of a mesh: a flat vertex array (#n by 2 or #n by 3, C order)
// and a flat simplex array (#m by 2 segments or #m by 3 triangles).
#pragma once

#include <cstdint>

#include "quor/vec.h"

namespace quor {

// A mesh as the kernels receive it: `vertices` #n by 2 or 3, `simplices` #m by 2
// or 3 row indices into it, m = num_simplices.
template <typename T> struct MeshView {
    const T *vertices;
    const uint32_t *simplices;
    uint32_t num_simplices;
};

// Vertex `index` of a #n by 2 array; the offset 2*index is 32-bit.
template <typename T> inline Vec2<T> vertex2(const T *vertices, uint32_t index) {
    uint32_t o = 2u * index;
    return {vertices[o], vertices[o + 1]};
}

// Vertex `index` of a #n by 3 array; the offset 3*index is 32-bit.
template <typename T> inline Vec3<T> vertex3(const T *vertices, uint32_t index) {
    uint32_t o = 3u * index;
    return {vertices[o], vertices[o + 1], vertices[o + 2]};
}

// Corner c of segment k into `out`.
template <typename T>
inline void load_corner(const T *vertices, const uint32_t *simplices, uint32_t k, uint32_t c,
                        Vec2<T> &out) {
    out = vertex2(vertices, simplices[2u * k + c]);
}

// Corner c of triangle k into `out`.
template <typename T>
inline void load_corner(const T *vertices, const uint32_t *simplices, uint32_t k, uint32_t c,
                        Vec3<T> &out) {
    out = vertex3(vertices, simplices[3u * k + c]);
}

} // namespace quor
