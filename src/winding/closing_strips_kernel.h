// The 3D strips' kernel (closing_strips.cpp derives its arithmetic, rounding and
// turn count) over `lanes` points at a time, written over vector_pack.h's Pack
// and compiled once per instruction set by vector_kernels.h: no include guard.

// value[i] and certain[i] for the points p[0, count), count <= L; `coords` holds
// the trails' points (3 coordinates each, times `scale`), trail k running
// through points [starts[k], starts[k + 1]), k + 1 < num_starts; the step into
// point j stands for repeats[j] strips (repeats null: one each).
template <typename T, uint32_t L>
void strip_winding_numbers(const double *coords, const uint32_t *starts, size_t num_starts,
                           const int32_t *repeats, double scale, const Vec3<T> *p, uint32_t count,
                           double *value, bool *certain) {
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
    // Brings the products back near 1 (by powers of two: exactly).
    auto rescale = [&] {
        for (uint32_t i = 0; i < P; ++i) {
            const Pack m = max(abs(re[i]), abs(im[i]));
            bad[i] = bad[i] | (tiny > m);
            const Pack s = inverse_power_of_two(m);
            re[i] = re[i] * s, im[i] = im[i] * s;
        }
    };
    // The step's factor Z' per lane group, and the product times it.
    Pack zr[P], zi[P];
    for (uint32_t i = 0; i < P; ++i)
        zr[i] = zi[i] = zero;
    auto multiply = [&](uint32_t i) {
        const Pack pr = re[i] * zr[i] - im[i] * zi[i], pi = re[i] * zi[i] + im[i] * zr[i];
        const Pack next_up = pi >= zero, ccw = zi[i] >= zero;
        turns[i] = turn(turns[i], ccw, up[i], next_up);
        re[i] = pr, im[i] = pi, up[i] = next_up;
    };
    uint32_t factors = 0; // since the last rescaling, with repeats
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
                    const Pack t = dot * dd;
                    zr[i] = nn + t, zi[i] = n * dd;
                    bad[i] = bad[i] | (nn - t > sixteen * abs(zr[i]) + fifteen * abs(zi[i]));
                    multiply(i);
                }
                ay[i] = y, az[i] = z, num[i] = bnum, den[i] = bden;
            }
            // At most four factors between rescalings: no overflow, and a
            // product that underflowed cannot climb back above `tiny`. With
            // repeats (an edge of multiplicity above one: its factor again),
            // the factors are counted; without, every fourth point.
            if (!repeats) {
                if (j % 4 == 3) rescale();
                continue;
            }
            if (j == starts[trail]) continue;
            for (int32_t k = 0; k < repeats[j]; ++k) {
                if (k > 0)
                    for (uint32_t i = 0; i < P; ++i)
                        multiply(i);
                if (++factors == 4) rescale(), factors = 0;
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
