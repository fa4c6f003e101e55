// Placeholder until the kernels below are written.
#include "quor/kernels.h"

#include "../kernel_stub.h"

namespace quor {

// The settings and the filter are passed by pointer here, and neither is dereferenced before the
// throw, so a null one raises the same exception.
template <typename T> void voxelize_mc_2d(const T *, uint32_t, const uint32_t *, uint32_t, T *, uint32_t, uint32_t, const SamplingSettings *, const ReconstructionFilter<T> *) {
    throw KernelNotBuilt("quor::voxelize_mc_2d is not built yet");
}
// Callers in other source files link against these two instantiations, since the body is not in a
// header.
template void voxelize_mc_2d<float>(const float *, uint32_t, const uint32_t *, uint32_t, float *, uint32_t, uint32_t, const SamplingSettings *, const ReconstructionFilter<float> *);
template void voxelize_mc_2d<double>(const double *, uint32_t, const uint32_t *, uint32_t, double *, uint32_t, uint32_t, const SamplingSettings *, const ReconstructionFilter<double> *);

// The 2D signature has a uint32_t straight after the first pointer; this one does not, so the
// argument lists are not interchangeable.
template <typename T> void voxelize_mc_3d(const T *, const uint32_t *, uint32_t, T *, uint32_t, uint32_t, uint32_t, const SamplingSettings *, const ReconstructionFilter<T> *) {
    throw KernelNotBuilt("quor::voxelize_mc_3d is not built yet");
}
template void voxelize_mc_3d<float>(const float *, const uint32_t *, uint32_t, float *, uint32_t, uint32_t, uint32_t, const SamplingSettings *, const ReconstructionFilter<float> *);
template void voxelize_mc_3d<double>(const double *, const uint32_t *, uint32_t, double *, uint32_t, uint32_t, uint32_t, const SamplingSettings *, const ReconstructionFilter<double> *);

} // namespace quor
