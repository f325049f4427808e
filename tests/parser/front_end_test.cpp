// The rule-text front end: syntax selection, the current-syntax pipeline from text to handler
// calls, and the error text of a failed parse.
#include <gtest/gtest.h>

#include "support/test_support.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/etl_reader.h"
#include "lowering_support.h"
#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "parser/transformer.h"

using parser_test::RecordingHandler;
using parser_test::recordRules;

namespace {

using Lines = std::vector<std::string>;

// Recording-handler lines, spelled out piece by piece.
std::string tf(const std::string& field, const std::string& table = "") {
    // Builds the JSON the recording handler prints for a field reference. The table member
    // defaults to empty for a plain reference such as ":x", while tf("a", "t") matches "@t:a".
    return "{\"@type\":\"TableField\",\"table\":\"" + table + "\",\"field\":\"" + field + "\"}";
}

// Builds one expected handleRule line. Names, params and sizes are comma-joined lists with one
// entry per rule name, so a two-rule alternative such as "F,H" needs sizes "1,1". Inputs and
// outputs are written as field lists like ":a,:b".
std::string rule(const std::string& names, const std::string& params, const std::string& inputs = "",
                 const std::string& outputs = "", const std::string& sizes = "1") {
    return "handleRule names=[" + names + "] params=[" + params + "] inputs=[" + inputs + "] outputs=[" + outputs +
           "] sizes=[" + sizes + "]";
}

// Mark and JumpTo are ordinary rules whose single parameter is the label string, so control flow
// reaches the handler through handleRule like any other rule.
std::string mark(const std::string& label) { return rule("Mark", "[\"" + label + "\"]"); }
std::string jumpTo(const std::string& label) { return rule("JumpTo", "[\"" + label + "\"]"); }
// jumpIf("flag", "false", "endif_2") gives params=[[false,"endif_2"]] with ":flag" as both input
// and output. The value comes before the label, and the tested field is passed through unchanged.
std::string jumpIf(const std::string& field, const std::string& value, const std::string& label) {
    return rule("JumpIf", "[" + value + ",\"" + label + "\"]", ":" + field, ":" + field);
}

// ---------------------------------------------------------------- syntax selection

struct SelectionCase {
    // Rule text handed to usesNewSyntax.
    const char* text;
    // True when the text must be routed to the current syntax, false for the older one.
    bool current;
};

// Prints the text in quotes so gtest failure output names the case readably and an empty or
// trailing-space text stays visible.
std::ostream& operator<<(std::ostream& os, const SelectionCase& c) { return os << "\"" << c.text << "\""; }

class Selection : public ::testing::TestWithParam<SelectionCase> {};

// Detection is judged on the text alone; nothing is parsed here.
TEST_P(Selection, PicksTheSyntax) { EXPECT_EQ(etl_parser::usesNewSyntax(GetParam().text), GetParam().current); }

// For example, "Rule(:x -5)" stays with the older syntax because '-' directly before a digit reads
// as a signed number, while "Add(1, 2d)" switches because of the duration.
INSTANTIATE_TEST_SUITE_P(
    Examples, Selection,
    ::testing::Values(SelectionCase{"", false}, SelectionCase{"Lookup(:x, 5)", false}, SelectionCase{":x + 1", true},
                      SelectionCase{":x => Copy()", true}, SelectionCase{"A(1) || B(2)", true},
                      SelectionCase{"Add(1, 2d)", true}, SelectionCase{"Rule(:x -5)", false},
                      SelectionCase{"ReadElse(1)", true}, SelectionCase{"If", false}, SelectionCase{"Rule(5", false}));

// Cases are grouped by detection rule, each pairing a firing text with a near miss. ":a - 1"
// switches but ":a -1" does not, and a single '&' does not count as an operator. "A(\"5d\")"
// switches too, so the duration check also looks inside string literals.
INSTANTIATE_TEST_SUITE_P(
    EachRule, Selection,
    ::testing::Values(
        // comments and slashes
        SelectionCase{"A() // note", true}, SelectionCase{"A(/", false}, SelectionCase{"A(/x/)", false},
        SelectionCase{"A(/ :x)", true},
        // keywords, also at the end of a longer name, but only when followed by a non-alphanumeric
        SelectionCase{"If(", true}, SelectionCase{"If ", true}, SelectionCase{"Iff(", false},
        SelectionCase{"X(Else)", true}, SelectionCase{"Else", false}, SelectionCase{"Elsewhere(1)", false},
        SelectionCase{"Switch(", true}, SelectionCase{"Switch", false}, SelectionCase{"SwitchOn(1)", false},
        SelectionCase{"OnSwitch_(1)", true}, SelectionCase{"if (x)", false},
        // a field reference followed by an operator
        SelectionCase{"A(:a* 1)", true}, SelectionCase{"A(:a.b-c <2)", true}, SelectionCase{"A(:a >", true},
        SelectionCase{"A(:a = 1)", true}, SelectionCase{"A(:a && :b)", true}, SelectionCase{"A(:a & :b)", false},
        SelectionCase{"A(:a - 1)", true}, SelectionCase{"A(:a -1)", false}, SelectionCase{"A(:a -", false},
        SelectionCase{"A(:a  ", false}, SelectionCase{"A(:a", false}, SelectionCase{"A(:a :b + 1)", true},
        SelectionCase{"A(@t:a, 1)", false},
        // '!', '=>', '{', '|'
        SelectionCase{"A(!:a)", true}, SelectionCase{"A(!(1))", true}, SelectionCase{"A(!1)", false},
        SelectionCase{"A() => :b", true}, SelectionCase{"A(x = 1)", false}, SelectionCase{"{", true},
        SelectionCase{"A() | B()", true},
        // an operator followed by a field reference
        SelectionCase{"A(1 * :a)", true}, SelectionCase{"A(1 +\n:a)", true}, SelectionCase{"A(1 - :a)", true},
        SelectionCase{"A(1 * 2)", false}, SelectionCase{"A(1 +", false}, SelectionCase{"A(-:a)", true},
        SelectionCase{"A(1 -2)", false},
        // durations: a run of digits, a unit letter, nothing alphanumeric on either side
        SelectionCase{"A(5d)", true}, SelectionCase{"A(10h, 1)", true}, SelectionCase{"A(3m)", true},
        SelectionCase{"A(4s)", true}, SelectionCase{"A(2y)", true}, SelectionCase{"5d", true},
        SelectionCase{"A(5w)", false}, SelectionCase{"A(5dx)", false}, SelectionCase{"A(x5d)", false},
        SelectionCase{"A(5D)", false}, SelectionCase{"A(\"5d\")", true}, SelectionCase{"12", false}));

// Constants joined by arithmetic or ++ are an expression to compute; the older syntax has no
// operators.
INSTANTIATE_TEST_SUITE_P(
    ConstantExpressions, Selection,
    ::testing::Values(SelectionCase{"2 + 3", true}, SelectionCase{"2 * 3", true}, SelectionCase{"(2 - 1) * 4", true},
                      SelectionCase{"\"a\" ++ \"b\"", true}, SelectionCase{"1.5 * 2", true},
                      SelectionCase{"-(3)", true}, SelectionCase{"-3", false}, SelectionCase{"\"a\"", false},
                      SelectionCase{"2 = 3", false}, SelectionCase{"Lookup(1 + 2)", false},
                      SelectionCase{"2 + x", false}));

// ---------------------------------------------------------------- the worked examples, end to end

struct FrontEndCase {
    // Text given to recordRules with both the full-grammar and multi flags on.
    const char* text;
    // Exact handler lines expected, including any "throws:" line for an exception.
    Lines lines;
    // Rule names the recording handler reports as aggregating. With G listed, the chain ":a, :b =>
    // F() => G() => H() => :y" lets G write :y, and H then reads :y instead of the chain input.
    std::set<std::string> aggregating = {};
    // Rule names the recording handler reports as taking no input. Such a rule anywhere but first
    // in a "=>" chain makes the parse throw.
    std::set<std::string> noInput = {};
};

// Only the text is printed, which is enough to tell cases apart in failure output.
std::ostream& operator<<(std::ostream& os, const FrontEndCase& c) { return os << c.text; }

class FrontEnd : public ::testing::TestWithParam<FrontEndCase> {};

TEST_P(FrontEnd, DeliversTheStatements) {
    const FrontEndCase& c = GetParam();
    RecordingHandler::Options options;
    options.aggregating = c.aggregating;
    options.noInput = c.noInput;
    // The two true arguments turn on field lists outside blocks and multi-sized results, which
    // several cases below rely on.
    EXPECT_EQ(recordRules(c.text, true, true, options), c.lines);
}

// Each If draws two label numbers, else then endif, even without an Else, so a bare If jumps to
// endif_2. Both branch results go into one temporary, which a final Use hands on. A Switch numbers
// its endswitch label first, then each case and the default. Every branch, the last included, ends
// with a JumpTo to endswitch.
INSTANTIATE_TEST_SUITE_P(
    IfAndSwitch, FrontEnd,
    ::testing::Values(
        FrontEndCase{"If (:code = 1) { SetValue(10) } Else { SetValue(20) }",
                     {rule("Equal", "[" + tf("code") + ",1]", ":code", ":_tmp_1"), jumpIf("_tmp_1", "false", "else_1"),
                      rule("SetValue", "[10]", "", ":_tmp_2"), jumpTo("endif_2"), mark("else_1"),
                      rule("SetValue", "[20]", "", ":_tmp_2"), mark("endif_2"), rule("Use", "[" + tf("_tmp_2") + "]")}},
        FrontEndCase{"If (:flag) { SetValue(1) }",
                     {jumpIf("flag", "false", "endif_2"), rule("SetValue", "[1]"), mark("endif_2")}},
        FrontEndCase{"Switch (:code) { Case 1: SetValue(10) Case 2: SetValue(20) Default: SetValue(0) }",
                     {rule("Equal", "[1]", ":code", ":_tmp_1"), jumpIf("_tmp_1", "true", "case_2"),
                      rule("Equal", "[2]", ":code", ":_tmp_2"), jumpIf("_tmp_2", "true", "case_3"), jumpTo("default_4"),
                      mark("case_2"), rule("SetValue", "[10]", "", ":_tmp_3"), jumpTo("endswitch_1"), mark("case_3"),
                      rule("SetValue", "[20]", "", ":_tmp_3"), jumpTo("endswitch_1"), mark("default_4"),
                      rule("SetValue", "[0]", "", ":_tmp_3"), jumpTo("endswitch_1"), mark("endswitch_1"),
                      rule("Use", "[" + tf("_tmp_3") + "]")}},
        // A regular-expression case: Regex, then a test that its match is not empty.
        FrontEndCase{"Switch (:code) { Case /^E[0-9]+/: SetValue(1) Default: SetValue(0) }",
                     {rule("Regex", "[{\"@type\":\"Regex\",\"regex\":\"^E[0-9]+\"}]", ":code", ":_tmp_2"),
                      rule("GreaterThan", "[" + tf("_tmp_2") + ",\"\"]", ":_tmp_2", ":_tmp_1"),
                      jumpIf("_tmp_1", "true", "case_2"), jumpTo("default_3"), mark("case_2"),
                      rule("SetValue", "[1]", "", ":_tmp_3"), jumpTo("endswitch_1"), mark("default_3"),
                      rule("SetValue", "[0]", "", ":_tmp_3"), jumpTo("endswitch_1"), mark("endswitch_1"),
                      rule("Use", "[" + tf("_tmp_3") + "]")}}));

// In "|" steps after F, G and H are delivered together as one handleForEach. In a plain "=>" chain
// each step reads the chain's input, and only the last writes the target, unless an aggregating
// step takes over the output.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, FrontEnd,
    ::testing::Values(
        FrontEndCase{":x => F(1) | G() | H() => :y",
                     {rule("F", "[1]", ":x"), "handleForEach names=[G,H] params=[[],[]] outputs=[:y] sizes=[1,1]"}},
        FrontEndCase{":a => F() => G() => H() => :y",
                     {rule("F", "[]", ":a"), rule("G", "[]", ":a"), rule("H", "[]", ":a", ":y")}},
        FrontEndCase{":a, :b => F() => G() => H() => :y",
                     {rule("F", "[]", ":a,:b"), rule("G", "[]", ":a,:b", ":y"), rule("H", "[]", ":y")},
                     {"G"}},
        FrontEndCase{":a => F() => G() => H() => :y",
                     {"throws: `G' takes no input of its own, so it can only be the first step of a `=>' chain "
                      "\xE2\x80\x94 here it would discard everything piped into it. Put it first, or give it its own "
                      "logic line."},
                     {},
                     {"G"}}));

