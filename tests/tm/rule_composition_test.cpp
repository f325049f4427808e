// Forms that compose the rule language's constructs, run through the path a run takes (in
// process, rule_composition_support.h) with one and four worker threads: a rule without input
// fields works on the values its body starts from, wherever it stands; an arrow whose logic reads
// another field of the row keeps the other arrows' values beside its own; a jump inside a branch
// keeps the value before it; a constant beside a Spawn is one value; a number reaches a text
// column as text; and the refusals and warnings name only what the text names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tm/rule_composition_support.h"

namespace {

using rule_composition::Arrow;
using rule_composition::Form;
using rule_composition::Outcome;
using Written = std::map<long long, std::vector<std::string>>;

// id, a, b, g, code, c: the codes d and e are in the vocabulary (d maps to four concepts, e to
// one), Q00 is not.
constexpr char const* kRows =
    "1,5,3,F,d,1;2\n"
    "2,-1,5,m,Q00,4\n"
    "3,6,6,F,e,7;x\n";

struct Case {
    Form form;
    Written written;
};

Form onAAndB(std::string what, std::string logic, std::string type = "INTEGER") {
    return {std::move(what), {{"a", ""}, {"b", ""}}, std::move(logic), std::move(type)};
}

void expectWritten(std::vector<Case> const& cases, std::string const& rows = kRows) {
    for (Case const& c : cases) {
        SCOPED_TRACE(c.form.what);
        for (int workers : {1, 4}) {
            SCOPED_TRACE("worker threads: " + std::to_string(workers));
            Outcome const outcome = rule_composition::run(c.form, rows, workers);
            EXPECT_FALSE(outcome.refused) << outcome.why;
            EXPECT_EQ(outcome.written, c.written) << outcome.log;
        }
    }
}

// A rule that reads the chain's values (Count, Sum, Max, Min) in field logic over two arrows works
// on the arrows' results at the start of every body, on the value of the statement before it, and
// after an If or Switch on the value of the path the row took; never on the condition.
TEST(RuleComposition, AnAggregateWorksOnTheValuesItsBodyStartsFrom) {
    Written const twoOrMinusOne = {{1, {"2"}}, {2, {"-1"}}, {3, {"2"}}};
    expectWritten({
        {onAAndB("a Then body", "If (:a > 0) { Count() } Else { SetValue(-1) }"), twoOrMinusOne},
        {onAAndB("an Else body", "If (:a < 0) { SetValue(-1) } Else { Count() }"), twoOrMinusOne},
        {onAAndB("a Then body two deep", "If (:a > 0) { If (:b > 0) { Count() } Else { SetValue(-2) } } Else { SetValue(-1) }"),
         twoOrMinusOne},
        {onAAndB("a block in a branch", "If (:a > 0) { { Count() } (:n) } Else { SetValue(-1) }"), twoOrMinusOne},
        {onAAndB("Then and Else bodies", "If (:a > 0) { Max() } Else { Min() }"), {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
        {onAAndB("a Case and a Default body", "Switch (:a) { Case 5: Sum() Default: Count() }"),
         {{1, {"8"}}, {2, {"2"}}, {3, {"2"}}}},
        {{"beside a named arrow", {{"a", ":a + 0 => :v"}, {"b", ""}}, "If (:v > 0) { Sum() } Else { Max() }"},
         {{1, {"8"}}, {2, {"5"}}, {3, {"12"}}}},
        {{"after an If without Else", {{"a", ":a + 0 => :v"}, {"b", ""}}, "If (:v > 100) { :v + 1 => :t }\nMax()"},
         {{1, {"5"}}, {2, {"5"}}, {3, {"6"}}}},
        {onAAndB("after a Switch without Default", "Switch (:a) { Case 6: SetValue(100) => :t }\nMax()"),
         {{1, {"5"}}, {2, {"5"}}, {3, {"100"}}}},
        {onAAndB("after a statement", "Sum() => :s\nIf (:s > 7) { :s + 100 } Else { Count() }"),
         {{1, {"108"}}, {2, {"1"}}, {3, {"112"}}}},
        {onAAndB("into a text column", "If (:a > 0) { Max() } Else { Min() }", "VARCHAR"),
         {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
        // Each row a Spawn made counts its own element beside a.
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)"}, {"a", ""}},
          "If (:a > 0) { Count() } Else { SetValue(-1) }", "VARCHAR"},
         {{1, {"2", "2"}}, {2, {"-1"}}, {3, {"2", "2"}}}},
    });
}

// A rule without input fields right after a statement that named a text works on that text alone,
// and its result is a text a later statement may join, though the arrows' values beside it are
// integers.
TEST(RuleComposition, AnAggregateAfterANamedTextIsAText) {
    auto onText = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"a", ""}, {"b", ""}, {"g", ":g ++ \"?\" => :t\n:a + 0"}}, std::move(logic), "VARCHAR"};
    };
    std::string const largest = ":t ++ \"\" => :x\nMax() => :u\n:u ++ \"!\"";
    Written const joined = {{1, {"F?!"}}, {2, {"m?!"}}, {3, {"F?!"}}};
    Written const negative = {{1, {"F?!"}}, {2, {"neg"}}, {3, {"F?!"}}};
    expectWritten({
        {onText("at the top level", largest), joined},
        {onText("named as the text it read", ":t ++ \"\" => :t\nMin() => :u\n:u ++ \"!\""), joined},
        {onText("after an aggregate over the arrows", "Max() => :m\n" + largest), joined},
        {onText("in a Then body", "If (:a > 0) { " + largest + " } Else { SetValue(\"neg\") }"), negative},
        {onText("in a Default body", "Switch (:a) { Case -1: SetValue(\"neg\") Default: " + largest + " }"), negative},
        {onText("in a block", "{ " + largest + " } (:w)"), joined},
        {onText("in a group's block", "{ :t ++ \"\" => :x\nMax() => :u } (:u) || { SetValue(\"none\") => :u } (:u)\n:u ++ \"!\""),
         joined},
    });
}

// A rule without input fields after a statement that names an array works on that array and is
// typed by its elements, not by the other fields the chain carries; the array keeps its elements.
TEST(RuleComposition, AnAggregateAfterANamedArrayWorksOnIt) {
    auto onC = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"c", std::move(logic)}}, "", "VARCHAR"};
    };
    std::string const split = ":c => Split(\";\") => :cs\n";
    Written const largest = {{1, {"2"}}, {2, {"4"}}, {3, {"x"}}};
    std::string const concepts = "VocabMap(\"ICD10\")[] => :cs\nMax()";
    expectWritten({
        {onC("on an arrow", split + "Max()"), largest},
        {onC("after an If that ran no branch", split + "If (:a > 100) { SetValue(\"big\") => :q }\nMax()"), largest},
        {onC("in a Then body", "If (:a > 0) { " + split + "Max() } Else { SetValue(\"n\") }"),
         {{1, {"2"}}, {2, {"n"}}, {3, {"x"}}}},
        {onC("in a block", "{ " + split + "Min() } (:m)\nUse(:m)"), {{1, {"1"}}, {2, {"4"}}, {3, {"7"}}}},
        {onC("in a group's block", "{ " + split + "Min() } (:m) || { SetValue(\"z\") } (:m)"),
         {{1, {"1"}}, {2, {"4"}}, {3, {"7"}}}},
        {onC("after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr)\n" + split + "Count()"),
         {{1, {"2", "2"}}, {2, {"1"}}, {3, {"2", "2"}}}},
        {onC("the array read after it", split + "Count()\nUse(:cs)"),
         {{1, {"[\"1\", \"2\"]"}}, {2, {"[\"4\"]"}}, {3, {"[\"7\", \"x\"]"}}}},
        {{"in the field's logic", {{"code", ""}}, "If (:code <> \"Q00\") { " + concepts + " } Else { SetValue(0) }"},
         {{1, {"5004"}}, {2, {"0"}}, {3, {"5005"}}}},
        {{"in a Default body of the field's logic", {{"code", ""}},
          "Switch (:code) { Case \"Q00\": SetValue(0) Default: " + concepts + " }"},
         {{1, {"5004"}}, {2, {"0"}}, {3, {"5005"}}}},
    });
}

// Max and Min over an array give one of its elements, of the elements' type: the text of a Split
// reaches a text rule or `++' after them, wherever they stand.
TEST(RuleComposition, MaxAndMinOverAnArrayGiveAValueOfItsElementsType) {
    std::string const split = ":c => Split(\";\") => :arr\n";
    std::string const largest = split + ":arr => Max() => :m\n:m ++ \".\"";
    auto onC = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"c", std::move(logic)}}, "", "VARCHAR"};
    };
    Written const dotted = {{1, {"2."}}, {2, {"4."}}, {3, {"x."}}};
    expectWritten({
        {onC("on an arrow", largest), dotted},
        {onC("Min, the array's name keeping the result", split + ":arr => Min()\n:arr => PostPad(3, \"-\")"),
         {{1, {"1--"}}, {2, {"4--"}}, {3, {"7--"}}}},
        {onC("over a copy of the array", split + ":arr => :cp\n:cp => Min() => :m\n:m ++ \".\""),
         {{1, {"1."}}, {2, {"4."}}, {3, {"7."}}}},
        {onC("in a Then body", "If (:a > 0) { " + largest + " } Else { SetValue(\"n\") }"),
         {{1, {"2."}}, {2, {"n"}}, {3, {"x."}}}},
        {onC("in an Else body", "If (:a < 0) { SetValue(\"n\") } Else { " + largest + " }"),
         {{1, {"2."}}, {2, {"n"}}, {3, {"x."}}}},
        {onC("in a Case body", "Switch (:b) { Case 3: " + largest + " Default: SetValue(\"n\") }"),
         {{1, {"2."}}, {2, {"n"}}, {3, {"n"}}}},
        {onC("in a Default body", "Switch (:b) { Case 100: SetValue(\"n\") Default: " + largest + " }"), dotted},
        {onC("in a block", "{ " + largest + " } (:w)\n:w ++ \"!\""), {{1, {"2.!"}}, {2, {"4.!"}}, {3, {"x.!"}}}},
        {onC("in a block of a group", "{ " + largest + " } (:w) || { SetValue(\"n\") } (:w)"), dotted},
        {onC("after a Spawn", ":c => Split(\";\") => :s\nSpawn(:s)\n" + largest),
         {{1, {"2.", "2."}}, {2, {"4."}}, {3, {"x.", "x."}}}},
        {{"in the field's logic", {{"c", ""}}, largest, "VARCHAR"}, dotted},
        {{"over concepts in the field's logic", {{"code", ""}}, "VocabMap(\"ICD10\")[] => :cs\n:cs => Max() => :m\n:m + 1"},
         {{1, {"5005"}}, {3, {"5006"}}}},
    });
}

// A block that ends the logic for the row (Break) names its variable all the same: the variable
// holds nothing where a later statement reads it, so the row is skipped there, as for a variable
// only a branch that did not run wrote; an empty block's name holds the value before it.
TEST(RuleComposition, ABlockThatEndsTheRowNamesAVariableThatHoldsNothing) {
    expectWritten({
        {{"read in a later Case", {{"a", "Switch (:g) { Case \"F\": { Break() } (:u) Case \"m\": :u + 1 }"}}, ""},
         {{1, {"5"}}, {3, {"6"}}}},
        {{"read after it", {{"g", "{ Break() } (:q)\n:q => PostPad(6)"}}, "", "VARCHAR"},
         {{1, {"F"}}, {2, {"m"}}, {3, {"F"}}}},
        {{"read in the Else", {{"a", "If (:a = -1) { { Break() } (:t) } Else { :t => Map([[5, 50]]) }"}}, ""},
         {{2, {"-1"}}}},
        {{"an empty block's name read in the Else", {{"a", "If (:a = -1) { { } (:t) } Else { :t => Map([[5, 50]]) }"}}, ""},
         {{2, {"-1"}}}},
        {{"read in the field's logic", {{"a", "If (:a > 0) { { Break() } (:x) } Else { :a + 1 => :x }\n:a + 1000"}}, ":x + 0"},
         {{2, {"0"}}}},
        {{"in a Case body of the field's logic", {{"a", ""}}, "Switch (:a) { Case 5: { Break() } (:u) Default: :u + 1 }"},
         {{1, {"5"}}}},
    });
    // The name is typed by the value the block's statements leave, not by the one before it (an
    // array, a text): a statement after the block that reads it is accepted, and does not run.
    struct Before {
        std::string what, text;
    };
    std::vector<Before> const befores = {
        {"after an array", ":g => Split(\";\") => :arr\n"},
        {"after a text", "Use(:g) => :s\n"},
    };
    for (std::string const end : {"Break()", "JumpTo(\"__end__\")"}) {
        std::string const block = "{ :a + 1\n" + end + " } (:x)\n0 + :x";
        for (Before const& before : befores) {
            std::string const form = end + " " + before.what;
            expectWritten({
                {{"at the top level, " + form, {{"a", before.text + block}}, ""}, {{1, {"6"}}, {2, {"0"}}, {3, {"7"}}}},
                {{"in a Then, " + form, {{"a", before.text + "If (:a > -100) { " + block + " }"}}, ""},
                 {{1, {"6"}}, {2, {"0"}}, {3, {"7"}}}},
                {{"in a Case, " + form,
                  {{"a", before.text + "Switch (:g) { Case \"F\": " + block + " Default: SetValue(9) }"}}, ""},
                 {{1, {"6"}}, {2, {"9"}}, {3, {"7"}}}},
                {{"in a Default, " + form,
                  {{"a", before.text + "Switch (:g) { Case \"m\": SetValue(9) Default: " + block + " }"}}, ""},
                 {{1, {"6"}}, {2, {"9"}}, {3, {"7"}}}},
                {{"in the field's logic, " + form, {{"a", ""}, {"g", ""}}, before.text + block},
                 {{1, {"6"}}, {2, {"0"}}, {3, {"7"}}}},
            });
        }
    }
}

// The same in field logic over several arrows, where no one value stands before the block: the
// block's name holds nothing where a later statement reads it (the row is skipped there), and the
// logic a Break or a jump to the end ends keeps the last value it made. (a, b: 5, 3; -1, 5; 6, 6.)
TEST(RuleComposition, ABlockThatEndsTheRowOverSeveralArrowsNamesAVariableThatHoldsNothing) {
    expectWritten({
        {onAAndB("first in the logic, ended by a jump to the end",
                 "{ SetValue(3)\nJumpTo(\"__end__\") } (:u)\n:u => Map([[5, 50], [6, 60]])"),
         {{1, {"3"}}, {2, {"3"}}, {3, {"3"}}}},
        {onAAndB("first in the logic, a named value before the Break", "{ :a + :b => :t\nBreak() } (:u)\n:u + 1"),
         {{1, {"8"}}, {2, {"4"}}, {3, {"12"}}}},
        {onAAndB("in a Then body", "If (:a > 0) { { :a, :b => Sum() => :t\nBreak() } (:u) }\n:u + 1"),
         {{1, {"8"}}, {3, {"12"}}}},
        {onAAndB("in a Then body, the Else jumping to the end",
                 "If (:a >= 5) { { :a, :a => Sum() => :t\nBreak() } (:u) } Else { Max()\nJumpTo(\"__end__\") }\n:a, :u => Sum() => :u"),
         {{1, {"10"}}, {2, {"5"}}, {3, {"12"}}}},
        {onAAndB("in a Then body that never runs, nothing before the Break",
                 "If (:a > 100) { { Break() } (:u) }\nIf (:a = 5) { :u + 1 } Else { Max() }"),
         {{2, {"5"}}, {3, {"6"}}}},
        {onAAndB("in the Else, read in the Then", "If (:a = -1) { { Max()\nBreak() } (:t) } Else { :t + 1 }"),
         {{2, {"5"}}}},
        {onAAndB("in a Case body, read in the Default", "Switch (:a) { Case 5: { SetValue(7)\nBreak() } (:u) Default: :u + 1 }"),
         {{1, {"7"}}}},
        {onAAndB("in a block", "{ { Count()\nBreak() } (:u) } (:w)\n:u + :w"), {{1, {"2"}}, {2, {"2"}}, {3, {"2"}}}},
        {onAAndB("in a block of a group", "{ { :a + 1 => :t\nBreak() } (:u)\n:u + 1 => :x } (:x) || { SetValue(0) => :x } (:x)"),
         {{1, {"6"}}, {2, {"0"}}, {3, {"7"}}}},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)"}, {"a", ""}},
          "{ Count()\nBreak() } (:u)\n:u + 1", "VARCHAR"},
         {{1, {"2", "2"}}, {2, {"2"}}, {3, {"2", "2"}}}},
    });
}

