// Small fixed-size vectors for the kernels' inner loops. The order of every
// operation is fixed (sums start from zero and run in component order) so that
// results are the same on every CPU; do not reassociate.
#pragma once

#include <cmath>

namespace quor {

template <typename T> struct Vec2 {
    T x, y;
    Vec2() = default;
    constexpr Vec2(T x_, T y_) : x(x_), y(y_) {}
    constexpr explicit Vec2(T s) : x(s), y(s) {}
};

template <typename T> struct Vec3 {
    T x, y, z;
    Vec3() = default;
    constexpr Vec3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    constexpr explicit Vec3(T s) : x(s), y(s), z(s) {}
};

template <typename T> inline Vec2<T> operator+(Vec2<T> a, Vec2<T> b) {
    return {a.x + b.x, a.y + b.y};
}
template <typename T> inline Vec2<T> operator-(Vec2<T> a, Vec2<T> b) {
    return {a.x - b.x, a.y - b.y};
}
template <typename T> inline Vec2<T> operator*(Vec2<T> a, T s) {
    return {a.x * s, a.y * s};
}
template <typename T> inline Vec2<T> operator/(Vec2<T> a, T s) {
    return {a.x / s, a.y / s};
}
template <typename T> inline Vec2<T> operator/(T s, Vec2<T> a) {
    return {s / a.x, s / a.y};
}
template <typename T> inline Vec2<T> operator/(Vec2<T> a, Vec2<T> b) {
    return {a.x / b.x, a.y / b.y};
}

template <typename T> inline Vec3<T> operator+(Vec3<T> a, Vec3<T> b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <typename T> inline Vec3<T> operator-(Vec3<T> a, Vec3<T> b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <typename T> inline Vec3<T> operator*(Vec3<T> a, T s) {
    return {a.x * s, a.y * s, a.z * s};
}
template <typename T> inline Vec3<T> operator/(Vec3<T> a, T s) {
    return {a.x / s, a.y / s, a.z / s};
}
template <typename T> inline Vec3<T> operator/(T s, Vec3<T> a) {
    return {s / a.x, s / a.y, s / a.z};
}
template <typename T> inline Vec3<T> operator/(Vec3<T> a, Vec3<T> b) {
    return {a.x / b.x, a.y / b.y, a.z / b.z};
}

template <typename T> inline Vec2<T> min(Vec2<T> a, Vec2<T> b) {
    return {std::fmin(a.x, b.x), std::fmin(a.y, b.y)};
}
template <typename T> inline Vec2<T> max(Vec2<T> a, Vec2<T> b) {
    return {std::fmax(a.x, b.x), std::fmax(a.y, b.y)};
}
template <typename T> inline Vec3<T> min(Vec3<T> a, Vec3<T> b) {
    return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
}
template <typename T> inline Vec3<T> max(Vec3<T> a, Vec3<T> b) {
    return {std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)};
}

// (0 + a.x*b.x) + a.y*b.y: the sum starts at +0, so dot((-0,-0),(1,1)) is +0.
template <typename T> inline T dot(Vec2<T> a, Vec2<T> b) {
    return (T(0) + a.x * b.x) + a.y * b.y;
}
template <typename T> inline T dot(Vec3<T> a, Vec3<T> b) {
    return ((T(0) + a.x * b.x) + a.y * b.y) + a.z * b.z;
}

template <typename T> inline T length(Vec2<T> a) {
    return std::sqrt(dot(a, a));
}
template <typename T> inline T length(Vec3<T> a) {
    return std::sqrt(dot(a, a));
}

// Divides every component by the length (NaN for the zero vector).
template <typename T> inline Vec2<T> normalize(Vec2<T> a) {
    return a / length(a);
}
template <typename T> inline Vec3<T> normalize(Vec3<T> a) {
    return a / length(a);
}

// a*b - c*d without the cancellation of rounding both products first: w = c*d,
// its exact rounding error e = fma(c, d, -w), then fma(a, b, -w) - e.
template <typename T> inline T difference_of_products(T a, T b, T c, T d) {
    T w = c * d;
    T e = std::fma(c, d, -w);
    T f = std::fma(a, b, -w);
    return f - e;
}

// The scalar a.x*b.y - a.y*b.x with ordinary products.
template <typename T> inline T cross(Vec2<T> a, Vec2<T> b) {
    return a.x * b.y - a.y * b.x;
}

template <typename T> inline Vec3<T> cross(Vec3<T> a, Vec3<T> b) {
    return {difference_of_products(a.y, b.z, b.y, a.z), difference_of_products(b.x, a.z, a.x, b.z),
            difference_of_products(a.x, b.y, b.x, a.y)};
}

} // namespace quor
