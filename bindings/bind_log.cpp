#include <nanobind/nanobind.h>

#include "bindings.h"
#include "quor/log.h"

namespace quor::python {

namespace {

// Writes one finished line to sys.stdout as print() does: nothing when
// sys.stdout is None (pythonw, daemons). A Python error (invalid UTF-8, a
// missing or failing sys.stdout) is thrown as nb::python_error out of the
// library's logging call and ends the running kernel. Kernels run with the GIL
// released, and only their calling thread writes lines (the library passes the
// lines of its other threads to it), so it takes the GIL here.
void write_line_to_stdout(const char *line) {
    nb::gil_scoped_acquire gil;
    nb::str text(line);
    if (PySys_GetObject("stdout") == Py_None) // borrowed; null when missing
        return;
    nb::print(text);
}

} // namespace

void bind_log(nb::module_ &m) {
    nb::enum_<LogLevel>(m, "LogLevel")
        .value("Trace", LogLevel::Trace)
        .value("Debug", LogLevel::Debug)
        .value("Info", LogLevel::Info)
        .value("Warn", LogLevel::Warn)
        .value("Error", LogLevel::Error);
    m.def(
        "set_log_level", [](LogLevel log_level) { set_log_level(log_level); },
        nb::arg("log_level"));
}

void route_log_to_python() {
    set_log_output_function(write_line_to_stdout);
}

} // namespace quor::python