// After a mark only a jump reaches, a field or a variable is what the jump left: a statement the
// jump passed by that named it anew (a date here) does not retype it, so `:a + 1' adds to the
// integer (a: 5, -1, 6; b: 3, 5, 6). A later branch of an If sees it as the condition left it.
// A Switch there starts its branches from the value at the mark, not from the text column its
// condition brings in: the JumpIfNot tests a (-1) and goes past `:a - :v'.
TEST(RuleComposition, AStatementAJumpPassesByDoesNotRetypeAVariableAfterTheMark) {
    std::string const jump = "JumpTo(\"L1\")\n:a => AsDate() => :a\nMark(\"L1\")\n:a + 1";
    std::string const variable = ":a + 0 => :x\nSetValue(2)\nJumpTo(\"L1\")\n:x => AsDate() => :x\nMark(\"L1\")\n:x + 1";
    auto onC = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"c", std::move(logic)}}, "", "VARCHAR"};
    };
    Written const added = {{1, {"6"}}, {2, {"0"}}, {3, {"7"}}};
    expectWritten({
        {onC("a column, at the top", jump), added},
        {onC("a variable, at the top", variable), added},
        {onC("in a Then body", "If (:b > 0) { " + jump + " }"), added},
        {onC("in an Else body", "If (:b < 0) { SetValue(\"n\") } Else { " + jump + " }"), added},
        {onC("in a Case body", "Switch (:b) { Case 3: " + jump + " Default: :a + 100 }"),
         {{1, {"6"}}, {2, {"99"}}, {3, {"106"}}}},
        {onC("in a Default body", "Switch (:b) { Case 100: SetValue(\"n\") Default: " + jump + " }"), added},
        {onC("in a block", "{ " + jump + " } (:w)"), added},
        {onC("in a block of a group", "{ " + jump + " } (:w) || { SetValue(9) } (:w)"), added},
        {onC("after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr)\n" + jump),
         {{1, {"6", "6"}}, {2, {"0"}}, {3, {"7", "7"}}}},
        {onC("the Else after a Then that named it a date", "If (:b > 4) { :a => AsDate() => :a } Else { :a + 1 }"),
         {{1, {"6"}}, {2, {"1969-12-31 23:59:59"}}, {3, {"1970-01-01 00:00:06"}}}},
        {{"in the field's logic", {{"a", ""}, {"b", ""}}, variable, "VARCHAR"}, added},
    });
    std::string const inner =
        "Switch (:a) { Case 5: :a => AssertNot([NULL]) => :v Case -1: Switch (:g) { Case \"m\": { JumpIfNot(7, \"L3\")\n"
        ":a - :v\nMark(\"L3\")\nSetValue(50) } (:v) } }";
    auto onA = [](std::string what, std::string logic) { return Form{std::move(what), {{"a", std::move(logic)}}, ""}; };
    Written const tested = {{1, {"5"}}, {2, {"50"}}, {3, {"6"}}};
    expectWritten({
        {onA("a Switch after a Case's mark, at the top", inner), tested},
        {onA("in a Then body", "If (:b > 0) { " + inner + " }"), tested},
        {onA("in an Else body", "If (:b < 0) { SetValue(0) } Else { " + inner + " }"), tested},
        {onA("in a Case body", "Switch (:code) { Case \"Q00\": " + inner + " Default: :a + 0 }"), tested},
        {onA("in a Default body", "Switch (:b) { Case 100: SetValue(0) Default: " + inner + " }"), tested},
        {onA("in a block", "{ " + inner + " } (:u)"), tested},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr)\n:a + 0\n" + inner}}, ""},
         {{1, {"5", "5"}}, {2, {"50"}}, {3, {"6", "6"}}}},
    });
    // A column mapped in place (a, an integer, made a text) and a rule a jump in a block passes by
    // that works on it: a lone block starts from the text and gives it; the first block of a group
    // starts from no value, gives none, and the next block gives the group's. A copy of the column
    // does not take it back to the table's type for a later read either.
    struct Mapped {
        std::string what, text;
        std::vector<std::string> values;  // rows 1 to 3
    };
    std::string const passed = "{ JumpTo(\"L3\")\nPostPad(6)\nMark(\"L3\") } (:p)";
    std::vector<Mapped> const mapped = {
        {"a lone block", ":a => AsString()\n" + passed, {"5", "-1", "6"}},
        {"a lone block, its value read after it", ":a => AsString()\n" + passed + "\n:p ++ \"!\"", {"5!", "-1!", "6!"}},
        {"the first block of a group", ":a => AsString()\n" + passed + " || { SetValue(\"z\") } (:p)", {"z", "z", "z"}},
        {"a copy, then the column", ":a => AsString()\n:a => :p\n:a => PostPad(6, \"x\")", {"5xxxxx", "-1xxxx", "6xxxxx"}},
        {"a copy in a block, then the column", ":a => AsString()\n{ :a => :p } (:q)\n:a => PostPad(6, \"x\")",
         {"5xxxxx", "-1xxxx", "6xxxxx"}},
    };
    for (Mapped const& m : mapped) {
        auto onG = [&m](std::string where, std::string logic) {
            return Form{m.what + ", " + std::move(where), {{"g", std::move(logic)}}, "", "VARCHAR"};
        };
        // b is 3, 5 and 6.
        expectWritten({
            {onG("at the top", m.text), {{1, {m.values[0]}}, {2, {m.values[1]}}, {3, {m.values[2]}}}},
            {onG("in a Then body", "If (:b > 0) { " + m.text + " }"),
             {{1, {m.values[0]}}, {2, {m.values[1]}}, {3, {m.values[2]}}}},
            {onG("in a Case body", "Switch (:b) { Case 3: " + m.text + " Default: SetValue(\"d\") }"),
             {{1, {m.values[0]}}, {2, {"d"}}, {3, {"d"}}}},
        });
    }
}

// An arrow whose logic reads another field of the row runs in the field's chain, after that field;
// the field's logic still works on one result per arrow, whichever rule without input made the
// value the arrow names.
TEST(RuleComposition, AnArrowThatReadsAnotherFieldKeepsTheOtherArrows) {
    std::string const readsPerson = "GetCDMFieldValue(:person_id) => :p\n:a + :p";
    std::vector<Arrow> const arrows = {{"a", readsPerson}, {"b", ":b + 0"}};
    expectWritten({
        {{"Sum", arrows, "Sum()"}, {{1, {"9"}}, {2, {"6"}}, {3, {"15"}}}},
        {{"Count", arrows, "Count()"}, {{1, {"2"}}, {2, {"2"}}, {3, {"2"}}}},
        {{"Max", arrows, "Max()"}, {{1, {"6"}}, {2, {"5"}}, {3, {"9"}}}},
        {{"a third arrow", {{"a", readsPerson}, {"b", ":b + 0"}, {"id", ":id + 10"}}, "Sum()"},
         {{1, {"20"}}, {2, {"18"}}, {3, {"28"}}}},
        {{"two arrows that read it", {{"a", readsPerson}, {"b", "GetCDMFieldValue(:person_id) => :q\n:b + :q"}}, "Sum()"},
         {{1, {"10"}}, {2, {"8"}}, {3, {"18"}}}},
        {{"NumberOfResults", {{"a", "NumberOfResults(:person_id) => :n\n:a + :n"}, {"b", ""}}, "Sum()"},
         {{1, {"9"}}, {2, {"5"}}, {3, {"13"}}}},
        {{"an If in the arrow", {{"a", "GetCDMFieldValue(:person_id) => :p\nIf (:a > 0) { :a + :p } Else { SetValue(0) }"}, {"b", ""}},
          "Sum()"},
         {{1, {"9"}}, {2, {"5"}}, {3, {"15"}}}},
        {{"an If in the field's logic", arrows, "If (:a > 0) { Sum() } Else { Count() }"},
         {{1, {"9"}}, {2, {"2"}}, {3, {"15"}}}},
        {{"as SetValue does", {{"a", "SetValue(1) => :p\n:a + :p"}, {"b", ":b + 0"}}, "Sum()"},
         {{1, {"9"}}, {2, {"5"}}, {3, {"13"}}}},
        // Such an arrow reads its own columns, not what another arrow's logic left in one of that
        // name (here a, which the arrow from c maps in place).
        {{"another arrow maps a column it reads", {{"c", ":a => Map([[5, 50], [6, 60]])"}, {"b", "NumberOfResults(:id) => :n\n:a + 1000"}},
          "Sum()"},
         {{1, {"1055"}}, {2, {"998"}}, {3, {"1066"}}}},
        {{"a group's variable read after the group, another arrow mapping the column its Switch tests",
          {{"c", ":a => Map([[5, 50], [6, 60]])"},
           {"b", "Switch (:a) { Case 5: { :a + 1 => :x\nNumberOfResults(:id) } (:w) || { } (:w)\n:x + 1 }"}},
          "SetValue(2)"},
         {{2, {"2"}}, {3, {"2"}}}},
        // A variable it names that another arrow names too is its own: the other arrow keeps its value.
        {{"both arrows name v", {{"a", "Switch (:g) { Case \"F\": :a + 0 => :v Default: NumberOfResults(:id) }"}, {"b", ":b + 100 => :v"}},
          "Sum()"},
         {{1, {"108"}}, {2, {"106"}}, {3, {"112"}}}},
    });
}

// A jump inside a branch goes on with the value before it, as at the top level: the statements it
// passes by give nothing, and the branch's value is what ran before the jump.
TEST(RuleComposition, AJumpInABranchKeepsTheValueBeforeIt) {
    auto onG = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"g", std::move(logic)}}, "", "VARCHAR"};
    };
    Written const fOrM = {{1, {"F"}}, {2, {"m"}}, {3, {"F"}}};
    expectWritten({
        {onG("JumpTo in a Then body", "If (:g = \"F\") { JumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\"m\") }"),
         fOrM},
        {onG("a statement before it",
             "If (:g = \"F\") { :g ++ \"!\" => :x\nJumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\"m\") }"),
         {{1, {"F!"}}, {2, {"m"}}, {3, {"F!"}}}},
        {onG("a rule without input before it",
             "If (:g = \"F\") { SetValue(\"y\")\nJumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\"m\") }"),
         {{1, {"y"}}, {2, {"m"}}, {3, {"y"}}}},
        {onG("JumpIf in a Then body",
             "If (:g <> \"q\") { :g => JumpIf(\"F\", \"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\"m\") }"),
         {{1, {"F"}}, {2, {"x"}}, {3, {"F"}}}},
        {onG("JumpTo in an Else body", "If (:g = \"m\") { SetValue(\"x\") } Else { JumpTo(\"done\") SetValue(\"y\") Mark(\"done\") }"),
         {{1, {"F"}}, {2, {"x"}}, {3, {"F"}}}},
        {onG("JumpTo in a Case body",
             "Switch (:g) { Case \"F\": JumpTo(\"done\") SetValue(\"y\") Mark(\"done\") Default: SetValue(\"d\") }"),
         {{1, {"F"}}, {2, {"d"}}, {3, {"F"}}}},
        {onG("JumpIfNot in a Default body",
             "Switch (:g) { Case \"m\": SetValue(\"x\") Default: :g => JumpIfNot(\"Q\", \"done\") SetValue(\"y\") Mark(\"done\") }"),
         {{1, {"F"}}, {2, {"x"}}, {3, {"F"}}}},
        {onG("a block", "{ JumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } (:w)\nUse(:w)"), fOrM},
        {onG("a statement after the If",
             "If (:g = \"F\") { :g ++ \" \" => :x\nJumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\" m\") }\nTrim()"),
         fOrM},
        {onG("a jump to the end",
             "If (:g = \"F\") { :g ++ \"!\" => :x\nJumpTo(\"__end__\") } Else { SetValue(\"m\") }\nSetValue(\"after\") => :y\n:y ++ \".\""),
         {{1, {"F!"}}, {2, {"after."}}, {3, {"F!"}}}},
        // A block's name read inside it after a jump there is the variable as it was before the
        // block; the jump's value lands in the name after the block only.
        {onG("a block whose name it reads after a JumpIf",
             ":g ++ \"x\" => :t\n{ :a => JumpIf(1, \"L1\")\nMark(\"L1\")\n:t => :t } (:t)\nUse(:t)"),
         {{1, {"Fx"}}, {2, {"mx"}}, {3, {"Fx"}}}},
        {onG("a group's block whose name it reads after a JumpIf",
             ":g ++ \"x\" => :t\n{ :a => JumpIf(1, \"L1\")\nMark(\"L1\")\n:t => :t } (:t) || { SetValue(\"z\") } (:t)"),
         {{1, {"Fx"}}, {2, {"mx"}}, {3, {"Fx"}}}},
        {{"in the field's logic", {{"g", ""}},
          "If (:g = \"F\") { JumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\"m\") }", "VARCHAR"},
         fOrM},
    });
}

// A JumpIf goes on with the value it tested, wherever it stands: a rule without input fields after
// its mark works on that value alone, also in a block of a group, whose chain reads a variable
// named before the group by name only.
TEST(RuleComposition, AJumpIfGivesTheValueItTestedInEveryBody) {
    std::string const tested = ":t => JumpIf(0, \"L2\")\nMark(\"L2\")\nSum() => :t";
    std::string const passedBy = ":t => JumpIfNot(6, \"L2\")\nSetValue(100)\nMark(\"L2\")\nSum() => :t";
    Written const largest = {{1, {"5"}}, {2, {"5"}}, {3, {"6"}}};
    Written const largestOr100 = {{1, {"5"}}, {2, {"5"}}, {3, {"100"}}};
    expectWritten({
        {onAAndB("at the top", "Max() => :t\n" + tested), largest},
        {onAAndB("in a Then body", "Max() => :t\nIf (:a <> 0) { " + tested + " }"), largest},
        {onAAndB("in a Default body", "Max() => :t\nSwitch (:a) { Case 0: SetValue(0) Default: " + tested + " }"), largest},
        {onAAndB("in a block", "Max() => :t\n{ " + tested + " } (:t)"), largest},
        {onAAndB("in a fallback group's block", "Max() => :t\n{ } (:t) || { " + tested + " } (:t)"), largest},
        {onAAndB("in a fallback group's first block", "Max() => :t\n{ " + tested + " } (:t) || { SetValue(0) => :t } (:t)"),
         largest},
        {onAAndB("right after it, in a group's block",
                 "Max() => :t\n{ } (:t) || { :t => JumpIf(0, \"L2\")\nSum() => :t\nMark(\"L2\") } (:t)"),
         largest},
        {onAAndB("passing a statement by, in a group's block", "Max() => :t\n{ } (:t) || { " + passedBy + " } (:t)"),
         largestOr100},
        {onAAndB("in a Then body in a group's block",
                 "Max() => :t\n{ } (:t) || { If (:a <> 0) { " + tested + " } } (:t)"),
         largest},
        {onAAndB("in a parallel group's block", "Max() => :t\n{ " + tested + " } (:t) ++ { :b + 0 => :t } (:t)", "VARCHAR"),
         {{1, {"[5, 3]"}}, {2, {"[5, 5]"}}, {3, {"[6, 6]"}}}},
        {{"in a group's block of an arrow", {{"a", ":b + 1 => :t\n{ } (:t) || { " + tested + " } (:t)"}}, ""},
         {{1, {"4"}}, {2, {"6"}}, {3, {"7"}}}},
        {{"in a group's block of an arrow, into the field's logic", {{"a", ":b + 1 => :t\n{ } (:t) || { " + tested + " } (:t)"}, {"b", ""}},
          "Sum()"},
         {{1, {"7"}}, {2, {"11"}}, {3, {"13"}}}},
    });
}

