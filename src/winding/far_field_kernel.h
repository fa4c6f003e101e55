// FarField::add() at one node for `lanes` points at once: the decision on
// its expansion and the expansion itself (far_field.cpp derives both),
// and the quadrature of the build's leaves,
// written over vector_pack.h's Pack and compiled once per instruction set by
// vector_kernels.h: no include guard. Each lane does add()'s operations in
// their order (no contraction: -ffp-contract=off), so that its results have
// add()'s bits, whichever lanes it shares.

// The quotient lane by lane.
inline Pack quotient(Pack a, Pack b) {
    return {a.v / b.v};
}

// values[i] = half the sum over the degrees 1 to degrees[i] (`least` <=
// degrees[i] <= `most`) of Re(M_l^m I_l^m(r)), r = (x[i], y[i], z[i]) the offset from the point to
// the node's centre in units of its radius, M the node's moments (the rows l
// = 1, 2, ... of (re, im) for m = 0..l), for i < lanes. The irregular harmonics
// degree by degree: those of one degree depend on the two degrees before
// alone, so they are worked out side by side (real and imaginary parts apart),
// and their products with the moments go to two alternating partial sums.
template <uint32_t order>
inline void expansion_values(const double *moments, uint32_t least, uint32_t most, const double *xs,
                             const double *ys, const double *zs, const double *degrees,
                             double *values) {
    const Pack x = load(xs), y = load(ys), z = load(zs), degree = load(degrees);
    const Pack zero = splat(0);
    const Pack inverse2 = quotient(splat(1), x * x + y * y + z * z);
    Pack re[order + 1], im[order + 1], before_re[order + 1], before_im[order + 1];
    re[0] = sqrt(inverse2), im[0] = zero, before_re[0] = zero, before_im[0] = zero;
    Pack sums[2] = {zero, zero};
    const double *row = moments;
    for (uint32_t l = 1; l <= most; ++l) {
        const Pack f = splat(-double(2 * l - 1)) * inverse2;
        const Pack diagonal_re = f * (x * re[l - 1] - y * im[l - 1]);
        const Pack diagonal_im = f * (x * im[l - 1] + y * re[l - 1]);
        const Pack a = splat(double(2 * l - 1)) * z;
        for (uint32_t m = 0; m < l; ++m) {
            const Pack c = splat(-(double(l - 1) * double(l - 1) - double(m) * double(m)));
            const Pack next_re = inverse2 * (a * re[m] + c * before_re[m]);
            const Pack next_im = inverse2 * (a * im[m] + c * before_im[m]);
            before_re[m] = re[m], before_im[m] = im[m];
            re[m] = next_re, im[m] = next_im;
        }
        re[l] = diagonal_re, im[l] = diagonal_im, before_re[l] = zero, before_im[l] = zero;
        if (l <= least) {
            for (uint32_t m = 0; m <= l; ++m)
                sums[m & 1] =
                    sums[m & 1] + (splat(row[2 * m]) * re[m] - splat(row[2 * m + 1]) * im[m]);
        } else { // (lanes of a lower degree keep their sums)
            const Pack done = splat(double(l)) > degree;
            for (uint32_t m = 0; m <= l; ++m) {
                const Pack term = splat(row[2 * m]) * re[m] - splat(row[2 * m + 1]) * im[m];
                sums[m & 1] = select(done, sums[m & 1], sums[m & 1] + term);
            }
        }
        row += 2 * (l + 1);
    }
    store(values, splat(0.5) * (sums[0] + sums[1])); // the terms are half solid angles
}

