#include "polygon_clip.h"

#include <cmath>

namespace quor {

template <typename T>
void split_polygon(const Polygon<T> &input, Vec3<T> row, T level, Polygon<T> &below,
                   Polygon<T> &above, T min_gap) {
    below.clear();
    above.clear();
    const size_t n = input.size();
    if (n < 3) return;
    for (size_t q = 0; q < n; ++q) {
        const Vec3<T> p = input[q];
        const Vec3<T> r = input[q + 1 == n ? 0 : q + 1];
        const T d_p = dot(p, row);
        const T d_r = dot(r, row);
        // A point on the level belongs below; a NaN coordinate counts as above.
        const bool p_below = level >= d_p;
        if (p_below)
            below.push_back(p);
        else
            above.push_back(p);
        if (p_below != (level >= d_r) && std::abs(d_r - d_p) > min_gap) {
            // Interpolated from the end nearer the level (t <= 1/2 from p): the
            // weights of the far end then enter scaled by a small t, so a vertex
            // far outside the grid costs no more than rounding of the part near
            // the level (from the far end, 1 - t would round its weights away).
            const T t = (level - d_p) / (d_r - d_p);
            Vec3<T> x;
            if (t <= T(0.5))
                x = p + (r - p) * t;
            else
                x = r + (p - r) * ((level - d_r) / (d_p - d_r));
            below.push_back(x);
            above.push_back(x);
        }
    }
}

template <typename T>
void piece_to_world(const Polygon<T> &piece, Vec3<T> A, Vec3<T> B, Vec3<T> C,
                    std::vector<Vec3<T>> &world) {
    world.clear();
    for (const Vec3<T> &b : piece)
        world.push_back((A * b.x + B * b.y) + C * b.z);
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template void split_polygon<T>(const Polygon<T> &, Vec3<T>, T, Polygon<T> &, Polygon<T> &, T); \
    template void piece_to_world<T>(const Polygon<T> &, Vec3<T>, Vec3<T>, Vec3<T>,                 \
                                    std::vector<Vec3<T>> &);
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