// A branch's constant beside a Spawn in a sibling branch is one value, and a number the field's
// logic gives reaches a text column as its text, as an arrow's does.
TEST(RuleComposition, AValueBesideASpawnOrIntoATextColumnIsWrittenAsItIs) {
    std::string const spawnOrZero = "If (:code <> \"Q00\") { VocabMap(\"ICD10\")[] => :c\nSpawn(:c) } Else { SetValue(0) }";
    Written const concepts = {{1, {"5001", "5002", "5003", "5004"}}, {2, {"0"}}, {3, {"5005"}}};
    expectWritten({
        {{"Spawn in a Then body, a constant in the Else, integer column", {{"code", ""}}, spawnOrZero}, concepts},
        {{"Spawn in a Then body, a constant in the Else, text column", {{"code", ""}}, spawnOrZero, "VARCHAR"}, concepts},
        {{"Spawn in a Case body", {{"code", ""}},
          "Switch (:code) { Case \"Q00\": SetValue(0) Default: VocabMap(\"ICD10\")[] => :c\nSpawn(:c) }"},
         concepts},
        {onAAndB("Count into a text column", "Count()", "VARCHAR"), {{1, {"2"}}, {2, {"2"}}, {3, {"2"}}}},
        {onAAndB("a named Sum then an If, into a text column", "Sum() => :s\nIf (:s > 5) { :s + 1 }", "VARCHAR"),
         {{1, {"9"}}, {2, {"4"}}, {3, {"13"}}}},
        // Where the rule with the result size runs, its results are one array, as before.
        {{"a result size without Spawn", {{"code", ""}}, "VocabMap(\"ICD10\")[]", "VARCHAR"},
         {{1, {"[5001, 5002, 5003, 5004]"}}, {3, {"[5005]"}}}},
    });
}

// A rule that reads one field or variable and names no output leaves its result in it, whatever the
// rule; every other field a statement reads stays readable after it.
TEST(RuleComposition, ARuleReadingOneVariableLeavesItsResultInIt) {
    std::string const minutes = ":b => Hours() => :o\n:o => AsMinutes()";
    expectWritten({
        {{"read after it", {{"b", minutes + "\n:o + 1"}}, ""}, {{1, {"181"}}, {2, {"301"}}, {3, {"361"}}}},
        {{"read by the field's logic", {{"a", minutes}}, "Use(:o)"}, {{1, {"180"}}, {2, {"300"}}, {3, {"360"}}}},
        {{"tested by a JumpIf in the field's logic", {{"a", minutes}}, ":o => JumpIf(180, \"L1\")\nSetValue(0)\nMark(\"L1\")"},
         {{1, {"180"}}, {2, {"0"}}, {3, {"0"}}}},
        {onAAndB("an arrow's value in the field's logic", ":a => Minutes()\n:a + 0"),
         {{1, {"300"}}, {2, {"-60"}}, {3, {"360"}}}},
        {{"a rule that maps the value, as before", {{"g", ":g ++ \"  \" => :s\n:s => Trim()\n:s ++ \"|\""}}, "", "VARCHAR"},
         {{1, {"F|"}}, {2, {"m|"}}, {3, {"F|"}}}},
        {{"an expression, then another column", {{"g", ":g ++ :g\n:c => Regex(/[0-9]/) => :q"}}, "", "VARCHAR"},
         {{1, {"1"}}, {2, {"4"}}, {3, {"7"}}}},
        {onAAndB("an aggregate, then an arrow's variable", "Sum()\n:a + 0"), {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
    });
}

// A variable a rule mapped in place keeps what the rule left in it after a later statement that
// reads no field (a named SetValue, an If whose branch did not run).
TEST(RuleComposition, AVariableMappedInPlaceKeepsItsNewValueAfterARuleWithoutInput) {
    std::string const seconds = ":a => AsDate() => :dt\n:dt => SecondFromDate()\n";
    std::string const plusOne = seconds + "SetValue(1) => :one\n:dt + :one";
    Written const secondsPlusOne = {{1, {"6"}}, {2, {"60"}}, {3, {"7"}}};
    expectWritten({
        {{"on an arrow, after an If that ran no branch", {{"a", seconds + "If (:b > 100) { SetValue(2) }"}}, ""},
         {{1, {"5"}}, {2, {"59"}}, {3, {"6"}}}},
        {{"on an arrow", {{"a", plusOne}}, ""}, secondsPlusOne},
        {{"in a Then body", {{"a", "If (:b > 0) { " + plusOne + " }"}}, ""}, secondsPlusOne},
        {{"in a block", {{"a", "{ " + plusOne + " } (:w)\nUse(:w)"}}, ""}, secondsPlusOne},
        {{"in a group's block", {{"a", "{ " + plusOne + " } (:w) || { SetValue(0) } (:w)"}}, ""}, secondsPlusOne},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)\n" + plusOne}}, ""},
         {{1, {"6", "6"}}, {2, {"60"}}, {3, {"7", "7"}}}},
        {{"in the field's logic", {{"a", ""}}, plusOne}, secondsPlusOne},
    });
}

// The value of logic whose last rule maps the one variable it reads in place is that variable, not
// the variable named last before it.
TEST(RuleComposition, LogicEndingInARuleOverOneVariableGivesThatVariable) {
    std::string const seconds = ":a => AsDate() => :dt\n:b => Seconds() => :o\n:dt + :o => :du\n:dt => SecondFromDate()";
    Written const secondsOfA = {{1, {"5"}}, {2, {"59"}}, {3, {"6"}}};
    expectWritten({
        {{"an arrow's result, summed by the field's logic", {{"b", seconds}}, "Sum()"}, secondsOfA},
        {{"in a Then body", {{"b", "If (:b > 0) { " + seconds + " }"}}, "Sum()"}, secondsOfA},
        {{"in a block", {{"b", "{ " + seconds + " } (:w)\nUse(:w)"}}, "Sum()"}, secondsOfA},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)\n" + seconds}}, "Sum()"},
         {{1, {"5", "5"}}, {2, {"59"}}, {3, {"6", "6"}}}},
        {{"the field's own logic", {{"a", ""}, {"b", ""}}, seconds}, secondsOfA},
    });
}

// A later branch of an If or Switch sees the fields as the condition left them, and the statements
// after a JumpTo's mark as the JumpTo left them: a rule an earlier branch ran, or a statement the
// jump passed by, changed nothing there.
TEST(RuleComposition, ABranchSeesTheFieldsAsTheConditionLeftThem) {
    std::string const dateOrTest =
        "Switch (:a) { Case 5: :a => AsDate() Default: :a => JumpIfNot(6, \"L1\")\nSetValue(\"x\")\nMark(\"L1\") }";
    Written const dateOrValue = {{1, {"1970-01-01 00:00:05"}}, {2, {"-1"}}, {3, {"x"}}};
    std::string const passed = ":b => :v\nJumpTo(\"L3\")\n:g => :x\nMark(\"L3\")";
    Written const bValues = {{1, {"3"}}, {2, {"5"}}, {3, {"6"}}};
    expectWritten({
        {{"a Case maps a column in place, the Default tests it", {{"a", dateOrTest}}, "", "VARCHAR"}, dateOrValue},
        {{"a Then maps it, the Else compares it", {{"a", "If (:a = 5) { :a => AsString() } Else { If (:a > 0) { SetValue(\"pos\") } }"}},
          "", "VARCHAR"},
         {{1, {"5"}}, {2, {"-1"}}, {3, {"pos"}}}},
        {{"a JumpIfNot without input first in an Else", {{"a", "If (:g = \"m\") { :b + 0 => :v } Else { JumpIfNot(5, \"L1\")\nSetValue(0)\nMark(\"L1\") }"}},
          ""},
         {{1, {"0"}}, {2, {"5"}}, {3, {"6"}}}},
        {{"in a block", {{"a", "{ " + dateOrTest + " } (:w)\nUse(:w)"}}, "", "VARCHAR"}, dateOrValue},
        {{"in the field's logic", {{"a", ""}}, dateOrTest, "VARCHAR"}, dateOrValue},
        // The statements a JumpTo passes by change nothing after its mark either.
        {{"a JumpTo passes a text by", {{"a", passed}}, ""}, bValues},
        {{"a JumpTo passes a text by, in a Then body", {{"a", "If (:a <> 0) { " + passed + " }"}}, ""}, bValues},
        {{"a JumpTo passes a text by, in a block", {{"a", "{ " + passed + " } (:w)\nUse(:w)"}}, ""}, bValues},
        {{"a JumpTo passes a text by, read by the field's logic", {{"a", passed}}, "Switch (:v) { }"}, bValues},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x) => :e\nIf (:e = \"7\") { :e => AsInt() } Else { :e ++ \"!\" }"}},
          "", "VARCHAR"},
         {{1, {"1!", "2!"}}, {2, {"4!"}}, {3, {"7", "x!"}}}},
    });
}

// A conversion of NULL or of text that is no date gives NULL to a named output, also where the
// output held an earlier value.
TEST(RuleComposition, AConversionThatGivesNothingLeavesNoEarlierValueInItsOutput) {
    expectWritten({
        {{"AsDate of text that is no date", {{"a", ":a => AsDate() => :t\n:g => AsDate() => :t\nUse(:t)"}}, "", "VARCHAR"},
         {{1, {"NULL"}}, {2, {"NULL"}}, {3, {"NULL"}}}},
    });
    // NULL into a conversion, where its named output held a value before.
    std::string const rows = "1,,3,F,d,1\n";
    Written const nullWritten = {{1, {"NULL"}}};
    for (int workers : {1, 4}) {
        for (Form const& form : {Form{"AsDate of NULL", {{"b", ":b => AsDate() => :t\n:a => AsDate() => :t\nUse(:t)"}}, "", "VARCHAR"},
                                 Form{"AsInt of NULL", {{"b", ":b + 1 => :t\n:a => AsInt() => :t\nUse(:t)"}}, ""},
                                 Form{"AsFloat of NULL", {{"b", ":b + 1 => :t\n:a => AsFloat() => :t\nUse(:t)"}}, "", "VARCHAR"}}) {
            SCOPED_TRACE(form.what + ", worker threads: " + std::to_string(workers));
            Outcome const outcome = rule_composition::run(form, rows, workers);
            EXPECT_FALSE(outcome.refused) << outcome.why;
            EXPECT_EQ(outcome.written, nullWritten) << outcome.log;
        }
    }
}

// JumpIf and JumpIfNot written without an input filter test the chain's value, wherever it stands.
TEST(RuleComposition, AJumpIfWithoutInputTestsTheChainsValue) {
    expectWritten({
        {{"on an arrow", {{"a", "JumpIfNot(5, \"L1\")\nSetValue(0)\nMark(\"L1\")"}}, ""},
         {{1, {"0"}}, {2, {"-1"}}, {3, {"6"}}}},
        {{"after a statement", {{"a", ":a + 1\nJumpIf(6, \"L1\")\nSetValue(0)\nMark(\"L1\")"}}, ""},
         {{1, {"6"}}, {2, {"0"}}, {3, {"0"}}}},
        // The arrow's own value, not every field its logic names.
        {{"on an arrow whose logic reads another field", {{"a", "JumpIfNot(5, \"L1\")\n:b + 100\nMark(\"L1\")"}}, ""},
         {{1, {"103"}}, {2, {"-1"}}, {3, {"6"}}}},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)\nJumpIf(\"1\", \"L1\")\nSetValue(\"z\")\nMark(\"L1\")"}}, "",
          "VARCHAR"},
         {{1, {"1", "z"}}, {2, {"z"}}, {3, {"z", "z"}}}},
        {onAAndB("in a Then body of the field's logic", "Sum() => :s\nIf (:a > 0) { JumpIfNot(8, \"L1\") SetValue(0) Mark(\"L1\") }"),
         {{1, {"0"}}, {2, {"4"}}, {3, {"12"}}}},
    });
    // Over one value per arrow it is told which to test.
    for (int workers : {1, 4}) {
        Outcome const outcome = rule_composition::run(onAAndB("two arrows", "JumpIf(1, \"L1\")\nMark(\"L1\")"), kRows, workers);
        EXPECT_TRUE(outcome.refused);
        EXPECT_NE(outcome.why.find("JumpIf without an input filter tests the chain's value, and here the chain holds 2 "
                                   "values"),
                  std::string::npos)
            << outcome.why;
    }
}

