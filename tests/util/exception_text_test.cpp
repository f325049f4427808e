// The text a table's failure handler gives the exception it caught, whatever its kind.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "util/exception_text.h"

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

}  // namespace