// A group with a result field opens handleFallbackBegin with that field's name, while "++" opens
// handleParallelBegin with none. Blocks are separated by handleBlockNext. Nested calls are lowered
// innermost first into temporaries. "[2]" gives size 2 and an empty "[]" gives -1. "*" binds
// tighter than "+", so Multiply runs first.
INSTANTIATE_TEST_SUITE_P(
    GroupsAndNestedCalls, FrontEnd,
    ::testing::Values(
        FrontEndCase{"{ A() => :v } (:v) || { B() => :v } (:v)",
                     {"handleFallbackBegin v", rule("A", "[]", "", ":v"), "handleBlockNext", rule("B", "[]", "", ":v"),
                      "handleFallbackEnd"}},
        FrontEndCase{"{ A() } ++ { B() }",
                     {"handleParallelBegin ", rule("A", "[]"), "handleBlockNext", rule("B", "[]"),
                      "handleParallelEnd"}},
        FrontEndCase{"{ :a => Trim() } (:res) || { :b => Upper() } (:res)",
                     {"handleFallbackBegin res", rule("Trim", "[]", ":a", ":res"), "handleBlockNext",
                      rule("Upper", "[]", ":b", ":res"), "handleFallbackEnd"}},
        FrontEndCase{"F(G(H(:x)), K(:y)[2]) => :out",
                     {rule("H", "[" + tf("x") + "]", "", ":_tmp_1"), rule("G", "[" + tf("_tmp_1") + "]", "", ":_tmp_2"),
                      rule("K", "[" + tf("y") + "]", "", ":_tmp_3", "2"),
                      rule("F", "[" + tf("_tmp_2") + "," + tf("_tmp_3") + "]", "", ":out")}},
        FrontEndCase{"F(G(:x), 2) || H(K(:y)[]) => :z",
                     {rule("G", "[" + tf("x") + "]", "", ":_tmp_1"), rule("K", "[" + tf("y") + "]", "", ":_tmp_2", "-1"),
                      rule("F,H", "[" + tf("_tmp_1") + ",2],[" + tf("_tmp_2") + "]", "", ":z", "1,1")}},
        FrontEndCase{":a + :b * 2 => :x",
                     {rule("Multiply", "[" + tf("b") + ",2]", "", ":_tmp_1"),
                      rule("Add", "[" + tf("a") + "," + tf("_tmp_1") + "]", "", ":x")}},
        FrontEndCase{"!:flag => :x", {rule("Not", "[]", ":flag", ":x")}}));