// A variable an arrow names holds nothing in its field's logic where the row's path passed by the
// statement that names it (a jump, a Break, a jump to the end): the arrow's result is the value the
// path left, and the variable is not.
TEST(RuleComposition, AVariableAJumpPassedByHoldsNothingInTheFieldsLogic) {
    expectWritten({
        {{"a JumpTo past it", {{"b", "JumpTo(\"L1\")\n:a => :v\nMark(\"L1\")"}}, ":v + 0"}, {}},
        {{"a JumpTo past it, the arrow's result", {{"b", "JumpTo(\"L1\")\n:a => :v\nMark(\"L1\")"}}, "Sum()"},
         {{1, {"3"}}, {2, {"5"}}, {3, {"6"}}}},
        {{"a JumpIf past it", {{"a", "JumpIf(5, \"L1\")\n:b => :v\nMark(\"L1\")"}}, ":v, :v => Max()"},
         {{2, {"5"}}, {3, {"6"}}}},
        {{"a JumpTo in a Then past it", {{"b", "If (:a > 0) { JumpTo(\"L1\") }\n:a => :v\nMark(\"L1\")"}}, ":v + 0"},
         {{2, {"-1"}}}},
        {{"a Break in a Case", {{"a", "Switch (:g) { Case \"F\": Break() Default: :b => :x }"}},
          ":x => Map([[5, 50], [6, 60]])"},
         {{2, {"50"}}}},
        {{"a block that ends in Break", {{"a", "{ Break() } (:x)"}}, ":x + 0"}, {}},
        {{"a block that jumps to the end, copied", {{"a", "{ JumpTo(\"__end__\") } (:w)"}}, ":w => :t"},
         {{1, {"NULL"}}, {2, {"NULL"}}, {3, {"NULL"}}}},
        {{"a block that jumps to the end, the arrow's result", {{"a", "{ JumpTo(\"__end__\") } (:w)"}}, "Max()"},
         {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
    });
}

// Refusals and warnings name the text's own variables and say what is wrong, never a variable the
// lowering made.
TEST(RuleComposition, MessagesNameOnlyWhatTheTextNames) {
    struct Message {
        Form form;
        bool refused;
        std::string says;
    };
    std::vector<Message> const messages = {
        {{"AssertNot over an operator's value", {{"a", ":a + 1\nAssertNot([6])"}}, ""}, false,
         "AssertNot: The value contains `6'"},
        {{"Assert over an operator's value", {{"a", ":a + 1\nAssert([6])"}}, ""}, false,
         "Assert: The value doesn't contain `6'"},
        {onAAndB("an operator over a condition", "(:a > 0) + 1"), true,
         "Add only accepts date, float, and integer input. The value of an expression has type `boolean'"},
        // In the other branch the name is no array (the array goes where its path goes): it is one
        // of its values, text, which `+' does not take.
        {{"an array in one branch, read in the other", {{"c", ""}},
          "If (:c = \"4\") { :c => Split(\";\") => :w } Else { :w + 1 }"},
         true, "Add only accepts date, float, and integer input. `w' has type `varchar'"},
        {{"an array in a Case, read in the Default", {{"c", ""}},
          "Switch (:c) { Case \"4\": :c => Split(\";\") => :w Default: :w + 1 }"},
         true, "Add only accepts date, float, and integer input. `w' has type `varchar'"},
        {{"an array in one branch, read after the paths meet", {{"c", ""}},
          "If (:c = \"4\") { :c => Split(\";\") => :w } Else { :c => :w }\n:w + 1"},
         true, "Add only accepts date, float, and integer input. `:w' holds an array (several values)"},
        {{"a variable read in a branch before the one that names it", {{"c", ""}},
          "If (:c = \"4\") { Use(:w) } Else { :c => Split(\";\") => :w }", "VARCHAR"},
         true, "`:w' holds no value here: no statement before this one names it"},
        {{"a block's own name read inside it after a jump, no statement before naming it", {{"a", ""}},
          "{ :b => JumpIfNot(10, \"L3\")\nMark(\"L3\")\nIf (:u <> 1) { SetValue(1) } } (:u)"},
         true, "`:u' holds no value here: no statement before this one names it"},
        {{"a variable read in a Case before the one whose block, ending the row, names it", {{"a", ""}},
          "Switch (:g) { Case \"m\": :u + 1 Case \"F\": { Break() } (:u) }"},
         true, "`:u' holds no value here: no statement before this one names it"},
        {{"a parameter read in a branch before the one that names it", {{"c", ""}},
          "If (:c = \"4\") { :w + 1 } Else { :c => Split(\";\") => :w }"},
         true, "`:w' holds no value here: no statement before this one names it"},
        // The refusal names the statement that reads the name too.
        {{"an operand read in a branch before the one that names it", {{"c", ""}},
          "If (:c = \"4\") { :w + 1 } Else { :c => Split(\";\") => :w }"},
         true, "It is read by the operator `+'"},
        {{"a block's own name compared after a jump, no statement before naming it", {{"a", ""}},
          "{ :b => JumpIfNot(10, \"L3\")\nMark(\"L3\")\nIf (:u <> 1) { SetValue(1) } } (:u)"},
         true, "It is read by the operator `<>'"},
        // On a row where a variable holds nothing, the rule that reads it says so by its name.
        {{"a parameter that holds nothing, in a Default after a Case whose block ends the row",
          {{"g", "Switch (:a) { Case 5: { Break() } (:p) Default: Concat(:p, \"-\", :p) }"}}, "", "VARCHAR"},
         false, "Concat: the parameter `:p' holds no value at this point in the chain, so the rule cannot read it"},
        {{"a parameter that holds nothing, after an If", {{"g", "If (:a > 0) { :g ++ \"x\" => :p }\nConcat(:p, \"-\")"}},
          "", "VARCHAR"},
         false, "Concat: the parameter `:p' holds no value"},
        {{"a parameter that holds nothing, in a block", {{"a", "If (:a > 0) { :a + 1 => :p }\n{ Selector(:p, \"=\", 6, 1, 2) } (:q)"}},
          ""},
         false, "Selector: the parameter `:p' holds no value"},
        {{"a parameter that holds nothing, in the field's logic", {{"a", "If (:a > 0) { :a + 1 => :p }"}}, "Fill(:p, 2)",
          "VARCHAR"},
         false, "Fill: the parameter `:p' holds no value"},
        {{"an array element's parameter that holds nothing",
          {{"c", "If (:a > 0) { :a - 5 => :p }\n:c => Split(\";\") => :arr\n:arr => ReplaceAt(0, :p)"}}, "", "VARCHAR"},
         false, "`ReplaceAt': the value parameter `:p' holds no value"},
        {{"an input that holds nothing", {{"g", "If (:a > 0) { :g ++ \"x\" => :p }\n:p => Trim()"}}, "", "VARCHAR"}, false,
         "the input `:p' to Trim holds no value"},
        // A value the text did not name is "the value", whichever rule made it.
        {onAAndB("Assert over an aggregate's value", "Count()\nAssert([1])"), false, "Assert: The value doesn't contain `1'"},
        {{"AssertNot over Use's value", {{"a", "Use(:a)\nAssertNot([5])"}}, ""}, false, "AssertNot: The value contains `5'"},
        {{"text AsDate cannot read, made by an operator", {{"g", ":g ++ \"x\"\nAsDate()"}}, "", "VARCHAR"}, false,
         "`Fx' (the value of an expression)"},
        {{"a quotient without a finite value, of an operator's value", {{"a", ":a + 1\nDivide(1)"}}, "", "VARCHAR"}, false,
         "`1 / 0' (the value of an expression)"},
        {{"a check reading a variable only a branch that did not run named",
          {{"a", "If (:a > 100) { :a + 1 => :v }\n:v => Assert([6])"}}, ""},
         false, "the input `:v' to Assert holds no value"},
        // An array reaches what reads it after the If or Switch where only one path makes it.
        {{"an array only a Then makes, into AssertNot", {{"a", ""}},
          "If (:b = NULL) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) } Else { :a + 0 => :x }\n:x => AssertNot([5])"},
         true, "AssertNot must have input which matches the type of the parameter given"},
        {{"an array only a Case makes, an operand", {{"a", ""}},
          "Switch (:g) { Case \"F\": { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) Case \"m\": :a + 0 => :x Default: :a + 2 => :x }\n:x + 1"},
         true, "`:x' holds an array (several values)"},
        {{"an array only a Then makes, compared", {{"a", ":a + 0 => :x\nIf (:b > 4) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) }\nIf (:x > 3) { SetValue(0) }"}},
          ""},
         true, "`:x' holds an array (several values)"},
        {{"an array only a Then in a block makes", {{"a", "{ If (:b > 4) { { :a + 0 => :x } (:x) ++ { :b => :x } (:x) } Else { :a + 0 => :x }\n:x * 2 } (:w)"}},
          ""},
         true, "`:x' holds an array (several values)"},
        {{"an array only a Then makes, after a Spawn",
          {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\nIf (:b > 4) { { :a + 0 => :x } (:x) ++ { :b => :x } (:x) } Else { :a + 0 => :x }\n:x - 1"}},
          ""},
         true, "All parameters given to Subtract must resolve to either Integer, Float, or Date"},
        // A label several bodies mark, none of which holds the jump.
        {{"a jump to a label only other bodies mark", {{"a", "JumpTo(\"L1\")\nIf (:b > 4) { Mark(\"L1\") } Else { Mark(\"L1\") }"}}, ""},
         true, "the label is marked in several bodies and in none of the statements around this jump"},
        // A label one other body marks: the Else beside the jump's Then, a Case, a body the jump
        // stands outside of, a block.
        {{"a jump to a label only the Else marks", {{"a", "If (:b > 4) { JumpTo(\"L1\")\nSetValue(1) } Else { SetValue(2)\nMark(\"L1\") }"}}, ""},
         true, "JumpTo(... \"L1\"): the label is marked only in another body"},
        {{"a JumpIf to a label only another Case marks",
          {{"a", "Switch (:g) { Case \"F\": :a => JumpIf(5, \"L1\")\nSetValue(1) Default: SetValue(2)\nMark(\"L1\") }"}}, ""},
         true, "JumpIf(... \"L1\"): the label is marked only in another body"},
        {{"a jump into a Then", {{"a", "JumpTo(\"L1\")\nIf (:b > 4) { SetValue(1)\nMark(\"L1\") }"}}, ""},
         true, "JumpTo(... \"L1\"): the label is marked only in another body"},
        {{"a jump into a block", {{"a", "JumpTo(\"L1\")\n{ SetValue(1)\nMark(\"L1\") } (:w)"}}, ""},
         true, "JumpTo(... \"L1\"): the label is marked only in another body"},
        {{"a jump in field logic to a label only the Else marks", {{"a", ""}},
          "If (:a > 0) { JumpTo(\"L1\")\nSetValue(1) } Else { SetValue(2)\nMark(\"L1\") }"},
         true, "JumpTo(... \"L1\"): the label is marked only in another body"},
        // A named block whose statements give no value names the value before it: in a field's
        // logic over two arrows, two values, which no name holds: a read of the name is refused
        // (and no check the text does not hold is named).
        {onAAndB("a named block a jump passes through, over two arrows",
                 "{ JumpTo(\"L1\")\nSetValue(1)\nMark(\"L1\") } (:w)\n:w + 1"),
         true, "`:w' may stand for the values the logic holds, one per arrow"},
        // An array one path makes, read in a later block of a group whose earlier block names the
        // variable anew: the later block reads the variable as it was before the group.
        {{"an array only a Then makes, read in a later parallel block",
          {{"a", "If (:b = NULL) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) }\n"
                 "{ :a => :x } (:v) ++ { If (:g = \"M\") { :x + 1 } } (:v)"}},
          ""},
         true, "`:x' holds an array (several values)"},
        {{"an array only a Then makes, read in a later fallback block",
          {{"a", "If (:b = NULL) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) }\n{ :a => :x } (:v) || { :x + 1 } (:v)"}},
          ""},
         true, "`:x' holds an array (several values)"},
        {{"an array only a Case makes, read in a later block in field logic", {{"a", ""}, {"g", ""}},
          "Switch (:g) { Case \"F\": { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) Default: :a + 0 => :x }\n"
          "{ :a + 0 => :x } (:v) || { :x * 2 } (:v)"},
         true, "`:x' holds an array (several values)"},
    };
    for (Message const& m : messages) {
        SCOPED_TRACE(m.form.what);
        for (int workers : {1, 4}) {
            SCOPED_TRACE("worker threads: " + std::to_string(workers));
            Outcome const outcome = rule_composition::run(m.form, kRows, workers);
            EXPECT_EQ(outcome.refused, m.refused) << outcome.why;
            std::string const said = m.refused ? outcome.why : outcome.log;
            EXPECT_NE(said.find(m.says), std::string::npos) << said;
            EXPECT_EQ(said.find("_tmp"), std::string::npos) << said;
            EXPECT_EQ(said.find("`unknown'"), std::string::npos) << said;
            for (char const* internal : {"(unset)", "::", "`Count'", "`Use'", "(Add)", "AssertNot: When"})
                EXPECT_EQ(said.find(internal), std::string::npos) << said;
        }
    }
}

// A rule that passes NULL on gives a named output NULL, also where the output held a value before,
// wherever the rule stands.
TEST(RuleComposition, ARuleThatPassesNullOnLeavesNoEarlierValueInItsOutput) {
    // Row 4: a and g NULL.
    std::string const rows = "1,5,3,F,d,1;2\n4,,3,,,7;8\n";
    auto onG = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"g", std::move(logic)}}, "", "VARCHAR"};
    };
    auto overG = [&](std::string rule, std::string onF) {
        return Case{onG(rule, "SetValue(\"k\") => :p\n:g => " + rule + " => :p\nUse(:p)"), {{1, {onF}}, {4, {"NULL"}}}};
    };
    Written const fiveOrNull = {{1, {"5"}}, {4, {"NULL"}}};
    expectWritten(
        {
            overG("Trim()", "F"),
            overG("Truncate(1)", "F"),
            overG("PrePad(3)", "  F"),
            overG("PostPad(3)", "F  "),
            overG("InsertStringAt(0, \".\")", ".F"),
            overG("Regex(/[A-Z]/)", "F"),
            {onG("AsString", "SetValue(\"k\") => :p\n:a => AsString() => :p\nUse(:p)"), fiveOrNull},
            {onG("HighInt", ":a => AsFloat() => :f\nSetValue(9) => :p\n:f => HighInt() => :p\nUse(:p)"), fiveOrNull},
            {onG("in a Then body", "SetValue(\"k\") => :p\nIf (:b > 0) { :a => AsString() => :p }\nUse(:p)"), fiveOrNull},
            {onG("in a Case body", "SetValue(\"k\") => :p\nSwitch (:b) { Case 3: :g => Trim() => :p }\nUse(:p)"),
             {{1, {"F"}}, {4, {"NULL"}}}},
            {onG("in a block after a jump",
                 "{ SetValue(\"k\") => :q\n:g => JumpIfNot(\"x\", \"L1\")\nMark(\"L1\")\n:a => AsString() => :q } (:q)\nUse(:q)"),
             fiveOrNull},
            // NULL lets the group go on.
            {onG("in a group's block", "{ SetValue(\"k\") => :p\n:a => AsString() => :p } (:p) || { SetValue(\"z\") } (:p)"),
             {{1, {"5"}}, {4, {"z"}}}},
            {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)\nSetValue(\"k\") => :p\n:a => AsString() => :p\nUse(:p)"}},
              "", "VARCHAR"},
             {{1, {"5", "5"}}, {4, {"NULL", "NULL"}}}},
            {{"in the field's logic", {{"g", ""}, {"a", ""}}, "SetValue(\"k\") => :p\n:a => AsString() => :p\nUse(:p)", "VARCHAR"},
             fiveOrNull},
        },
        rows);
}

// Break and JumpTo("__end__") in an arrow whose logic reads another field of the row end the arrow's
// logic with the last value it made; the field's logic then runs over what the arrows gave.
TEST(RuleComposition, ABreakInAnArrowThatReadsAnotherFieldEndsOnlyTheArrowsLogic) {
    auto besideA = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"b", std::move(logic)}, {"a", ""}}, "Sum()"};
    };
    expectWritten({
        // The arrow's value is the id it read.
        {besideA("Break", "GetCDMFieldValue(:id) => :x\nBreak()"), {{1, {"6"}}, {2, {"1"}}, {3, {"9"}}}},
        {besideA("JumpTo the end", "NumberOfResults(:id) => :n\n:b + 100\nJumpTo(\"__end__\")\nSetValue(0)"),
         {{1, {"108"}}, {2, {"104"}}, {3, {"112"}}}},
        // JumpIf gives the value it tested.
        {besideA("JumpIf to the end", "GetCDMFieldValue(:id) => :x\n:a => JumpIf(5, \"__end__\")\nSetValue(1000)"),
         {{1, {"10"}}, {2, {"999"}}, {3, {"1006"}}}},
        {besideA("in a Then body", "GetCDMFieldValue(:id) => :x\nIf (:a > 0) { Break() }\n:b + 100"),
         {{1, {"6"}}, {2, {"104"}}, {3, {"9"}}}},
        {besideA("in a Case body", "NumberOfResults(:id) => :n\nSwitch (:g) { Case \"F\": :b + 10\nBreak() }\nSetValue(1000)"),
         {{1, {"18"}}, {2, {"999"}}, {3, {"22"}}}},
        {besideA("in a block", "GetCDMFieldValue(:id) => :x\n{ :b + 10\nBreak() } (:w)\nSetValue(1000)"),
         {{1, {"18"}}, {2, {"14"}}, {3, {"22"}}}},
        {besideA("after a group", "{ NumberOfResults(:id) => :n\n:b + 10 => :w } (:w) || { SetValue(0) => :w } (:w)\nBreak()\nSetValue(1000)"),
         {{1, {"18"}}, {2, {"14"}}, {3, {"22"}}}},
        // The element 2 ends the logic with its own value; Max then takes the larger of it and g.
        {{"after a Spawn",
          {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr)\nJumpIf(\"2\", \"__end__\")\nNumberOfResults(:id) => :n\nSetValue(\"z\")"},
           {"g", ""}},
          "Max()", "VARCHAR"},
         {{1, {"F", "z"}}, {2, {"z"}}, {3, {"z", "z"}}}},
        // A Break in the field's own logic still ends it.
        {{"and in the field's logic", {{"b", "GetCDMFieldValue(:id) => :x\nBreak()"}, {"a", ""}}, "Sum()\nBreak()\nSetValue(0)"},
         {{1, {"6"}}, {2, {"1"}}, {3, {"9"}}}},
    });
}

// NumberOfResults() counts the results of the statement before it, or of the value a body starts
// from: an array as many as it has elements.
TEST(RuleComposition, NumberOfResultsCountsTheElementsOfTheArrayBeforeIt) {
    auto onC = [](std::string what, std::string logic, std::string fieldLogic = "") {
        return Form{std::move(what), {{"c", std::move(logic)}}, std::move(fieldLogic)};
    };
    std::string const split = ":c => Split(\";\") => :arr\n";
    // c holds 1;2, 4 and 7;x.
    Written const elements = {{1, {"2"}}, {2, {"1"}}, {3, {"2"}}};
    Written const elementsOrMinusOne = {{1, {"2"}}, {2, {"-1"}}, {3, {"2"}}};
    expectWritten({
        {onC("named", split + "NumberOfResults() => :cnt\nUse(:cnt)"), elements},
        {onC("unnamed", split + "NumberOfResults()"), elements},
        {onC("after another statement, that statement's one value", split + ":a + 1 => :z\nNumberOfResults()"),
         {{1, {"1"}}, {2, {"1"}}, {3, {"1"}}}},
        {onC("after an If that ran no branch", split + "If (:a > 100) { }\nNumberOfResults()"), elements},
        {onC("in a Then body", "If (:a > 0) { " + split + "NumberOfResults() => :n } Else { SetValue(-1) => :n }\nUse(:n)"),
         elementsOrMinusOne},
        {onC("in a Case body", "Switch (:g) { Case \"F\": " + split + "NumberOfResults() => :n Default: SetValue(-1) => :n }\nUse(:n)"),
         elementsOrMinusOne},
        {onC("in a block", "{ " + split + "NumberOfResults() => :n } (:n)"), elements},
        {onC("in a group's block", "{ " + split + "NumberOfResults() => :n } (:n) || { SetValue(0) => :n } (:n)"), elements},
        {onC("before a Spawn, read by the field's logic", split + "NumberOfResults() => :cnt\nSpawn(:arr)", "Use(:cnt)"),
         {{1, {"2", "2"}}, {2, {"1"}}, {3, {"2", "2"}}}},
        {onC("in the field's logic", "", split + "NumberOfResults()"), elements},
        {onC("first in the field's logic, over the arrow's array", split, "NumberOfResults()"), elements},
    });
}

