// Collects the log lines emitted while it lives, at the threshold it is given,
// and puts back the standard output stream and the default threshold after.
#pragma once

#include <string>
#include <vector>

#include "quor/log.h"

namespace quor::testing {

class LogCapture {
  public:
    explicit LogCapture(LogLevel threshold) {
        lines().clear();
        set_log_output_function(&LogCapture::collect);
        set_log_level(threshold);
    }
    ~LogCapture() {
        set_log_output_stream(nullptr);
        set_log_level(LogLevel::Warn);
    }
    const std::vector<std::string> &captured() const { return lines(); }

  private:
    static std::vector<std::string> &lines() {
        static std::vector<std::string> collected;
        return collected;
    }
    static void collect(const char *line) { lines().emplace_back(line); }
};

} // namespace quor::testing
