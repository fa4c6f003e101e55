/*
 * Assembles the quor_ext Python module by calling the binding functions for both scalar types.
 */
#include <nanobind/nanobind.h>

#include "bindings.h"
#include "../src/kernel_stub.h"

NB_MODULE(quor_ext, m) {
    using namespace quor::python;

    // An exception of another type leaves the lambda uncaught, so nanobind tries its other
    // translators.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const quor::KernelNotBuilt &e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what());
        }
    });

    bind_build(m);
    bind_sampling(m);
    bind_mc<float>(m);
    bind_cf<float>(m);
    bind_mc<double>(m);
    bind_cf<double>(m);
    bind_log(m);
    route_log_to_python();
}
