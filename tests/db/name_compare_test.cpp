#include "db/name_compare.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct Case {
    std::string_view a;
    std::string_view b;
    bool names;  // equalsIgnoreCase
    bool words;  // equalsIgnoringAsciiCase
};

// Both rules fold the ASCII letters and nothing else here (the tests run in the C locale): a fold
// by setting bit 0x20 would wrongly pair '@' with '`', '[' with '{' and '^' with '~'.
const Case kCases[] = {
    {"person", "PERSON", true, true},
    {"Person_Id", "pERSON_iD", true, true},
    {"", "", true, true},
    {"person", "persons", false, false},
    {"persons", "person", false, false},
    {"", "a", false, false},
    {"a@b", "a`b", false, false},
    {"[x]", "{x}", false, false},
    {"^", "~", false, false},
    {"col1", "COL1", true, true},
    {"col1", "col2", false, false},
    {"caf\xC9", "caf\xE9", false, false},
    {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true, true},
    {std::string_view("a\0b", 3), "a", false, false},
};

TEST(NameCompare, NamesAndWordsFoldAsciiLettersOnlyAndNeedEqualLengths) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "'" << c.a << "' vs '" << c.b << "'");
        EXPECT_EQ(Morvane::equalsIgnoreCase(c.a, c.b), c.names);
        EXPECT_EQ(Morvane::equalsIgnoringAsciiCase(c.a, c.b), c.words);
    }
}

}  // namespace