// `=' and `<>' with NULL give False and True whatever the other value's kind, also where one path
// made the variable text (b is text where a is -1, the integer elsewhere).
TEST(RuleComposition, ANullComparisonHoldsWhateverKindTheOtherValueHas) {
    std::string const madeText = "If (:a <= -1) { :b => AsString() }\n";
    auto onG = [&](std::string what, std::string logic) {
        return Form{std::move(what), {{"g", madeText + logic}}, "", "VARCHAR"};
    };
    Written const allFalse = {{1, {"False"}}, {2, {"False"}}, {3, {"False"}}};
    Written const valueBefore = {{1, {"F"}}, {2, {"5"}}, {3, {"F"}}};
    expectWritten({
        {onG("a statement", ":b = NULL"), allFalse},
        {onG("an If's condition", "If (:b = NULL) { SetValue(\"null\") }"), valueBefore},
        {onG("NULL first", "If (NULL = :b) { SetValue(\"null\") }"), valueBefore},
        {onG("<> in a Then body", "If (:g <> \"q\") { NULL <> :b }"), {{1, {"True"}}, {2, {"True"}}, {3, {"True"}}}},
        {onG("in a Case body", "Switch (:g) { Case \"m\": :b = NULL }"), {{1, {"F"}}, {2, {"False"}}, {3, {"F"}}}},
        {onG("a Case NULL", "Switch (:b) { Case NULL: SetValue(\"null\") Default: SetValue(\"set\") }"),
         {{1, {"set"}}, {2, {"set"}}, {3, {"set"}}}},
        {onG("in a block", "{ :b = NULL } (:e)\nUse(:e)"), allFalse},
        {onG("in a group's block", "{ :b = NULL } (:e) || { SetValue(TRUE) } (:e)"), allFalse},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)\n" + madeText + "If (:b = NULL) { SetValue(\"null\") }"}}, "",
          "VARCHAR"},
         {{1, {"1", "2"}}, {2, {"5"}}, {3, {"7", "x"}}}},
        {{"in the field's logic", {{"g", ""}, {"a", ""}, {"b", ""}},
          madeText + "If (:b = NULL) { SetValue(\"null\") } Else { SetValue(\"set\") }", "VARCHAR"},
         {{1, {"set"}}, {2, {"set"}}, {3, {"set"}}}},
    });
}

}  // namespace

// A mark that every path reaches with the same value joins nothing: a rule over the chain's value
// after it maps that value where it stands, as it does without the mark (a is replaced: 5 maps
// to 50, so `:a + 2' is 52).
TEST(RuleComposition, ARuleAfterAMarkEveryPathReachesAlikeReplacesTheValue) {
    std::string const mapped = "Mark(\"L1\")\nMap([[5, 50], [6, 60]])\n:a + 2";
    auto onA = [](std::string what, std::string logic, std::string fieldLogic = "") {
        return Form{std::move(what), {{"a", std::move(logic)}}, std::move(fieldLogic)};
    };
    Written const replaced = {{1, {"52"}}, {2, {"1"}}, {3, {"62"}}};
    expectWritten({
        {onA("first in the logic", mapped), replaced},
        {{"into a text column", {{"a", mapped}}, "", "VARCHAR"}, replaced},
        // The JumpIf tests the value the mark is reached with anyway.
        {onA("after a jump to it", "JumpIf(0, \"L1\")\n" + mapped), replaced},
        {onA("in a Then body", "If (:b > 0) { " + mapped + " }"), replaced},
        {onA("in an Else body", "If (:b < 0) { SetValue(0) } Else { " + mapped + " }"), replaced},
        // Row 2 (g m) runs no Case: a as it was.
        {onA("in a Case body", "Switch (:g) { Case \"F\": " + mapped + " }"), {{1, {"52"}}, {2, {"-1"}}, {3, {"62"}}}},
        {onA("in a block", "{ " + mapped + " } (:w)"), replaced},
        // A group's block starts from no value: the variable the Map works on is named in it.
        {onA("in a group's block", "{ :a => :x\nMark(\"L1\")\nMap([[5, 50], [6, 60]])\n:x + 2 } (:w) || { SetValue(0) } (:w)"),
         replaced},
        {{"after a Spawn",
          {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n:a => :x\nMark(\"L1\")\nMap([[5, 50], [6, 60]])\n:x + 2"}}, ""},
         {{1, {"52", "52"}}, {2, {"1"}}, {3, {"62", "62"}}}},
        {onA("in the field's logic", "", ":a => :x\nMark(\"L1\")\nMap([[5, 50], [6, 60]])\n:x + 2"), replaced},
        // The chain works on w: where Map finds no id, SetValue leaves 3 in it.
        {onA("a named value before the mark", "NumberOfResults(:id) => :w\nMark(\"L1\")\nMap([[5, 50], [6, 60]]) || SetValue(3)",
             "Use(:w)"),
         {{1, {"3"}}, {2, {"3"}}, {3, {"3"}}}},
    });
}

// A Break after a jump in a block ends the logic with the last value made before the block, also
// where the block stands in a branch.
TEST(RuleComposition, ABreakAfterAJumpInABlockKeepsTheValueMadeBeforeIt) {
    std::string const joined = "Concat(:c, \"-\", :c)\n{ JumpTo(\"L1\")\nMark(\"L1\")\nBreak() } (:p)";
    auto onC = [](std::string what, std::string logic, std::string fieldLogic = "") {
        return Form{std::move(what), {{"c", std::move(logic)}}, std::move(fieldLogic), "VARCHAR"};
    };
    // c holds 1;2, 4 and 7;x; g is F on rows 1 and 3, a is -1 on row 2.
    Written const joinedOrC = {{1, {"1;2-1;2"}}, {2, {"4"}}, {3, {"7;x-7;x"}}};
    expectWritten({
        {onC("first in the logic", joined), {{1, {"1;2-1;2"}}, {2, {"4-4"}}, {3, {"7;x-7;x"}}}},
        {onC("in a Case body", "Switch (:g) { Case \"F\": " + joined + " }"), joinedOrC},
        {onC("in a Then body", "If (:a > 0) { " + joined + " }"), joinedOrC},
        {onC("in an Else body", "If (:a < 0) { Use(:c) } Else { " + joined + " }"), joinedOrC},
        {onC("in a block in a branch", "If (:a > 0) { { " + joined + " } (:q) }"), joinedOrC},
        {{"after a Spawn",
          {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\nSwitch (:g) { Case \"F\": Concat(:e, \"-\", :e)\n"
                 "{ JumpTo(\"L1\")\nMark(\"L1\")\nBreak() } (:p) }"}},
          "", "VARCHAR"},
         {{1, {"1-1", "2-2"}}, {2, {"4"}}, {3, {"7-7", "x-x"}}}},
        {onC("in the field's logic", "", "If (:c <> \"4\") { " + joined + " }"), joinedOrC},
    });
}

// A variable an arrow names keeps its own value where a jump or a Break passes by the statement
// that would replace it: the field's logic reads it so, beside the arrow's result, which is the
// value of the path the row took. (a is 5 on row 1 only, -1 on row 2; b is 3, 5, 6.)
TEST(RuleComposition, AVariableAJumpPassesByKeepsItsValueForTheFieldsLogic) {
    std::string const replaced = ":n => Map([[3, 30]])\nMark(\"L1\")";
    auto onB = [](std::string what, std::string logic, std::string fieldLogic = ":n + 0") {
        return Form{std::move(what), {{"b", std::move(logic)}}, std::move(fieldLogic)};
    };
    Written const kept = {{1, {"30"}}, {2, {"5"}}, {3, {"6"}}};
    expectWritten({
        {onB("a JumpIfNot at the top", ":b => :n\n:a => JumpIfNot(5, \"L1\")\n" + replaced), kept},
        {onB("a jump to the end", ":b => :n\n:a => JumpIfNot(5, \"__end__\")\n:n => Map([[3, 30]])"), kept},
        {onB("a JumpTo in a Then body", ":b => :n\nIf (:a < 0) { :a + 0 => :x\nJumpTo(\"L1\") }\n" + replaced), kept},
        {onB("a JumpTo in an Else body", ":b => :n\nIf (:a > 0) { } Else { :a + 0 => :x\nJumpTo(\"L1\") }\n" + replaced),
         kept},
        {onB("a JumpTo in a Case body", ":b => :n\nSwitch (:g) { Case \"m\": :a + 0 => :x\nJumpTo(\"L1\") }\n" + replaced),
         kept},
        {onB("a Break in a Then body", ":b => :n\n:a + 0 => :x\nIf (:a < 0) { Break() }\n:n => Map([[3, 30]])"), kept},
        {onB("a JumpIfNot in a block", ":b => :n\n{ :a => JumpIfNot(5, \"L1\") } (:w)\n" + replaced), kept},
        {{"after a Spawn",
          {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n:b => :n\n:a => JumpIfNot(5, \"L1\")\n" + replaced}},
          ":n + 0"},
         {{1, {"30", "30"}}, {2, {"5"}}, {3, {"6", "6"}}}},
        {onB("in an arrow that reads another field", "GetCDMFieldValue(:id) => :i\n:b => :n\n:a => JumpIfNot(5, \"L1\")\n" + replaced),
         kept},
        // The arrow's result is the value the jump tested.
        {onB("beside the arrow's result", ":b => :n\n:a => JumpIfNot(5, \"L1\")\n" + replaced, "Max()"),
         {{1, {"30"}}, {2, {"-1"}}, {3, {"6"}}}},
    });
}

// An arrow's logic that reads another field runs in the field's chain beside the other arrows; a
// block of a group in it does not see another arrow's variable of a name the arrow's own logic
// named only in a branch that did not run: reading it fails the block (the group goes on), and in
// the last block skips the row. (Arrow b names x 5 on every row.)
TEST(RuleComposition, AGroupBlockInAnArrowSeesNoOtherArrowsVariable) {
    std::string const named = "GetCDMFieldValue(:id) => :i\nIf (:b > :b) { :a + 1 => :x }\n";
    std::string const first = "{ :x => Map([[5, 50]]) } (:y) || { SetValue(7) } (:y)";
    std::string const last = "{ SetValue(NULL, \"integer\") } (:y) || { :b * :x } (:y)";
    auto beside = [](std::string what, std::string logic, std::string type = "INTEGER") {
        return Form{std::move(what), {{"a", std::move(logic)}, {"b", "SetValue(5) => :x"}}, ":y + 0", std::move(type)};
    };
    Written const goesOn = {{1, {"7"}}, {2, {"7"}}, {3, {"7"}}};
    Written const skipped = {};
    expectWritten({
        {beside("first block, top level", named + first), goesOn},
        {beside("last block, top level", named + last), skipped},
        {beside("first block, in an Else", "GetCDMFieldValue(:id) => :i\nIf (:b > :b) { :a + 1 => :x } Else { " + first + " }"),
         goesOn},
        {beside("last block, in an Else", "GetCDMFieldValue(:id) => :i\nIf (:b > :b) { :a + 1 => :x } Else { " + last + " }"),
         skipped},
        {beside("first block, in a Then", named + "If (:b > 0) { " + first + " }"), goesOn},
        {beside("last block, in a Default",
                "GetCDMFieldValue(:id) => :i\nSwitch (:g) { Case \"zz\": :a + 1 => :x Default: " + last + " }"),
         skipped},
        {beside("first block, after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n" + named + first),
         {{1, {"7", "7"}}, {2, {"7"}}, {3, {"7", "7"}}}},
        {beside("last block, after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n" + named + last), skipped},
    });
}

// Where the paths that meet at a mark bring values of their own, a rule over the chain's value
// after the mark maps in place the value of the path the row took: a where the JumpIf jumped (row
// 1), b where it did not (rows 2 and 3); a + b then reads both as the paths left them.
TEST(RuleComposition, ARuleAfterAMarkPathsReachWithValuesOfTheirOwnReplacesThePathsValue) {
    auto logic = [](std::string const& jump, std::string const& label = "L1") {
        return jump + "JumpIf(5, \"" + label + "\")\n:b => AssertNot([NULL])\nMark(\"" + label +
               "\")\nMap([[5, 50], [6, 60]])\n:a + :b";
    };
    std::string const onTheValue = logic("");
    auto onA = [](std::string what, std::string text, std::string type = "INTEGER") {
        return Form{std::move(what), {{"a", std::move(text)}}, "", std::move(type)};
    };
    Written const mapped = {{1, {"53"}}, {2, {"49"}}, {3, {"66"}}};
    expectWritten({
        {onA("top level", onTheValue), mapped},
        // The jump is taken on every row but 1's: a is mapped there and read after.
        {onA("top level, the other path read",
             "JumpIfNot(5, \"L1\")\n:b => AssertNot([NULL])\nMark(\"L1\")\nMap([[5, 50], [6, 60]])\n:a + 2", "VARCHAR"),
         {{1, {"7"}}, {2, {"1"}}, {3, {"62"}}}},
        {onA("in a Then", "If (:a > -5) { " + onTheValue + " }"), mapped},
        {onA("in an Else", "If (:a < -5) { } Else { " + onTheValue + " }"), mapped},
        {onA("in a Case", "Switch (:g) { Case \"zz\": SetValue(0) Case \"F\": " + onTheValue + " Case \"m\": " +
                              logic("", "L2") + " }"),
         mapped},
        {onA("in a Default", "Switch (:g) { Case \"zz\": SetValue(0) Default: " + onTheValue + " }"), mapped},
        {onA("in a block", "{ " + onTheValue + " } (:v)"), mapped},
        {onA("in a block in a Then", "If (:a > -5) { { " + onTheValue + " } (:v) }"), mapped},
        // A block of a group starts from no value: the jump tests a as its input.
        {onA("in a group block", "{ " + logic(":a => ") + " } (:v) || { SetValue(0) } (:v)"), mapped},
        {onA("after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n" + logic(":a => ")),
         {{1, {"53", "53"}}, {2, {"49"}}, {3, {"66", "66"}}}},
        {onAAndB("in field logic", logic(":a => ")), mapped},
    });
}

