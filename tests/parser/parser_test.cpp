/*
 * Checks the current rule-text parser through parseText: printed golden trees, the exact first
 * error with its line:column position, recovery after errors, the nesting limit, node locations
 * and date literals. Tree cases compare printStatements output with expected strings; error cases
 * compare firstError(). Both parameterised cases carry full and multi flags, where full set to
 * false admits only rule statements and multi set to false refuses multi-result sizes. The last
 * tests cover parseToAst, which throws the formatted first error, and formatError, which renders a
 * header, the source line and a caret.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include "ast_printer_support.h"
#include "parser/front_end.h"
#include "parser/parser.h"
#include "parser/syntax_error.h"
#include "support/free_form_dates.h"
#include "util/date.h"

using namespace etl_parser;
using parser_test::parseText;
using parser_test::printStatements;

namespace {

// ---------------------------------------------------------------- golden trees

struct TreeCase {
    // Input text handed to parseText.
    const char* text;
    // Expected printed form of each top-level statement in order; empty for texts with no
    // statements.
    std::vector<std::string> statements;
    // When false, only rule statements are accepted, as the rules-only cases below rely on.
    bool full = true;
    // When false, a multi-result size such as "[2]" is an error.
    bool multi = true;
};

// Lets the test name a failing case by its text.
std::ostream& operator<<(std::ostream& os, const TreeCase& c) { return os << c.text; }

class TreeGolden : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeGolden, Matches) {
    const TreeCase& c = GetParam();
    auto outcome = parseText(c.text, c.full, c.multi);
    // Prints the first error so an unexpected failure shows where it happened.
    EXPECT_FALSE(outcome.hadError) << outcome.firstError();
    EXPECT_EQ(printStatements(*outcome.chain), c.statements);
}

// Precedence from tightest: unary, then * and /, then + - ++, then < <= > >=, then = and <>, then
// &&, then ||; binaries group left, so "1 <> 2 >= 3 <= 4 > 5" yields (<> 1 (> (<= (>= 2 3) 4) 5)).
// "[]" prints as size -1, redundant parentheses vanish, TRUE prints true, 2.5 prints 2.5E0,
// durations print seconds (30d = 30 × 86400 = 2592000) and a regex becomes a JSON object.
INSTANTIATE_TEST_SUITE_P(
    Expressions, TreeGolden,
    ::testing::Values(
        TreeCase{":a + :b * 2", {"Expr{(+ :a (* :b 2))}"}},
        TreeCase{":a - :b - :c", {"Expr{(- (- :a :b) :c)}"}},
        TreeCase{"-:a * 2", {"Expr{(* (- :a) 2)}"}},
        TreeCase{"!:a = 1", {"Expr{(= (! :a) 1)}"}},
        TreeCase{"(:a || :b) && :c", {"Expr{(&& (|| :a :b) :c)}"}},
        TreeCase{"X(Foo(1, key = :b)[2])", {"Rule{X(Foo(1, key=:b)[2])}"}},
        TreeCase{"[1, :a, Bar()]", {"Expr{[1, :a, Bar()]}"}},
        TreeCase{"X(@t:f, @t, :f)", {"Rule{X(@t:f, @t, :f)}"}},
        TreeCase{"1 * 2 + 3 < 4 = 5 && 6 || 7", {"Expr{(|| (&& (= (< (+ (* 1 2) 3) 4) 5) 6) 7)}"}},
        TreeCase{"1 ++ 2 * 3 - 4", {"Expr{(- (++ 1 (* 2 3)) 4)}"}},
        TreeCase{"1 <> 2 >= 3 <= 4 > 5", {"Expr{(<> 1 (> (<= (>= 2 3) 4) 5))}"}},
        TreeCase{"-(1 + 2) * 3", {"Expr{(* (- (+ 1 2)) 3)}"}},
        TreeCase{"!!TRUE", {"Expr{(! (! true))}"}},
        TreeCase{"X(:a - 5)", {"Rule{X((- :a 5))}"}},
        TreeCase{"X([], [[1], []])", {"Rule{X([], [[1], []])}"}},
        TreeCase{"X()[] Y()[4]", {"Rule{X()[-1]}", "Rule{Y()[4]}"}},
        TreeCase{"X(x = 1, 2)", {"Rule{X(x=1, 2)}"}},
        TreeCase{"X(((:a)))", {"Rule{X(:a)}"}},
        TreeCase{"X(30d, -2h)", {"Rule{X(Duration(30d=2592000), Duration(-2h=-7200))}"}},
        TreeCase{"X(\"s\", 2.5, TRUE, FALSE, NULL, -7)", {"Rule{X(\"s\", 2.5E0, true, false, null, -7)}"}},
        TreeCase{"X(/a+/)", {"Rule{X({\"@type\":\"Regex\",\"regex\":\"a+\"})}"}},
        TreeCase{"If (1 || :b) { }", {"If((|| 1 :b)){}"}}));

// One call with optional input and output fields is a Rule, as is a "||" chain of calls; calls
// joined by "=>" or "|" form a Pipeline; a non-call value with outputs is an Expr. An empty Else
// is dropped, Default may repeat and come in any order, and Fallback or Parallel print the output
// variable their blocks declare. The last four cases run with full set to false.
INSTANTIATE_TEST_SUITE_P(
    Statements, TreeGolden,
    ::testing::Values(
        TreeCase{"Foo(:a)", {"Rule{Foo(:a)}"}},
        TreeCase{":a, :b => Foo(1) => :c", {"Rule{:a, :b => Foo(1) => :c}"}},
        TreeCase{"Foo(:a) => :b, @t:c", {"Rule{Foo(:a) => :b, @t:c}"}},
        TreeCase{"A() || B() || C() => :x", {"Rule{A() || B() || C() => :x}"}},
        TreeCase{":a => A() => B() | C() => :x", {"Pipeline{:a => A() => B() | C() => :x}"}},
        TreeCase{"A() => B()", {"Pipeline{A() => B()}"}},
        TreeCase{"A() | B()", {"Pipeline{A() | B()}"}},
        TreeCase{"A()[2] => B()[] => :x", {"Pipeline{A()[2] => B()[-1] => :x}"}},
        TreeCase{":a + 1 => :b", {"Expr{(+ :a 1) => :b}"}},
        TreeCase{"5 => :b", {"Expr{5 => :b}"}},
        TreeCase{":a => :b", {"Expr{:a => :b}"}},
        TreeCase{":a => :b, @t:c", {"Expr{:a => :b, @t:c}"}},
        TreeCase{"@t:f => :g", {"Expr{@t:f => :g}"}},
        TreeCase{"@t => X()", {"Rule{@t => X()}"}},
        TreeCase{":a, + 1 => :b", {"Expr{(+ :a 1) => :b}"}},
        TreeCase{":a Foo()", {"Rule{Foo()}"}},
        TreeCase{"Foo(:a) => :b Bar(:b) => :c", {"Rule{Foo(:a) => :b}", "Rule{Bar(:b) => :c}"}},
        TreeCase{"If (:a = 1) { X() => :y } Else { Y() => :y }", {"If((= :a 1)){Rule{X() => :y}}Else{Rule{Y() => :y}}"}},
        TreeCase{"If (:a) { } Else { }", {"If(:a){}"}},
        TreeCase{"If (:a) { If (:b) { X() } Y() }", {"If(:a){If(:b){Rule{X()}}; Rule{Y()}}"}},
        TreeCase{"Switch (:a) { Case 1: X() => :y Default: Y() => :y }",
                 {"Switch(:a){Case 1: Rule{X() => :y}; Default: Rule{Y() => :y};}"}},
        TreeCase{"Switch (:a) { Case 1: Default: }", {"Switch(:a){Case 1: ; Default: ;}"}},
        TreeCase{"Switch (:a) { Default: X() Default: Y() Case 2: Z() }",
                 {"Switch(:a){Default: Rule{X()}; Default: Rule{Y()}; Case 2: Rule{Z()};}"}},
        TreeCase{"Switch (:a) { }", {"Switch(:a){}"}},
        TreeCase{"{ A() => :v } (:v) || { B() => :v } (:v)",
                 {"Fallback(v){Block{Rule{A() => :v}}(:v) || Block{Rule{B() => :v}}(:v)}"}},
        TreeCase{"{ A() } ++ { B() }", {"Parallel(){Block{Rule{A()}} ++ Block{Rule{B()}}}"}},
        TreeCase{"{ A() } (:v) ++ { B() } ++ { C() } (:v)",
                 {"Parallel(v){Block{Rule{A()}}(:v) ++ Block{Rule{B()}} ++ Block{Rule{C()}}(:v)}"}},
        TreeCase{"{ A() } || { B() } (:w)", {"Fallback(){Block{Rule{A()}} || Block{Rule{B()}}(:w)}"}},
        TreeCase{"{ }", {"Block{}"}},
        TreeCase{"", {}},
        TreeCase{"// nothing but a comment\n", {}},
        TreeCase{"First(:d) || Last(:e)", {"Rule{First(:d) || Last(:e)}"}, false},
        TreeCase{"A(1) B(2)[3]", {"Rule{A(1)}", "Rule{B(2)[3]}"}, false},
        TreeCase{"{ If (:a = 1) { X() } }", {"Block{If((= :a 1)){Rule{X()}}}"}, false},
        TreeCase{"{ :a + 1 => :b } (:b) || { C() }", {"Fallback(b){Block{Expr{(+ :a 1) => :b}}(:b) || Block{Rule{C()}}}"},
                 false}));

// ---------------------------------------------------------------- errors and their positions

struct ErrorCase {
    // Text handed to parseText.
    const char* text;
    // Compared with firstError(), the first recorded error as "line:column: message".
    const char* firstError;  // "line:column: message"
    bool full = true;
    bool multi = true;
};

// Lets the test name a failing case by its text.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.text; }

class ErrorPosition : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorPosition, FirstErrorIsReportedWhereExpected) {
    const ErrorCase& c = GetParam();
    auto outcome = parseText(c.text, c.full, c.multi);
    EXPECT_TRUE(outcome.hadError);
    EXPECT_EQ(outcome.firstError(), c.firstError);
}

// Positions are one-based: "Foo" fails at 1:4, one past its last character, while a bad date
// literal is reported at its opening quote, 1:3. A size of 2147483648, one past the largest 32-bit
// signed integer, is too large; "X()[2]" is refused only with multi set to false.
INSTANTIATE_TEST_SUITE_P(
    Expressions, ErrorPosition,
    ::testing::Values(
        ErrorCase{"X(Foo)", "1:7: Expected '(' after rule name 'Foo'"},
        ErrorCase{"Foo", "1:4: Expected '(' after rule name"},
        ErrorCase{"X(1,)", "1:6: Expected expression"},
        ErrorCase{"X(", "1:3: Expected expression"},
        ErrorCase{"X('2023-13-01')", "1:3: '2023-13-01' is no date of the calendar"},
        ErrorCase{"X('2023-02-30')", "1:3: '2023-02-30' is no date of the calendar"},
        ErrorCase{"X('2020-01-05 +02:00 CET')", "1:3: '2020-01-05 +02:00 CET' is no date of the calendar"},
        ErrorCase{"X('2021-W01-1')", "1:3: '2021-W01-1' is no date of the calendar"},
        ErrorCase{"X(1", "1:4: Expected ')' after arguments"},
        ErrorCase{"X()[0]", "1:7: Multi-result size must be positive"},
        ErrorCase{"X()[-2]", "1:8: Multi-result size must be positive"},
        ErrorCase{"X()[0", "1:6: Expected ']' after multi-result size"},
        ErrorCase{"X()[x]", "1:5: Expected number or ']' in multi-result specifier"},
        ErrorCase{"X()[2]", "1:5: Multi-sized results not allowed in this context", true, false},
        ErrorCase{"X()[2147483648]", "1:5: Multi-result size too large"},
        ErrorCase{"X(1 #)", "1:6: Unexpected character: #"},
        ErrorCase{"X(\"abc", "1:7: Unterminated string"},
        ErrorCase{"[1, 2", "1:6: Expected ']' after array elements"},
        ErrorCase{"(1 + 2", "1:7: Expected ')' after expression"},
        ErrorCase{":a +", "1:5: Expected expression"},
        ErrorCase{"X(k = )", "1:8: Expected expression"},
        ErrorCase{"If (1 || Foo()) { }", "1:9: Expected ')' after condition"},
        ErrorCase{"A()\n  B(1,)", "2:8: Expected expression"}));

// With full set to false, pipelines, expressions, If and Switch all fail with "Expected rule
// name". Else must be followed by a block, mixing "||" and "++" fails at the second joiner, and
// blocks joined by either must declare the same output variable.
INSTANTIATE_TEST_SUITE_P(
    Statements, ErrorPosition,
    ::testing::Values(
        ErrorCase{":a, => Foo()", "1:7: Expected rule name or expression"},
        ErrorCase{":a", "1:3: Expected rule name or expression"},
        ErrorCase{"A() || B() => C()", "1:15: Expected field reference"},
        ErrorCase{"A() | 5", "1:6: Expected rule name or expression"},
        ErrorCase{"A() => B() | :x", "1:14: Expected rule name after '|'"},
        ErrorCase{"A() || 5", "1:8: Expected rule name"},
        ErrorCase{"5 => 6", "1:6: Expected field reference"},
        ErrorCase{"}", "1:2: Expected rule name or expression"},
        ErrorCase{"A() => :b", "1:7: Expected rule name", false},
        ErrorCase{"A() || 5", "1:8: Expected rule name", false},
        ErrorCase{":a + 1", "1:1: Expected rule name", false},
        ErrorCase{"If (:a) { X() }", "1:1: Expected rule name", false},
        ErrorCase{"Switch (:a) { Case 1: X() }", "1:1: Expected rule name", false},
        ErrorCase{"If (:a) { } Else If (:b) { }", "1:18: Expected '{' before else-block"},
        ErrorCase{"If :a", "1:4: Expected '(' after 'If'"},
        ErrorCase{"If (:a { }", "1:9: Expected ')' after condition"},
        ErrorCase{"If (:a) X()", "1:9: Expected '{' before then-block"},
        ErrorCase{"If (:a) { X()", "1:14: Expected '}' after then-block"},
        ErrorCase{"If (:a) { } Else { X()", "1:23: Expected '}' after else-block"},
        ErrorCase{"Switch :a", "1:8: Expected '(' after 'Switch'"},
        ErrorCase{"Switch (:a { }", "1:13: Expected ')' after switch value"},
        ErrorCase{"Switch (:a) Case", "1:13: Expected '{' before switch body"},
        ErrorCase{"Switch (:a) { Case 1 X() }", "1:22: Expected ':' after case value"},
        ErrorCase{"Switch (:a) { Case 1:X() }", "1:21: Expected ':' after case value"},
        ErrorCase{"Switch (:a) { Default X() }", "1:23: Expected ':' after 'Default'"},
        ErrorCase{"Switch (:a) { X() }", "1:15: Expected 'Case' or 'Default' in switch"},
        ErrorCase{"Switch (:a) { Case 1: X()", "1:26: Expected '}' after switch body"},
        ErrorCase{"{ A()", "1:6: Expected '}'"},
        ErrorCase{"{ A() } (@t)", "1:10: Expected ':var' in block output declaration"},
        ErrorCase{"{ A() } (:v", "1:12: Expected ')' after block output declaration"},
        ErrorCase{"{ A() } (:v) || { B() } (:w)", "1:29: All blocks in '||' must declare the same output variable"},
        ErrorCase{"{ A() } (:v) ++ { B() } (:w)", "1:29: All blocks in '++' must declare the same output variable"},
        ErrorCase{"{ A() } || { B() } ++ { C() }", "1:22: Expected rule name or expression"},
        // A field list is never dropped without a word.
        ErrorCase{":a, :b => :c", "1:11: Expected rule name after '=>'"},
        ErrorCase{":a => 5", "1:7: Expected rule name after '=>'"},
        ErrorCase{":a => :b + 1", "1:7: Expected rule name after '=>'"},
        ErrorCase{":a => -1", "1:7: Expected rule name after '=>'"},
        ErrorCase{":a :b", "1:4: Expected '=>' after input fields"},
        ErrorCase{":a -5", "1:4: Expected '=>' after input fields"},
        ErrorCase{":a, :b 5", "1:8: Expected '=>' after input fields"}));

// A lexer error before any statement is begun raises the flag yet records no error, which
// parseToAst turns into the bare "Parse error".
TEST(Parser, ErrorTokenBeforeAnyCallbackOnlySetsTheFlag) {
    auto outcome = parseText("#A()");
    EXPECT_TRUE(outcome.hadError);
    EXPECT_TRUE(outcome.errors.empty());
}

// Parsing resumes at the next statement after each error, so four independent errors are found in
// order; what() carries the position while message holds only the text.
TEST(Parser, RecoveryFindsLaterIndependentErrors) {
    auto outcome = parseText("X(1,) Y(2,)\n:a => 5 Z(3");
    ASSERT_EQ(outcome.errors.size(), 4u);
    EXPECT_EQ(std::string(outcome.errors[0].what()), "1:6: Expected expression");
    EXPECT_EQ(std::string(outcome.errors[1].what()), "1:12: Expected expression");
    EXPECT_EQ(std::string(outcome.errors[2].what()), "2:7: Expected rule name after '=>'");
    EXPECT_EQ(std::string(outcome.errors[3].what()), "2:12: Expected ')' after arguments");
    EXPECT_EQ(outcome.errors[0].message, "Expected expression");
}

TEST(Parser, OnlyTheFirstErrorOfARunIsReported) {
    // Every further problem inside the same statement is swallowed until recovery.
    auto outcome = parseText("X(1 # $ ) % }");
    // Recovery may add reports for the stray '%' and '}', so only the first error is pinned.
    ASSERT_GE(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.firstError(), "1:6: Unexpected character: #");
    // Two bad characters inside one call still give exactly one error.
    auto errorsInOneCall = parseText("X(1 # $)");
    EXPECT_EQ(errorsInOneCall.errors.size(), 1u);
}

TEST(Parser, RulesOnlyModeStepsOverIfAndSwitch) {
    // Neither keyword starts a statement here and recovery stops at both: the parse must still end.
    for (const char* text : {"If", "Switch", "If If If", "Switch (:a) { Case 1: X() }", "If (:a) { X() } Else { Y() }",
                             "A() If B()", "{ A() } Switch"}) {
        // Rules-only mode, where If and Switch are no statement starters.
        auto outcome = parseText(text, false, true);
        EXPECT_TRUE(outcome.hadError) << text;
        EXPECT_EQ(outcome.errors.front().message, "Expected rule name") << text;
    }
    // After the keyword error, recovery resumes at the next call, so both rules survive.
    auto outcome = parseText("If A(1) Switch B(2)", false, true);
    ASSERT_EQ(outcome.chain->statements.size(), 2u);
    EXPECT_EQ(printStatements(*outcome.chain), (std::vector<std::string>{"Rule{A(1)}", "Rule{B(2)}"}));
}

// Each text nests 20000 or 5000 levels, or chains 100000 '+'; the parser must report "Nesting too
// deep" as its first error instead of exhausting the stack, so a flat chain of binary operators
// counts against the same limit.
TEST(Parser, DeepNestingIsRefusedNotOverflowed) {
    struct Case {
        std::string text;
    };
    std::string deep(20000, '(');
    std::vector<std::string> texts = {
        "X(" + deep + "1",
        std::string(20000, '{'),
        std::string(20000, '!') + "1",
        std::string(20000, '-') + "1",
        "X(" + std::string(20000, '[') + ")",
        "If (1) {" + std::string(5000, ' ') + [] {
            std::string s;
            // 5000 nested If blocks, after 5000 spaces that must not themselves count as depth.
            for (int i = 0; i < 5000; ++i) s += "If (1) {";
            return s;
        }(),
        [] {
            std::string s = "1";
            for (int i = 0; i < 100000; ++i) s += " + 1";
            return s;
        }(),
    };
    for (const std::string& text : texts) {
        auto outcome = parseText(text);
        EXPECT_TRUE(outcome.hadError);
        ASSERT_FALSE(outcome.errors.empty());
        EXPECT_EQ(outcome.errors.front().message, "Nesting too deep");
    }
    // Realistic depths stay well inside the limit.
    std::string nested = "X(";
    // Forty Y( calls inside X( make 41 levels closed by 41 parentheses, which must parse without
    // error.
    for (int i = 0; i < 40; ++i) nested += "Y(";
    nested += "1" + std::string(41, ')');
    EXPECT_FALSE(parseText(nested).hadError);
}

TEST(Parser, NodeLocations) {
    auto outcome = parseText("A()\n  :a + [1, :k] => :b\n{ X(k = 2) } || { }\nSwitch (:s) { Case 1: Default: }");
    ASSERT_FALSE(outcome.hadError) << outcome.firstError();
    const auto& stmts = outcome.chain->statements;
    ASSERT_EQ(stmts.size(), 4u);
    // The chain itself sits at the very start of the text.
    EXPECT_EQ(outcome.chain->location, (SourceLocation{1, 1, 0}));

    // The static_casts rely on the statement kinds the text is known to produce.
    auto expr = static_cast<ExprStmt*>(stmts[1].get());
    EXPECT_EQ(expr->location, (SourceLocation{2, 3, 6}));
    auto binary = static_cast<BinaryExpr*>(expr->expr.get());
    EXPECT_EQ(binary->location, (SourceLocation{2, 7, 10}));  // just after the '+'
    EXPECT_EQ(binary->left->location, (SourceLocation{2, 3, 6}));
    EXPECT_EQ(binary->right->location, (SourceLocation{2, 9, 12}));  // just after the '['
    // The output field :b starts at column 19, offset 4 + 18 = 22.
    EXPECT_EQ(expr->outputFields.front().location, (SourceLocation{2, 19, 22}));

    auto fallback = static_cast<FallbackStmt*>(stmts[2].get());
    EXPECT_EQ(fallback->kind, StmtKind::Fallback);
    EXPECT_EQ(fallback->location, (SourceLocation{3, 2, 26}));
    auto block = static_cast<BlockStmt*>(fallback->blocks[0].get());
    auto call = static_cast<RuleStmt*>(block->statements[0].get())->calls[0].get();
    EXPECT_EQ(call->location, (SourceLocation{3, 3, 27}));
    // The keyword argument "k = 2" is located at its name, column 5, offset 29.
    EXPECT_EQ(call->args[0]->location, (SourceLocation{3, 5, 29}));
    EXPECT_EQ(call->args[0]->kind, ExprKind::KeywordArg);

    auto sw = static_cast<SwitchStmt*>(stmts[3].get());
    EXPECT_EQ(sw->location, (SourceLocation{4, 1, 45}));
    ASSERT_EQ(sw->cases.size(), 2u);
    EXPECT_EQ(sw->cases[0].location, (SourceLocation{4, 15, 59}));
    // A Default case has no value.
    EXPECT_EQ(sw->cases[1].value, nullptr);
    EXPECT_EQ(sw->cases[1].location, (SourceLocation{4, 23, 67}));
}

// A date literal becomes a JSON object whose first key is "@type" set to "Date", with year, month
// and day as integers.
TEST(Parser, DateLiteralIsTheDateParameterObject) {
    auto outcome = parseText("X('2020-01-15')");
    ASSERT_FALSE(outcome.hadError);
    auto call = static_cast<RuleStmt*>(outcome.chain->statements[0].get())->calls[0].get();
    auto& value = static_cast<LiteralExpr*>(call->args[0].get())->value;
    ASSERT_TRUE(value.is_object());
    const auto& o = value.as_object();
    EXPECT_EQ(o.begin()->key(), "@type");
    EXPECT_EQ(o.at("@type"), "Date");
    EXPECT_EQ(o.at("year"), 2020);
    EXPECT_EQ(o.at("month"), 1);
    EXPECT_EQ(o.at("day"), 15);
}

// A date literal reads its text as a date cell does: the date the text says, or a parse error.
TEST(Parser, FreeFormDateLiteralsAreTheDateTheTextSaysOrAnError) {
    // A non-date must fail at column 3, naming its text; a date must convert to the Date type and
    // print as the case's read() form.
    for (const morvane_test::FreeFormDate& c : morvane_test::freeFormDates()) {
        SCOPED_TRACE(c.text);
        auto outcome = parseText("X('" + c.text + "')");
        if (!c.isDate()) {
            EXPECT_EQ(outcome.firstError(), "1:3: '" + c.text + "' is no date of the calendar");
            continue;
        }
        ASSERT_FALSE(outcome.hadError) << outcome.firstError();
        auto call = static_cast<RuleStmt*>(outcome.chain->statements[0].get())->calls[0].get();
        const auto& value = static_cast<LiteralExpr*>(call->args[0].get())->value;
        EXPECT_EQ(boost::json::value_to<Morvane::Date>(value).getString(), c.read());
    }
}

// Overflowing number literals throw std::out_of_range out of parseText instead of being recorded:
// 20 nines exceed the signed 64-bit maximum, 19 nines as a duration count exceed it as well, and
// 400 nines before ".5" exceed the range of double.
TEST(Parser, OutOfRangeLiteralsEndTheParse) {
    EXPECT_THROW(parseText("X(99999999999999999999)"), std::out_of_range);
    EXPECT_THROW(parseText("X(9999999999999999999d)"), std::out_of_range);
    EXPECT_THROW(parseText("X(" + std::string(400, '9') + ".5)"), std::out_of_range);
}

// ---------------------------------------------------------------- parse-to-tree entry and formatError

TEST(FrontEnd, ParseToAstReturnsTheTreeOrThrowsTheFormattedFirstError) {
    // On success the chain is returned directly.
    auto chain = parseToAst("A(1) => :x", true, false);
    ASSERT_EQ(chain->statements.size(), 1u);

    try {
        // Only the first of two errors is thrown, formatted with the source line and a caret under
        // column 6, five spaces in.
        parseToAst("A(1)\nB(2,) C(", true, true);
        FAIL() << "no error";
    } catch (const SyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), "2:6: Expected expression\nB(2,) C(\n     ^");
    }
    try {
        // With the flag set but no recorded error there is no position to show, only "Parse
        // error".
        parseToAst("#", true, true);
        FAIL() << "no error";
    } catch (const SyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), "Parse error");
    }
    // With multi set to false a size of 2 is an error and throws.
    EXPECT_THROW(parseToAst("A()[2]", true, false), SyntaxError);
    // With full set to false the output field after "=>" is an error and throws.
    EXPECT_THROW(parseToAst("A() => :x", false, true), SyntaxError);
}

// The caret line holds column - 1 spaces then '^'; column 0 leaves that line empty. A line number
// past the text shows its first line, and a '\r' before the newline stays in the shown line. The
// offset is 0 throughout, so only line and column steer the output.
TEST(FrontEnd, FormatError) {
    struct Case {
        SourceLocation location;
        const char* text;
        const char* expected;
    };
    for (const Case& c : {
             Case{{2, 5, 0}, "A()\nB(1, 2)\nC()", "2:5: m\nB(1, 2)\n    ^"},
             Case{{1, 1, 0}, "abc", "1:1: m\nabc\n^"},
             Case{{1, 0, 0}, "abc", "1:0: m\nabc\n"},
             Case{{1, 1, 0}, "", "1:1: m\n\n^"},
             Case{{9, 3, 0}, "first\nsecond", "9:3: m\nfirst\n  ^"},
             Case{{2, 1, 0}, "first\n", "2:1: m\nfirst\n^"},  // the line after the final '\n' is absent
             Case{{1, 2, 0}, "a\r\nb", "1:2: m\na\r\n ^"},
             Case{{3, 1, 0}, "a\n\n", "3:1: m\na\n^"},
             Case{{2, 1, 0}, "a\n\nb", "2:1: m\n\n^"},
         }) {
        // Each case formats the same message "m" at its own location.
        ParseError error("m", c.location);
        EXPECT_EQ(formatError(error, c.text), c.expected) << c.text;
    }
}

}  // namespace