// The constructs that used to be dropped or refused late.
INSTANTIATE_TEST_SUITE_P(
    Mended, FrontEnd,
    ::testing::Values(FrontEndCase{":a => :b", {rule("Use", "[" + tf("a") + "]", ":a", ":b")}},
                      FrontEndCase{"@t:a => :b, :c", {rule("Use", "[" + tf("a", "t") + "]", "@t:a", ":b,:c")}},
                      FrontEndCase{"5 => :x", {rule("SetValue", "[5]", "", ":x")}},
                      FrontEndCase{"[1, \"a\"] => :x", {rule("SetValue", "[[1,\"a\"]]", "", ":x")}},
                      FrontEndCase{"2d => :x", {rule("SetValue", "[172800]", "", ":x")}},
                      FrontEndCase{"If (:a) { 1 } Else { 2 }",
                                   {jumpIf("a", "false", "else_1"), rule("SetValue", "[1]", "", ":_tmp_1"),
                                    jumpTo("endif_2"), mark("else_1"), rule("SetValue", "[2]", "", ":_tmp_1"),
                                    mark("endif_2"), rule("Use", "[" + tf("_tmp_1") + "]")}},
                      FrontEndCase{"Lookup(key = :a, n = 2) => :y",
                                   {rule("Lookup",
                                         "[{\"@type\":\"KeywordParameter\",\"key\":" + tf("a") +
                                             "},{\"@type\":\"KeywordParameter\",\"n\":2}]",
                                         "", ":y")}}));

