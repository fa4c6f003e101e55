// The quor_ext module: registration in a fixed order, then log routing.
#include <nanobind/nanobind.h>

#include "bindings.h"

NB_MODULE(quor_ext, m) {
    using namespace quor::python;
    bind_build(m);
    bind_sampling(m);
    bind_mc<float>(m);
    bind_cf<float>(m);
    bind_mc<double>(m);
    bind_cf<double>(m);
    bind_winding<float>(m);
    bind_winding<double>(m);
    bind_log(m);
    bind_threads(m);
    route_log_to_python();
}
