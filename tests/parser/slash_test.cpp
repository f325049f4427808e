// A slash starts a regular expression; there is no division operator. Where a user writes one as
// a division, the error says what `/' starts and what divides, wherever the parse stops.
#include <gtest/gtest.h>

#include <string>

#include "ast_printer_support.h"

using parser_test::parseText;

namespace {

TEST(Slash, AsADivisionTheErrorNamesDivide) {
    const std::string advice =
        "`/' starts a regular expression (as in /^E1[0-4]/), it does not divide; to divide, write "
        "Divide(dividend, divisor), as in Divide(:k, 2)";
    struct Case {
        const char* text;
        std::string firstError;
    };
    const Case cases[] = {
        // The text ends inside what reads as a regular expression.
        {":k / 2", "1:7: Unterminated regular expression: " + advice},
        {"Add(:k / 2, 1)", "1:15: Unterminated regular expression: " + advice},
        // A second slash closes it: "/ :b /" is a regular expression after a field.
        {":a / :b / 2", "1:4: " + advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto outcome = parseText(c.text, true, true);
        EXPECT_TRUE(outcome.hadError);
        EXPECT_EQ(outcome.firstError(), c.firstError);
    }
    // A regular expression where one belongs still parses.
    EXPECT_FALSE(parseText(R"(Regex(/[0-9]+/))", true, true).hadError);
}

}  // namespace