// Temporaries and labels share counters that persist between texts, so numbering continues from
// one createRules call to the next.
TEST(FrontEnd, TemporariesAndLabelsCountOnAcrossTexts) {
    // Resetting first makes the numbers start at 1 no matter which tests ran earlier.
    etl_parser::Transformer::resetCountersForTesting();
    RecordingHandler handler;
    // One handler receives both texts, so its lines accumulate in call order.
    createRules("If (:a) { X() }", handler, true, true);
    createRules("If (:b) { Y(Z()) }", handler, true, true);
    // The second text's temporary is _tmp_3: the first text and the second's If used up 1 and 2.
    EXPECT_EQ(handler.lines(),
              (Lines{jumpIf("a", "false", "endif_2"), rule("X", "[]"), mark("endif_2"), jumpIf("b", "false", "endif_4"),
                     rule("Z", "[]", "", ":_tmp_3"), rule("Y", "[" + tf("_tmp_3") + "]"), mark("endif_4")}));
}

// ---------------------------------------------------------------- the older syntax and the flags

TEST(FrontEnd, OtherTextsGoToTheOlderSyntax) {
    // An empty text is routed to the older syntax and delivers nothing at all.
    EXPECT_EQ(recordRules(""), Lines{});
    // The older syntax still yields one handleRule with the field reference as a parameter.
    EXPECT_EQ(recordRules("Lookup(:x, 5)"), (Lines{rule("Lookup", "[" + tf("x") + ",5]")}));
    // '-' before a digit after a field reference stays with the older syntax, which passes over
    // whatever follows a value up to the next ','.
    EXPECT_EQ(recordRules("Rule(:x -5)"), (Lines{rule("Rule", "[" + tf("x") + "]")}));
    // A lone "If" has no following non-alphanumeric character, so it goes to the older syntax.
    // That syntax fails with its own message, no position and no parsingFailed line.
    EXPECT_EQ(recordRules("If"), (Lines{"throws: Syntax error when parsing parameter name: If"}));
}

