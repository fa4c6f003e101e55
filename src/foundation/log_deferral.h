// Where a line logged on a pool worker goes. Only the thread that called a
// kernel may write to a host's sink, so the thread pool keeps its workers'
// lines for that thread. The log asks this hook before writing a line, and the
// thread pool installs it: the log itself knows nothing of threads.
#pragma once

namespace quor {

// Takes `line` (copying it) and returns true when the current thread's lines
// are to be written by another thread; false leaves the line to the caller.
using LogLineDeferral = bool (*)(const char *line);

// Installs the hook (null: none, every line is written where it is logged).
void set_log_line_deferral(LogLineDeferral hook);

// The installed hook's answer for `line`; false without a hook.
bool defer_log_line(const char *line);

} // namespace quor
