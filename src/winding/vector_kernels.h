// Compiles a kernel written over `Pack` (vector_pack.h) once per instruction
// set: the file that includes this one defines QUOR_VECTOR_KERNEL, the kernel's
// header, and includes this inside a namespace of its own. The kernel then
// exists as baseline::, wide:: (AVX2) and widest:: (AVX-512; these two on
// x86-64 with GCC only, QUOR_WIDE_LANES), each in a namespace that defines
// `lanes`, the vector type `Vector` of `lanes` doubles, splat_lanes() and
// sqrt_lanes(); the caller picks one by vector_lanes() (vector_lanes.h). Hence
// no include guard.
#ifndef QUOR_VECTOR_KERNEL
#error "define QUOR_VECTOR_KERNEL, the kernel's header, before including vector_kernels.h"
#endif

namespace baseline {
constexpr uint32_t lanes = 2;
typedef double Vector __attribute__((vector_size(8 * lanes)));
inline Vector splat_lanes(double a) {
    return Vector{a, a};
}
inline Vector sqrt_lanes(Vector v) {
#if defined(__SSE2__)
    return _mm_sqrt_pd(v);
#else
    return Vector{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}
#include "vector_pack.h"
#include QUOR_VECTOR_KERNEL
} // namespace baseline

#if QUOR_WIDE_LANES
#pragma GCC push_options
#pragma GCC target("avx2")
namespace wide {
constexpr uint32_t lanes = 4;
typedef double Vector __attribute__((vector_size(8 * lanes)));
inline Vector splat_lanes(double a) {
    return _mm256_set1_pd(a);
}
inline Vector sqrt_lanes(Vector v) {
    return _mm256_sqrt_pd(v);
}
#include "vector_pack.h"
#include QUOR_VECTOR_KERNEL
} // namespace wide
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
namespace widest {
constexpr uint32_t lanes = 8;
typedef double Vector __attribute__((vector_size(8 * lanes)));
inline Vector splat_lanes(double a) {
    return _mm512_set1_pd(a);
}
inline Vector sqrt_lanes(Vector v) {
    return _mm512_mask_sqrt_pd(v, 0xFF, v); // (the plain form starts from an undefined
                                            // register, which GCC 12 warns about)
}
#include "vector_pack.h"
#include QUOR_VECTOR_KERNEL
} // namespace widest
#pragma GCC pop_options
#endif