// The first flag enables field lists outside blocks and the second allows multi-sized results.
// Blocks always read the whole grammar.
TEST(FrontEnd, FlagsChooseTheGrammar) {
    // Rules only: no field lists outside blocks; blocks always read the whole grammar.
    EXPECT_EQ(recordRules("A() || B(1)", false, false), (Lines{rule("A,B", "[],[1]", "", "", "1,1")}));
    // Position 1:1 is reported because the restricted grammar expects a rule name at the very
    // start.
    EXPECT_EQ(recordRules(":a => B()", false, false),
              (Lines{"parsingFailed", "throws: 1:1: Expected rule name\n:a => B()\n^"}));
    // The same field list is accepted once it sits inside a block, even with both flags off.
    EXPECT_EQ(recordRules("{ :a => B() => :c }", false, false), (Lines{rule("B", "[]", ":a", ":c")}));
    // Result sizes need multi.
    EXPECT_EQ(recordRules("A(1)[2] => :x", true, false),
              (Lines{"parsingFailed", "throws: 1:6: Multi-sized results not allowed in this context\nA(1)[2] => :x\n"
                                      "     ^"}));
}

// ---------------------------------------------------------------- failures

TEST(FrontEnd, AFailedParseDeliversNothingAndPointsAtTheError) {
    // The second line "B(1 2) => :y" fails at column 5, the stray '2', so the caret follows four
    // spaces. The line A() had already parsed, yet nothing is delivered except parsingFailed.
    EXPECT_EQ(recordRules("A() => :x\nB(1 2) => :y"),
              (Lines{"parsingFailed", "throws: 2:5: Expected ')' after arguments\nB(1 2) => :y\n    ^"}));
    // Only the first error is shown.
    EXPECT_EQ(recordRules("A( => :x\n:y => B("),
              (Lines{"parsingFailed", "throws: 1:6: Expected expression\nA( => :x\n     ^"}));
    // An error token before any callback: nothing to point at.
    EXPECT_EQ(recordRules("#A() => :b"), (Lines{"parsingFailed", "throws: Parse error"}));
}

// The refusal comes from the parser, so it carries a position and follows parsingFailed.
TEST(FrontEnd, ACallInAKeywordArgumentIsRefusedAtParseTime) {
    // Column 12 is the 'k' of "key": "A() " takes four columns and "Lookup(" seven more, so the
    // caret marks the keyword rather than the operator.
    EXPECT_EQ(recordRules("A() Lookup(key = :a + 1) => :y"),
              (Lines{"parsingFailed",
                     "throws: 1:12: The value of keyword argument `key' cannot be computed by a rule call or an "
                     "operator; compute it into a field first\nA() Lookup(key = :a + 1) => :y\n           ^"}));
    // The same refusal must hold wherever a keyword argument can appear: in a nested call, in a
    // list, in a pipeline step, in an If body, in a Switch subject and in a group. It also covers
    // '!', unary '-' and nested lists as values.
    for (const char* text : {"X(Y(k = Z(:a))) => :y", "LoopOver(all = [F()]) => :x", ":a => F() | G(k = !:b)",
                             "If (:a) { X(k = -:b) }", "Switch (X(k = Y())) { }", "{ X(k = [[Y()]]) } (:v)"}) {
        Lines lines = recordRules(text);
        // Asserted first so lines[1] is not read when fewer lines arrive.
        ASSERT_EQ(lines.size(), 2u) << text;
        EXPECT_EQ(lines[0], "parsingFailed") << text;
        EXPECT_NE(lines[1].find("cannot be computed by a rule call or an operator"), std::string::npos) << text;
    }
}

