// The library's threads: how many the kernels use, and the hooks through which
// a host sees a running call (progress) and ends it early (interrupts).
#pragma once

#include <cstdint>

namespace quor {

// Number of threads a kernel call may use, the calling thread included. The
// default is the number of cores this process may run on (its affinity mask),
// or the value of the environment variable QUOR_NUM_THREADS when it holds a
// positive integer (at most 1024). Results never depend on it.
uint32_t get_num_threads();

// Sets that number, at most 1024 (larger counts are capped); 0 restores the
// default. Idle threads beyond the new count end.
void set_num_threads(uint32_t num_threads);

// A host's view of the calls made on one thread. While a kernel runs, `poll`
// is called on the calling thread only, about every 50 ms, with the fraction
// of the work done so far (0 to 1). It may throw to end the call: the workers
// stop at their next check, the exception leaves the kernel, and the outputs
// hold the partial sums added so far.
struct CallMonitor {
    void (*poll)(void *user, double progress);
    void *user;
};

// Installs a monitor for the kernel calls of the current thread while it lives.
class ScopedCallMonitor {
  public:
    explicit ScopedCallMonitor(CallMonitor monitor);
    ~ScopedCallMonitor();
    ScopedCallMonitor(const ScopedCallMonitor &) = delete;
    ScopedCallMonitor &operator=(const ScopedCallMonitor &) = delete;

  private:
    const CallMonitor *previous_;
    CallMonitor monitor_;
};

} // namespace quor
