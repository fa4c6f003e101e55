// The exact terms' sum (term_sum.cpp derives its arithmetic, rounding and
// turns) over `lanes` triangles at a time, written over vector_pack.h's Pack
// and compiled once per instruction set by vector_kernels.h: no include guard.

// v times the power of two that brings its largest coordinate into [1, 2)
// (a zero vector stays zero).
inline void normalise(Pack *x, Pack *y, Pack *z) {
    const Pack s = inverse_power_of_two(max(abs(*x), max(abs(*y), abs(*z))));
    *x = *x * s, *y = *y * s, *z = *z * s;
}

// P = (re, im) times Z = (zr, zi), lane by lane, with the turns passed added
// to the counter `turns`.
inline void multiply(Pack *re, Pack *im, Pack *turns, Pack zr, Pack zi) {
    const Pack zero = splat(0);
    const Pack pr = *re * zr - *im * zi, pi = *re * zi + *im * zr;
    *turns = turn(*turns, zi >= zero, *im >= zero, pi >= zero);
    *re = pr, *im = pi;
}

// Lane l of (re, im, turns), for l < step, becomes the product of lanes l and
// l + step, its turns theirs and those passed (over the sum_lanes / lanes
// packs: step a multiple of `lanes` pairs packs, a smaller one lanes of pack 0).
inline void combine(Pack *re, Pack *im, Pack *turns, uint32_t step) {
    if (step >= lanes) {
        for (uint32_t i = 0; i < step / lanes; ++i) {
            const uint32_t j = i + step / lanes;
            turns[i] = add_counters(turns[i], turns[j]);
            multiply(&re[i], &im[i], &turns[i], re[j], im[j]);
        }
    } else {
        turns[0] = add_counters(turns[0], shift_down(turns[0], step));
        multiply(&re[0], &im[0], &turns[0], shift_down(re[0], step), shift_down(im[0], step));
    }
}

// Multiplies the product of lane l by the factor Z of triangle l, the corners
// corners[3 l, 3 l + 3) seen from p, for l < n <= sum_lanes (the lanes from n
// on are left alone; `full` where n is sum_lanes).
template <bool full, typename T>
inline void multiply_lanes(const Vec3<T> *corners, uint32_t n, const Vec3<T> &p,
                           LaneProducts *products) {
    const Pack zero = splat(0), one = splat(1);
    const Pack largest = splat(std::numeric_limits<double>::max());
    const double q[3] = {double(p.x), double(p.y), double(p.z)};
    for (uint32_t base = 0; base < n; base += lanes) {
        // The corners minus p; lanes past the last triangle repeat it, and
        // their factors are 1.
        const Vec3<T> *c = corners + 3 * size_t(base);
        const uint32_t last = n - 1 - base; // lanes from `last` on read triangle n - 1
        auto coordinate = [&](uint32_t k, uint32_t axis) {
            return generate([&](size_t l) {
                       const Vec3<T> &v =
                           c[3 * (full ? uint32_t(l) : std::min(uint32_t(l), last)) + k];
                       return double(axis == 0 ? v.x : (axis == 1 ? v.y : v.z));
                   }) -
                   splat(q[axis]);
        };
        Pack ax = coordinate(0, 0), ay = coordinate(0, 1), az = coordinate(0, 2);
        Pack bx = coordinate(1, 0), by = coordinate(1, 1), bz = coordinate(1, 2);
        Pack cx = coordinate(2, 0), cy = coordinate(2, 1), cz = coordinate(2, 2);
        normalise(&ax, &ay, &az), normalise(&bx, &by, &bz), normalise(&cx, &cy, &cz);
        const Pack la = sqrt(ax * ax + ay * ay + az * az);
        const Pack lb = sqrt(bx * bx + by * by + bz * bz);
        const Pack lc = sqrt(cx * cx + cy * cy + cz * cz);
        const Pack num =
            ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
        const Pack ab = ax * bx + ay * by + az * bz, bc = bx * cx + by * cy + bz * cz;
        const Pack ca = cx * ax + cy * ay + cz * az;
        const Pack den = la * lb * lc + ab * lc + bc * la + ca * lb;
        // The factor Z = den + i num brought to a largest part in [1, 2);
        // 1 where it is 0 (a corner at p) or not finite, and past the last triangle.
        const Pack m = max(abs(den), abs(num));
        Pack usable = (m > zero) & (largest >= abs(den)) & (largest >= abs(num));
        if constexpr (!full)
            usable =
                usable & (splat(double(n - base)) > generate([](size_t l) { return double(l); }));
        const Pack s = inverse_power_of_two(m);
        const Pack zr = select(usable, den * s, one), zi = select(usable, num * s, zero);
        Pack re = load(products->re + base), im = load(products->im + base);
        Pack turns = load(products->turns + base);
        multiply(&re, &im, &turns, zr, zi);
        store(products->re + base, re), store(products->im + base, im);
        store(products->turns + base, turns);
    }
}

// multiply_lanes(); then, if `rescale`, every lane's product brought to a
// largest part in [1, 2).
template <typename T>
void multiply_block(const Vec3<T> *corners, uint32_t n, const Vec3<T> &p, bool rescale,
                    LaneProducts *products) {
    if (n == sum_lanes)
        multiply_lanes<true>(corners, n, p, products);
    else
        multiply_lanes<false>(corners, n, p, products);
    if (rescale)
        for (uint32_t i = 0; i < sum_lanes; i += lanes) {
            const Pack re = load(products->re + i), im = load(products->im + i);
            const Pack s = inverse_power_of_two(max(abs(re), abs(im)));
            store(products->re + i, re * s), store(products->im + i, im * s);
        }
}

// The sum of the `count` terms whose factors `products` holds: the lanes'
// products multiplied in a fixed tree, (l, l + 4), then (l, l + 2), then
// (0, 1), and the argument of the result plus its turns. Lanes past the
// triangles hold 1, so that the steps that pair only those with others are
// left out.
inline double combine_lanes(const LaneProducts &products, uint64_t count) {
    constexpr uint32_t W = lanes, P = sum_lanes / W;
    Pack re[P], im[P], turns[P];
    for (uint32_t i = 0; i < P; ++i) {
        re[i] = load(products.re + i * W), im[i] = load(products.im + i * W);
        turns[i] = load(products.turns + i * W);
    }
    for (uint32_t step = sum_lanes / 2; step > 0; step /= 2)
        if (step < count) combine(re, im, turns, step);
    // + 0: -0 counts as +0, as the turns take it.
    return double(counter_lane(turns[0], 0)) * two_pi +
           std::atan2(lane(im[0], 0) + 0.0, lane(re[0], 0));
}
