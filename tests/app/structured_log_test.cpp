/*
 * Tests the structured event stream written to standard output: JSON string escaping, the
 * millisecond UTC timestamp, the environment switch that turns events on, and the events
 * themselves. Each event test sets MORVANE_STRUCTURED_STDOUT, then calls resetForTests and then
 * init before it emits. TearDown unsets the variable and resets again, so no test inherits
 * another's switch or start time. Every captured line must match its pattern and also parse as
 * JSON.
 */
#include "app/structured_log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Appends to an empty string, so each expected value includes the surrounding quotes.
std::string quoted(const std::string& s) {
    std::string out;
    structured_log::detail::appendJsonString(out, s);
    return out;
}

TEST(StructuredLogEscaping, BytesAreEscapedAsTheLineFormatSays) {
    struct Case {
        std::string in;
        std::string out;
    };
    // \x7f stays raw because only bytes below 0x20 are escaped, and valid multi-byte sequences
    // pass through. In the invalid cases each bad byte gets its own U+FFFD: two for \xc0\xaf and
    // three for \xed\xa0\x80.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c\td", "\"a\\\"b\\\\c\\td\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x1f\x0b\x0e", "\"\\u001f\\u000b\\u000e\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Invalid UTF-8 would make the line unreadable as JSON: each bad byte becomes U+FFFD.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.in), c.out) << "input: " << c.in;
        // Whatever the input, the result parses as a JSON string.
        EXPECT_NO_THROW(boost::json::parse(quoted(c.in))) << c.in;
    }
}

TEST(StructuredLogTimestamp, MillisecondsAreTruncated) {
    // The base time is 23:59:58 on a leap day, so the date part checks February 29.
    const auto base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58};
    EXPECT_EQ(structured_log::detail::utcTimestamp(base + milliseconds{5}), "2024-02-29T23:59:58.005Z");
    // 999900 µs must print .999. Rounding would carry the value into 23:59:59.000.
    EXPECT_EQ(structured_log::detail::utcTimestamp(base + microseconds{999900}), "2024-02-29T23:59:58.999Z");
    // The epoch checks zero padding in every field.
    EXPECT_EQ(structured_log::detail::utcTimestamp(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00.000Z");
}

TEST(StructuredLogSwitch, OnlyTheFourWordsInAnyCaseTurnEventsOn) {
    // Matching is case-insensitive but covers the whole value.
    for (const char* on : {"1", "true", "TRUE", "True", "yes", "YeS", "on", "ON"})
        EXPECT_TRUE(structured_log::detail::switchValueTurnsOn(on)) << on;
    // Surrounding blanks, the empty value, the prefix "y" and the longer "onn" all stay off, so
    // neither trimming nor prefix matching is done.
    for (const char* off : {"0", "false", "y", " 1", "1 ", "", "no", "off", "onn"})
        EXPECT_FALSE(structured_log::detail::switchValueTurnsOn(off)) << off;
    // A null value, as when the variable is unset, turns events off.
    EXPECT_FALSE(structured_log::detail::switchValueTurnsOn(nullptr));
}

class StructuredLogEvents : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();
    }
    // Takes a plain function pointer, so only captureless lambdas can be passed. Returns
    // everything emit wrote to stdout.
    static std::string capture(void (*emit)()) {
        ::testing::internal::CaptureStdout();
        emit();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(StructuredLogEvents, OffWritesNothing) {
    unsetenv("MORVANE_STRUCTURED_STDOUT");
    structured_log::detail::resetForTests();
    structured_log::init();
    EXPECT_FALSE(structured_log::enabled());
    EXPECT_EQ(capture([] {
                  structured_log::emit_heartbeat("Idle");
                  structured_log::emit_step_end(0, "success");
              }),
              "");
}

TEST_F(StructuredLogEvents, EveryEventHasItsMembersInOrder) {
    // The mixed-case "Yes" checks that init reads the switch case-insensitively.
    setenv("MORVANE_STRUCTURED_STDOUT", "Yes", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    ASSERT_TRUE(structured_log::enabled());
    const std::string out = capture([] {
        structured_log::emit_step_start("1.2.3", "abc");
        structured_log::emit_phase_change("connecting", 1, 7);
        structured_log::emit_heartbeat("Idle");
        // 1234567890123 does not fit in 32 bits, so it checks that rows_so_far is not narrowed.
        structured_log::emit_table_progress("person", 1234567890123LL, 42, "Loading person");
        // The tab is first shown as the text \x09 and then JSON-escaped. The line therefore
        // carries a\"b\\c\\x09d, which decodes to a"b\c\x09d.
        structured_log::emit_table_error("a\"b\\c\td", "missing_required_field", "m");
        // A negative failed_inserts is written signed, with no quoting.
        structured_log::emit_table_loaded("person", 10, 2, "sample", -1);
        structured_log::emit_index_stored("visit", 5);
        structured_log::emit_sequence_stored("ids", 100);
        structured_log::emit_step_end(1, "failed");
    });
    // Only the timestamp's shape is checked, since its value depends on the clock.
    const std::string ts = R"("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")";
    const std::string expected[] = {
        R"(\{"event":"step_start",)" + ts + R"(,"version":"1\.2\.3","build":"abc"\})",
        R"(\{"event":"phase_change",)" + ts + R"(,"phase":"connecting","index":1,"total":7\})",
        R"(\{"event":"heartbeat",)" + ts + R"(,"state":"Idle"\})",
        R"(\{"event":"table_progress",)" + ts +
            R"(,"table":"person","rows_so_far":1234567890123,"rate_hint":42,"state":"Loading person"\})",
        R"(\{"event":"table_error",)" + ts + R"(,"table":"a\\"b\\\\c\\\\x09d","kind":"missing_required_field","message":"m"\})",
        R"(\{"event":"table_loaded",)" + ts +
            R"(,"table":"person","count":10,"rejected":2,"reject_sample":"sample","failed_inserts":-1\})",
        R"(\{"event":"index_stored",)" + ts + R"(,"table":"visit","entries":5\})",
        R"(\{"event":"sequence_stored",)" + ts + R"(,"name":"ids","next_id":100\})",
        R"(\{"event":"step_end",)" + ts + R"(,"exit_code":1,"duration_ms":\d+,"status":"failed"\})",
    };
    std::vector<std::string> lines;
    size_t start = 0;
    // After the loop, start is just past the last newline. It equals out.size() only if nothing
    // follows that newline.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    EXPECT_EQ(start, out.size()) << "every line ends with a newline";
    // ASSERT, because the loop below indexes expected by line number.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        // regex_match must match the whole line, so member order and the absence of extra members
        // are both checked.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
        EXPECT_NO_THROW(boost::json::parse(lines[i])) << lines[i];
    }
}

