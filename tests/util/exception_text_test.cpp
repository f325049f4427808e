// The text a table's failure handler gives the exception it caught, whatever its kind; and a
// server's message as a log line quotes it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "util/exception_text.h"
#include "util/utf8_text.h"

namespace {

struct OddKind {};

// A handler of the kind the pipelines use: the text first, then the clean-up, which must run for
// every kind of exception.
std::string handled(const std::function<void()>& thrower, bool& cleanedUp) {
    std::string text;
    try {
        thrower();
    } catch (...) {
        text = Morvane::currentExceptionText();
        cleanedUp = true;
    }
    return text;
}

TEST(ExceptionText, EveryKindOfExceptionGetsATextAndTheHandlerFinishes) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        std::string text;
    };
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("disk full"); }, "disk full"},
        {"a thrown text", [] { throw std::string("no such table"); }, "no such table"},
        {"a C string", [] { throw "bad row"; }, "bad row"},
        {"an integer", [] { throw 42; }, "an error of an unknown kind"},
        {"a class of its own", [] { throw OddKind{}; }, "an error of an unknown kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool cleanedUp = false;
        std::string text;
        EXPECT_NO_THROW(text = handled(c.thrower, cleanedUp));
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(cleanedUp);
    }
}

// A server's message may name a site's table, key or trigger, or repeat a raise of the site's: any
// byte may be in it. Shown, it is one line of UTF-8 that no terminal control or forged log line can
// come from, with the passwords of a connection string masked and a long message cut.
TEST(ShownServerMessage, StaysOnItsLineMaskedAndCut) {
    const std::string forged = "[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
    const std::string longText = "relation " + std::string(300, 'x') + " does not exist";
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "ERROR:  relation \"site\" already exists", "ERROR:  relation \"site\" already exists"},
        {"a line feed before a forged line", "boom\n" + forged, "boom\\x0A" + forged},
        {"a carriage return", "boom\r" + forged, "boom\\x0D" + forged},
        {"CR LF inside, line breaks and blanks at the end dropped", "a\r\nb\n\r\n \t", "a\\x0D\\x0Ab"},
        {"a tab inside", "a\tb", "a\\x09b"},
        {"ESC, BEL, DEL and NUL", std::string("a\x1B[2Jb\x07" "c\x7F") + '\0' + "d",
         "a\\x1B[2Jb\\x07c\\x7F\\x00d"},
        {"a C1 control (NEL)", "a\xC2\x85" "b", "a\\xC2\\x85b"},
        {"bytes that are not UTF-8", "caf\xE9 \xFF", "caf\\xE9 \\xFF"},
        {"UTF-8 kept", "relation \"b\xC3\xA4ume\" already exists", "relation \"b\xC3\xA4ume\" already exists"},
        {"a connection string's password", "cannot connect with host=db password=s3cret port=5",
         "cannot connect with host=db password=*** port=5"},
        {"a password before a line feed", "password=s3cret\nnext", "password=***\\x0Anext"},
        {"long, cut with its length", longText,
         longText.substr(0, Morvane::kShownCharacters) + "... (" + std::to_string(longText.size()) + " characters)"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Morvane::shownServerMessage(c.text), c.shown);
        // An exception's what() ends at a NUL byte.
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(Morvane::errorText(std::runtime_error(c.text)), c.shown);
        }
    }
}

}  // namespace
