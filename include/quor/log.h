// Process-wide logging: a level threshold and one sink, either a C stream or a
// host-supplied function. Formatting goes into fixed per-thread buffers.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quor {

enum class LogLevel : uint32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using LogOutputFunction = void (*)(const char *line);

struct LogState {
    LogLevel level;
    FILE *output_stream;               // sink of the stream path, or null
    LogOutputFunction output_function; // sink of the function path, or null
};

// The process-wide state, created on first use with threshold Warn and stdout.
LogState &get_log_state();

// Name text of a level ("Trace" ... "Error"); "Unknown" outside 0..4.
const char *get_log_level_string(LogLevel level);

void set_log_level(LogLevel level);

// Route lines to `stream` (null: the standard output stream); drops any function sink.
void set_log_output_stream(FILE *stream);

// Route lines to `function` without a trailing newline; null restores stdout.
void set_log_output_function(LogOutputFunction function);

// printf into the calling thread's 1024-byte format buffer (cut to 1023 characters).
// The result stays valid until the next call on the same thread.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
char *format_message(const char *format, ...);

// Emit "[Level] message" if `level` is at least the threshold.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void log_message(LogLevel level, const char *format, ...);

} // namespace quor
