/*
 * Computes the unit normal and the length or area of a segment or triangle from differences of its
 * corners.
 */
#include "boundary_sampling.h"

namespace quor {

template <typename T> SimplexFrame<Vec2<T>> segment_frame(Vec2<T> a, Vec2<T> b) {
    // From (0, 0) to (2, 0), e is (2, 0), the normal (0, -1) and the measure 2.
    Vec2<T> e = b - a;
    return {normalize(Vec2<T>(e.y, -e.x)), length(e)};
}

template <typename T> SimplexFrame<Vec3<T>> triangle_frame(Vec3<T> a, Vec3<T> b, Vec3<T> c) {
    Vec3<T> m = cross(b - a, c - a);
    return {normalize(m), length(m) * T(0.5)};
}

template SimplexFrame<Vec2<float>> segment_frame<float>(Vec2<float>, Vec2<float>);
template SimplexFrame<Vec2<double>> segment_frame<double>(Vec2<double>, Vec2<double>);
template SimplexFrame<Vec3<float>> triangle_frame<float>(Vec3<float>, Vec3<float>, Vec3<float>);
template SimplexFrame<Vec3<double>> triangle_frame<double>(Vec3<double>, Vec3<double>,
                                                           Vec3<double>);

} // namespace quor