// The quadrature sums of a leaf's simplex: means[2 h], means[2 h + 1] = the
// real and imaginary parts of sum_i ws[i] R_h(xs[i], ys[i], zs[i]), h over
// the regular harmonics of degrees below `degrees` (at l (l + 1) / 2 + m), the
// count points a multiple of 8. R by far_field.cpp's regular(), operation for
// operation; the products summed in eight partial sums, point i into sum i % 8
// in order, then the eight in order: the same bits for any number of lanes.
template <uint32_t degrees>
inline void regular_means(const double *xs, const double *ys, const double *zs, const double *ws,
                          uint32_t count, double *means) {
    constexpr uint32_t harmonics = degrees * (degrees + 1) / 2;
    constexpr uint32_t groups = 8 / lanes;
    auto at = [](uint32_t l, uint32_t m) { return l * (l + 1) / 2 + m; };
    Pack sum_re[groups][harmonics], sum_im[groups][harmonics];
    for (uint32_t g = 0; g < groups; ++g)
        for (uint32_t h = 0; h < harmonics; ++h)
            sum_re[g][h] = splat(0), sum_im[g][h] = splat(0);
    Pack re[harmonics], im[harmonics];
    for (uint32_t first = 0; first < count; first += lanes) {
        const uint32_t g = first % 8 / lanes;
        const Pack x = load(xs + first), y = load(ys + first), z = load(zs + first);
        const Pack w = load(ws + first);
        const Pack r2 = x * x + y * y + z * z;
        re[0] = splat(1), im[0] = splat(0);
        for (uint32_t m = 1; m < degrees; ++m) {
            const uint32_t before = at(m - 1, m - 1);
            const Pack c = splat(-(1 / double(2 * m)));
            const Pack t_re = x * re[before] - y * im[before];
            const Pack t_im = x * im[before] + y * re[before];
            re[at(m, m)] = c * t_re, im[at(m, m)] = c * t_im;
        }
        for (uint32_t m = 0; m + 1 < degrees; ++m) {
            re[at(m + 1, m)] = z * re[at(m, m)], im[at(m + 1, m)] = z * im[at(m, m)];
            for (uint32_t l = m + 2; l < degrees; ++l) {
                const Pack f = splat(double(2 * l - 1));
                const Pack c = splat(1 / double((l + m) * (l - m)));
                const Pack a_re = f * (z * re[at(l - 1, m)]), a_im = f * (z * im[at(l - 1, m)]);
                const Pack b_re = r2 * re[at(l - 2, m)], b_im = r2 * im[at(l - 2, m)];
                re[at(l, m)] = c * (a_re - b_re), im[at(l, m)] = c * (a_im - b_im);
            }
        }
        for (uint32_t h = 0; h < harmonics; ++h) {
            sum_re[g][h] = sum_re[g][h] + w * re[h];
            sum_im[g][h] = sum_im[g][h] + w * im[h];
        }
    }
    for (uint32_t h = 0; h < harmonics; ++h) {
        double total_re = lane(sum_re[0][h], 0), total_im = lane(sum_im[0][h], 0);
        for (uint32_t k = 1; k < 8; ++k) {
            total_re = total_re + lane(sum_re[k / lanes][h], k % lanes);
            total_im = total_im + lane(sum_im[k / lanes][h], k % lanes);
        }
        means[2 * h] = total_re, means[2 * h + 1] = total_im;
    }
}

// values[i] = Im of the Laurent series to degree degrees[i] (`least` <=
// degrees[i] <= `most`) at w = 1 / (x[i] + i y[i]), the offset from the point
// to the node's centre in units of its radius, M the node's moments (re, im
// for k = 1, 2, ...), by Horner's rule, for i < lanes: far_field.cpp's
// laurent_value() lane by lane, a lane starting at its own degree.
template <uint32_t order>
inline void laurent_values(const double *moments, uint32_t least, uint32_t most, const double *xs,
                           const double *ys, const double *degrees, double *values) {
    const Pack x = load(xs), y = load(ys), degree = load(degrees);
    const Pack inverse2 = quotient(splat(1), x * x + y * y);
    const Pack w_re = x * inverse2, w_im = Pack{-y.v} * inverse2;
    Pack re = splat(moments[2 * (most - 1)]), im = splat(moments[2 * (most - 1) + 1]);
    for (uint32_t k = most - 1; k >= 1; --k) {
        const Pack m_re = splat(moments[2 * (k - 1)]), m_im = splat(moments[2 * (k - 1) + 1]);
        const Pack next_re = (re * w_re - im * w_im) + m_re;
        const Pack next_im = (re * w_im + im * w_re) + m_im;
        if (k >= least) { // (lanes of degree k start here)
            const Pack going = degree > splat(double(k));
            re = select(going, next_re, m_re), im = select(going, next_im, m_im);
        } else {
            re = next_re, im = next_im;
        }
    }
    store(values, re * w_im + im * w_re);
}

// Whether any lane of a mask is set.
inline bool any_lane(Pack mask) {
    for (uint32_t i = 0; i < lanes; ++i)
        if (counter_lane(mask, i) != 0) return true;
    return false;
}

// std::max(a, b) lane by lane, NaNs included: b where a < b, else a.
inline Pack larger(Pack a, Pack b) {
    return select(b > a, b, a);
}

// The weight in the shares, as far_field.cpp's weight_of().
template <uint32_t D> inline Pack weight_at(Pack area, Pack distance) {
    return D == 3 ? quotient(area, distance * distance) : area;
}

// FarField::decide() at `lanes` points at once (far_field.cpp explains each
// step), in two parts: near() the offsets r = c - p and their squared lengths
// s2, with the mask of the points beyond the node's reaches; then, where any
// is, fit() the rest for those: their distances and budgets' weights updated
// in place, the mask of those whose bound fits their share, and their degrees,
// bounds and weights. `probe` holds the node's centre (D), radius, area,
// rounding and truncation coefficients and reaches (2); `truncations` its
// truncation coefficients per degree 1..top - 1, top <= order the degrees in use.
template <uint32_t D>
inline Pack near(const double *probe, const double *const *p, const double *reach_truncation,
                 const double *reach_rounding, Pack *r, Pack *s2) {
    *s2 = splat(0);
    for (uint32_t j = 0; j < D; ++j) {
        r[j] = splat(probe[j]) - load(p[j]);
        *s2 = *s2 + r[j] * r[j];
    }
    const Pack least = larger(splat(probe[D + 4]) * load(reach_truncation),
                              splat(probe[D + 5]) * load(reach_rounding));
    return (*s2 >= least) & (splat(0x1p900) >= *s2);
}