// An event's texts show a value as the log files do, whatever member carries it: no control
// reaches a reader that prints the text, and a text already shown is shown unchanged.
TEST_F(StructuredLogEvents, EveryTextShowsItsControlsAndInvalidBytesAsTheLogsDo) {
    setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    struct Case {
        std::string in;
        std::string shown;
    };
    // A newline is shown as \x0A, so the text cannot start a forged log line. ESC, BEL, CR, TAB
    // and DEL are shown in hex, and so is the two-byte control \xC2\x85, while é is kept. NUL and
    // the lone \xE9 become \x00 and \xE9. Text that already reads \x0A keeps its single backslash.
    const Case cases[] = {
        {"x\n[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED",
         "x\\x0A[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED"},
        {"\x1B[2J\x07" "bell\r\t\x7F", "\\x1B[2J\\x07bell\\x0D\\x09\\x7F"},
        {"nel\xC2\x85 caf\xC3\xA9", "nel\\xC2\\x85 caf\xC3\xA9"},
        {std::string("a\0b\xE9", 4), "a\\x00b\\xE9"},
        {"already \\x0A shown", "already \\x0A shown"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        // The same input goes in as both the table and the message.
        structured_log::emit_table_error(c.in, "rows_refused", c.in);
        structured_log::emit_table_loaded("person", 1, 1, c.in, 0);
        structured_log::emit_heartbeat(c.in);
        const std::string lines = ::testing::internal::GetCapturedStdout();
        std::size_t start = 0;
        int events = 0;
        for (std::size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1, ++events) {
            // as_object throws if a line is not a JSON object, which fails the test.
            const auto event = boost::json::parse(lines.substr(start, nl - start)).as_object();
            for (const char* member : {"table", "message", "reject_sample", "state"}) {
                // table_loaded names its own table.
                if (!event.contains(member) || (std::string_view(member) == "table" && event.contains("count")))
                    continue;
                EXPECT_EQ(std::string(event.at(member).as_string()), c.shown) << member << " of " << c.in;
            }
        }
        // Each case must produce exactly one line per emit call.
        EXPECT_EQ(events, 3) << lines;
    }
}

TEST_F(StructuredLogEvents, SecondInitKeepsTheFirstStartTime) {
    setenv("MORVANE_STRUCTURED_STDOUT", "on", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    // The sleep makes the elapsed time from the first init at least 30 ms.
    std::this_thread::sleep_for(milliseconds(30));
    // This second init must leave the start time alone, so duration_ms still counts from the first
    // init.
    structured_log::init();
    const std::string out = capture([] { structured_log::emit_step_end(0, "success"); });
    // The whole output parses as one value; boost::json allows the trailing newline as whitespace.
    const auto v = boost::json::parse(out).as_object();
    EXPECT_GE(v.at("duration_ms").as_int64(), 30);
    EXPECT_EQ(v.at("exit_code").as_int64(), 0);
}

}  // namespace
