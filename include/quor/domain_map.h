// The affine map that places a mesh given in the caller's units into the grid's
// domain [-1, 1]^d, applied by the closed-form kernels as they read a vertex:
// u = (x - center) * scale per axis, always in double. A float mesh mapped in
// float before the call would lose what the map magnifies (a box 1e6 times
// smaller than the mesh turns the float rounding of every coordinate into a
// shift of many cells); read this way it keeps every digit it has. The default
// (center 0, scale 1) is the identity and gives every coordinate back exactly.
#pragma once

#include <cstdint>
#include <type_traits>

#include "quor/vec.h"

namespace quor {

// The same vector in double.
template <typename T> inline Vec2<double> widened(Vec2<T> p) {
    return {double(p.x), double(p.y)};
}
template <typename T> inline Vec3<double> widened(Vec3<T> p) {
    return {double(p.x), double(p.y), double(p.z)};
}

struct DomainMap2 {
    Vec2<double> center{0.0}, scale{1.0};
    template <typename T> Vec2<double> operator()(Vec2<T> p) const {
        return {(double(p.x) - center.x) * scale.x, (double(p.y) - center.y) * scale.y};
    }
};

struct DomainMap3 {
    Vec3<double> center{0.0}, scale{1.0};
    template <typename T> Vec3<double> operator()(Vec3<T> p) const {
        return {(double(p.x) - center.x) * scale.x, (double(p.y) - center.y) * scale.y,
                (double(p.z) - center.z) * scale.z};
    }
};

// The map of a D-dimensional mesh (D = 2 or 3).
template <uint32_t D> using DomainMap = std::conditional_t<D == 2, DomainMap2, DomainMap3>;

} // namespace quor