TEST(FrontEnd, LoweringAndHandlerErrorsPassThroughWithoutParsingFailed) {
    // A call nested in a list parameter parses but cannot be lowered, and the error surfaces
    // without a parsingFailed line.
    EXPECT_EQ(recordRules("A() Foo([Not(:x)]) => :y"), (Lines{"throws: Cannot lower expression of this type"}));

    // Records each rule before refusing, so the lines show how far delivery got when the exception
    // left.
    class Refusing : public RecordingHandler {
    public:
        void handleRule(const std::vector<std::string>& names, const std::vector<boost::json::array>& params,
                        const FieldInputMapper& in, const FieldOutputMapper& out, const std::vector<int>& sizes) override {
            RecordingHandler::handleRule(names, params, in, out, sizes);
            // Only a rule named "Bad" is refused; every other call passes through to the
            // recording.
            if (names.front() == "Bad") throw std::invalid_argument("no such rule");
        }
    } handler;
    // The handler's exception escapes createRules unchanged rather than being wrapped in a
    // SyntaxError.
    EXPECT_THROW(createRules("A() => :x Bad() => :y C() => :z", handler, true, true), std::invalid_argument);
    // Rules are delivered one by one as they are produced, so A and Bad arrive but C never does.
    EXPECT_EQ(handler.lines(), (Lines{rule("A", "[]", "", ":x"), rule("Bad", "[]", "", ":y")}));
}

// An integer too large for its type ends the parse with std::out_of_range, not a SyntaxError.
TEST(FrontEnd, NumbersBeyondTheirRangeEndTheParse) {
    RecordingHandler handler;
    // The overflow is caught whether the number stands alone, carries a duration unit or has an
    // output.
    EXPECT_THROW(createRules("X(99999999999999999999) => :y", handler, true, true), std::out_of_range);
    EXPECT_THROW(createRules("X(99999999999999999999d)", handler, true, true), std::out_of_range);
    EXPECT_THROW(createRules("X(99999999999999999999)", handler, true, true), std::out_of_range);
}

// ---------------------------------------------------------------- the logic texts of a real mapping document

const char* const kSampleLogic[] = {
    "Map by mapping person.person_source_value to patient. Find person.person_id by mapping encouters.patient to person.person_source_value.",
    "min(start) group by patient \nTake the earliest START per patient",
    "max(stop) group by patient \nTake the latest STOP per patient",
    "Lookup visit_occurrence_id using encounter",
    "When gender = \xE2\x80\x98M\xE2\x80\x99 then set gender_concept_id to 8507, \nwhen gender = \xE2\x80\x98""F\xE2\x80\x99 then set to 8532",
    "When race = \xE2\x80\x98WHITE\xE2\x80\x99 then set as 8527, \nwhen race = \xE2\x80\x98""BLACK\xE2\x80\x99 then set as 8516, \nwhen race = \xE2\x80\x98""ASIAN\xE2\x80\x99 then set as 8515, \notherwise set as 0",
    "When encounterclass is \xE2\x80\x98""emergency\xE2\x80\x99 or \xE2\x80\x98urgentcare\xE2\x80\x99 then set to 9203. \nWhen encounterclass is \xE2\x80\x98""ambulatory\xE2\x80\x99, \xE2\x80\x98wellness\xE2\x80\x99, or \xE2\x80\x98outpatient\xE2\x80\x99 then set to 9202. \nWhen encounterclass is \xE2\x80\x98inpatient\xE2\x80\x99 then set to 9201. \nOtherwise set to 0.",
};

