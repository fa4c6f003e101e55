// How the binding functions run a kernel: with the GIL released, so that other
// Python threads run meanwhile, while the calling thread still answers Ctrl-C
// and reports progress.
#pragma once

#include <nanobind/nanobind.h>

#include "quor/threads.h"

namespace nb = nanobind;

namespace quor::python {

// Docstring of every kernel function.
constexpr const char *kernel_doc =
    "Adds the kernel's result into its output array. Runs on the threads set by "
    "set_num_threads() with the GIL released: concurrent calls on the same output array "
    "are the caller's business, as with NumPy. `progress`, if given, is called with the "
    "fraction done (0 to 1) at coarse intervals and with 1.0 at the end. Ctrl-C, or an "
    "exception raised by `progress` or by the log output, ends the call within about a "
    "second; the output then holds the partial sums added so far.";

// Polled on the calling thread while the kernel runs (see quor::CallMonitor):
// takes the GIL, raises a pending signal's exception (KeyboardInterrupt for
// Ctrl-C) and calls the optional progress callback with the fraction done.
inline void poll_python(void *progress, double fraction) {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    nb::handle callback(static_cast<PyObject *>(progress));
    if (!callback.is_none()) callback(fraction);
}

// Runs entry(&monitor) after validation, with the GIL released: the entry
// installs `monitor` (a quor::CallMonitor that polls Python) for its call; an
// exception of a poll ends it and is raised in Python once the library's
// threads have stopped. The outputs then hold the partial sums. A progress
// callback is finally called with 1.0 when the call completes.
template <typename Entry> void run_entry(const nb::object &progress, Entry &&entry) {
    const CallMonitor monitor{poll_python, progress.ptr()};
    {
        nb::gil_scoped_release release;
        entry(&monitor);
    }
    if (!progress.is_none()) progress(1.0);
}

// run_entry for a kernel that takes no monitor: installed around it here.
template <typename Kernel> void run_kernel(const nb::object &progress, Kernel &&kernel) {
    run_entry(progress, [&](const CallMonitor *monitor) {
        ScopedCallMonitor scope(*monitor);
        kernel();
    });
}

} // namespace quor::python
