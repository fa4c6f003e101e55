// The 3D strips' kernel (closing_strips.cpp derives its arithmetic, rounding and
// turn count) over `lanes` points at a time. closing_strips.cpp includes it once
// per instruction set, each time in a namespace of its own that defines
// `lanes`, the vector type `Vector` of `lanes` doubles, splat_lanes() and
// sqrt_lanes(); hence
// no include guard.

// `lanes` doubles operated on together. Masks have all bits set in a lane
// where a comparison holds; counters hold an int64 per lane.
typedef int64_t Integers __attribute__((vector_size(sizeof(Vector))));
struct Pack {
    Vector v;
};
inline Integers bits(Pack a) {
    return (Integers)a.v;
}
inline Pack from_bits(Integers i) {
    return {(Vector)i};
}
inline Pack load(const double *a) {
    Pack p;
    std::memcpy(&p.v, a, sizeof p.v);
    return p;
}
inline Pack splat(double a) {
    return {splat_lanes(a)};
}
inline Pack operator+(Pack a, Pack b) {
    return {a.v + b.v};
}
inline Pack operator-(Pack a, Pack b) {
    return {a.v - b.v};
}
inline Pack operator*(Pack a, Pack b) {
    return {a.v * b.v};
}
inline Pack sqrt(Pack a) {
    return {sqrt_lanes(a.v)};
}
inline Pack abs(Pack a) {
    return from_bits(bits(a) & INT64_MAX);
}
// As the max instructions: the second operand where either is NaN.
inline Pack max(Pack a, Pack b) {
    const Integers first = a.v > b.v;
    return from_bits((first & bits(a)) | (~first & bits(b)));
}
inline Pack operator>(Pack a, Pack b) {
    return from_bits(a.v > b.v);
}
inline Pack operator>=(Pack a, Pack b) {
    return from_bits(a.v >= b.v);
}
inline Pack operator|(Pack a, Pack b) {
    return from_bits(bits(a) | bits(b));
}
// The turn counter after a factor (see Turns in the .cpp): for masks ccw, up
// and next, counter + 1 where ccw, up and not next, counter - 1 where none of
// ccw and up but next: counter - (ccw == up ? up - next : 0), masks being -1.
inline Pack turn(Pack counter, Pack ccw, Pack up, Pack next) {
    const Integers step = bits(up) - bits(next), same = ~(bits(ccw) ^ bits(up));
    return from_bits(bits(counter) - (same & step));
}
inline double lane(Pack a, uint32_t i) {
    return a.v[i];
}
inline int64_t counter_lane(Pack a, uint32_t i) {
    return bits(a)[i];
}
// 2^-e for m = f 2^e, 1 <= f < 2, from the exponent bits (2^1023 for m below the
// normal range; not finite or 0 for m not finite).
inline Pack inverse_power_of_two(Pack m) {
    return from_bits(0x7FE0000000000000ll - (bits(m) & 0x7FF0000000000000ll));
}

// value[i] and certain[i] for the points p[0, count), count <= L; `coords` holds
// the trails' points (3 coordinates each, times `scale`), trail k running
// through points [starts[k], starts[k + 1]), k + 1 < num_starts.
template <typename T, uint32_t L>
void strip_winding_numbers(const double *coords, const uint32_t *starts, size_t num_starts,
                           double scale, const Vec3<T> *p, uint32_t count, double *value,
                           bool *certain) {
    constexpr uint32_t W = lanes, P = (L + W - 1) / W;
    const Pack zero = splat(0), fifteen = splat(15), sixteen = splat(16), far = splat(0x1p40);
    const Pack tiny = splat(0x1p-400);
    Pack px[P], py[P], pz[P], re[P], im[P], up[P], turns[P], bad[P];
    for (uint32_t i = 0; i < P; ++i) {
        double x[W], y[W], z[W]; // lanes past `count` repeat the last point
        for (uint32_t l = 0; l < W; ++l) {
            const Vec3<T> &q = p[std::min(i * W + l, count - 1)];
            x[l] = double(q.x) * scale, y[l] = double(q.y) * scale, z[l] = double(q.z) * scale;
        }
        px[i] = load(x), py[i] = load(y), pz[i] = load(z);
        bad[i] = (abs(px[i]) > far) | (abs(py[i]) > far) | (abs(pz[i]) > far);
        re[i] = splat(1), im[i] = zero, up[i] = zero >= zero, turns[i] = zero;
    }
    for (size_t trail = 0; trail + 1 < num_starts; ++trail) {
        Pack ay[P], az[P], num[P], den[P]; // the trail's previous vertex
        for (uint32_t i = 0; i < P; ++i)
            ay[i] = az[i] = num[i] = den[i] = zero;
        for (uint32_t j = starts[trail]; j < starts[trail + 1]; ++j) {
            const Pack ux = splat(coords[3 * j]), uy = splat(coords[3 * j + 1]);
            const Pack uz = splat(coords[3 * j + 2]);
            for (uint32_t i = 0; i < P; ++i) {
                const Pack x = ux - px[i], y = uy - py[i], z = uz - pz[i];
                const Pack rho2 = y * y + z * z, r = sqrt(x * x + rho2);
                const Pack ax = abs(x), bden = r + ax, bnum = rho2 + (ax - x) * bden;
                if (j > starts[trail]) {
                    const Pack n = az[i] * y - ay[i] * z, dot = ay[i] * y + az[i] * z;
                    const Pack nn = num[i] * bnum, dd = den[i] * bden;
                    const Pack t = dot * dd, zr = nn + t, zi = n * dd;
                    bad[i] = bad[i] | (nn - t > sixteen * abs(zr) + fifteen * abs(zi));
                    const Pack pr = re[i] * zr - im[i] * zi, pi = re[i] * zi + im[i] * zr;
                    const Pack next_up = pi >= zero, ccw = zi >= zero;
                    turns[i] = turn(turns[i], ccw, up[i], next_up);
                    re[i] = pr, im[i] = pi, up[i] = next_up;
                }
                ay[i] = y, az[i] = z, num[i] = bnum, den[i] = bden;
            }
            // At most four factors between rescalings: no overflow, and a
            // product that underflowed cannot climb back above `tiny`.
            if (j % 4 == 3) {
                for (uint32_t i = 0; i < P; ++i) {
                    const Pack m = max(abs(re[i]), abs(im[i]));
                    bad[i] = bad[i] | (tiny > m);
                    const Pack s = inverse_power_of_two(m);
                    re[i] = re[i] * s, im[i] = im[i] * s;
                }
            }
        }
    }
    for (uint32_t l = 0; l < count; ++l) {
        const double r = lane(re[l / W], l % W), i = lane(im[l / W], l % W);
        certain[l] = counter_lane(bad[l / W], l % W) == 0 && std::isfinite(r) && std::isfinite(i) &&
                     !(r == 0 && i == 0);
        value[l] = double(counter_lane(turns[l / W], l % W)) + std::atan2(i + 0.0, r) / two_pi;
    }
}
