/*
 * Binds the setter and getter of the kernel thread count; the setter takes a signed integer so
 * that it can refuse negative counts with its own ValueError.
 */
#include <algorithm>
#include <string>

#include <nanobind/nanobind.h>

#include "bindings.h"
#include "quor/threads.h"

namespace quor::python {

void bind_threads(nb::module_ &m) {
    m.def(
        "set_num_threads",
        [](int64_t n) {
            if (n < 0)
                throw nb::value_error(
                    ("num_threads must be 0 (the default) or a positive count, got " +
                     std::to_string(n))
                        .c_str());
            // Clamped before narrowing: without the minimum, 2^32 would become 0 and select the
            // default instead of a large count.
            set_num_threads(uint32_t(std::min<int64_t>(n, UINT32_MAX)));
        },
        nb::arg("num_threads"),
        "Sets the number of threads a kernel call may use, the calling thread included, at "
        "most 1024 (larger counts are capped); 0 restores the default (the cores this "
        "process may run on, or QUOR_NUM_THREADS). Results do not depend on it.");
    m.def(
        "get_num_threads", []() { return get_num_threads(); },
        "The number of threads a kernel call may use.");
}

} // namespace quor::python
