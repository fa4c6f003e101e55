/*
 * Exposes the version string and build type to Python.
 */
#include "bindings.h"

namespace quor::python {

void bind_build(nb::module_ &m) {
    m.attr("__version__") = "0.1.1";
    m.def("build_type", []() { return "Release"; });
}

} // namespace quor::python