// The same where the rule after the mark is the last statement of a branch or a block, or a
// conditional chain: the paths' variables stay mapped for what reads them after the construct, and
// the construct's value is the path's mapped value.
TEST(RuleComposition, ARuleLastAfterAMarkPathsReachWithValuesOfTheirOwnLeavesTheirVariablesMapped) {
    auto joined = [](std::string const& jump, std::string const& rule) {
        return jump + "JumpIf(5, \"L1\")\n:b => AssertNot([NULL])\nMark(\"L1\")\n" + rule;
    };
    std::string const map = "Map([[5, 50], [6, 60]])";
    std::string const onTheValue = joined("", map);
    auto onA = [](std::string what, std::string text) { return Form{std::move(what), {{"a", std::move(text)}}, ""}; };
    Written const mapped = {{1, {"53"}}, {2, {"49"}}, {3, {"66"}}};
    // Where neither a nor b is 5 or 6 after the Map, SetValue gives 0 in place.
    Written const orZero = {{1, {"53"}}, {2, {"49"}}, {3, {"6"}}};
    std::string const orZeroRule = "Map([[5, 50]]) || SetValue(0)";
    expectWritten({
        {onA("last in a Then", "If (:a > -5) { " + onTheValue + " }\n:a + :b"), mapped},
        {onA("last in a Case", "Switch (:g) { Case \"zz\": SetValue(0) Default: " + onTheValue + " }\n:a + :b"), mapped},
        {onA("last in a block", "{ " + onTheValue + " } (:v)\n:a + :b"), mapped},
        {onA("last in a block in an Else", "If (:a < -5) { } Else { { " + onTheValue + " } (:v) }\n:a + :b"), mapped},
        {onA("the value of a Then", "If (:a > -5) { " + onTheValue + " }"), {{1, {"50"}}, {2, {"50"}}, {3, {"60"}}}},
        {onA("the value of a group block", "{ " + joined(":a => ", map) + " } (:v) || { SetValue(0) } (:v)"),
         {{1, {"50"}}, {2, {"50"}}, {3, {"60"}}}},
        {onA("a conditional chain", joined("", orZeroRule) + "\n:a + :b"), orZero},
        {onA("a conditional chain last in a Then", "If (:a > -5) { " + joined("", orZeroRule) + " }\n:a + :b"), orZero},
        {onA("after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n" + joined(":a => ", map) + "\n:a + :b"),
         {{1, {"53", "53"}}, {2, {"49"}}, {3, {"66", "66"}}}},
        // The field's logic reads the arrow's variable the jump carried: mapped where it jumped.
        {{"the arrow's variable in field logic", {{"a", ":a + 0 => :w\n" + onTheValue}}, ":w + 0"},
         {{1, {"50"}}, {2, {"-1"}}, {3, {"6"}}}},
        // A jump between the mark and the rule passes the rule by on every path.
        {onA("a jump between the mark and the rule",
             joined("", "JumpTo(\"L2\")\n" + map + "\nMark(\"L2\")") + "\n:a + :b"),
         {{1, {"8"}}, {2, {"4"}}, {3, {"12"}}}},
        // The path that runs into the mark brings a value no variable holds: b keeps its own.
        {onA("beside a path's value no variable holds",
             "JumpIf(5, \"L1\")\n:b + 0\nMark(\"L1\")\n" + map + "\n:a + :b"),
         {{1, {"53"}}, {2, {"4"}}, {3, {"12"}}}},
        {{"beside a value no variable holds, a conditional chain, the variable in field logic",
          {{"a", ":a + 0 => :w\nJumpIf(5, \"L1\")\nGetCDMFieldValue(:id)\nMark(\"L1\")\n" + orZeroRule}}, ":w + 0"},
         {{1, {"50"}}, {2, {"-1"}}, {3, {"6"}}}},
    });
}

// A variable a rule mapped in place (the year of a date) stays what that rule made of it where a
// later statement copies it out of the chain: a rule that reads it after, or after a mark a jump
// brings it to (the branch hands its value on at the jump), reads the year, not the date.
TEST(RuleComposition, AVariableMappedInPlaceStaysMappedWhereACopyOfItIsTaken) {
    std::string const rows = "1,5,3,2020-01-15,d,1;2\n2,-1,5,2021-03-04,Q00,4\n";
    std::string const year = ":g => AsDate() => :dt\n:dt => YearFromDate()\n";
    std::string const atMark = year + "JumpTo(\"L1\")\nMark(\"L1\")\nAssertNot([5])";
    std::string const pastMark = year + "JumpTo(\"L2\")\nAssert([5])\nMark(\"L2\")";
    auto onA = [](std::string what, std::string text) { return Form{std::move(what), {{"a", std::move(text)}}, ""}; };
    Written const everyRow = {{1, {"2020"}}, {2, {"2021"}}};
    Written const taken = {{1, {"2020"}}, {2, {"-1"}}};
    expectWritten({
                      {onA("top level, copied by name", year + ":dt => Use(:dt) => :r\n:dt => AssertNot([5])"), everyRow},
                      {onA("top level, copied before a jump to a mark", year + ":dt => Use(:dt) => :r\n" +
                                                                            "JumpTo(\"L1\")\nMark(\"L1\")\n:dt => AssertNot([5])"),
                       everyRow},
                      {onA("in a Then, after the mark", "If (:b < 4) { " + atMark + " }"), taken},
                      {onA("in an Else, after the mark", "If (:b > 4) { } Else { " + atMark + " }"),
                       {{1, {"2020"}}, {2, {"-1"}}}},
                      {onA("in a Case, after the mark", "Switch (:b) { Case 3: " + atMark + " }"), taken},
                      {onA("in a block in a Then", "If (:b < 4) { { " + atMark + " } (:v) }"), taken},
                      {onA("in a Then, a rule the jump passes by", "If (:b < 4) { " + pastMark + " }"), taken},
                  },
                  rows);
}

