// Temporary: kernels that are declared but not written yet throw this, and the
// Python module turns it into NotImplementedError naming the kernel.
#pragma once

#include <stdexcept>

namespace quor {

struct KernelNotBuilt : std::logic_error {
    using std::logic_error::logic_error;
};

} // namespace quor
