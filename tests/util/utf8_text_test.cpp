// Which texts are UTF-8, at the edges of each sequence length, and how a text that is not is shown.
#include "util/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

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
        {"two bytes, lowest and highest", "\xC2\x80 \xDF\xBF", true, "\xC2\x80 \xDF\xBF"},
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
        {"the stand-in of a NUL byte", "ab\xC0\x80" "cd", false, "ab\\0cd"},
        {"a NUL byte", std::string("ab\0cd", 5), true, "ab\\0cd"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Morvane::isUtf8(c.text), c.utf8) << c.what;
        EXPECT_EQ(Morvane::shownText(c.text), c.shown) << c.what;
    }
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

}  // namespace
