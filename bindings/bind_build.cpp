#include "bindings.h"

namespace quor::python {

void bind_build(nb::module_ &m) {
    m.attr("__version__") = QUOR_VERSION; // from the file VERSION, through CMake
    m.def("build_type", []() { return "Release"; });
}

} // namespace quor::python
