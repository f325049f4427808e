/*
 * Runs parseOlderRules over statement text and checks what it passes to a RecordingHandler and
 * which errors it raises. Each parameterized case gives the text, the full and multi flags, the
 * handleRule calls expected in order, and the SyntaxError message expected, if any. The three
 * suites cover whole statements, bracketed result sizes and parameter literals. The plain tests
 * cover errors that are not SyntaxErrors or that need more than one call. kDate2020, tf and rule
 * build the same JSON and line text that the handler is expected to record.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "parser/older_rule_parser.h"
#include "parser/syntax_error.h"
#include "recording_handler_support.h"

using parser_test::RecordingHandler;

namespace {

// Expected JSON for the quoted date '2020-01-01': the time fields are zero when the literal gives
// none.
const std::string kDate2020 =
    R"({"@type":"Date","year":2020,"month":1,"day":1,"hour":0,"minute":0,"second":0})";
// Expected JSON for a field reference: an empty table or field stays as an empty string, as in
// tf("", "x") for :x.
std::string tf(const std::string& table, const std::string& field) {
    return R"({"@type":"TableField","table":")" + table + R"(","field":")" + field + R"("})";
}
// Text of one recorded handleRule call for a single rule with no inputs or outputs; size defaults
// to 1, the value for a rule without brackets.
std::string rule(const std::string& name, const std::string& params, int size = 1) {
    return "handleRule names=[" + name + "] params=[" + params + "] inputs=[] outputs=[] sizes=[" +
           std::to_string(size) + "]";
}

// Start of the error for a bad bracketed size; the cases append the offending text, which runs
// from `[' to the end of the input when `]' is missing.
const char* const kSizeMessage =
    "Multi result value declaration can contain either a positive integer >0, or nothing at all for a dynamic "
    "result set: ";

// One row of the table: the statement, the two parser flags, and the expected calls and error.
struct OlderCase {
    std::string text;
    // Passed as the third argument of parseOlderRules; when true, stray text between rules is an
    // error rather than skipped.
    bool full;
    // Passed as the fourth argument; the rows show a `[n]' size kept only when both flags are
    // true, an error with full alone, and a size of 1 with multi alone.
    bool multi;
    std::vector<std::string> lines;  // the handler calls, in order (also those before an error)
    std::string error;               // the SyntaxError's message; empty when none
};

// Lets gtest print a failing row as its text and flags instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const OlderCase& c) {
    return os << c.text << " (full " << c.full << ", multi " << c.multi << ")";
}

class OlderSyntax : public ::testing::TestWithParam<OlderCase> {};

TEST_P(OlderSyntax, DeliversThroughTheHandler) {
    const OlderCase& c = GetParam();
    RecordingHandler handler;
    // Stays empty when nothing is thrown, so it compares equal to the empty error of rows that
    // expect success.
    std::string error;
    try {
        parseOlderRules(c.text, handler, c.full, c.multi);
    } catch (const SyntaxError& e) {
        error = e.message;
    }
    // Checked even after an error, because rules that came before the bad part have already been
    // delivered.
    EXPECT_EQ(handler.lines(), c.lines);
    EXPECT_EQ(error, c.error);
}

// With full off, anything that is not a capitalised name with `(' is skipped, so ":x" and
// "copy(:a)" give no calls and no error.
INSTANTIATE_TEST_SUITE_P(
    Statements, OlderSyntax,
    ::testing::Values(
        OlderCase{"Lookup('2020-01-01', :gender_source_value)", true, true,
                  {rule("Lookup", "[" + kDate2020 + "," + tf("", "gender_source_value") + "]")}, ""},
        OlderCase{"Lookup('2020-01-01', :gender_source_value)", false, false,
                  {rule("Lookup", "[" + kDate2020 + "," + tf("", "gender_source_value") + "]")}, ""},
        OlderCase{"DateAdd(:start, days=5)", true, true,
                  {rule("DateAdd", "[" + tf("", "start") + R"(,{"@type":"KeywordParameter","days":5}])")}, ""},
        OlderCase{"Copy(@person:person_id) Split([1, 2, 3])[3]", true, true,
                  {rule("Copy", "[" + tf("person", "person_id") + "]"), rule("Split", "[[1,2,3]]", 3)}, ""},
        OlderCase{"Copy(@person:person_id) Split([1, 2, 3])[3]", false, true,
                  {rule("Copy", "[" + tf("person", "person_id") + "]"), rule("Split", "[[1,2,3]]", 1)}, ""},
        OlderCase{"Copy(@person:person_id) Split([1, 2, 3])[3]", true, false,
                  {rule("Copy", "[" + tf("person", "person_id") + "]")},
                  "Found `[' for rule with multi-sized result, where it wasn't allowed"},
        OlderCase{"A(1) some text, and: more B(2)", false, false, {rule("A", "[1]"), rule("B", "[2]")}, ""},
        OlderCase{"A(1) some text B(2)", true, false, {rule("A", "[1]"), rule("B", "[2]")}, ""},
        OlderCase{"A(1) @x B(2)", false, false, {rule("A", "[1]"), rule("B", "[2]")}, ""},
        OlderCase{"A(1) @x B(2)", true, false, {rule("A", "[1]")}, "Expected an input filter, but it was never concluded"},
        OlderCase{"A(1) @x = B(2)", true, false, {rule("A", "[1]")}, "Misplaced `= ' when expecting `=>'"},
        OlderCase{"A(1) @x, :y", true, false, {rule("A", "[1]")}, "Expected an input filter, but it was never concluded"},
        OlderCase{":x", true, true, {}, "Expected an input filter, but it was never concluded"},
        OlderCase{":x", false, false, {}, ""},
        OlderCase{"copy(:a)", false, false, {}, ""},
        OlderCase{"", true, true, {}, ""},
        OlderCase{"Rule", true, true, {}, "Syntax error when parsing parameter name: Rule"},
        OlderCase{"Rule :a", true, true, {}, "Rule Rule lacks parameters"},
        OlderCase{"A(1) Rule_2x", false, false, {rule("A", "[1]")}, "Syntax error when parsing parameter name: Rule_2x"},
        OlderCase{"Rule(1) = 2", true, true, {}, "Misplaced `= ' when expecting `=>'"},
        OlderCase{"Rule(1)=", true, true, {}, std::string("Misplaced `=") + '\0' + "' when expecting `=>'"},
        OlderCase{"Rule(1) = 2", false, false, {rule("Rule", "[1]")}, ""}));

// Empty brackets and [0] both map to -1, a dynamic size. Only the first bracket counts, so [2][3]
// gives 2. An unclosed "[5" falls back to size 1 with no error.
INSTANTIATE_TEST_SUITE_P(
    ResultSizes, OlderSyntax,
    ::testing::Values(OlderCase{"Rule(1)[]", true, true, {rule("Rule", "[1]", -1)}, ""},
                      OlderCase{"Rule(1)[0]", true, true, {rule("Rule", "[1]", -1)}, ""},
                      OlderCase{"Rule(1) [12] ", true, true, {rule("Rule", "[1]", 12)}, ""},
                      OlderCase{"Rule(1)[2][3]", true, true, {rule("Rule", "[1]", 2)}, ""},
                      OlderCase{"Rule(1)[2] Next(2)", true, true, {rule("Rule", "[1]", 2), rule("Next", "[2]")}, ""},
                      OlderCase{"Rule(1)[2x]", true, true, {}, std::string(kSizeMessage) + "[2x]"},
                      OlderCase{"Rule(1)[5", true, true, {rule("Rule", "[1]")}, ""},
                      OlderCase{"Rule(1)[", true, true, {}, std::string(kSizeMessage) + "["},
                      OlderCase{"Rule(1)[x", true, true, {}, std::string(kSizeMessage) + "[x"},
                      // A size beyond 32 bits is refused, not wrapped.
                      OlderCase{"Rule(1)[99999999999]", true, true, {}, std::string(kSizeMessage) + "[99999999999]"},
                      OlderCase{"Rule(1)[2147483647]", true, true, {rule("Rule", "[1]", 2147483647)}, ""}));

// Keyword names keep every character before `=' except `=' itself, so "x = 5" gives the key "x "
// and "a=b=5" gives "ab". "a=" with no value adds no parameter.
INSTANTIATE_TEST_SUITE_P(
    Parameters, OlderSyntax,
    ::testing::Values(
        OlderCase{"Rule(x = 5)", true, true, {rule("Rule", R"([{"@type":"KeywordParameter","x ":5}])")}, ""},
        OlderCase{"Rule(a=b=5, k=[1])", true, true,
                  {rule("Rule", R"([{"@type":"KeywordParameter","ab":5},{"@type":"KeywordParameter","k":[1]}])")}, ""},
        OlderCase{"Rule(a=)", true, true, {rule("Rule", "[]")}, ""},
        OlderCase{"Rule()", true, true, {rule("Rule", "[]")}, ""},
        OlderCase{"Rule(1,) 2, 3)", true, true, {rule("Rule", "[1,2,3]")}, ""},
        OlderCase{"Rule(TRUE, FALSE,NULL)", true, true, {rule("Rule", "[true,false,null]")}, ""},
        OlderCase{"Rule(NULL", true, true, {}, "Expected to see `NULL'"},
        OlderCase{"Rule(NUL)", true, true, {}, "Expected to see `NULL'"},
        OlderCase{"Rule(TRUX)", true, true, {}, "Expected to see `TRUE'"},
        OlderCase{"Rule(FALSE", true, true, {}, "Expected to see `FALSE'"},
        OlderCase{"Rule(5", true, true, {}, "Never saw ending to integer when parsing: 5"},
        OlderCase{"Rule(-2.5", true, true, {}, "Never saw ending to float when parsing: -2.5"},
        OlderCase{"Rule(-)", true, true, {}, "Never saw ending to integer when parsing: -"},
        OlderCase{"Rule(\"abc", true, true, {}, "String was not finished: abc"},
        OlderCase{"Rule(\"a\\\"b", true, true, {}, "String was not finished: a\"b"},
        OlderCase{"Rule(\"abc\\", true, true, {}, "String was not finished: abc"},
        OlderCase{"Rule('2020", true, true, {}, "String was not finished: 2020"},
        OlderCase{"Rule('2023-13-01')", true, true, {}, "'2023-13-01' is no date of the calendar"},
        OlderCase{"Rule(/ab", true, true, {}, "String was not finished: ab"},
        OlderCase{"Rule(abc", true, true, {}, "String was not finished: abc"},
        OlderCase{"Rule(\"a\\\"b\\\\c\\n\", \"x,y\")", true, true, {rule("Rule", R"(["a\"b\\cn","x,y"])")}, ""},
        OlderCase{"R(12-3, 2020-01-01, -5, - 7, 1.5.3, 3.)", true, true, {rule("R", "[12,2020,-5,-7,1.5E0,3E0]")}, ""},
        OlderCase{"R([1, [2, :x], \"s\"], [])", true, true, {rule("R", "[[1,[2," + tf("", "x") + "],\"s\"],[]]")}, ""},
        OlderCase{"R(@person, @t:f, :f, @a:b:c, @x.y-z)", true, true,
                  {rule("R", "[" + tf("person", "") + "," + tf("t", "f") + "," + tf("", "f") + "," + tf("a", "bc") +
                                 "," + tf("x.y-z", "") + "]")},
                  ""},
        OlderCase{"R(/a+b/, /[0-9]{2}/)", true, true,
                  {rule("R", R"([{"@type":"Regex","regex":"a+b"},{"@type":"Regex","regex":"[0-9]{2}"}])")}, ""},
        // The text may end inside a list: the statement is delivered with what was read.
        OlderCase{"R(1, ", true, true, {rule("R", "[1]")}, ""},
        OlderCase{"R(\"a\"", true, true, {rule("R", "[\"a\"]")}, ""},
        OlderCase{"R(:x", true, true, {rule("R", "[" + tf("", "x") + "]")}, ""},
        OlderCase{"R([1, [2", true, true, {}, "Never saw ending to integer when parsing: 2"},
        OlderCase{"R([1, [:b", true, true, {rule("R", "[[1,[" + tf("", "b") + "]]]")}, ""}));

// A malformed pattern inside slashes must fail as a SyntaxError, but not as the unfinished-string
// error that a missing closing slash would give.
TEST(OlderSyntax, InvalidRegularExpressionIsASyntaxError) {
    RecordingHandler handler;
    try {
        parseOlderRules("Rule(/[/)", handler, true, true);
        FAIL() << "no error";
    } catch (const SyntaxError& e) {
        EXPECT_FALSE(e.message.empty());
        EXPECT_EQ(e.message.find("String was not finished"), std::string::npos);
    }
    EXPECT_TRUE(handler.lines().empty());
}

// Overflowing numbers raise std::out_of_range rather than SyntaxError. The same handler is reused,
// so the final single-line check also shows that the throwing calls recorded nothing.
TEST(OlderSyntax, NumbersBeyondRangeThrowOutOfRange) {
    RecordingHandler handler;
    EXPECT_THROW(parseOlderRules("R(99999999999999999999)", handler, true, true), std::out_of_range);
    EXPECT_THROW(parseOlderRules("R(-99999999999999999999)", handler, true, true), std::out_of_range);
    EXPECT_THROW(parseOlderRules("R(" + std::string(400, '9') + ".5)", handler, true, true), std::out_of_range);
    EXPECT_TRUE(handler.lines().empty());
    // The message names the literal and where it starts.
    try {
        parseOlderRules("R(1, 99999999999999999999)", handler, true, true);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        // Counted from 1: the literal starts at index 5 of "R(1, 9...", so the message says
        // character 6.
        EXPECT_EQ(std::string(e.what()), "Integer out of range: 99999999999999999999 at character 6");
    }
    // The exact signed 64-bit limits are still accepted.
    parseOlderRules("R(9223372036854775807, -9223372036854775808)", handler, true, true);
    EXPECT_EQ(handler.lines(), std::vector<std::string>{rule("R", "[9223372036854775807,-9223372036854775808]")});
}

// Deep nesting is refused with a SyntaxError instead of being followed without limit. 50 levels
// still parse, and the size check shows the refused call recorded nothing.
TEST(OlderSyntax, DeeplyNestedArraysAreRefused) {
    RecordingHandler handler;
    EXPECT_THROW(parseOlderRules("R(" + std::string(100000, '['), handler, true, true), SyntaxError);
    std::string fine = "R(" + std::string(50, '[') + "1" + std::string(50, ']') + ")";
    parseOlderRules(fine, handler, true, true);
    EXPECT_EQ(handler.lines().size(), 1u);
}

// The handler records each call before it throws on "Bad", so A and Bad are counted and C is never
// reached.
TEST(OlderSyntax, HandlerExceptionsPropagateAfterEarlierStatements) {
    struct Failing : RecordingHandler {
        void handleRule(const std::vector<std::string>& names, const std::vector<boost::json::array>& params,
                        const FieldInputMapper& in, const FieldOutputMapper& out, const std::vector<int>& sizes) override {
            RecordingHandler::handleRule(names, params, in, out, sizes);
            if (names.front() == "Bad") throw std::runtime_error("no such rule");
        }
    } handler;
    EXPECT_THROW(parseOlderRules("A(1) Bad(2) C(3)", handler, true, true), std::runtime_error);
    EXPECT_EQ(handler.lines().size(), 2u);
}

}  // namespace
