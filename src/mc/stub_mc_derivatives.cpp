// Placeholder until the kernels below are written.
#include "quor/kernels.h"

#include "../kernel_stub.h"

namespace quor {

// Throws before touching an argument, so null pointers or zero sizes still end in KernelNotBuilt
// and the output array keeps its contents. The parameters are unnamed because nothing reads them,
// yet their types are part of the signature that callers link against.
template <typename T> void voxelize_forward_mc_2d(const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, const T *, T *, const SamplingSettings &, ReconstructionFilter<T>) {
    throw KernelNotBuilt("quor::voxelize_forward_mc_2d is not built yet");
}
// The template body is in a source file, so other translation units rely on these explicit
// instantiations to link, for float and double.
template void voxelize_forward_mc_2d<float>(const float *, const uint32_t *, uint32_t, uint32_t, uint32_t, const float *, float *, const SamplingSettings &, ReconstructionFilter<float>);
template void voxelize_forward_mc_2d<double>(const double *, const uint32_t *, uint32_t, uint32_t, uint32_t, const double *, double *, const SamplingSettings &, ReconstructionFilter<double>);

// The writable array comes before the read-only one, the reverse of the forward kernel.
template <typename T> void voxelize_backward_mc_2d(const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, T *, const T *, const SamplingSettings &, ReconstructionFilter<T>) {
    throw KernelNotBuilt("quor::voxelize_backward_mc_2d is not built yet");
}
template void voxelize_backward_mc_2d<float>(const float *, const uint32_t *, uint32_t, uint32_t, uint32_t, float *, const float *, const SamplingSettings &, ReconstructionFilter<float>);
template void voxelize_backward_mc_2d<double>(const double *, const uint32_t *, uint32_t, uint32_t, uint32_t, double *, const double *, const SamplingSettings &, ReconstructionFilter<double>);

// Unlike the 2D kernel, this takes one more uint32_t ahead of the arrays, and a plain uint32_t
// where 2D takes SamplingSettings.
template <typename T> void voxelize_forward_mc_3d(const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, const T *, T *, uint32_t, ReconstructionFilter<T>) {
    throw KernelNotBuilt("quor::voxelize_forward_mc_3d is not built yet");
}
template void voxelize_forward_mc_3d<float>(const float *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, const float *, float *, uint32_t, ReconstructionFilter<float>);
template void voxelize_forward_mc_3d<double>(const double *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, const double *, double *, uint32_t, ReconstructionFilter<double>);

// It has the writable-first array order of the 2D backward kernel and the plain uint32_t of the 3D
// forward one.
template <typename T> void voxelize_backward_mc_3d(const T *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, T *, const T *, uint32_t, ReconstructionFilter<T>) {
    throw KernelNotBuilt("quor::voxelize_backward_mc_3d is not built yet");
}
template void voxelize_backward_mc_3d<float>(const float *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, float *, const float *, uint32_t, ReconstructionFilter<float>);
template void voxelize_backward_mc_3d<double>(const double *, const uint32_t *, uint32_t, uint32_t, uint32_t, uint32_t, double *, const double *, uint32_t, ReconstructionFilter<double>);

} // namespace quor
