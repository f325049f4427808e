// Regular-expression parameters: compilation, matching on long input, and the JSON form.
#include "util/regexp.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>

namespace {

TEST(RegexpTest, CompilesEcmaScriptPatternsCaseSensitivelyWithSubMatches) {
    // The pattern text is kept as given, and groups are numbered from 1, so in "2020-05-17"
    // match[2] is "05".
    Morvane::Regexp regexp("^(\\d{4})-(\\d{2})");
    EXPECT_EQ(regexp.getPattern(), "^(\\d{4})-(\\d{2})");
    boost::smatch match;
    std::string text = "2020-05-17";
    ASSERT_TRUE(boost::regex_search(text, match, regexp.getRegex()));
    EXPECT_EQ(match[2].str(), "05");
    // Matching is case-sensitive: "abc" finds nothing in "ABC".
    EXPECT_FALSE(boost::regex_search(std::string("ABC"), Morvane::Regexp("abc").getRegex()));
    // An unbalanced parenthesis fails at construction with boost::regex_error, and the next check
    // shows that it can also be caught as std::runtime_error.
    EXPECT_THROW(Morvane::Regexp("a(b"), boost::regex_error);
    EXPECT_THROW(Morvane::Regexp("a(b"), std::runtime_error);
}

TEST(RegexpTest, LongInputNeverOverflowsTheStack) {
    // Two million "a" characters followed by one "b" make an input of 2,000,001 characters for
    // each pattern below.
    std::string text(2'000'000, 'a');
    text += "b";
    EXPECT_TRUE(boost::regex_match(text, Morvane::Regexp("[ac]*b").getRegex()));
    EXPECT_TRUE(boost::regex_match(text, Morvane::Regexp("^(a+)b$").getRegex()));
    // Backtracking beyond the matcher's memory limit is an ordinary exception, not a crash.
    EXPECT_THROW(boost::regex_match(text, Morvane::Regexp("(a|c)*b").getRegex()), std::runtime_error);
}

TEST(RegexpTest, JsonFormRoundTripsAndNamesAWrongType) {
    boost::json::value json = boost::json::value_from(Morvane::Regexp("[0-9]+"));
    // The JSON form is an object whose "@type" is "Regex", with the pattern under "regex".
    EXPECT_EQ(boost::json::serialize(json), R"({"@type":"Regex","regex":"[0-9]+"})");
    Morvane::Regexp back = boost::json::value_to<Morvane::Regexp>(json);
    EXPECT_EQ(back.getPattern(), "[0-9]+");
    EXPECT_TRUE(boost::regex_match(std::string("123"), back.getRegex()));

    try {
        // A wrong "@type" fails with std::out_of_range, and its message names both the type found
        // and the type expected.
        boost::json::value_to<Morvane::Regexp>(boost::json::parse(R"({"@type":"Date","regex":"a"})"));
        FAIL() << "expected std::out_of_range";
    } catch (std::out_of_range const& error) {
        EXPECT_STREQ(error.what(), "Object is `Date' expected `Regex'");
    }
    // A missing or non-string "regex" throws, and a pattern that does not compile throws
    // boost::regex_error, as the constructor does.
    EXPECT_THROW(boost::json::value_to<Morvane::Regexp>(boost::json::parse(R"({"@type":"Regex"})")), std::exception);
    EXPECT_THROW(boost::json::value_to<Morvane::Regexp>(boost::json::parse(R"({"@type":"Regex","regex":1})")),
                 std::exception);
    EXPECT_THROW(boost::json::value_to<Morvane::Regexp>(boost::json::parse(R"({"@type":"Regex","regex":"a(b"})")),
                 boost::regex_error);
}

}  // namespace
