/*
 * Scans the coordinates of the vertices that simplices refer to, and where the largest magnitude
 * is out of range, multiplies a private copy of the vertices by a power of two and points mesh_ at
 * that copy. The constructor fixes scale_ once; apply() then puts query points through the same
 * factor, so mesh and points stay in one frame. At scale 1 both hand back the caller's own arrays.
 */
#include "mesh_scale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace quor {

namespace {

template <typename T> inline bool all_finite(const Vec2<T> &v) {
    return std::isfinite(v.x) && std::isfinite(v.y);
}
template <typename T> inline bool all_finite(const Vec3<T> &v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

template <typename T> MeshScale<T>::MeshScale(const MeshView<T> &mesh, uint32_t dim) : mesh_(mesh) {
    // The largest coordinate of the vertices that the simplices use.
    const size_t num_indices = size_t(dim) * mesh.num_simplices;
    // (Without a branch per coordinate, the dimension a constant: this runs
    // before every query's build.)
    T largest = T(0);
    uint32_t max_index = 0;
    bool finite = true;
    auto scan = [&](auto constant_dim) {
        constexpr uint32_t d = decltype(constant_dim)::value;
        for (size_t i = 0; i < num_indices; ++i) {
            const uint32_t v = mesh.simplices[i];
            max_index = v > max_index ? v : max_index;
            const T *x = mesh.vertices + size_t(d) * v;
            for (uint32_t k = 0; k < d; ++k) {
                const T c = std::fabs(x[k]);
                // False for NaN as well as for infinity; the next line alone would pass over a
                // NaN, since it compares false.
                finite &= c <= std::numeric_limits<T>::max();
                largest = c > largest ? c : largest;
            }
        }
    };
    if (dim == 2)
        scan(std::integral_constant<uint32_t, 2>());
    else
        scan(std::integral_constant<uint32_t, 3>());
    // An empty mesh also leaves here, with largest still 0.
    if (!finite || largest == T(0)) return; // not finite: as it is
    constexpr int limit = std::is_same_v<T, float> ? 32 : 100;
    int e;
    std::frexp(largest, &e); // largest = f 2^e, 1/2 <= f < 1
    // For float, 2^40 has e = 41 and is scaled by 2^-41 to 1/2.
    if (e > -limit && e <= limit) return;
    // 2^-e; for subnormal meshes the largest power of two there is.
    scale_ = std::ldexp(T(1), std::min(-e, std::numeric_limits<T>::max_exponent - 1));
    // Copied up to the highest index in use, so simplices keep their indices.
    vertices_.resize(size_t(dim) * (size_t(max_index) + 1));
    for (size_t i = 0; i < vertices_.size(); ++i)
        vertices_[i] = mesh.vertices[i] * scale_;
    mesh_.vertices = vertices_.data();
}

template <typename T>
template <typename Vec>
const Vec *MeshScale<T>::apply(const Vec *points, uint32_t count, Vec *scaled, bool *far) const {
    // Here neither `scaled` nor `far` is written.
    if (scale_ == T(1)) return points;
    for (uint32_t i = 0; i < count; ++i) {
        scaled[i] = points[i] * scale_;
        // A point that was not finite to begin with is not marked far.
        far[i] = all_finite(points[i]) && !all_finite(scaled[i]);
    }
    return scaled;
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template class MeshScale<T>;                                                                   \
    template const Vec2<T> *MeshScale<T>::apply(const Vec2<T> *, uint32_t, Vec2<T> *, bool *)      \
        const;                                                                                     \
    template const Vec3<T> *MeshScale<T>::apply(const Vec3<T> *, uint32_t, Vec3<T> *, bool *) const;
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
