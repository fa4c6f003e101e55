#include "segment_walk.h"

namespace quor {

namespace {

template <typename T> IntervalSplit<T> split_interval(T p0, T p1, Interval<T> part, T c) {
    return split_segment_interval(p0, p1, part.lo, part.hi, c);
}

template <typename T> Interval<T> below_or_empty(const IntervalSplit<T> &split) {
    return split.has_below ? split.below : Interval<T>{T(0), T(0)};
}

template <typename T> Interval<T> above_or_empty(const IntervalSplit<T> &split) {
    return split.has_above ? split.above : Interval<T>{T(0), T(0)};
}

} // namespace

// A crossing of the square's edge flatter than epsilon stays inside (see
// split_segment_interval): a boundary edge that wobbles across it by rounding
// must not vanish. The lower edges are tested on negated coordinates: x >= -1
// is -x <= 1, so the points on an edge of the square always count as inside it.
template <typename T> SquareParts<T> clip_to_square(Vec2<T> a, Vec2<T> b) {
    const T one = T(1);
    Interval<T> part{T(0), T(1)};
    part = below_or_empty(split_interval(-a.x, -b.x, part, one));
    part = below_or_empty(split_interval(a.x, b.x, part, one));
    IntervalSplit<T> low = split_interval(-a.y, -b.y, part, one);
    IntervalSplit<T> high = split_interval(a.y, b.y, below_or_empty(low), one);
    return {above_or_empty(low), below_or_empty(high), above_or_empty(high)};
}

template SquareParts<float> clip_to_square(Vec2<float>, Vec2<float>);
template SquareParts<double> clip_to_square(Vec2<double>, Vec2<double>);

} // namespace quor