// Arrow b writes x and reads it back, beside an earlier arrow whose logic also runs in the field's
// chain and names x 5: what b reads is its own x, whether the rule takes it as an operand, a
// parameter or an input.
TEST(RuleComposition, AnArrowReadsBackTheVariableItWroteBesideAnotherArrowOfThatName) {
    std::string const reads = "GetCDMFieldValue(:id) => :i\n";
    std::string const spawns = ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n";
    std::string const otherNamesX = "GetCDMFieldValue(:id) => :i\nSetValue(5) => :x";
    struct Read {
        std::string logic;
        Written written;
    };
    std::vector<Read> const readsOfX = {
        {":x - 1 => :y", {{1, {"4"}}, {2, {"-2"}}, {3, {"5"}}}},
        {"10 - :x => :z\n10 - :z => :y", {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
        {":x => AsString() => :s\nConcat(:s, \"\") => :t\n:t => AsInt() => :y", {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
    };
    for (bool otherSpawns : {false, true})
        for (Read const& read : readsOfX) {
            Written written = read.written;
            if (otherSpawns)
                for (long long id : {1LL, 3LL}) written[id].push_back(written[id].front());
            expectWritten({{{read.logic + (otherSpawns ? ", the other arrow spawning" : ""),
                             {{"c", (otherSpawns ? spawns : std::string()) + otherNamesX},
                              {"b", reads + ":a + 1 => :x\n:x - 1 => :x\n" + read.logic}},
                             ":y + 0"},
                            written}});
        }
}

// A condition is no statement, whatever operators it holds: an aggregate in a body, or after the
// If, works on the value before the If, not on the values the statement before it started from.
// (a, b: 5, 3; -1, 5; 6, 6.)
TEST(RuleComposition, AnAggregateAfterACompoundConditionWorksOnTheValueBeforeIt) {
    std::string const both = "Sum()\nIf ((:a <= 0) && (:b >= 0)) { } Else { Min() }";
    std::string const either = ":a + 4\nIf ((:a <= 1) || (:a > 5)) { Max() }";
    std::string const negated = "Sum()\nIf (!(:a < 0)) { Min() }";
    Written const sums = {{1, {"8"}}, {2, {"4"}}, {3, {"12"}}};
    Written const plusFour = {{1, {"9"}}, {2, {"3"}}, {3, {"10"}}};
    std::string const namedSum = ":a, :b => Sum()\n";
    expectWritten({
        {onAAndB("&&, first in the field's logic", both), sums},
        {onAAndB("||", either), plusFour},
        {onAAndB("!", negated), sums},
        {onAAndB("&&, after the If", "Sum()\nIf ((:a <= 0) && (:b >= 0)) { }\nMin()"), sums},
        {onAAndB("in a Then body", "If (:b > 0) { " + both + " }"), sums},
        {onAAndB("in an Else body", "If (:b < 0) { SetValue(0) } Else { " + negated + " }"), sums},
        {onAAndB("in a Case body", "Switch (:b) { Case 3: " + both + " Case 5: " + both + " Default: " + both + " }"), sums},
        {onAAndB("in a Default body", "Switch (:b) { Case 100: SetValue(0) Default: " + either + " }"), plusFour},
        {onAAndB("in a block", "{ " + both + " } (:w)"), sums},
        {onAAndB("in a group's block", "{ " + namedSum + "If ((:a <= 0) && (:b >= 0)) { } Else { Min() } } (:w) || { SetValue(0) } (:w)"),
         sums},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :x\nSpawn(:x)"}, {"a", ""}, {"b", ""}},
          ":a, :b => Sum()\nIf ((:a <= 0) && (:b >= 0)) { } Else { Min() }", "VARCHAR"},
         {{1, {"8", "8"}}, {2, {"4"}}, {3, {"12", "12"}}}},
        {{"on an arrow", {{"a", either}}, ""}, plusFour},
        {{"on an arrow, in a Then body", {{"a", "If (:b > 0) { " + either + " }"}}, ""}, plusFour},
    });
    // A larger second value, a larger first value and no values, (5, 7), (2, 1), (NULL, NULL): the
    // condition fails on each, and Min() in the Else works on the sum.
    expectWritten({{onAAndB("&&, on rows of other values", both), {{1, {"12"}}, {2, {"3"}}, {3, {"0"}}}}},
                  "1,5,7,F,d,1\n2,2,1,m,Q00,4\n3,,,F,e,7\n");
}

// Where one label is marked in several bodies, a jump goes to the mark of its own body (g: F, m,
// F; a: 5, -1, 6).
TEST(RuleComposition, AJumpGoesToTheMarkOfItsOwnBody) {
    std::string const twice =
        "Switch (:g) { Case \"F\": JumpTo(\"L1\") SetValue(1) Mark(\"L1\") Map([[5, 50]]) "
        "Default: JumpTo(\"L1\") SetValue(2) Mark(\"L1\") Map([[6, 60]]) }";
    std::string const thenAndElse =
        "If (:g = \"F\") { JumpTo(\"L1\") SetValue(1) Mark(\"L1\") Map([[5, 50]]) } "
        "Else { JumpTo(\"L1\") SetValue(2) Mark(\"L1\") Map([[6, 60]]) }";
    auto onA = [](std::string what, std::string logic) { return Form{std::move(what), {{"a", std::move(logic)}}, ""}; };
    Written const mapped = {{1, {"50"}}, {2, {"-1"}}, {3, {"6"}}};
    expectWritten({
        {onA("a Case and the Default", twice), mapped},
        {onA("a Then and an Else", thenAndElse), mapped},
        {onA("in a Then body", "If (:b > 0) { " + twice + " }"), mapped},
        {onA("in an Else body", "If (:b < 0) { SetValue(0) } Else { " + twice + " }"), mapped},
        {onA("in a Case body", "Switch (:b) { Case 100: SetValue(0) Default: " + thenAndElse + " }"), mapped},
        {onA("in a block", "{ " + twice + " } (:w)"), mapped},
        // A Map without a match lets the group go on.
        {onA("in a group's block", "{ :a + 0 => :v\n" + twice + " } (:w) || { SetValue(0) } (:w)"),
         {{1, {"50"}}, {2, {"0"}}, {3, {"0"}}}},
        // Of two marks in the Case's own statements the later counts.
        {onA("twice in a Case", "Switch (:g) { Case \"F\": JumpTo(\"L1\") Mark(\"L1\") SetValue(7) Mark(\"L1\") "
                                "Default: JumpTo(\"L1\") SetValue(2) Mark(\"L1\") }"),
         {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
        // The top level marks it too: a jump there goes to the top level's mark.
        {onA("beside a mark of the top level", ":a => JumpIf(5, \"L1\")\n" + thenAndElse + "\nMark(\"L1\")"),
         {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}}},
        {{"after a Spawn", {{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n:a + 0\n" + twice}}, ""},
         {{1, {"50", "50"}}, {2, {"-1"}}, {3, {"6", "6"}}}},
        {{"in the field's logic", {{"a", ""}, {"g", ""}}, ":a + 0\n" + twice}, mapped},
    });
    // Marked in a block and around it: the jump after the block goes to the mark around it, with
    // the value the block left on the path the row took (b: 3, 5, 6), past a statement that names
    // a value of its own.
    std::string const blockAndAround = "{ :b => JumpIfNot(-1, \"L1\")\nMark(\"L1\") } (:y)\nJumpTo(\"L1\")\n";
    std::string const mapB = "Mark(\"L1\")\nMap([[3, 30], [0, 8]])";
    std::string const onArrow = blockAndAround + "NumberOfResults(:id)\n" + mapB;
    std::string const inField = blockAndAround + "SetValue(4)\n" + mapB;
    Written const fromB = {{1, {"30"}}, {2, {"5"}}, {3, {"6"}}};
    expectWritten({
        {onA("in a block and around it", onArrow), fromB},
        {onA("in a block and around it, in a Then", "If (:a > -5) { " + onArrow + " }"), fromB},
        {onAAndB("in a block and around it, in the field's logic", inField), fromB},
        {onAAndB("in a block and around it, in a Then of the field's logic", "If (:a > -5) { " + inField + " }"),
         fromB},
    });
}

// The elements of an array a `|' stage made are what the stage gives: an aggregate over it is of
// their type. An element a stage cannot take through is left out, and counted in the table's log.
TEST(RuleComposition, APipelinesElementsAreWhatItsLastStageGives) {
    std::string const rows = "1,5,3,F,d,1;2;3\n2,-1,5,m,Q00,10;2\n3,6,6,F,e,7;x\n";
    std::string const largest = ":c => Split(\";\") | AsInt() => :ns\n:ns => Max() => :m\n:m + 1";
    auto onC = [](std::string what, std::string logic) { return Form{std::move(what), {{"c", std::move(logic)}}, ""}; };
    Written const plusOne = {{1, {"4"}}, {2, {"11"}}, {3, {"8"}}};
    expectWritten(
        {
            {onC("on an arrow", largest), plusOne},
            {onC("in a Then body", "If (:a > -5) { " + largest + " }"), plusOne},
            {onC("in a Case body", "Switch (:g) { Case \"F\": " + largest + " Default: " + largest + " }"), plusOne},
            {onC("in a block", "{ " + largest + " } (:w)"), plusOne},
            {onC("in a group's block", "{ " + largest + " } (:w) || { SetValue(0) } (:w)"), plusOne},
            {onC("after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n" + largest),
             {{1, {"4", "4", "4"}}, {2, {"11", "11"}}, {3, {"8", "8"}}}},
            {{"in the field's logic", {{"c", ""}}, largest}, plusOne},
            {{"text elements compared as text", {{"c", ":c => Split(\";\") | Trim() => :ns\n:ns => Max() => :m\n:m ++ \".\""}}, "",
              "VARCHAR"},
             {{1, {"3."}}, {2, {"2."}}, {3, {"x."}}}},
        },
        rows);
    for (int workers : {1, 4}) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        Outcome const outcome =
            rule_composition::run({"an element AsInt cannot read", {{"c", ":c => Split(\";\") | AsInt() => :ns"}}, "", "VARCHAR"},
                                  rows, workers);
        EXPECT_FALSE(outcome.refused) << outcome.why;
        Written const kept = {{1, {"[1, 2, 3]"}}, {2, {"[10, 2]"}}, {3, {"[7]"}}};
        EXPECT_EQ(outcome.written, kept);
        EXPECT_NE(outcome.log.find("`| AsInt()': 1 value(s) could not go through the stage and were left out of the array: `x'"),
                  std::string::npos)
            << outcome.log;
    }
}

// A variable an arrow's logic named only in a block of a group holds nothing after the group, also
// where another arrow into the field names a variable of that name: reading it skips the row, as on
// an arrow of its own, and is not refused. (g: F, m, F.)
TEST(RuleComposition, AGroupBlocksVariableHoldsNothingAfterItBesideAnotherArrowOfThatName) {
    std::string const reads = "{ AutoGenId() => :w } (:v) || { } (:v)\n:a - :w";
    auto beside = [](std::string what, std::string logic, std::string fieldLogic = ":v => AssertNot([5])") {
        return Form{std::move(what), {{"a", std::move(logic)}, {"b", ":b => :w"}}, std::move(fieldLogic)};
    };
    Written const otherRows = {{2, {"2"}}};
    expectWritten({
        {beside("in a Then", "If (:g = \"F\") { " + reads + " }\nGetCDMFieldValue(:id) => :v"), otherRows},
        {beside("in a Case", "Switch (:g) { Case \"F\": " + reads + " }\nGetCDMFieldValue(:id) => :v"), otherRows},
        {beside("at the top", reads + "\nGetCDMFieldValue(:id) => :v"), {}},
        {beside("copied at the top", "{ SetValue(-1) => :w\nNumberOfResults(:id) } (:x) || { :a => Days() => :o } (:x)\n:w => :x",
                ":o => AssertNot([NULL])"),
         {}},
        {beside("after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\nIf (:g = \"F\") { " + reads +
                                     " }\nGetCDMFieldValue(:id) => :v"),
         otherRows},
    });
}

// Where a form stands in logic: its text goes between `open' and `close'.
struct Wrap {
    std::string what, open, close;
};

// Where a form stands in field logic over a column a (between -100 and 100).
std::vector<Wrap> const kFieldLogicWraps = {
    {"at the top level", "", ""},
    {"in a Then", "If (:a > -100) { ", " }"},
    {"in an Else", "If (:a < -100) { SetValue(0) } Else { ", " }"},
    {"in a Default", "Switch (:a) { Case 100: SetValue(0) Default: ", " }"},
};

// Two arrows into the field whose logic uses the same short names, one of them reading another
// field of the row (GetCDMFieldValue, NumberOfResults; named or not, first or in a branch), so that
// its logic runs in the field's chain beside the other arrow's variables: each arrow reads its own
// variables, as the first operand of `-', in a condition and in date arithmetic, wherever the
// reading statements stand in its logic, whichever arrow comes first.
TEST(RuleComposition, EachArrowReadsItsOwnVariablesBesideAnArrowThatReadsAnotherField) {
    struct Reading {
        std::string what;
        Arrow mine;  // the reads, to be wrapped, after the other field is read
        Arrow other;
        std::string rows;
        Written written;
        bool spawns;  // the reads may stand after a Spawn over c
    };
    // id, a, b, g, code, c
    std::vector<Reading> const readings = {
        {"the first operand of -", {"a", ":a + 1 => :u\n:u - 1"}, {"b", ":b + 5 => :u\n:u - 1"},
         "1,5,3,F,d,1;2\n2,2,7,F,d,4\n3,,2,F,d,7;8\n", {{1, {"12"}}, {2, {"13"}}, {3, {"6"}}}, true},
        {"a condition", {"a", ":a + 1 => :u\nIf (:u > 4) { SetValue(100) } Else { SetValue(200) }"},
         {"b", ":b + 5 => :u\n:u - 1"}, "1,5,3,F,d,1;2\n2,2,7,F,d,4\n3,0,2,F,d,7;8\n",
         {{1, {"107"}}, {2, {"211"}}, {3, {"206"}}}, true},
        {"date arithmetic",
         {"c", ":c => AsDate() => :dt\n:dt + 30d => :du\n:du - :dt => :o\n:o => AsDays()"},
         {"code", ":code => AsDate() => :dt\n:dt + 7d => :du\n:du - :dt => :o\n:o => AsDays()"},
         "1,5,3,F,2023-03-01,2024-01-10\n2,2,7,F,2024-12-31,2024-02-28\n3,0,2,F,2020-02-20,2023-12-31\n",
         {{1, {"37"}}, {2, {"37"}}, {3, {"37"}}}, false},
    };
    std::vector<std::pair<std::string, std::string>> const readsOther = {
        {"a named GetCDMFieldValue", "GetCDMFieldValue(:person_id) => :p\n"},
        {"a GetCDMFieldValue in a branch", "If (:b > 2) { GetCDMFieldValue(:person_id) => :p }\n"},
        {"a named NumberOfResults", "NumberOfResults(:id) => :n\n"},
        {"a NumberOfResults in one branch", "If (:b > 4) { NumberOfResults(:id) => :n } Else { SetValue(1) => :n }\n"},
    };
    std::vector<Wrap> const wraps = {
        {"at the top level", "", ""},
        {"in a Then", "If (:b > 0) { ", " }"},
        {"in an Else", "If (:b < 0) { SetValue(0) } Else { ", " }"},
        {"in a Case", "Switch (:g) { Case \"F\": ", " Default: SetValue(0) }"},
        {"in a Default", "Switch (:b) { Case 100: SetValue(0) Default: ", " }"},
        {"in a block", "{ ", " } (:r)"},
        {"in a group's first block", "{ ", " } (:r) || { SetValue(0) } (:r)"},
        {"after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n", ""},
    };
    for (Reading const& reading : readings)
        for (auto const& [how, other] : readsOther)
            for (Wrap const& at : wraps) {
                bool const spawned = !at.open.empty() && at.open.front() == ':';
                if (spawned && !reading.spawns) continue;
                // Where the Then does not run the arrow's value would be the text it brings: Sum
                // refuses that.
                if (!reading.spawns && at.what == "in a Then" && how.find("branch") != std::string::npos) continue;
                Written written = reading.written;
                if (spawned)
                    for (long long id : {1LL, 3LL}) written[id].push_back(written[id].front());
                Arrow mine = reading.mine;
                mine.logic = other + at.open + mine.logic + at.close;
                for (bool mineFirst : {true, false}) {
                    std::vector<Arrow> arrows = {mine, reading.other};
                    if (!mineFirst) std::swap(arrows[0], arrows[1]);
                    expectWritten({{{reading.what + ", " + how + ", " + at.what + (mineFirst ? "" : ", the other arrow first"),
                                     arrows, "Sum()"},
                                    written}},
                                  reading.rows);
                }
            }
}

// A variable of an arrow that reads another field (GetCDMFieldValue, NumberOfResults), mapped in
// place in the field's logic, is read by a block of a group after it as the map left it.
TEST(RuleComposition, AGroupBlockReadsAVariableOfAnArrowAsTheFieldsLogicMappedIt) {
    std::string const group = ":x => Map([[1, 10]], 0)\n{ :x + 1 => :u } (:u) || { SetValue(9) => :u } (:u)";
    // id, a, b, g, code, c
    std::string const rows = "1,5,3,F,d,1\n2,2,7,F,d,4\n3,0,2,F,d,7\n";
    for (Wrap const& at : kFieldLogicWraps) {
        std::string const logic = at.open + group + at.close;
        expectWritten({
                          {{"GetCDMFieldValue " + at.what, {{"a", "GetCDMFieldValue(:person_id) => :x"}}, logic},
                           {{1, {"11"}}, {2, {"1"}}, {3, {"1"}}}},
                          {{"NumberOfResults " + at.what, {{"a", "NumberOfResults(:id) => :x"}}, logic},
                           {{1, {"11"}}, {2, {"11"}}, {3, {"11"}}}},
                          {{"beside another arrow " + at.what,
                            {{"a", "GetCDMFieldValue(:person_id) => :x"}, {"b", ":b + 0 => :y"}}, logic},
                           {{1, {"11"}}, {2, {"1"}}, {3, {"1"}}}},
                      },
                      rows);
    }
}

// An arrow reads a (in a preserved slot of the field's chain) and another field, so that its logic
// runs in the field's chain; the field's logic tests a condition that runs no body, or one, on a
// row: the aggregate after it works on both arrows' values (a and person_id) where no body ran, on
// the body's value where one did, wherever the field's logic stands.
TEST(RuleComposition, AnAggregateAfterAConditionBesideAnArrowThatReadsAnotherFieldWorksOnTheValuesBeforeIt) {
    // id, a, b, g, code, c: w is 4, 5, 12; a body runs on row 2 only.
    std::string const rows = "1,-1,3,F,d,1\n2,0,7,F,d,4\n3,7,2,F,d,7\n";
    std::vector<std::pair<std::string, std::string>> const arrowsB = {
        {"an unnamed GetCDMFieldValue last", ":a + 5 => :w\nGetCDMFieldValue(:person_id)"},
        {"a named GetCDMFieldValue last", ":a + 5 => :w\nGetCDMFieldValue(:person_id) => :p"},
    };
    std::vector<std::pair<std::string, std::string>> const conditions = {
        {"a Switch", "Switch (:w) { Case 5: Count() }\nMin()"},
        {"an If", "If (:w = 5) { Count() }\nMin()"},
        {"an If with an Else", "If (:w <> 5) { } Else { Count() }\nMin()"},
        {"an If on the column", "If (:a = 0) { Count() }\nMin()"},
    };
    for (auto const& [arrow, logicB] : arrowsB)
        for (auto const& [what, logic] : conditions)
            for (Wrap const& at : kFieldLogicWraps)
                expectWritten({{{what + " " + at.what + ", " + arrow, {{"a", ""}, {"b", logicB}}, at.open + logic + at.close},
                                {{1, {"-1"}}, {2, {"2"}}, {3, {"3"}}}}},
                              rows);
}

// A block of a `||' or `++' group starts from no value of its own: a rule without input fields
// first in it (Max, Count, Sum) works on nothing, not on the arrows' results nor on the value the
// statements before the group left, wherever the group stands in field logic and in an arrow's.
// Max of nothing gives no value, so a fallback group goes on; Count and Sum of nothing give 0.
TEST(RuleComposition, AGroupBlockStartsFromNoValueOfItsOwn) {
    struct Group {
        std::string text, type;
        Written written;
    };
    std::vector<Group> const groups = {
        {"{ Max() => :t } (:t) || { SetValue(0) => :t } (:t)", "INTEGER", {{1, {"0"}}, {2, {"0"}}, {3, {"0"}}}},
        {"{ Sum() } (:t) || { SetValue(9) } (:t)", "INTEGER", {{1, {"0"}}, {2, {"0"}}, {3, {"0"}}}},
        {"{ Count() => :t } (:t) ++ { :a + 1 => :t } (:t)", "VARCHAR",
         {{1, {"[0, 6]"}}, {2, {"[0, 0]"}}, {3, {"[0, 7]"}}}},
        // A rule that maps in place and names its result maps nothing there, in field logic over
        // two arrows as in an arrow's.
        {"{ Map([[5, 50]]) => :t } (:t) || { SetValue(0) => :t } (:t)", "INTEGER", {{1, {"0"}}, {2, {"0"}}, {3, {"0"}}}},
        {"{ Map([[5, 50]]) || SetValue(7) => :t } (:t) || { SetValue(0) => :t } (:t)", "INTEGER",
         {{1, {"7"}}, {2, {"7"}}, {3, {"7"}}}},
        {"{ SetValue(NULL, \"integer\") => :t } (:t) || { Map([[5, 50]], 9) => :t } (:t)", "INTEGER",
         {{1, {"NULL"}}, {2, {"NULL"}}, {3, {"NULL"}}}},
        {"{ Map([[5, 50]]) => :t } (:t) ++ { :a + 1 => :t } (:t)", "VARCHAR", {{1, {"[6]"}}, {2, {"[0]"}}, {3, {"[7]"}}}},
        // Unnamed, it maps nothing either: the block gives no value of it, and keeps the value a
        // later statement gives.
        {"{ Map([[6, 60]]) } (:t) || { SetValue(7) => :t } (:t)", "INTEGER", {{1, {"7"}}, {2, {"7"}}, {3, {"7"}}}},
        {"{ Map([[6, 60]]) } (:t) ++ { SetValue(7) => :t } (:t)", "VARCHAR", {{1, {"[7]"}}, {2, {"[7]"}}, {3, {"[7]"}}}},
        {"{ Map([[-1, 7]])\n:a + 1 } (:t) || { SetValue(9) => :t } (:t)", "INTEGER", {{1, {"6"}}, {2, {"0"}}, {3, {"7"}}}},
        // A last block that maps nothing gives NULL.
        {"{ SetValue(NULL, \"integer\") => :t } (:t) || { Map([[5, 50]]) => :t } (:t)", "INTEGER",
         {{1, {"NULL"}}, {2, {"NULL"}}, {3, {"NULL"}}}},
        // Typed over no value, not over the integers the group starts from.
        {"{ Trim() => :t } (:t) || { SetValue(\"w\") => :t } (:t)", "VARCHAR", {{1, {"w"}}, {2, {"w"}}, {3, {"w"}}}},
        {"{ Map([[\"F\", \"f\"]]) || SetValue(\"w\") => :t } (:t) || { SetValue(\"z\") => :t } (:t)", "VARCHAR",
         {{1, {"w"}}, {2, {"w"}}, {3, {"w"}}}},
        // The fields stay as they were, of their own type, for a later statement.
        {"{ Map([[\"x\", \"y\"]]) } (:t) || { SetValue(7) => :t } (:t)\n:a + :t", "INTEGER",
         {{1, {"12"}}, {2, {"6"}}, {3, {"13"}}}},
        // Unnamed, a conditional chain that maps nothing goes on to its next rule, which gives the
        // block's value.
        {"{ Map([[5, 50]]) || SetValue(7) } (:t) || { SetValue(0) => :t } (:t)", "INTEGER",
         {{1, {"7"}}, {2, {"7"}}, {3, {"7"}}}},
        {"{ Map([[5, 50]]) || SetValue(7) } (:t) ++ { :a + 1 => :t } (:t)", "VARCHAR",
         {{1, {"[7, 6]"}}, {2, {"[7, 0]"}}, {3, {"[7, 7]"}}}},
        // The largest of no value is no value: the block contributes nothing.
        {"{ Max() } (:t) ++ { :a + 1 => :t } (:t)", "VARCHAR", {{1, {"[6]"}}, {2, {"[0]"}}, {3, {"[7]"}}}},
        {"{ Min() => :t } (:t) ++ { :a + 1 => :t } (:t)", "VARCHAR", {{1, {"[6]"}}, {2, {"[0]"}}, {3, {"[7]"}}}},
        // A jump that tests the value has nothing to test: the block fails.
        {"{ JumpIf(\"F\", \"L\")\nSetValue(1) => :t\nMark(\"L\") } (:t) || { SetValue(2) => :t } (:t)", "INTEGER",
         {{1, {"2"}}, {2, {"2"}}, {3, {"2"}}}},
    };
    std::vector<Wrap> positions = kFieldLogicWraps;
    positions.push_back({"after a statement", ":a + 1\n", ""});
    positions.push_back({"after an aggregate", "Max()\n", ""});
    positions.push_back({"after a group", "{ :b + 0 => :u } (:u) || { SetValue(1) => :u } (:u)\n", ""});
    // A variable of the block's name held a value before the group: the block does not start from it.
    positions.push_back({"after a variable of the block's name", ":a + 0 => :t\n", ""});
    positions.push_back({"after an aggregate named as the block", "Max() => :t\n", ""});
    for (Group const& g : groups) {
        std::vector<Wrap> here = positions;
        here.push_back({"in a Case and a Default", "Switch (:b) { Case 3: ", " Default: " + g.text + " }"});
        for (Wrap const& at : here) {
            std::string const logic = at.open + g.text + at.close;
            expectWritten({
                {onAAndB("field logic " + at.what + ": " + g.text, logic, g.type), g.written},
                {{"an arrow's logic " + at.what + ": " + g.text, {{"a", logic}}, "", g.type}, g.written},
            });
        }
        // Nor is it typed by the text the condition around it reads.
        std::string const onText = ":a + 0 => :t\nIf (:g <> \"x\") { " + g.text + " }";
        expectWritten({{{"an arrow's logic in a Then on a text: " + g.text, {{"a", onText}}, "", g.type}, g.written}});
        // After a Spawn, each element's row alike (two elements on rows 1 and 3).
        Written spawned = g.written;
        for (long long id : {1LL, 3LL}) spawned[id].push_back(spawned[id].front());
        std::string const spawn = ":c => Split(\";\") => :parts\nSpawn(:parts)\n:a + 0 => :t\n";
        expectWritten({{{"after a Spawn: " + g.text, {{"c", spawn + g.text}}, "", g.type}, spawned}});
    }
}

// In an arrow's own logic a body starts from the arrow's value: an aggregate without input fields
// first in a branch, named or not, works on it alone, not on the field the condition reads.
TEST(RuleComposition, AnAggregateFirstInABranchOfAnArrowWorksOnTheArrowsValue) {
    // id, a, b: a is the arrow's column, b the condition's.
    std::string const rows = "1,5,3,F,d,1\n2,10,-1,F,d,1\n3,,-1,F,d,1\n4,8,-5,F,d,1\n";
    Written const sum = {{1, {"5"}}, {2, {"10"}}, {3, {"0"}}, {4, {"8"}}};
    Written const count = {{1, {"4"}}, {2, {"1"}}, {3, {"0"}}, {4, {"1"}}};
    std::vector<Case> cases;
    for (std::string const named : {" => :u", ""}) {
        cases.push_back({{"a Then" + named, {{"a", "If (:b < 0) { Sum()" + named + " }"}}, ""}, sum});
        cases.push_back({{"an Else" + named, {{"a", "If (:b > 0) { SetValue(4) } Else { Count()" + named + " }"}}, ""}, count});
        cases.push_back(
            {{"a Default" + named, {{"a", "Switch (:b) { Case 3: SetValue(4) Default: Count()" + named + " }"}}, ""}, count});
        cases.push_back({{"a Then two deep" + named,
                          {{"a", "If (:b < 0) { If (:b < -100) { SetValue(0) } Else { Sum()" + named + " } }"}}, ""},
                         sum});
    }
    // Nor is it typed by a text the condition reads.
    cases.push_back({{"a Then on a text", {{"a", "If (:g = \"F\") { Sum() => :u } Else { SetValue(-1) }"}}, ""}, sum});
    // In a field's logic a text arrow's value is one of the values: such logic is still refused.
    Outcome const refused = rule_composition::run(
        {"field logic over a text arrow", {{"a", ""}, {"g", ""}}, "If (:g = \"F\") { Sum() => :u } Else { SetValue(0) }"},
        rows, 1);
    EXPECT_TRUE(refused.refused) << "field logic over a text arrow: " << refused.log;
    // At the top level too: the sum is a's, which a later statement adds b to.
    cases.push_back({{"at the top level", {{"a", "Sum() => :u\n:u + :b"}}, ""},
                     {{1, {"8"}}, {2, {"9"}}, {3, {"-1"}}, {4, {"3"}}}});
    // Max and Min type their result over a text the condition reads too: the value a later
    // statement adds to is still the arrow's. In a group's block the aggregate works on nothing, and
    // the next block gives the value.
    Written const plusOne = {{1, {"6"}}, {2, {"11"}}, {3, {"NULL"}}, {4, {"9"}}};
    Written const sumPlusOne = {{1, {"6"}}, {2, {"11"}}, {3, {"1"}}, {4, {"9"}}};
    Written const countPlusOne = {{1, {"2"}}, {2, {"2"}}, {3, {"1"}}, {4, {"2"}}};
    Written const fromTheNextBlock = {{1, {"1"}}, {2, {"1"}}, {3, {"1"}}, {4, {"1"}}};
    struct Aggregate {
        std::string rule;
        Written written;
    };
    std::vector<Aggregate> const aggregates = {
        {"Max()", plusOne}, {"Min()", plusOne}, {"Sum()", sumPlusOne}, {"Count()", countPlusOne}};
    std::vector<std::pair<std::string, std::string>> const branches = {
        {"a Then", "If (:g = \"F\") { @ }"},
        {"an Else", "If (:g <> \"F\") { SetValue(0) => :x } Else { @ }"},
        {"a Case", "Switch (:g) { Case \"F\": @ Default: SetValue(0) => :x }"},
        {"a Default", "Switch (:g) { Case \"M\": SetValue(0) => :x Default: @ }"},
    };
    std::vector<Case> typed;
    for (Aggregate const& aggregate : aggregates)
        for (auto const& [what, branch] : branches)
            for (bool const grouped : {false, true}) {
                std::string const statement = grouped ? "{ " + aggregate.rule + " => :x } (:x) || { SetValue(0) => :x } (:x)"
                                                       : aggregate.rule + " => :x";
                std::string logic = branch;
                logic.replace(logic.find('@'), 1, statement);
                typed.push_back({{aggregate.rule + " in " + what + (grouped ? " in a group's block" : "") + ", then :x + 1",
                                  {{"a", logic + "\n:x + 1"}}, ""},
                                 grouped ? fromTheNextBlock : aggregate.written});
            }
    typed.push_back({{"after a statement, in a group's block of a Then",
                      {{"a", ":a + 1\nIf (:g = \"F\") { { Max() => :x } (:x) || { SetValue(0) => :x } (:x) } Else { "
                             "SetValue(-1) }\n:x + 1"}},
                      ""},
                     fromTheNextBlock});
    expectWritten(typed, rows);
    expectWritten(cases, rows);
}

// Field logic reads a column an arrow brings as the row holds it after the arrow ran: the column
// where the arrow's result is a value of its own (unnamed or not, whatever rule gave it), the value
// the arrow's logic mapped into it in place (on the path the row took); the arrow's result is what
// an aggregate works on. Wherever the read stands in the field's logic.
TEST(RuleComposition, FieldLogicReadsAColumnAsTheRowHoldsItAfterTheArrows) {
    Written const column = {{1, {"5"}}, {2, {"-1"}}, {3, {"6"}}};
    std::vector<std::pair<std::string, Written>> const arrows = {
        {":a + 1", column},
        {":a + 1 => :x", column},
        {"SetValue(7)", column},
        {"Count()", column},
        {":b + 1\nMax()", column},
        {"If (:a > 0) { :a + 100 }", column},
        {"Map([[5, 50]], 0)", {{1, {"50"}}, {2, {"0"}}, {3, {"0"}}}},
        {"If (:a > 0) { :a + 100 } Else { :a => Map([[-1, 11]], 0) }", {{1, {"5"}}, {2, {"11"}}, {3, {"6"}}}},
        // An arrow that reads another field runs its logic in the field's chain.
        {"GetCDMFieldValue(:person_id) => :p\n:a + 1", column},
        {"GetCDMFieldValue(:person_id)", column},
        {"NumberOfResults(:id) => :p\nIf (:a > 0) { :a + 100 } Else { :a => Map([[-1, 11]], 0) }",
         {{1, {"5"}}, {2, {"11"}}, {3, {"6"}}}},
    };
    for (auto const& [arrow, written] : arrows)
        for (Wrap const& at : kFieldLogicWraps)
            expectWritten({{{"arrow a: " + arrow + "; :a " + at.what, {{"a", arrow}, {"b", ""}}, at.open + ":a + 0" + at.close},
                            written}});
    // a + 1 is the arrow's result, which Sum adds to b; a is still the column.
    expectWritten({{{"beside the arrow's result", {{"a", ":a + 1"}, {"b", ""}}, "Sum() => :s\n:a + :s"},
                    {{1, {"14"}}, {2, {"4"}}, {3, {"19"}}}}});
}


// A jump in a body of field logic goes on with the value before it, also where the arrow's logic
// ends in a value no statement named (a rule that works on the arrow's value, a rule without
// input): the statements it passes by give nothing, and the body's value is the arrow's result.
// (a: 5, -1, 6, 6.)
TEST(RuleComposition, AJumpInFieldLogicKeepsAnArrowsUnnamedResult) {
    std::string const rows = "1,5,3,F,d,1;2\n2,-1,5,m,Q00,4\n3,6,6,F,e,7;x\n4,6,-1,M,d,1\n";
    std::string const passed = "JumpTo(\"done\")\nSetValue(1)\nMark(\"done\")";
    std::string const passedIfNot = "JumpIfNot(0, \"done\")\nSetValue(1)\nMark(\"done\")";
    struct Body {
        std::string what, logic;
        std::vector<long long> other;  // the rows that take the body giving 2
    };
    std::vector<Body> const bodies = {
        {"in a Then", "If (:a > 0) { " + passed + " } Else { SetValue(2) }", {2}},
        {"in an Else", "If (:a < 0) { SetValue(2) } Else { " + passed + " }", {2}},
        {"in a Case", "Switch (:a) { Case 5: " + passed + " Default: SetValue(2) }", {2, 3, 4}},
        {"in a Default", "Switch (:a) { Case -1: SetValue(2) Default: " + passed + " }", {2}},
        {"a JumpIfNot in a Then", "If (:a > 0) { " + passedIfNot + " } Else { SetValue(2) }", {2}},
        {"in a Then two deep", "If (:a > 0) { If (:a <> 100) { " + passed + " } } Else { SetValue(2) }", {2}},
        {"in a group's block, named before", ":a + 0 => :t\n{ If (:t > 0) { :t + 0\n" + passed +
                                                 " } Else { SetValue(2) } } (:w) || { SetValue(3) } (:w)",
         {2}},
        {"at the top level", passed, {}},
    };
    struct Result {
        std::string what, logic;
        std::map<long long, std::string> values;  // per row
        bool spawns = false;                      // rows 1 and 3 are written twice (c: 1;2 and 7;x)
    };
    std::vector<Result> const arrows = {
        {"an unnamed expression", ":a * 10", {{1, "50"}, {2, "-10"}, {3, "60"}, {4, "60"}}},
        {"an unnamed expression after a Spawn", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n:a * 10",
         {{1, "50"}, {2, "-10"}, {3, "60"}, {4, "60"}}, true},
        {"an unnamed copy", ":a + 0", {{1, "5"}, {2, "-1"}, {3, "6"}, {4, "6"}}},
        {"a rule without input", "SetValue(7)", {{1, "7"}, {2, "7"}, {3, "7"}, {4, "7"}}},
        {"a named result", ":a * 10 => :t", {{1, "50"}, {2, "-10"}, {3, "60"}, {4, "60"}}},
        {"no logic", "", {{1, "5"}, {2, "-1"}, {3, "6"}, {4, "6"}}},
    };
    for (Result const& arrow : arrows)
        for (Body const& body : bodies) {
            Written written;
            for (auto const& [id, value] : arrow.values) {
                bool const other = std::find(body.other.begin(), body.other.end(), id) != body.other.end();
                written[id] = {other ? "2" : value};
            }
            // A group's block starts from no value of its own: there the body's value is t, the
            // column a, whatever the arrow gave.
            if (body.what.find("group's block") != std::string::npos) written = {{1, {"5"}}, {2, {"2"}}, {3, {"6"}}, {4, {"6"}}};
            if (arrow.spawns)
                for (long long id : {1LL, 3LL}) written[id].push_back(written[id].front());
            expectWritten({{{body.what + ", beside " + arrow.what, {{"a", arrow.logic}}, body.logic}, written}}, rows);
        }
}

// A jump after a nested If in a body of field logic tests, and goes on with, the value the nested
// If left: the column a mapped in place where its branch ran. The arrows name w and leave their own
// values as they were. (a: 5, 6, 10.)
TEST(RuleComposition, AJumpAfterANestedIfInFieldLogicKeepsTheNestedIfsValue) {
    std::string const rows = "1,5,3,F,d,1\n2,6,5,m,d,4\n3,10,6,F,e,7\n";
    std::string const jump = "JumpIfNot(-1, \"L1\")\nSetValue(0)\nMark(\"L1\")";
    std::vector<std::pair<std::string, std::string>> const nested = {
        {"without Else", "If (:w >= 3) { :a => Map([[10, 100]]) }"},
        {"with an Else", "If (:w >= 3) { :a => Map([[10, 100]]) } Else { SetValue(-5) }"},
        {"a Switch", "Switch (:w) { Case 10: :a => Map([[10, 100]]) Default: SetValue(-5) }"},
    };
    std::vector<std::pair<std::string, std::vector<Arrow>>> const arrowSets = {
        {"both arrows naming w", {{"a", "SetValue(10) => :w"}, {"b", "SetValue(10) => :w"}}},
        {"one arrow naming w", {{"a", "SetValue(10) => :w"}, {"b", ""}}},
    };
    Written const mapped = {{1, {"5"}}, {2, {"6"}}, {3, {"100"}}};
    for (auto const& [how, inner] : nested)
        for (auto const& [which, arrows] : arrowSets)
            expectWritten({{{"a nested If " + how + ", " + which, arrows,
                             "If (:w > 5) { " + inner + "\n" + jump + " } Else { SetValue(3) }\nMax()"},
                            mapped},
                           {{"a nested If " + how + " in an Else, " + which, arrows,
                             "If (:w < 5) { SetValue(3) } Else { " + inner + "\n" + jump + " }\nMax()"},
                            mapped},
                           {{"a nested If " + how + " in a Case, " + which, arrows,
                             "Switch (:w) { Case 10: " + inner + "\n" + jump + " Default: SetValue(3) }\nMax()"},
                            mapped}},
                          rows);
}

// An arrow's logic that reads another field of the row (GetCDMFieldValue, NumberOfResults) runs in
// the field's chain beside the other arrow's: a variable it reads on a path where it wrote nothing
// holds nothing there (the row is skipped; in a group's block the group goes on), never the other
// arrow's variable of that name, whichever arrow comes first. The arrows' results are the values
// their last statements named. ((a, b): (5, 3), (2, 7), (NULL, 2), (6, NULL); b > 5 on row 2 only.)
TEST(RuleComposition, AReadWhereTheArrowWroteNothingGivesNothing) {
    std::string const rows = "1,5,3,F,d,1\n2,2,7,m,d,4;5\n3,,2,F,e,7\n4,6,,F,e,8\n";
    std::string const named = "GetCDMFieldValue(:person_id) => :x";
    std::string const mapped = ":x => Map([[4, 40], [1, 100], [2, 200]])";
    struct Reading {
        std::string what, logic;
        std::map<long long, long long> values;  // b's result per row written
    };
    std::vector<Reading> const readings = {
        {"in an Else", "If (:b > 5) { " + named + " } Else { " + mapped + " }", {{2, 2}}},
        {"in a Default", "Switch (:b) { Case 7: " + named + " Default: " + mapped + " }", {{2, 2}}},
        {"after an If without Else", "If (:b > 5) { " + named + " }\n" + mapped, {{2, 200}}},
        {"in a block", "{ If (:b > 5) { " + named + " } Else { " + mapped + " } } (:r)", {{2, 2}}},
        {"in a group's block", "{ If (:b > 5) { " + named + " } Else { " + mapped + " } } (:r) || { SetValue(9) => :r } (:r)",
         {{1, 9}, {2, 2}, {3, 9}, {4, 9}}},
    };
    struct Other {
        std::string what;
        Arrow arrow;
        bool countsOne;  // its result is 1, else the person id
        bool spawns;     // a row per element of c
    };
    std::vector<Other> const others = {
        {"a named GetCDMFieldValue", {"a", named}, false, false},
        {"a named NumberOfResults", {"a", "NumberOfResults(:id) => :x"}, true, false},
        {"a Spawn", {"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n" + named}, false, true},
    };
    for (Other const& other : others)
        for (Reading const& reading : readings) {
            Written written;
            for (auto const& [id, b] : reading.values) {
                std::string const sum = std::to_string((other.countsOne ? 1 : id) + b);
                written[id] = {sum};
                if (other.spawns && id == 2) written[id].push_back(sum);
            }
            for (bool otherFirst : {true, false}) {
                std::vector<Arrow> arrows = {other.arrow, {"b", reading.logic}};
                if (!otherFirst) std::swap(arrows[0], arrows[1]);
                expectWritten({{{reading.what + ", beside " + other.what + (otherFirst ? "" : ", after it"), arrows, "Sum()"},
                                written}},
                              rows);
            }
        }
}

// A named rule without input as the last statement of an arrow's logic gives the arrow's result as
// any last statement does: the value it named. Before another statement it leaves the arrow's value
// as it was. (id, a, b: 1, 5, 3; 2, -1, 5; 3, 6, 6.)
TEST(RuleComposition, ANamedRuleWithoutInputLastInAnArrowGivesItsResult) {
    auto besideB = [](std::string what, std::string logic) {
        return Form{std::move(what), {{"a", std::move(logic)}, {"b", ""}}, "Sum()"};
    };
    Written const idPlusB = {{1, {"4"}}, {2, {"7"}}, {3, {"9"}}};
    expectWritten({
        {besideB("a GetCDMFieldValue", "GetCDMFieldValue(:person_id) => :p"), idPlusB},
        {besideB("a GetCDMFieldValue after a statement", ":a + 1 => :t\nGetCDMFieldValue(:person_id) => :p"), idPlusB},
        {besideB("a NumberOfResults", "NumberOfResults(:id) => :n"), {{1, {"4"}}, {2, {"6"}}, {3, {"7"}}}},
        {besideB("a SetValue", "SetValue(100) => :p"), {{1, {"103"}}, {2, {"105"}}, {3, {"106"}}}},
        // Where the Then does not run, the arrow's value is a.
        {besideB("a GetCDMFieldValue in a Then", "If (:a > 0) { GetCDMFieldValue(:person_id) => :p }"),
         {{1, {"4"}}, {2, {"4"}}, {3, {"9"}}}},
        {besideB("a GetCDMFieldValue before another statement", "GetCDMFieldValue(:person_id) => :p\n:a + :p"),
         {{1, {"9"}}, {2, {"6"}}, {3, {"15"}}}},
        {{"a GetCDMFieldValue alone", {{"a", "GetCDMFieldValue(:person_id) => :p"}}, ""},
         {{1, {"1"}}, {2, {"2"}}, {3, {"3"}}}},
    });
}
