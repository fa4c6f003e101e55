/*
 * Checks a filter radius against half the voxel size on each axis; the 2D and 3D overloads reduce
 * their vectors to an array of half sizes that one shared loop tests.
 */
#include "filter.h"

#include "quor/log.h"

namespace quor {

namespace {

// Returns at the first axis that fails, so a call logs at most one line. The comparison is strict:
// voxels 0.5 wide have a half size of 0.25, so a radius of 0.25 stays quiet while 0.2 warns.
template <typename T>
void warn_first_small_axis(const char *name, uint32_t num_samples, T radius, const T *half,
                           int num_axes) {
    if (num_samples > 15) return;
    for (int axis = 0; axis < num_axes; ++axis) {
        if (half[axis] > radius) {
            log_message(LogLevel::Warn,
                        "%s: The filter radius (%f) is smaller than half a voxel in dimension %d "
                        "(%f). For low sample counts, this might lead to voxels without valid "
                        "samples. Consider increasing the sample count or the filter radius.",
                        name, double(radius), axis, double(half[axis]));
            return;
        }
    }
}

} // namespace

template <typename T>
void warn_if_radius_small(const char *name, uint32_t num_samples,
                          const ReconstructionFilter<T> &filter, Vec2<T> vs) {
    Vec2<T> h = vs * T(0.5);
    const T half[2] = {h.x, h.y};
    warn_first_small_axis(name, num_samples, filter.radius, half, 2);
}

template <typename T>
void warn_if_radius_small(const char *name, uint32_t num_samples,
                          const ReconstructionFilter<T> &filter, Vec3<T> vs) {
    Vec3<T> h = vs * T(0.5);
    const T half[3] = {h.x, h.y, h.z};
    warn_first_small_axis(name, num_samples, filter.radius, half, 3);
}

#define QUOR_INSTANTIATE(T)                                                                        \
    template void warn_if_radius_small<T>(const char *, uint32_t, const ReconstructionFilter<T> &, \
                                          Vec2<T>);                                                \
    template void warn_if_radius_small<T>(const char *, uint32_t, const ReconstructionFilter<T> &, \
                                          Vec3<T>);
// The template bodies live in this source file, so other files can link against the float and
// double versions alone.
QUOR_INSTANTIATE(float)
QUOR_INSTANTIATE(double)
#undef QUOR_INSTANTIATE

} // namespace quor
