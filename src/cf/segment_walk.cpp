#include "segment_walk.h"

namespace quor {

namespace {

// split_segment_interval, except that a crossing flatter than epsilon keeps the
// whole interval below c: a boundary edge that wobbles across the square's edge
// by rounding must not vanish.
template <typename T> IntervalSplit<T> split_keeping_flat(T p0, T p1, Interval<T> part, T c) {
    IntervalSplit<T> out = split_segment_interval(p0, p1, part.lo, part.hi, c);
    if (!out.has_below && !out.has_above && part.lo < part.hi) {
        out.has_below = true;
        out.below = part;
    }
    return out;
}

template <typename T> Interval<T> below_or_empty(const IntervalSplit<T> &split) {
    return split.has_below ? split.below : Interval<T>{T(0), T(0)};
}

template <typename T> Interval<T> above_or_empty(const IntervalSplit<T> &split) {
    return split.has_above ? split.above : Interval<T>{T(0), T(0)};
}

} // namespace

// The lower edges are tested on negated coordinates: x >= -1 is -x <= 1, so the
// points on an edge of the square always count as inside it.
template <typename T> SquareParts<T> clip_to_square(Vec2<T> a, Vec2<T> b) {
    const T one = T(1);
    Interval<T> part{T(0), T(1)};
    part = below_or_empty(split_keeping_flat(-a.x, -b.x, part, one));
    part = below_or_empty(split_keeping_flat(a.x, b.x, part, one));
    IntervalSplit<T> low = split_keeping_flat(-a.y, -b.y, part, one);
    IntervalSplit<T> high = split_keeping_flat(a.y, b.y, below_or_empty(low), one);
    return {above_or_empty(low), below_or_empty(high), above_or_empty(high)};
}

template SquareParts<float> clip_to_square(Vec2<float>, Vec2<float>);
template SquareParts<double> clip_to_square(Vec2<double>, Vec2<double>);

} // namespace quor