// Each text either parses or fails with a SyntaxError; a current-syntax failure points at a line
// of the text with a caret. Every text is also forced through the current syntax.
void checkLogicText(const std::string& text) {
    // Each text is tried with rules only, then the full grammar, then the full grammar with
    // multi-sized results.
    for (auto [full, multi] : {std::pair{false, false}, {true, false}, {true, true}}) {
        RecordingHandler handler;
        try {
            // createRules picks the syntax itself, so either syntax may fail here.
            createRules(text, handler, full, multi);
        } catch (const SyntaxError& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << text;
            // A current-syntax failure must have delivered only parsingFailed, with no rule from
            // before the error.
            if (etl_parser::usesNewSyntax(text)) {
                EXPECT_EQ(handler.lines(), Lines{"parsingFailed"}) << text;
            }
        }

        RecordingHandler current;
        try {
            // parseRules forces the current syntax even for texts the selector would send to the
            // older one.
            etl_parser::parseRules(text, current, full, multi);
        } catch (const SyntaxError& e) {
            const std::string message = e.what();
            // The message must contain exactly two newlines, separating the heading, the quoted
            // text line and the caret line.
            size_t first = message.find('\n');
            size_t second = message.find('\n', first + 1);
            ASSERT_NE(second, std::string::npos) << message;
            EXPECT_EQ(message.find('\n', second + 1), std::string::npos) << message;
            // "line:column: message", the line itself, a caret under the column.
            unsigned line = 0, column = 0;
            // The heading must start with "line:column:". An error without a position, such as
            // "Parse error", fails this assertion.
            ASSERT_EQ(std::sscanf(message.c_str(), "%u:%u:", &line, &column), 2) << message;
            std::string shown = message.substr(first + 1, second - first - 1);
            std::string caret = message.substr(second + 1);
            // Columns count from 1, so column 6 puts five spaces before the caret.
            EXPECT_EQ(caret, std::string(column - 1, ' ') + "^") << message;
            std::string expectedLine;
            size_t start = 0;
            for (unsigned n = 1; n < line && start != std::string::npos; ++n) {
                start = text.find('\n', start);
                if (start != std::string::npos) ++start;
            }
            if (start != std::string::npos) expectedLine = text.substr(start, text.find('\n', start) - start);
            EXPECT_EQ(shown, expectedLine) << message;
            // As with createRules, a failed current-syntax parse delivers only parsingFailed.
            EXPECT_EQ(current.lines(), Lines{"parsingFailed"});
        }
    }
}

TEST(FrontEnd, SampleLogicTextsParseOrFailCleanly) {
    for (const char* text : kSampleLogic) checkLogicText(text);
    // The empty text goes through the same checks, including the forced current syntax.
    checkLogicText("");
}

TEST(FrontEnd, SampleDocumentHoldsExactlyTheTabledLogicTexts) {
    // Stops the test unless the fixture files are available.
    MORVANE_REQUIRE_FIXTURES();
    ETL etl;
    parseETL(MORVANE_FIXTURES_DIR "/riah/etl_specs_sample.json.gz", etl);
    std::set<std::string> read;
    // Collects each distinct logic text once. The set removes duplicates shared by several maps or
    // fields.
    auto add = [&](const std::string& logic) {
        // Texts that are empty or only whitespace are skipped, so they need no entry in
        // kSampleLogic.
        if (logic.find_first_not_of(" \t\r\n") != std::string::npos) read.insert(logic);
    };
    // Logic text is read from table-to-table maps, from each table map with its field maps, and
    // from every table and field of both databases.
    for (const auto* map : etl.getTableToTableMaps()) add(map->getLogic());
    for (const auto& [tableMap, fieldMaps] : etl.getTableMapToFieldToFieldMaps()) {
        add(tableMap->getLogic());
        for (const auto* fieldMap : *fieldMaps) add(fieldMap->getLogic());
    }
    for (const Database* db : {&etl.getSourceDb(), &etl.getCdmDb()}) {
        for (const Table* table : db->getTables()) {
            add(table->getLogic());
            for (const Field* field : table->getFields()) add(field->getLogic());
        }
    }
    // Set equality means the document adds no text beyond kSampleLogic and lacks none of its
    // entries.
    EXPECT_EQ(read, std::set<std::string>(std::begin(kSampleLogic), std::end(kSampleLogic)));
    // The texts read from the document are checked again, so any difference in line endings or
    // whitespace would be parsed as found.
    for (const auto& text : read) checkLogicText(text);
}

}  // namespace
