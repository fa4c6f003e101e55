// Placeholder until the kernels below are written.
#include "quor/kernels.h"

#include "../kernel_stub.h"

namespace quor {

// Every 3D closed-form kernel here throws KernelNotBuilt with its own qualified name before it
// reads an argument, so the caller's arrays stay untouched and the message tells which kernel was
// called.
template <typename T> void voxelize_cf_3d(const T *, const uint32_t *, uint32_t, T *, uint32_t, uint32_t, uint32_t) {
    throw KernelNotBuilt("quor::voxelize_cf_3d is not built yet");
}
// The template bodies are visible only in this source file, so other translation units can link
// only against the scalar types instantiated explicitly, float and double.
template void voxelize_cf_3d<float>(const float *, const uint32_t *, uint32_t, float *, uint32_t, uint32_t, uint32_t);
template void voxelize_cf_3d<double>(const double *, const uint32_t *, uint32_t, double *, uint32_t, uint32_t, uint32_t);

template <typename T> void voxelize_forward_cf_3d(const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, const T *, T *) {
    throw KernelNotBuilt("quor::voxelize_forward_cf_3d is not built yet");
}
template void voxelize_forward_cf_3d<float>(const float *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, const float *, float *);
template void voxelize_forward_cf_3d<double>(const double *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, const double *, double *);

// Constness of the last two pointers is swapped against the forward kernel: here the first is
// writable and the second read-only.
template <typename T> void voxelize_backward_cf_3d(const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, T *, const T *) {
    throw KernelNotBuilt("quor::voxelize_backward_cf_3d is not built yet");
}
template void voxelize_backward_cf_3d<float>(const float *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, float *, const float *);
template void voxelize_backward_cf_3d<double>(const double *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, double *, const double *);

} // namespace quor
