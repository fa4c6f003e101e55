#include "log_deferral.h"

#include <atomic>

namespace quor {

namespace {
// Constant-initialised, so that a hook installed during static initialisation
// is never overwritten by this file's own initialisation.
std::atomic<LogLineDeferral> deferral{nullptr};
} // namespace

void set_log_line_deferral(LogLineDeferral hook) {
    deferral.store(hook);
}

bool defer_log_line(const char *line) {
    LogLineDeferral hook = deferral.load(std::memory_order_acquire);
    return hook && hook(line);
}

} // namespace quor
