// Which texts are UTF-8, at the edges of each sequence length, and how a text that is not is shown.
#include "util/utf8_text.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/test_support.h"
#include "util/utf8_file_sink.h"

namespace {

TEST(Utf8Text, WellFormedUtf8AtTheEdgesOfEachLength) {
    struct Case {
        const char* what;
        std::string text;
        bool utf8;
        std::string shown;  // as a message shows it
    } const cases[] = {
        {"empty", "", true, ""},
        {"ASCII longer than a word", "plain ASCII text, 8 bytes at a time", true, "plain ASCII text, 8 bytes at a time"},
        // U+0080 is a C1 control, shown as its two bytes; U+00A0 is the lowest two-byte character shown.
        {"two bytes, lowest and highest", "\xC2\x80 \xC2\xA0 \xDF\xBF", true, "\\xC2\\x80 \xC2\xA0 \xDF\xBF"},
        {"three bytes around the surrogates", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true,
         "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"four bytes, lowest and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"Latin-1", "caf\xE9", false, "caf\\xE9"},
        {"a Latin-1 byte after eight ASCII bytes", "abcdefgh\xE9", false, "abcdefgh\\xE9"},
        {"a stray continuation byte", "a\x80z", false, "a\\x80z"},
        {"overlong two bytes", "\xC1\xBF", false, "\\xC1\\xBF"},
        {"overlong three bytes", "\xE0\x9F\xBF", false, "\\xE0\\x9F\\xBF"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, "\\xF0\\x8F\\xBF\\xBF"},
        {"an encoded surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
        {"the last surrogate", "\xED\xBF\xBF", false, "\\xED\\xBF\\xBF"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
        {"a lead byte no character has", "\xF5\x80\x80\x80", false, "\\xF5\\x80\\x80\\x80"},
        {"a character cut short at the end", "ab\xE4\xB8", false, "ab\\xE4\\xB8"},
        // A NUL byte in the one form every byte takes: "12\x0034", never "12\034", which reads as an
        // octal escape.
        {"the stand-in of a NUL byte", "12\xC0\x80" "34", false, "12\\x0034"},
        {"a NUL byte", std::string("12\0" "34", 5), true, "12\\x0034"},
        // Controls: no text from outside begins a line of a log or reaches a terminal as a control.
        {"a line feed and a log line after it", "x\n[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED", true,
         "x\\x0A[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED"},
        {"a carriage return, a tab, a vertical tab and a form feed", "a\rb\tc\vd\fe", true,
         "a\\x0Db\\x09c\\x0Bd\\x0Ce"},
        {"ESC, BEL and DEL", "\x1B[2J\x07\x7F", true, "\\x1B[2J\\x07\\x7F"},
        {"C1 controls: NEL and CSI", "a\xC2\x85" "b\xC2\x9B" "31m", true, "a\\xC2\\x85b\\xC2\\x9B31m"},
        {"the characters around the C1 controls stay", "\x7E\xC2\xA0\xC2\xBF", true, "\x7E\xC2\xA0\xC2\xBF"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Morvane::isUtf8(c.text), c.utf8) << c.what;
        EXPECT_EQ(Morvane::shownText(c.text), c.shown) << c.what;
        EXPECT_EQ(Morvane::needsShowing(c.text), c.shown != c.text) << c.what;
        // What is shown is shown as it is again.
        EXPECT_EQ(Morvane::shownText(c.shown), c.shown) << c.what;
    }
}

// A value's text in a message: whole up to kShownCharacters characters, else its start, "..." and
// its length after the closing quote; escaped bytes count as one character each and are never cut
// in the middle, nor is a UTF-8 character.
TEST(Utf8Text, ALongTextIsShownCutWithItsLength) {
    std::size_t const n = Morvane::kShownCharacters;
    std::string const longest(n, 'a');
    std::string const nuls(n + 1, '\0');
    std::string euroText;
    for (std::size_t i = 0; i <= n; ++i) euroText += "\xE2\x82\xAC";
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    } const cases[] = {
        {"short", "abc", "`abc'"},
        {"as long as shown", longest, "`" + longest + "'"},
        {"one character longer", longest + "b", "`" + longest + "...' (" + std::to_string(n + 1) + " characters)"},
        {"100,000 characters", std::string(100000, 'z'), "`" + std::string(n, 'z') + "...' (100000 characters)"},
        {"three-byte characters", euroText,
         "`" + euroText.substr(0, 3 * n) + "...' (" + std::to_string(n + 1) + " characters)"},
        {"not UTF-8", std::string(n - 1, 'a') + "\xE9\xE9", "`" + std::string(n - 1, 'a') + "\\xE9...' (" +
                                                              std::to_string(n + 1) + " characters)"},
        {"a NUL's stand-in last", std::string(n - 1, 'a') + "\xC0\x80", "`" + std::string(n - 1, 'a') + "\\x00'"},
        // An escaped control counts as one character, a C1 control's two bytes as well.
        {"controls at the cut", std::string(n - 2, 'a') + "\n\xC2\x85" "b",
         "`" + std::string(n - 2, 'a') + "\\x0A\\xC2\\x85...' (" + std::to_string(n + 1) + " characters)"},
        {"lines of a long text", "x\n" + std::string(100000, 'z') + "\n",
         "`x\\x0A" + std::string(n - 2, 'z') + "...' (100003 characters)"},
    };
    for (auto const& c : cases) {
        std::string const shown = Morvane::shownValue(c.text, "`", "'");
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_TRUE(Morvane::isUtf8(shown)) << c.what;
    }
    EXPECT_EQ(Morvane::shownText(std::string(10, 'x'), 4), "xxxx...");
    EXPECT_EQ(Morvane::shownText("xxxx", 4), "xxxx");
    EXPECT_EQ(Morvane::characterCount("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(Morvane::characterCount(nuls), n + 1);
}

// A server's message may echo the row it refused: it is shown on one line, its own line breaks and
// the values' escaped, and cut like a value when long. The line break it ends in is no part of it.
TEST(Utf8Text, AnOutsideMessageIsShownOnOneLineAndCut) {
    std::size_t const n = Morvane::kShownCharacters;
    std::string const echoed(100044, 'z');
    EXPECT_EQ(Morvane::shownOutsideMessage("ERROR:  value too long for type character varying(5)\n"),
              "ERROR:  value too long for type character varying(5)");
    EXPECT_EQ(Morvane::shownOutsideMessage("ERROR:  invalid input syntax for type integer: \"x\n[a] FORGED\"\n"
                                           "LINE 1: INSERT INTO t VALUES ('x\n"),
              "ERROR:  invalid input syntax for type integer: \"x\\x0A[a] FORGED\"\\x0ALINE 1: INSERT INTO t VALUES ('x");
    std::string const message = "ERROR:  invalid input syntax for type integer: \"" + echoed + "\"\n";
    std::string const shown = Morvane::shownOutsideMessage(message);
    EXPECT_EQ(shown, message.substr(0, n) + "... (" + std::to_string(message.size() - 1) + " characters)");
    EXPECT_EQ(Morvane::shownOutsideMessage(" \r\n"), "");
}

TEST(Utf8Text, NulBytesStandInAndAByteOrderMarkIsSkipped) {
    std::string scratch;
    EXPECT_EQ(Morvane::nulsStandedIn("no nul", scratch), "no nul");
    std::string const withNul("1\0" "2\0", 4);
    EXPECT_EQ(Morvane::nulsStandedIn(withNul, scratch), "1\xC0\x80" "2\xC0\x80");
    EXPECT_TRUE(Morvane::holdsNul(Morvane::nulsStandedIn(withNul, scratch)));
    EXPECT_FALSE(Morvane::holdsNul("\xC0"));
    EXPECT_EQ(Morvane::withoutByteOrderMark("\xEF\xBB\xBF" "a\tb"), "a\tb");
    EXPECT_EQ(Morvane::withoutByteOrderMark("\xEF\xBB" "a"), "\xEF\xBB" "a");
    EXPECT_EQ(Morvane::withoutByteOrderMark("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
}

// A log line that quotes bytes which are not UTF-8 is written with them shown as "\xHH" (a NUL's
// stand-in as "\x00"); UTF-8 lines are written as they are.
TEST(Utf8FileSink, EveryLineOfALogStaysUtf8) {
    morvane_test::TempDir dir;
    std::string const path = (dir.path() / "table.log").string();
    {
        auto logger = std::make_shared<spdlog::logger>("utf8_sink_test", std::make_shared<Morvane::Utf8FileSink>(path));
        logger->set_pattern("%v");
        logger->info("caf\xC3\xA9 stays");
        logger->info("caf\xE9 (Latin-1)");
        logger->info("{}", "12\xC0\x80" "34 as AsDate() met it");
        logger->info("{}", std::string("a\0b", 3));
        // A line feed is the program's own (a refused row's block of fields); every other control
        // a message quotes is shown, never written to the file.
        logger->info("Failed record:\n{}", "a (0): \"x\x1B[2J\x07\"");
        logger->info("{}", "cr\rdel\x7F nel\xC2\x85 tab\t");
        logger->flush();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "caf\xC3\xA9 stays\ncaf\\xE9 (Latin-1)\n12\\x0034 as AsDate() met it\na\\x00b\n"
              "Failed record:\na (0): \"x\\x1B[2J\\x07\"\ncr\\x0Ddel\\x7F nel\\xC2\\x85 tab\\x09\n");
    EXPECT_TRUE(Morvane::isUtf8(text.str()));
}

}  // namespace
