/*
 * Exercises the log's threshold, its two sinks and its message formatting. The log state is shared
 * by the whole process, so the fixture puts it back to Warn on stdout around each test. Output is
 * observed either through a temporary stream or through a callback that collects lines. Setting
 * one sink replaces the other, so the one set last receives the messages.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quor/log.h"

namespace quor {
namespace {

// The output function is handed nothing but the line, so what it collects has to live outside it.
std::vector<std::string> captured;
void capture(const char *line) {
    captured.emplace_back(line);
}

// Each test starts from the initial state and leaves it so.
class Log : public ::testing::Test {
  protected:
    void SetUp() override {
        captured.clear();
        set_log_level(LogLevel::Warn);
        // Null selects stdout and also removes an output function, so this one call resets both
        // sinks.
        set_log_output_stream(nullptr);
    }
    void TearDown() override { SetUp(); }

    // Lines written to a temporary stream while `body` runs.
    template <typename Body> std::string stream_output(Body body) {
        FILE *f = tmpfile();
        set_log_output_stream(f);
        body();
        std::string text;
        // Rewinding flushes what was written; C also requires a flush or a repositioning between
        // writing to a stream and reading from it.
        rewind(f);
        for (int c = getc(f); c != EOF; c = getc(f))
            text.push_back(static_cast<char>(c));
        // The log has to let go of f before it is closed, or its state would keep a dangling
        // stream. An output function set before this helper ran is not brought back.
        set_log_output_stream(nullptr);
        fclose(f);
        return text;
    }
};

TEST_F(Log, LevelNames) {
    const char *names[] = {"Trace", "Debug", "Info", "Warn", "Error"};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_STREQ(get_log_level_string(LogLevel(i)), names[i]);
}

TEST_F(Log, InitialStateIsWarnOnStdout) {
    LogState &state = get_log_state();
    EXPECT_EQ(&state, &get_log_state());
    EXPECT_EQ(state.level, LogLevel::Warn);
    EXPECT_EQ(state.output_stream, stdout);
    EXPECT_EQ(state.output_function, nullptr);
}

TEST_F(Log, ThresholdFiltersOnBothSinks) {
    struct Case {
        LogLevel threshold, level;
        bool emitted;
    } cases[] = {
        {LogLevel::Warn, LogLevel::Info, false},  {LogLevel::Warn, LogLevel::Warn, true},
        {LogLevel::Warn, LogLevel::Error, true},  {LogLevel::Error, LogLevel::Warn, false},
        {LogLevel::Error, LogLevel::Error, true}, {LogLevel::Trace, LogLevel::Trace, true},
    };
    for (const Case &c : cases) {
        set_log_level(c.threshold);
        std::string text = stream_output([&] { log_message(c.level, "value %d", 7); });
        std::string expected =
            c.emitted ? std::string("[") + get_log_level_string(c.level) + "] value 7\n" : "";
        // The stream receives a newline after the message, the callback does not: "[Warn] value
        // 7\n" here against "[Warn] value 7" below.
        EXPECT_EQ(text, expected);

        captured.clear();
        set_log_output_function(capture);
        log_message(c.level, "value %d", 7);
        set_log_output_stream(nullptr);
        ASSERT_EQ(captured.size(), c.emitted ? 1u : 0u);
        if (c.emitted) {
            EXPECT_EQ(captured[0], std::string("[") + get_log_level_string(c.level) + "] value 7");
        }
    }
}

TEST_F(Log, LongMessagesAreCutOnlyOnTheFunctionPath) {
    std::string message(2000, 'x');
    message[0] = 'a';
    set_log_output_function(capture);
    log_message(LogLevel::Warn, "%s", message.c_str());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].size(), 1023u);
    // The prefix "[Warn] " takes 7 of the 1023 characters, which leaves 1016 for the message. The
    // leading 'a' shows that the start is kept and the tail dropped.
    EXPECT_EQ(captured[0], "[Warn] " + message.substr(0, 1016));

    std::string text = stream_output([&] { log_message(LogLevel::Warn, "%s", message.c_str()); });
    EXPECT_EQ(text, "[Warn] " + message + "\n");
}

TEST_F(Log, SettersReplaceTheSink) {
    set_log_output_function(capture);
    EXPECT_EQ(get_log_state().output_stream, nullptr);
    // Each of these restores the standard output stream and drops the function.
    set_log_output_stream(nullptr);
    EXPECT_EQ(get_log_state().output_stream, stdout);
    EXPECT_EQ(get_log_state().output_function, nullptr);
    set_log_output_function(capture);
    set_log_output_function(nullptr);
    EXPECT_EQ(get_log_state().output_stream, stdout);
    EXPECT_EQ(get_log_state().output_function, nullptr);

    set_log_output_function(capture);
    // stream_output installs its stream over the callback, so the line must reach the file alone.
    std::string text = stream_output([] { log_message(LogLevel::Error, "to the stream"); });
    EXPECT_EQ(text, "[Error] to the stream\n");
    EXPECT_TRUE(captured.empty());
}

TEST_F(Log, ExceptionsOfTheOutputFunctionReachTheCaller) {
    set_log_output_function([](const char *) { throw std::runtime_error("write failed"); });
    EXPECT_THROW(log_message(LogLevel::Error, "boom"), std::runtime_error);
    set_log_output_stream(nullptr);
}

TEST(FormatMessage, CutsAt1023CharactersIntoOneBufferPerThread) {
    struct Case {
        size_t length, kept;
    } cases[] = {{0, 0}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
    for (const Case &c : cases) {
        std::string text(c.length, 'y');
        char *result = format_message("%s", text.c_str());
        EXPECT_EQ(std::strlen(result), c.kept) << c.length;
    }
    // The second call overwrites the text of the first, so a caller that needs a result for longer
    // has to copy it before formatting again on the same thread.
    char *first = format_message("first %d", 1);
    char *second = format_message("second %d", 2);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "second 2");
}

} // namespace
} // namespace quor
