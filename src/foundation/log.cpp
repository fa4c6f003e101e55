#include "quor/log.h"

#include <cstdarg>

#include "log_deferral.h"

namespace quor {

namespace {

constexpr size_t buffer_size = 1024;

const char *const level_names[5] = {"Trace", "Debug", "Info", "Warn", "Error"};

// Per-thread buffers: no heap use, and concurrent formatting never shares one.
thread_local char format_buffer[buffer_size];
thread_local char message_buffer[buffer_size];

char *vformat_into(char *buffer, const char *format, va_list args) {
    int written = vsnprintf(buffer, buffer_size, format, args);
    // A negative result is taken as a huge length, so the buffer is terminated too.
    if (static_cast<size_t>(written) >= buffer_size) buffer[buffer_size - 1] = '\0';
    return buffer;
}

} // namespace

LogState &get_log_state() {
    static LogState state{LogLevel::Warn, stdout, nullptr};
    return state;
}

const char *get_log_level_string(LogLevel level) {
    uint32_t index = static_cast<uint32_t>(level);
    return index < 5 ? level_names[index] : "Unknown";
}

void set_log_level(LogLevel level) {
    get_log_state().level = level;
}

void set_log_output_stream(FILE *stream) {
    LogState &state = get_log_state();
    state.output_function = nullptr;
    state.output_stream = stream ? stream : stdout;
}

void set_log_output_function(LogOutputFunction function) {
    if (!function) {
        set_log_output_stream(nullptr);
        return;
    }
    LogState &state = get_log_state();
    state.output_stream = nullptr;
    state.output_function = function;
}

char *format_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *result = vformat_into(format_buffer, format, args);
    va_end(args);
    return result;
}

void log_message(LogLevel level, const char *format, ...) {
    LogState &state = get_log_state();
    if (static_cast<uint32_t>(level) < static_cast<uint32_t>(state.level)) return;

    va_list args;
    va_start(args, format);
    if (state.output_stream) {
        flockfile(state.output_stream); // one line at a time from several threads
        fprintf(state.output_stream, "[%s] ", get_log_level_string(level));
        vfprintf(state.output_stream, format, args);
        putc('\n', state.output_stream);
        funlockfile(state.output_stream);
        va_end(args);
        return;
    }
    vformat_into(message_buffer, format, args);
    va_end(args);
    // The line lives in the format buffer; the output function may throw, which
    // is passed on to the caller of log_message. Only the thread that called the
    // kernel writes to the sink: a pool worker's line is passed to it.
    const char *line = format_message("[%s] %s", get_log_level_string(level), message_buffer);
    if (defer_log_line(line)) return;
    state.output_function(line);
}

} // namespace quor