template <uint32_t D, uint32_t top>
inline Pack fit(const double *probe, const double *truncations, double margin, Pack ok, Pack s2,
                double *distances, const double *lefts, double *weights, Pack *degree_out,
                Pack *bound_out, Pack *weight_out) {
    const Pack radius = splat(probe[D]), area = splat(probe[D + 1]);
    const Pack s = sqrt(s2);
    Pack distance = load(distances), budget_weight = load(weights);
    if constexpr (D == 3) {
        const Pack moved = ok & (s - radius > distance);
        const Pack counted = weight_at<D>(area, distance);
        const Pack further = s - radius;
        distance = select(moved, further, distance);
        budget_weight =
            select(moved, budget_weight - (counted - weight_at<D>(area, further)), budget_weight);
        store(distances, distance);
        store(weights, budget_weight);
    }
    const Pack q = quotient(radius, s * splat(1 - 0x1p-40)); // rounded up
    ok = ok & (splat(1) > q);
    const Pack weight = weight_at<D>(area, distance);
    const Pack left = load(lefts);
    const Pack share = select(budget_weight > weight, left * quotient(weight, budget_weight), left);
    const Pack rest = quotient(splat(1), splat(1) - q);
    const Pack rounding = splat(probe[D + 2]) * (D == 3 ? q * q : q);
    Pack powers[top + 1]; // q^(degree + D - 1)
    powers[0] = D == 3 ? q * q : q;
    for (uint32_t i = 1; i <= top; ++i)
        powers[i] = powers[i - 1] * q;
    auto bound_at = [&](uint32_t degree, Pack coefficient) {
        const Pack truncation = D == 3 ? coefficient * powers[degree] *
                                             (splat(double(degree) + 1.5) * rest + q * rest * rest)
                                       : coefficient * powers[degree] * rest;
        return (truncation + rounding) * splat(margin) + splat(0x1p-1000);
    };
    Pack bound = bound_at(top, splat(probe[D + 3]));
    ok = ok & (share >= bound);
    // The least degree whose bound fits.
    const Pack none = splat(0) > splat(1);
    Pack degree = splat(double(top)), found = none;
    for (uint32_t d = 1; d < top; ++d) {
        const Pack lower = bound_at(d, splat(truncations[d - 1]));
        const Pack first = select(found, none, share >= lower);
        bound = select(first, lower, bound);
        degree = select(first, splat(double(d)), degree);
        found = found | first;
    }
    *degree_out = degree, *bound_out = bound, *weight_out = weight;
    return ok;
}

// The two parts for `lanes` points, arrays of `lanes`: p[j] their coordinate
// j; distances and weights (their budgets') updated in place; the node's moments
// (`coefficient_bytes` at `coefficients`) fetched where any point is beyond the reaches. Returns
// the mask (bit i for point i) of those whose bound fits, with their offsets
// (D arrays) in units of the radius, degrees, bounds and weights.
template <uint32_t D, uint32_t top>
inline uint32_t
decide_lanes(const double *probe, const double *truncations, const double *inverse_radius,
             double margin, const void *coefficients, size_t coefficient_bytes,
             const double *const *p, const double *reach_truncation, const double *reach_rounding,
             double *distances, const double *lefts, double *weights, double *const *offsets,
             double *degrees, double *bounds, double *fit_weights) {
    Pack r[D], s2;
    Pack ok = near<D>(probe, p, reach_truncation, reach_rounding, r, &s2);
    if (!any_lane(ok)) return 0;
    // The node's coefficients, wanted if a bound fits: fetched meanwhile.
    for (size_t line = 0; line < coefficient_bytes; line += 64)
        __builtin_prefetch(static_cast<const char *>(coefficients) + line);
    Pack degree, bound, weight;
    ok = fit<D, top>(probe, truncations, margin, ok, s2, distances, lefts, weights, &degree, &bound,
                     &weight);
    for (uint32_t j = 0; j < D; ++j)
        store(offsets[j], r[j] * splat(*inverse_radius));
    store(degrees, degree), store(bounds, bound), store(fit_weights, weight);
    uint32_t mask = 0;
    for (uint32_t i = 0; i < lanes; ++i)
        mask |= uint32_t(counter_lane(ok, i) != 0) << i;
    return mask;
}
