// A vector of `lanes` doubles (`Vector`, defined with `lanes`, splat_lanes()
// and sqrt_lanes() by vector_kernels.h per instruction set) and the operations
// the kernels use on it, among them the turn counter of a running complex
// product and its rescaling by powers of two. Included once per instruction
// set, in its namespace: no include guard.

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
// The lanes from and to memory: doubles, or counters as int64s.
template <typename E> inline Pack load(const E *a) {
    static_assert(sizeof(E) == sizeof(double));
    Pack p;
    std::memcpy(&p.v, a, sizeof p.v);
    return p;
}
template <typename E> inline void store(E *a, Pack p) {
    static_assert(sizeof(E) == sizeof(double));
    std::memcpy(a, &p.v, sizeof p.v);
}
inline Pack splat(double a) {
    return {splat_lanes(a)};
}
// The lanes f(0), ..., f(lanes - 1), built in registers (a vector stored lane
// by lane and loaded at once would wait for the stores).
template <typename F, size_t... I> inline Pack generate(F f, std::index_sequence<I...>) {
    return {Vector{f(I)...}};
}
template <typename F> inline Pack generate(F f) {
    return generate(f, std::make_index_sequence<lanes>{});
}
// Lane l + step in lane l, step < lanes (the lanes past the top wrap around),
// moved as bits: for counters too.
template <size_t... I> inline Pack shift_down(Pack a, uint32_t step, std::index_sequence<I...>) {
    const Integers i = bits(a);
    return from_bits(Integers{i[(I + step) % lanes]...});
}
inline Pack shift_down(Pack a, uint32_t step) {
    return shift_down(a, step, std::make_index_sequence<lanes>{});
}
inline Pack operator+(Pack a, Pack b) {
    return {a.v + b.v};
}
inline Pack operator-(Pack a, Pack b) {
    return {a.v - b.v};
}
// Counters added lane by lane.
inline Pack add_counters(Pack a, Pack b) {
    return from_bits(bits(a) + bits(b));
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
inline Pack operator&(Pack a, Pack b) {
    return from_bits(bits(a) & bits(b));
}
// a where the mask is set, else b.
inline Pack select(Pack mask, Pack a, Pack b) {
    return from_bits((bits(mask) & bits(a)) | (~bits(mask) & bits(b)));
}
// Turns. The argument of a product of complex numbers is the sum of theirs
// modulo 2 pi; the whole turns lost are counted one factor at a time. With
// arguments in (-pi, pi] (-0 counting as +0) and |arg Z| <= pi, the product
// P' = P Z passes the negative real axis, adding a turn, exactly when Im Z >= 0,
// Im P >= 0 and Im P' < 0 (a turn less when all three signs are reversed).
// Under rounding the test stays exact: where the sum of the two arguments is
// near 0 or +-pi with P and Z on either side, the two products forming Im P'
// have one sign, so that its sign is the exact one.
//
// The turn counter after a factor: for masks ccw (Im Z >= 0), up (Im P >= 0)
// and next (Im P' >= 0), counter + 1 where ccw, up and not next, counter - 1
// where none of ccw and up but next: counter - (ccw == up ? up - next : 0),
// masks being -1.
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
