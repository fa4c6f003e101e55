#include <nanobind/nanobind.h>

#include "bindings.h"
#include "quor/threads.h"

namespace quor::python {

void bind_threads(nb::module_ &m) {
    m.def(
        "set_num_threads", [](uint32_t n) { set_num_threads(n); }, nb::arg("num_threads"),
        "Sets the number of threads a kernel call may use, the calling thread included; 0 "
        "restores the default (the cores this process may run on, or QUOR_NUM_THREADS). "
        "Results do not depend on it.");
    m.def(
        "get_num_threads", []() { return get_num_threads(); },
        "The number of threads a kernel call may use.");
}

} // namespace quor::python
