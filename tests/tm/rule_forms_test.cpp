// Generated logic forms against what docs/rule-language.md says they mean. Random forms of the
// rule language (statements, named results, If, Switch, blocks, `||` and `++` groups, Map, VocabMap,
// the checks, SetValue, Use and the other rules that make a value without input, Mark and the jumps,
// Break, the text and date rules, arithmetic and comparisons with NULL, empty bodies, field logic
// over two or three arrows that aggregates wherever it stands (after compound conditions too) and
// reads the arrows' variables and the columns of arrows with logic, arrows whose logic shares
// variable names beside GetCDMFieldValue or NumberOfResults, arrays one path makes, a label marked
// in two bodies or only in another body than its jump's, Spawn in any body, LoopOver; and the
// shapes where the value a statement starts from is easy to get wrong: a rule without input first
// in a group's block, a named aggregate first in a branch, a jump in a body of field logic over an
// arrow ending in an unnamed value, a read on a path that wrote nothing beside another arrow's
// GetCDMFieldValue, NumberOfResults or Spawn, field logic reading a variable two arrows name with
// any of those rules, an operator or SetValue, the document listing either arrow first, a statement
// of each kind after a mark in each body of field and arrow logic where the jump passed a statement,
// a named block in field logic whose statements give no value, a jump out of its body to the mark of
// the statements around it with statements between, an If after a mark in a group's block, a column
// one arrow maps in place that a later arrow only reads)
// run through the path a run takes, in process, and the value each row gets
// is compared with a direct evaluator of the guide's sentences (rule_evaluator_support.h). A
// difference is shrunk to the smallest form that still differs.
//
// The forms are dealt to shards (GeneratedForms.MeanWhatTheGuideSays/shardKofN), each a test of its
// own that ctest runs beside the others; a shard fails where it judges too few of its rows. The check
// fails too where a construct of the guide was never made or never judged over all the forms
// (requiredConstructs): a generator that stopped making one would otherwise pass unseen. A shape a
// form was made to hold counts as judged only through rows whose path reaches it
// (rule_forms::witnessesOf).
//
// MORVANE_RULE_FORMS sets the number of forms and MORVANE_RULE_FORMS_SEED the seed, for long runs
// (each shard prints its forms and rows judged and the rows not judged, by reason); over several
// seeds:
//   for seed in 2 3 4; do MORVANE_RULE_FORMS=5000 MORVANE_RULE_FORMS_SEED=$seed ctest -R RuleForms -j4; done
// MORVANE_RULE_FORMS_SHRINK=N shrinks a shard's first N differences (2 unless set; the others are
// reported unshrunk and counted), MORVANE_RULE_FORMS_SHOW=1 prints every form and its rows, and
// MORVANE_RULE_FORMS_ONLY=12,40 runs only those forms (by their numbers in the reports).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tm/rule_evaluator_support.h"
#include "tm/rule_forms_support.h"

namespace {

using rule_eval::Outcome;
using rule_forms::Form;
using rule_forms::RunResult;
using rule_forms::SourceRow;

long envNumber(char const* name, long fallback) {
    char const* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

// Rows with NULLs, negatives, zero, equal values and text; c holds codes for Spawn, s text with
// blanks and digits, d dates as text (with a time, unreadable, a leap day), k codes of the
// vocabulary (d has four concepts, e one, x none).
std::vector<SourceRow> const kRows = {
    {1, 5, 3, "F", "1;2;3", " ab ", "2020-01-15", "e", 7},
    {2, -1, 5, "F", "4", "x", "2021-12-31 23:59:59", "d", 0},
    {3, 5, 5, "M", "7;x", "", "bad", "x", -4},
    {4, std::nullopt, 3, "F", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {5, 0, std::nullopt, "M", "2;2", "12ab", "1999-07-04 08:30:00", "e", 5},
    {6, 6, -2, std::nullopt, "10;20", "Hello", "2020-02-29", "", 2},
    {7, std::nullopt, std::nullopt, "M", "5", "  ", "2000-01-01", "d", std::nullopt},
    {8, 10, 10, "", "1;1;1", "a;b", "2020-01-15", "e", 10},
    {9, 2, 7, "F", "3", "abcdefg", "1970-01-02 00:00:00", "x", 1},
};

std::string cellsText(std::optional<std::vector<std::string>> const& cells) {
    if (!cells) return "not written";
    std::string out;
    for (std::string const& c : *cells) out += (out.empty() ? "" : ", ") + c;
    return "[" + out + "]";
}

// How a row came out: refused (the table failed when its rules were built), not written, the
// cells written, or the run broke (a crash, a hang, an exception out of the run).
enum class Fate { Refused, NotWritten, Written, Broke };

struct Seen {
    bool refused = false;
    std::string crash;  // how the run broke, when it did
    std::optional<std::vector<std::string>> cells;
    std::string show() const { return !crash.empty() ? crash : refused ? "refused when the rules are built" : cellsText(cells); }
    Fate kind() const {
        return !crash.empty() ? Fate::Broke : refused ? Fate::Refused : cells ? Fate::Written : Fate::NotWritten;
    }
};

Seen seenOf(RunResult const& run, long long id) {
    Seen s;
    s.refused = run.refused;
    if (run.crashed) s.crash = run.why;
    auto it = run.written.find(id);
    if (!run.refused && it != run.written.end()) s.cells = it->second;
    return s;
}

struct Verdict {
    bool judged = false;
    bool differs = false;
    Seen guide;
    Seen real;
    std::string guideText;
    // The guide's outcome, with the value as the column would hold it.
    std::string guideShown() const {
        return guide.kind() == Fate::Written ? guide.show() + " (" + guideText + ")" : guideText;
    }
};

// What the guide says the row gets.
Outcome guideOutcome(Form const& form, SourceRow const& row) {
    Outcome o = rule_eval::evaluate(form.logic(), row.fields(), rule_forms::contextOf(form, row));
    // The field nr splits c: "Skip the row ...: Split" of NULL, whatever v gets.
    if (form.wField && !row.c && (o.kind == Outcome::Kind::Written || o.kind == Outcome::Kind::Skipped))
        o = Outcome::skipped("the field nr splits NULL");
    return o;
}

Verdict judge(Form const& form, SourceRow const& row, RunResult const& run) {
    Verdict v;
    Outcome const o = guideOutcome(form, row);
    v.guideText = o.show();
    v.real = seenOf(run, row.id);
    if (o.kind == Outcome::Kind::Unjudged) {
        // A crash or a hang is never what the guide means.
        v.judged = v.differs = v.real.kind() == Fate::Broke;
        return v;
    }
    v.judged = true;
    v.guide.refused = o.kind == Outcome::Kind::Refused;
    if (!v.guide.refused) v.guide.cells = rule_forms::expectedCells(o);
    v.differs = v.guide.kind() != v.real.kind() ||
                (v.guide.cells && v.real.cells && !rule_forms::cellsMatch(*v.guide.cells, *v.real.cells));
    return v;
}

// The smallest form that still differs on the row, with the same kinds of outcome on both sides
// (a crash stays a crash, whatever the guide says of the smaller form). The smaller forms are tried
// smallest first, a few at a time, and the first that still differs is kept.
Form shrink(Form form, SourceRow const& row, Verdict const& first, int workers) {
    constexpr std::size_t kChunk = 24;
    for (int round = 0; round < 80; ++round) {
        std::vector<Form> const candidates = rule_forms::smallerForms(form);
        bool smaller = false;
        for (std::size_t from = 0; from < candidates.size() && !smaller; from += kChunk) {
            std::vector<Form> const chunk(candidates.begin() + static_cast<std::ptrdiff_t>(from),
                                          candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), from + kChunk)));
            std::vector<RunResult> const runs = rule_forms::runForms(chunk, {row}, workers);
            for (std::size_t i = 0; i < chunk.size() && !smaller; ++i) {
                Verdict const v = judge(chunk[i], row, runs[i]);
                bool const crash = first.real.kind() == Fate::Broke && v.real.kind() == Fate::Broke;
                if (crash || (v.judged && v.differs && v.guide.kind() == first.guide.kind() &&
                              v.real.kind() == first.real.kind())) {
                    form = chunk[i];
                    smaller = true;
                }
            }
        }
        if (!smaller) break;
    }
    return form;
}

// A class of difference: the smallest form with its numbers left out, and the two outcomes' kinds.
std::string classOf(Form const& minimal, Verdict const& v) {
    static char const* const kKinds[] = {"refused", "not written", "written", "broke"};
    std::string text;
    for (char ch : minimal.show()) {
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            if (text.empty() || text.back() != '#') text += '#';
        } else {
            text += ch == '\n' ? ' ' : ch;
        }
    }
    return std::string("guide ") + kKinds[static_cast<int>(v.guide.kind())] + ", run " +
           kKinds[static_cast<int>(v.real.kind())] + ": " + text;
}

// The evaluator is the reference: it gives what the guide's own examples and the forms found
// wrong before say (in written values per row), or the check would only compare two readings.
TEST(RuleForms, TheEvaluatorGivesWhatTheGuideAndItsExamplesSay) {
    using rule_eval::FieldLogic;
    using rule_eval::Row;
    using rule_eval::Val;
    auto i = [](long long n) { return Val::integer(n); };
    auto t = [](char const* s) { return Val::string(s); };
    Val const null = Val::null();
    struct Case {
        FieldLogic logic;
        std::vector<Row> rows;
        std::vector<std::string> expected;  // Outcome::show() per row
    };
    std::vector<Row> const ga = {{{"g", t("F")}, {"a", i(5)}}, {{"g", t("F")}, {"a", i(-1)}}, {{"g", t("M")}, {"a", i(5)}}};
    std::string const nested =
        "If (:g = \"F\") { If (:a > 0) { SetValue(1) => :v } Else { SetValue(0) => :v } } Else { SetValue(2) => :v }";
    std::vector<Case> const cases = {
        {{{{"a", nested}}, ""}, ga, {"1", "0", "2"}},
        {{{{"a", nested + "\nUse(:v)"}}, ""}, ga, {"1", "0", "2"}},
        {{{{"a", "If (:g = \"F\") { :a * 2 => :v } Else { { SetValue(0) => :v } (:v) }\n:v + 1"}}, ""},
         ga,
         {"11", "-1", "1"}},
        {{{{"v", "If (:v > 500) { SetValue(5) } Else { :v + 1 => :a }\nIf (:v > 800) { SetValue(9) }"}}, ""},
         {{{"v", i(100)}}, {{"v", i(600)}}, {{"v", i(900)}}, {{"v", null}}},
         {"101", "5", "9", "NULL"}},
        {{{{"a", "{ If (:a > 0) { :a * 2 => :v } } (:v) || { SetValue(-1) => :v } (:v)"}}, ""},
         ga,
         {"10", "-1", "10"}},
        {{{{"a", "{ :a * 2 => :v } (:v) || { SetValue(100) => :v } (:v)"}, {"b", ""}}, "Sum()"},
         {{{"a", i(3)}, {"b", i(5)}}, {{"a", null}, {"b", i(5)}}},
         {"11", "105"}},
        {{{{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n:e => AsInt()"}, {"b", ""}}, "Sum()"},
         {{{"c", t("1;2;3")}, {"b", i(10)}}},
         {"rows 11 + row 12 + row 13"}},
        {{{{"a", "If (:a > 3) { } Else { SetValue(0) }"}}, ""}, {{{"a", i(5)}}, {{"a", i(1)}}}, {"5", "0"}},
        {{{{"a", "{ :a => Map([[5, 50]]) => :v } (:v) || { :a => Map([[6, 60]]) => :v } (:v)\n:v + 1"}}, ""},
         {{{"a", i(5)}}, {{"a", i(6)}}, {{"a", i(7)}}},
         {"51", "61", "NULL"}},
        {{{{"a", ""}}, "If (:g = \"F\") { SetValue(1) } Else { SetValue(2) }"},
         {{{"a", i(5)}, {"g", t("F")}}},
         {"refused when the rules are built (:g is named before any statement writes it)"}},
        {{{{"a", "{ :a => AssertNot([5]) => :v } (:v) ++ { :a + 1 => :v } (:v)"}}, ""}, {{{"a", i(5)}}}, {"[6]"}},
        // The guide's examples.
        {{{{"g", "Map([[\"F\", 8532]]) || Map([[\"M\", 8507]]) || SetValue(0)"}}, ""},
         {{{"g", t("F")}}, {{"g", t("M")}}, {{"g", t("X")}}},
         {"8532", "8507", "0"}},
        {{{{"code", "{ :code => Map([[\"4\", 4132161]]) => :c } (:c) || { SetValue(0) => :c } (:c)"}}, ""},
         {{{"code", t("4")}}, {{"code", t("7")}}},
         {"4132161", "0"}},
        {{{{"g", "Map([[\"F\", \"8532\"], [\"M\", \"8507\"]])"}}, ""},
         {{{"g", t("F")}}, {{"g", t("X")}}, {{"g", null}}},
         {"\"8532\"", "\"X\"", "NULL"}},
        {{{{"k", ":k + 2 * 3"}}, ""}, {{{"k", i(1)}}}, {"7"}},
        {{{{"first_name", "If (:last_name = NULL) { Use(:first_name) } Else { :first_name ++ \" \" ++ :last_name }"}}, ""},
         {{{"first_name", t("Ann")}, {"last_name", t("Lee")}}, {{"first_name", t("Bo")}, {"last_name", null}}},
         {"\"Ann Lee\"", "\"Bo\""}},
        {{{{"code", "If (:system = NULL) { SetValue(\"none\") } Else { Concat(:code, \"-\", :system) }"}}, ""},
         {{{"code", t("I10")}, {"system", t("ICD10")}}, {{"code", t("I10")}, {"system", null}}},
         {"\"I10-ICD10\"", "\"none\""}},
        // The jumps table: X stays X, any other code becomes "other"; and the other way round.
        {{{{"code", ":code => JumpIf(\"X\", \"done\") SetValue(\"other\") Mark(\"done\")"}}, ""},
         {{{"code", t("X")}}, {{"code", t("Y")}}},
         {"\"X\"", "\"other\""}},
        {{{{"code", ":code => JumpIfNot(\"X\", \"done\") SetValue(\"other\") Mark(\"done\")"}}, ""},
         {{{"code", t("X")}}, {{"code", t("Y")}}},
         {"\"other\"", "\"Y\""}},
        {{{{"code", "JumpTo(\"done\") SetValue(\"x\") Mark(\"done\")"}}, ""}, {{{"code", t("Y")}}}, {"\"Y\""}},
        // Break: the last value made so far stands, also from inside an If.
        {{{{"a", ":a + 1\nIf (:a > 3) { Break() }\nSetValue(0)"}}, ""}, {{{"a", i(5)}}, {{"a", i(1)}}}, {"6", "0"}},
        // A jump inside a branch keeps the value before it.
        {{{{"g", "If (:g = \"F\") { JumpTo(\"done\") SetValue(\"x\") Mark(\"done\") } Else { SetValue(\"m\") }"}}, ""},
         {{{"g", t("F")}}, {{"g", t("M")}}},
         {"\"F\"", "\"m\""}},
        // "gives "north-A" for code A"; "this arrow from k gives 13 for k = 10".
        {{{{"code", "GetEnvironmentValue(\"SITE\") => :site\n:site ++ \"-\" ++ :code"}}, ""}, {{{"code", t("A")}}}, {"\"north-A\""}},
        {{{{"k", "NumberOfResults(:observation_source_value) => :n\n:k + :n"}}, ""}, {{{"k", i(10)}}}, {"13"}},
        // Checks: a value that passes goes on unchanged, to a named output too.
        {{{{"code", ":code => Assert([1, 2]) => :c\n:c + 10"}}, ""},
         {{{"code", i(2)}}, {{"code", i(3)}}},
         {"12", "skipped (Assert rejects 3)"}},
        // Dates: whole days between two dates; the year of a date; a date plus a duration.
        {{{{"s", ":s => AsDate(\"%Y-%m-%d\") => :start\n:e => AsDate(\"%Y-%m-%d\") => :end\n:end - :start => :seconds\n:seconds => AsDays()"}}, ""},
         {{{"s", t("2020-01-01")}, {"e", t("2020-01-31")}}},
         {"30"}},
        {{{{"d", ":d => AsDate() => :x\n:x => YearFromDate()"}}, ""}, {{{"d", t("1980-05-01")}}, {{"d", null}}}, {"1980", "skipped (YearFromDate of NULL)"}},
        {{{{"d", ":d => AsDate() => :x\n:x + 30d"}}, ""}, {{{"d", t("2020-02-15")}}}, {"2020-03-16 00:00:00"}},
        // A rule that reads one field leaves its result in it, so the rules are built over its new
        // kind, on every path after it in the text: comparing it with a value of another kind, or
        // a date part of an integer, the guide does not say whether the rules refuse.
        {{{{"a", ":a => AsString()\nSwitch (:a) { Case -1: }"}}, ""},
         {{{"a", i(5)}}},
         {"not judged (a Switch: text against an integer (the kinds the text gives))"}},
        {{{{"a", "If (:a < 0) { :a => AsDate() }\nIf (:a > 3) { SetValue(1) }"}}, ""},
         {{{"a", i(5)}}},
         {"not judged (a comparison: an integer or a date against an integer (the kinds the text gives))"}},
        {{{{"a", "Switch (:b) { Case 1: :a => AsString() Default: :a + 1 }"}}, ""},
         {{{"a", i(5)}, {"b", i(2)}}},
         {"not judged (arithmetic on an integer or text and an integer (the kinds the text gives))"}},
        {{{{"d", ":d => AsDate() => :dt\n:dt => DayFromDate()\n:dt => DayFromDate()"}}, ""},
         {{{"d", t("2020-01-15")}}},
         {"not judged (DayFromDate of an integer (the kind the text gives))"}},
        // Concat joins "strings and fields": what it makes of a `++' group's array, or whether the
        // rules refuse one, the guide does not say; so no row is judged, not even one that holds
        // nothing in the variable or takes another path.
        {{{{"s", "If (:g = NULL) { { } (:p) ++ { } (:p) }\nConcat(:s, \"-\", :p)"}}, ""},
         {{{"s", t("ab")}, {"g", t("F")}}},
         {"not judged (Concat of an array (the kind the text gives))"}},
        {{{{"s", "Switch (:g) { Case \"F\": { } (:q) ++ { } (:q) Default: Concat(:q, \"-\", :s) }"}}, ""},
         {{{"s", t("ab")}, {"g", t("F")}}, {{"s", t("ab")}, {"g", t("M")}}},
         {"not judged (Concat of an array (the kind the text gives))", "not judged (Concat of an array (the kind the text gives))"}},
        {{{{"a", ":a => AsString()\n:a ++ \"x\""}}, ""}, {{{"a", i(5)}}}, {"\"5x\""}},
        // A Switch compares its value with its Cases only: without one it reads nothing. Over a
        // variable that holds nothing ("an operator or a rule that reads it skips the row": a
        // Switch is neither), or over a number AutoGenId gave, the guide does not say.
        {{{{"a", "If (:a < 0) { SetValue(1) => :w }\nSwitch (:w) { }"}}, ""}, {{{"a", i(5)}}}, {"5"}},
        {{{{"a", "If (:a < 0) { SetValue(1) => :w }\nSwitch (:w) { Case 1: SetValue(2) }"}}, ""},
         {{{"a", i(5)}}},
         {"not judged (a Switch over a variable that holds nothing)"}},
        {{{{"a", "AutoGenId() => :w\nSwitch (:w) { Case 0: SetValue(2) }"}}, ""},
         {{{"a", i(5)}}},
         {"not judged (a Switch over an AutoGenId value)"}},
        // Each arrow reads its own variables, whatever rule another arrow's logic holds.
        {{{{"a", "NumberOfResults(:observation_source_value) => :p\n:a + 1 => :u\n:u - 1"}, {"b", ":b + 5 => :u\n:u - 1"}},
          "Sum()"},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(2)}, {"b", i(7)}}, {{"a", null}, {"b", i(2)}}},
         {"12", "13", "6"}},
        // A condition is no statement, whatever operators it holds.
        {{{{"a", ""}, {"m", ""}}, "Sum()\nIf ((:a <= 0) && (:m >= 0)) { } Else { Min() }"},
         {{{"a", i(5)}, {"m", i(7)}}, {{"a", i(2)}, {"m", i(1)}}, {{"a", null}, {"m", null}}},
         {"12", "3", "0"}},
        {{{{"a", ""}}, ":a + 4\nIf (!((:a > 1) && (:a <= 5))) { Max() }"}, {{{"a", i(-1)}}, {{"a", i(3)}}}, {"3", "7"}},
        // An array that one path makes reaches the check on that path: refused, as at the top.
        {{{{"a", "If (:b = NULL) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) } Else { :a + 0 => :x }\n"
                 ":x => AssertNot([5])"}},
          ""},
         {{{"a", i(5)}, {"b", i(1)}}},
         {"refused when the rules are built (AssertNot of an array (made on one path only))"}},
        {{{{"a", "If (:b = NULL) { :a + 0 => :x } Else { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) }\n:x + 1"}}, ""},
         {{{"a", i(5)}, {"b", null}}},
         {"refused when the rules are built (an array as an operand (made on one path only))"}},
        {{{{"a", "If (:b = NULL) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) }\n"
                 "{ :a + 0 => :v } (:v) ++ { If (:g = \"M\") { :x + 1 } } (:v)"}},
          ""},
         {{{"a", i(5)}, {"b", i(1)}, {"g", t("M")}}},
         {"refused when the rules are built (an array as an operand)"}},
        // Where the path from the group does not go (the Else, another Case, past a jump over it)
        // its name holds nothing: no array, and an operator or a condition that reads it skips the
        // row.
        {{{{"a", "If (:b > 5) { { :b + 1 } (:w) ++ { :b + 0 } (:w)\n:b + 0 } Else { :w * 2 }"}}, ""},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(6)}, {"b", i(6)}}},
         {"skipped (an operator reads :w, which holds nothing)", "6"}},
        {{{{"a", "Switch (:g) { Case \"M\": { :b + 1 } (:w) ++ { :b + 0 } (:w)\n:b + 0 "
                 "Default: If (:w > 0) { SetValue(1) } Else { SetValue(2) } }"}},
          ""},
         {{{"a", i(5)}, {"b", i(3)}, {"g", t("F")}}, {{"a", i(-1)}, {"b", i(5)}, {"g", t("M")}}},
         {"skipped (an operator reads :w, which holds nothing)", "5"}},
        {{{{"a", ":b => JumpIfNot(6, \"L2\")\n{ :b + 1 } (:w) ++ { :b + 0 } (:w)\n:b + 0\nJumpTo(\"L3\")\n"
                 "Mark(\"L2\")\n:w * 2\nMark(\"L3\")"}},
          ""},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(6)}, {"b", i(6)}}},
         {"skipped (an operator reads :w, which holds nothing)", "6"}},
        {{{{"a", "If (:b = NULL) { { :a + 0 => :x } (:x) ++ { :a + 1 => :x } (:x) }\n"
                 "{ :a => :x } (:v) ++ { If (:g = \"M\") { :x + 1 } } (:v)"}},
          ""},
         {{{"a", i(5)}, {"b", i(1)}, {"g", t("M")}}},
         {"refused when the rules are built (an array as an operand (made on one path only))"}},
        {{{{"a", "If (:g <> \"F\") { } Else { :c => Split(\";\") => :x }\n:x => Assert([5, 6, 0])"}}, ""},
         {{{"a", i(5)}, {"g", t("M")}, {"c", t("1;2")}}},
         {"refused when the rules are built (Assert of an array)"}},
        // One label marked in two bodies: each jump goes to the mark of its own body ("50 for F
        // and 5"); a jump whose label only another body marks is refused.
        {{{{"a", "Switch (:g) { Case \"F\": JumpTo(\"L1\") SetValue(1) Mark(\"L1\") Map([[5, 50]]) "
                 "Default: JumpTo(\"L1\") SetValue(2) Mark(\"L1\") Map([[6, 60]]) }"}},
          ""},
         {{{"a", i(5)}, {"g", t("F")}}, {{"a", i(6)}, {"g", t("M")}}, {{"a", i(5)}, {"g", t("M")}}},
         {"50", "60", "5"}},
        {{{{"a", "If (:a > 0) { JumpTo(\"L1\") SetValue(1) } Else { SetValue(2) Mark(\"L1\") }"}}, ""},
         {{{"a", i(5)}}},
         {"refused when the rules are built (a jump to L1, which only another body marks)"}},
        {{{{"a", "JumpIf(5, \"L1\")\nIf (:a > 0) { SetValue(1) Mark(\"L1\") }"}}, ""},
         {{{"a", i(5)}}},
         {"refused when the rules are built (a jump to L1, which only another body marks)"}},
        // A rule without input first in a group's block works on no value: the block gives none,
        // whatever a variable of that name or the statement before the group held; Sum of no value
        // is 0; a jump has nothing to test, and its block fails as a check does.
        {{{{"a", ":a + 0 => :x\n{ Map([[5, 50]]) => :x } (:x) || { SetValue(0) => :x } (:x)"}}, ""},
         {{{"a", i(5)}}, {{"a", i(3)}}},
         {"0", "0"}},
        {{{{"a", ":a + 1\n{ Map([[6, 60]]) } (:w) || { SetValue(7) => :w } (:w)"}}, ""}, {{{"a", i(5)}}}, {"7"}},
        {{{{"a", "{ Map([[-1, 7]])\n:a + 1 } (:v) || { SetValue(9) => :v } (:v)"}}, ""},
         {{{"a", i(5)}}, {{"a", null}}},
         {"6", "9"}},
        {{{{"a", ":a + 0 => :x\n{ Map([[5, 50]]) || SetValue(7) => :x } (:x) || { SetValue(0) => :x } (:x)"}}, ""},
         {{{"a", i(5)}}},
         {"7"}},
        {{{{"a", ":a + 0 => :x\n{ Map([[5, 50]]) => :x } (:x) ++ { :b + 0 => :x } (:x)"}}, ""},
         {{{"a", i(5)}, {"b", i(3)}}},
         {"[3]"}},
        {{{{"a", ":a + 0 => :x\n{ SetValue(NULL, \"integer\") => :x } (:x) || { Map([[5, 50]]) => :x } (:x)"}}, ""},
         {{{"a", i(5)}}},
         {"NULL"}},
        {{{{"a", "If (:g = \"F\") { { Sum() => :v } (:v) || { SetValue(9) => :v } (:v) } Else { SetValue(-1) }"}}, ""},
         {{{"a", i(5)}, {"g", t("F")}}, {{"a", i(3)}, {"g", t("M")}}},
         {"0", "-1"}},
        {{{{"a", "{ Max() => :v } (:v) || { SetValue(9) => :v } (:v)"}}, ""}, {{{"a", i(5)}}}, {"9"}},
        {{{{"a", "{ Trim() => :t } (:t) || { SetValue(\"w\") => :t } (:t)"}}, ""}, {{{"a", i(5)}}}, {"\"w\""}},
        {{{{"a", "{ JumpIf(5, \"L1\") SetValue(1) => :x Mark(\"L1\") } (:x) || { SetValue(2) => :x } (:x)"}}, ""},
         {{{"a", i(5)}}},
         {"2"}},
        // A named aggregate first in a branch works on the arrow's value, not the condition's field.
        {{{{"a", "If (:b < 0) { Sum() => :u }"}}, ""},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(10)}, {"b", i(-1)}}, {{"a", null}, {"b", i(-1)}}},
         {"5", "10", "0"}},
        // A jump in a body of field logic keeps the value the arrow's unnamed last statement gave.
        {{{{"a", ":a * 10"}}, "If (:a > 0) { JumpTo(\"done\")\nSetValue(1)\nMark(\"done\") } Else { SetValue(2) }"},
         {{{"a", i(5)}}, {{"a", i(-1)}}},
         {"50", "2"}},
        // After a mark in a body, each statement works on the value of the path the row took; a
        // named block whose statements give no value names the value before it.
        {{{{"a", ":a * 10"}}, "If (:a > 0) { JumpTo(\"L1\")\nSetValue(100)\nMark(\"L1\")\nMap([[50, 500]]) }"},
         {{{"a", i(5)}}, {{"a", i(-1)}}, {{"a", i(6)}}, {{"a", i(10)}}},
         {"500", "-10", "60", "100"}},
        {{{{"a", ":a * 10"}}, "{ JumpTo(\"L1\")\nSetValue(1)\nMark(\"L1\") } (:w)\n:w + 1"},
         {{{"a", i(5)}}, {{"a", i(-1)}}},
         {"51", "-9"}},
        {{{{"a", ":a * 10"}}, "{ If (:a > 100) { SetValue(1) } } (:w)\n:w + 1"}, {{{"a", i(5)}}}, {"51"}},
        // A jump goes on at the mark of the nearest statements around it that mark its label.
        {{{{"a", "If (:b > 4) { JumpTo(\"L1\")\nSetValue(1) }\nSetValue(3)\nMark(\"L1\")\nMap([[5, 50], [6, 60]])"}}, ""},
         {{{"a", i(5)}, {"b", i(5)}}, {{"a", i(6)}, {"b", i(3)}}, {{"a", i(6)}, {"b", i(7)}}},
         {"50", "3", "60"}},
        {{{{"vtype", "If (:vtype = NULL) { SetValue(\"OP\")\nJumpTo(\"go\") }\n:vtype => Trim()\nMark(\"go\")\n"
                     "Map([[\"IP\", 9201], [\"OP\", 9202], [\"ER\", 9203]], 0)"}},
          ""},
         {{{"vtype", t("IP")}}, {{"vtype", null}}, {{"vtype", t("XX")}}},
         {"9201", "9202", "0"}},
        {{{{"a", ""}}, "Switch (:a) { Case 5: If (:a > 0) { JumpTo(\"L1\") } SetValue(1) Mark(\"L1\") Default: SetValue(2) }\n:a + 0"},
         {{{"a", i(5)}}},
         {"5"}},
        // Of two marks of its label around it, the later counts.
        {{{{"a", "If (:a > 0) { JumpTo(\"L1\") }\nMark(\"L1\")\nSetValue(1)\nMark(\"L1\")"}}, ""},
         {{{"a", i(5)}}},
         {"5"}},
        // A named rule without input last in an arrow gives the arrow's result: the value it named.
        {{{{"a", ":a + 1\nNumberOfResults(:observation_source_value) => :n"}, {"b", ""}}, "Sum()"},
         {{{"a", i(5)}, {"b", i(3)}}},
         {"6"}},
        // Each arrow reads its own variable: where it wrote nothing there, the row is skipped.
        {{{{"a", "NumberOfResults(:observation_source_value) => :x"},
           {"b", "If (:b > 5) { NumberOfResults(:observation_source_value) => :x } Else { :x => Map([[3, 30]]) }"}},
          "Sum()"},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(2)}, {"b", i(7)}}},
         {"skipped (a rule reads :x, which holds nothing)", "6"}},
        // Of two arrows that name x, field logic reads the later's (the later column), whatever rule
        // named it; where the later named it only in a branch that did not run, it holds nothing.
        {{{{"a", "SetValue(4) => :x"}, {"b", "NumberOfResults(:observation_source_value) => :x"}}, ":x + 0"},
         {{{"a", i(5)}, {"b", i(3)}}},
         {"3"}},
        {{{{"a", "SetValue(4) => :x"}, {"b", "If (:b > 4) { NumberOfResults(:observation_source_value) => :x }\n:b + 0"}}, ":x + 0"},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(2)}, {"b", i(7)}}},
         {"skipped (an operator reads :x, which holds nothing)", "3"}},
        {{{{"b", ":b * 10 => :x"}, {"a", "SetValue(4) => :x"}}, ":x + 0", false, true, {}, {"a", "b"}},
         {{{"a", i(5)}, {"b", i(3)}}},
         {"30"}},
        {{{{"a", "SetValue(4) => :x"}, {"b", ":b * 10 => :x"}}, ":x + 0", false, true, {}, {"b", "a"}},
         {{{"a", i(5)}, {"b", i(3)}}},
         {"4"}},
        // Field logic reads :a as the row holds it after the arrows ran: the column where the
        // arrow's result is a value of its own, the value its logic left in a where it mapped a in
        // place (on the path the row took); the arrow's result is what Sum() works on.
        {{{{"a", ":a + 1"}, {"b", ""}}, ":a + 0 => :x\n:x + 100"},
         {{{"a", i(5)}, {"b", i(3)}}},
         {"105"}},
        {{{{"a", "SetValue(7)"}, {"b", ""}}, "Sum() => :s\n:a + :s"}, {{{"a", i(5)}, {"b", i(3)}}}, {"15"}},
        {{{{"a", "If (:a > 0) { :a + 100 } Else { :a => Map([[-1, 11]], 0) }"}, {"b", ""}}, ":a + 0"},
         {{{"a", i(5)}, {"b", i(3)}}, {{"a", i(-1)}, {"b", i(3)}}},
         {"5", "11"}},
        // Text: "ABC" for "ABCDEF"; "ab  " for "ab".
        {{{{"s", ":s => Truncate(3)"}}, ""}, {{{"s", t("ABCDEF")}}}, {"\"ABC\""}},
        {{{{"s", ":s => PostPad(4) => :p\n:p ++ \"|\""}}, ""}, {{{"s", t("ab")}}}, {"\"ab  |\""}},
    };
    rule_eval::Context context;
    context.environment["SITE"] = "north";
    rule_eval::Val codes;
    codes.kind = rule_eval::Val::Kind::Array;
    codes.items = {t("a"), t("b"), t("c")};
    context.cdmFields["observation_source_value"] = codes;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.logic.arrows.front().logic + " | " + c.logic.fieldLogic);
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(rule_eval::evaluate(c.logic, c.rows[r], context).show(), c.expected[r]) << "row " << r + 1;
    }
}

constexpr long kFixedSeed = 1;
constexpr long kFixedForms = 900;
// Form i runs in shard i % kShards; ctest runs the shards side by side.
constexpr int kShards = 7;
// Forms run with one worker thread or with four, by turns of kBatch forms as their numbers fall, so
// a form runs with the same workers whatever the number of shards.
constexpr long kBatch = 100;

struct Settings {
    long count = envNumber("MORVANE_RULE_FORMS", kFixedForms);
    long seed = envNumber("MORVANE_RULE_FORMS_SEED", kFixedSeed);
    bool show = std::getenv("MORVANE_RULE_FORMS_SHOW") != nullptr;
    std::set<long> only = numbersIn(std::getenv("MORVANE_RULE_FORMS_ONLY"));
    bool runs(long number) const { return only.empty() || only.count(number) != 0; }

    static std::set<long> numbersIn(char const* text) {
        std::set<long> out;
        for (char const* p = text; p != nullptr && *p != '\0';) {
            char* end = nullptr;
            long const n = std::strtol(p, &end, 10);
            if (end == p) {
                ++p;
                continue;
            }
            out.insert(n);
            p = end;
        }
        return out;
    }
};

// Every form of the run: the sweep first, then random ones. Each shard makes them all from the one
// seed (generating is cheap beside running), so a form is the same whichever shard runs it.
std::vector<Form> generatedForms(Settings const& settings) {
    std::mt19937_64 random(static_cast<unsigned long long>(settings.seed));
    std::vector<rule_forms::Sweep> const sweep = rule_forms::sweep();
    std::vector<Form> forms;
    for (long i = 0; i < settings.count; ++i)
        forms.push_back(rule_forms::generateForm(
            random, 3, i < static_cast<long>(sweep.size()) ? sweep[static_cast<std::size_t>(i)] : rule_forms::Sweep{}));
    return forms;
}

int workersOf(long index) { return (index / kBatch) % 2 == 0 ? 1 : 4; }

// Field logic reading a variable two arrows name: each rule naming it in the later and in the
// earlier arrow, the later arrow's in each body, the document listing either arrow first.
void laterArrowConstructs(std::vector<std::string>& out) {
    std::string const what = "field logic reading a name two arrows write: ";
    for (char const* rule : {"an operator", "SetValue", "NumberOfResults", "GetCDMFieldValue", "Spawn"}) {
        out.push_back(what + rule + " in the later arrow");
        out.push_back(what + rule + " in the earlier arrow");
    }
    for (char const* body : {"the top", "a Then", "an Else", "a Case", "the Default"})
        out.push_back(what + "the later arrow's in " + body);
    out.push_back(what + "the later arrow first in the document");
    out.push_back(what + "the later arrow last in the document");
}

// The constructs of the guide the check must make and judge on at least one row of a run.
std::vector<std::string> requiredConstructs() {
    std::vector<std::string> out;
    // The aggregates wherever they stand in field logic.
    for (char const* aggregate : {"Sum", "Count", "Max", "Min"}) {
        std::string const a = aggregate;
        for (char const* body : {"", " Then", " Else", " Case", " Default", " block", " group block"})
            out.push_back(a + " @ field logic" + body);
        out.push_back(a + " after an If in field logic");
        out.push_back(a + " after a Switch in field logic");
        out.push_back(a + " nested in field logic");
    }
    // The rules that make a value without input, named and not.
    for (char const* rule : {"SetValue", "GetCDMFieldValue", "NumberOfResults", "GetEnvironmentValue", "AutoGenId"}) {
        out.push_back(rule);
        out.push_back(std::string("named ") + rule);
    }
    out.push_back("NumberOfResults of an array");
    // Mark, the jumps and Break in every body. (Break in a block of a group the guide leaves open.)
    for (char const* rule : {"Mark", "JumpTo", "JumpIf", "JumpIfNot", "Break"}) {
        std::string const r = rule;
        for (char const* body : {"", " Then", " Else", " Case", " Default", " block"}) out.push_back(r + " @ arrow" + body);
        if (r != "Break") out.push_back(r + " @ arrow group block");
        out.push_back(r + " @ field logic");
    }
    // Dates and the date rules.
    for (char const* rule : {"AsDate", "YearFromDate", "MonthFromDate", "DayFromDate", "HourFromDate", "MinuteFromDate",
                             "SecondFromDate", "Seconds", "Minutes", "Hours", "Days", "Months", "Years", "AsSeconds",
                             "AsMinutes", "AsHours", "AsDays", "AsMonths", "AsYears", "duration", "date + duration",
                             "date - duration", "date - date", "Max of dates", "Min of dates",
                             "a date near the ends of the years held", "a date past the years held"})
        out.push_back(rule);
    // Text.
    for (char const* rule : {"Trim", "Concat", "++", "Split", "SubString", "Truncate", "PrePad", "PostPad",
                             "InsertStringAt", "Regex", "AsString", "AsInt"})
        out.push_back(rule);
    // Lookups, checks, copies, the constructs.
    for (char const* rule : {"Map", "VocabMap", "VocabMap[]", "conditional chain", "Assert", "AssertNot", "Use", "If",
                             "Switch", "block", "|| group", "++ group", "three arrows", "LoopOver"})
        out.push_back(rule);
    // Spawn in every body, and in field logic.
    for (char const* body : {"", " Then", " Else", " Case", " Default", " block"})
        out.push_back(std::string("Spawn @ arrow") + body);
    out.push_back("Spawn @ field logic");
    // An aggregate after a compound condition (`&&', `||', `!') in every body of field logic.
    for (char const* body : {"", " Then", " Else", " Case", " Default", " block", " group block"})
        out.push_back(std::string("an aggregate @ field logic") + body + " after a compound condition");
    // Arrows whose logic names the same variables, one with a rule that reads another CDM field;
    // an array that one path makes, read where the guide refuses one.
    out.push_back("arrows sharing a variable's name beside GetCDMFieldValue");
    out.push_back("arrows sharing a variable's name beside NumberOfResults");
    out.push_back("an array made on one path only");
    out.push_back("an array made on one path only, read in a later group's block");
    for (char const* where : {"in the other branch", "in another Case", "after a jump over it", "after the paths meet"})
        out.push_back(std::string("an array one path makes, read ") + where);
    // Field logic reading the column an arrow with logic brings.
    out.push_back("a column read in field logic where its arrow has logic");
    // One label marked in two bodies, each jump with its own mark; a jump whose label only another
    // body marks.
    out.push_back("a mark label in two bodies");
    out.push_back("a jump to a label only another body marks");
    // A rule without input first in a group's block: each rule in an arrow and in field logic, in
    // each block of a group, with and without a variable of its name before the group.
    std::string const first = "a rule without input first in a group block";
    for (char const* rule : {"Map", "named Map", "Trim", "Sum", "Count", "Max", "Min", "JumpIf", "conditional chain"})
        for (char const* where : {" @ arrow", " @ field logic"}) out.push_back(first + ": " + rule + where);
    for (char const* block : {"the first block of a || group", "the last block of a || group", "a middle block of a || group",
                              "a block of a ++ group"})
        out.push_back(first + ": in " + block);
    out.push_back(first + ": a variable of its name before the group");
    out.push_back(first + ": no variable of its name before the group");
    // A named aggregate first in each body at the start of an arrow's logic.
    for (char const* body : {"Then", "Else", "Case", "Default"})
        out.push_back(std::string("a named aggregate first in a ") + body + " at the start of arrow logic");
    // Each jump in a body of field logic over an arrow ending in an unnamed value, and after a
    // nested If with an Else.
    for (char const* jump : {"JumpTo", "JumpIf", "JumpIfNot"}) {
        std::string const j = jump;
        for (char const* body : {" in a Then", " in a Case"})
            out.push_back(j + body + " of field logic over an arrow ending in an unnamed value");
        out.push_back(j + " after a nested If with an Else, in a Then of field logic");
    }
    // A read on a path that wrote nothing, beside an arrow holding each rule that reads another
    // CDM field, and beside a Spawn.
    for (char const* other : {"GetCDMFieldValue", "NumberOfResults", "Spawn"})
        out.push_back(std::string("a read on a path that wrote nothing beside ") + other);
    // A statement of each kind after a mark in each body of field and arrow logic, the jump having
    // passed a statement; a named block that gives nothing in field logic; a jump out of each body
    // to the mark of the statements around it.
    for (char const* body : {"Then", "Else", "Case", "Default"})
        for (char const* logic : {" of field logic: ", " of arrow logic: "})
            for (char const* after : {"Map", "Map with a default", "a conditional chain", "a named rule then a read",
                                      "an aggregate", "a check", "a block", "another jump"})
                out.push_back(std::string("after a mark in a ") + body + logic + after);
    for (char const* how : {"a jump over all of them", "a JumpIf over all of them", "an If that does not run",
                             "a Switch without a matching case"})
        for (char const* where : {"", " in a Then", " over two arrows", " in a Then over two arrows",
                                  " over two arrows, its name read", " in a Then over two arrows, its name read"})
            out.push_back(std::string("a named block whose statements give no value in field logic: ") + how + where);
    for (char const* body : {"Then", "Else", "Case", "Default", "block"})
        for (char const* logic : {" of field logic", " of arrow logic"})
            out.push_back(std::string("a jump to the mark around its body, statements between: in a ") + body + logic);
    for (char const* reads : {"the name written between", "a column"})
        for (char const* where : {" @ arrow", " @ field logic over one arrow", " @ field logic over two arrows"})
            out.push_back(std::string("an If after a mark in a group block: reading ") + reads + where);
    laterArrowConstructs(out);
    // A column one arrow maps in place, read in field logic beside a later arrow that reads it.
    std::string const inPlace = "a column an earlier arrow mapped in place, read in field logic: ";
    for (char const* reader : {"an operator", "a rule that names its output", "an If's condition", "a Switch's subject",
                               "an operator in a Then", "a jump's test", "Use", "a map in place"})
        out.push_back(inPlace + "the later arrow's " + reader);
    for (char const* more : {"the later arrow's own column", "mapped in a Then", "the earlier arrow reads another CDM field",
                             "the later arrow reads another CDM field"})
        out.push_back(inPlace + more);
    // A rule without input first in a branch of a group's block, after a test of a text column.
    std::string const branch = "a rule without input first in a branch of a group block, after ";
    for (char const* test : {"an If with an empty Then", "a Switch with an empty Case", "a Switch without a Default",
                             "a Switch with an empty Case and a Default", "an If without an Else",
                             "a Switch whose every path writes"})
        out.push_back(branch + test);
    for (char const* rule : {"JumpIf", "JumpIfNot", "Sum", "Count", "Max", "Min"})
        for (char const* where : {" @ arrow", " @ field logic over the arrows from a and g",
                                  " @ field logic over the arrows from a, b and g"})
            out.push_back(branch + "a text test: " + rule + where);
    for (char const* body : {"a Then", "an Else", "a Case", "a Default"})
        out.push_back(branch + "a text test: in " + body);
    out.push_back(branch + "a text test: after a map in place of nothing");
    out.push_back(branch + "a text test: in an If that tests a variable");
    return out;
}

// The constructs a form's texts hold, and those of the form itself.
std::set<std::string> constructsHeld(Form const& form) {
    std::set<std::string> held;
    for (Form::Arrow const& a : form.arrows) {
        std::set<std::string> const c = rule_eval::constructsIn(rule_forms::printBody(a.logic, "\n"), false);
        held.insert(c.begin(), c.end());
    }
    std::set<std::string> const inField = rule_eval::constructsIn(rule_forms::printBody(form.fieldLogic, "\n"), true);
    held.insert(inField.begin(), inField.end());
    if (form.arrows.size() >= 3) held.insert("three arrows");
    if (form.loopOver) held.insert("LoopOver");
    held.insert(form.shapes.begin(), form.shapes.end());
    return held;
}

// Every required construct is made (a form holds it, or an evaluation ran it) and judged (the
// evaluator ran it on a row whose outcome the guide decides), over the forms of the run. A row the
// guide decides is compared with the run in the shard that runs its form (every form runs in one
// shard), so this needs the evaluator only, not the program. It stops at the first form by which
// every required construct is judged (the sweep comes first), unless asked to show them all.
TEST(RuleForms, GeneratedFormsMakeAndJudgeEveryConstruct) {
    Settings const settings;
    std::vector<Form> const forms = generatedForms(settings);
    std::vector<std::string> const required = requiredConstructs();
    std::set<std::string> unjudged(required.begin(), required.end());
    std::map<std::string, long> made, judgedConstructs;
    std::size_t evaluated = 0;
    for (Form const& form : forms) {
        if (unjudged.empty() && !settings.show) break;
        ++evaluated;
        std::set<std::string> inForm = constructsHeld(form), judgedInForm;
        std::vector<std::string> const witnesses = rule_forms::witnessesOf(form);
        for (SourceRow const& row : kRows) {
            Outcome const o = guideOutcome(form, row);
            inForm.insert(o.reached.begin(), o.reached.end());
            if (o.kind == Outcome::Kind::Unjudged) continue;
            judgedInForm.insert(o.reached.begin(), o.reached.end());
            // The shapes the form was made to hold are judged only with a row whose path reaches
            // them (the evaluation ran what they are about), or where the logic is refused.
            bool const reached = o.kind == Outcome::Kind::Refused ||
                                 std::any_of(witnesses.begin(), witnesses.end(),
                                             [&](std::string const& w) { return o.reached.count(w) != 0; });
            if (reached) judgedInForm.insert(form.shapes.begin(), form.shapes.end());
        }
        for (std::string const& c : inForm) ++made[c];
        for (std::string const& c : judgedInForm) {
            ++judgedConstructs[c];
            unjudged.erase(c);
        }
    }
    std::vector<std::string> neverMade, neverJudged;
    for (std::string const& c : required) {
        if (made.count(c) == 0) neverMade.push_back(c);
        else if (judgedConstructs.count(c) == 0) neverJudged.push_back(c);
    }
    std::cout << "rule forms: " << forms.size() << " forms (seed " << settings.seed << "), the first " << evaluated
              << " evaluated; " << required.size() << " required constructs, " << required.size() - neverMade.size()
              << " made, " << required.size() - neverMade.size() - neverJudged.size() << " judged\n";
    if (settings.show || !neverMade.empty() || !neverJudged.empty()) {
        std::cout << "  constructs (forms that hold one / forms with a judged row that ran one):\n";
        for (auto const& [c, n] : made) {
            auto it = judgedConstructs.find(c);
            std::cout << "    " << c << ": " << n << " / " << (it == judgedConstructs.end() ? 0 : it->second) << "\n";
        }
    }
    auto list = [](std::vector<std::string> const& names) {
        std::string out;
        for (std::string const& n : names) out += "\n  " + n;
        return out;
    };
    EXPECT_TRUE(neverMade.empty()) << "constructs no form held:" << list(neverMade);
    EXPECT_TRUE(neverJudged.empty()) << "constructs no judged row ran:" << list(neverJudged);
}

// One shard of the run: its forms through the program, each row the guide decides compared.
class GeneratedForms : public ::testing::TestWithParam<int> {};

TEST_P(GeneratedForms, MeanWhatTheGuideSays) {
    int const shard = GetParam();
    Settings const settings;
    long const seed = settings.seed;
    // How many differences the shard shrinks (each costs some runs, so a run with many stays short);
    // the others are reported as they are and counted.
    long const shrinkLimit = envNumber("MORVANE_RULE_FORMS_SHRINK", 2);
    std::vector<Form> const all = generatedForms(settings);
    long judged = 0, differing = 0, rowsDiffering = 0, formsClean = 0, shrunk = 0, formsJudged = 0, formsRun = 0;
    std::map<std::string, long> silent;
    std::map<std::string, std::vector<long>> classes;  // class -> the forms that meet it
    // One run of the shard's forms with one worker thread, then one of those with four (each run
    // costs a child process, so a shard makes few).
    for (int const workers : {1, 4}) {
        std::vector<long> numbers;
        std::vector<Form> forms;
        for (long i = shard; i < settings.count; i += kShards) {
            if (workersOf(i) != workers || !settings.runs(i + 1)) continue;
            numbers.push_back(i + 1);
            forms.push_back(all[static_cast<std::size_t>(i)]);
        }
        if (forms.empty()) continue;
        std::vector<RunResult> const runs = rule_forms::runForms(forms, kRows, workers);
        formsRun += static_cast<long>(forms.size());
        for (std::size_t f = 0; f < forms.size(); ++f) {
            long const number = numbers[f];
            if (settings.show) std::cout << "form " << number << ": " << forms[f].show() << "\n";
            bool clean = true, anyJudged = false;
            for (SourceRow const& row : kRows) {
                Verdict const v = judge(forms[f], row, runs[f]);
                if (settings.show) std::cout << "  row " << row.id << ": guide " << v.guideText << "; run " << v.real.show() << "\n";
                if (!v.judged) {
                    ++silent[v.guideText];
                    continue;
                }
                ++judged;
                anyJudged = true;
                if (!v.differs) continue;
                ++rowsDiffering;
                if (!clean) continue;
                clean = false;
                ++differing;
                std::string report = "form " + std::to_string(number) + " (seed " + std::to_string(seed) + ", " +
                                     std::to_string(workers) + " workers):\n  " + forms[f].show() + "\nrow " + row.show() +
                                     "\nguide: " + v.guideShown() + "\nrun:   " + v.real.show() +
                                     (runs[f].why.empty() || runs[f].crashed ? "" : " (" + runs[f].why + ")") +
                                     (runs[f].warnings.empty() ? "" : "\nthe table's first warnings:\n" + runs[f].warnings);
                std::string key = "(not shrunk)";
                if (shrunk < shrinkLimit) {
                    ++shrunk;
                    Form const minimal = shrink(forms[f], row, v, workers);
                    std::vector<RunResult> const again = rule_forms::runForms({minimal}, {row}, workers);
                    Verdict const m = judge(minimal, row, again[0]);
                    key = classOf(minimal, m);
                    report += "\nsmallest form that differs on that row:\n  " + minimal.show() + "\nguide: " +
                              m.guideShown() + "\nrun:   " + m.real.show() +
                              (again[0].why.empty() || again[0].crashed ? "" : " (" + again[0].why + ")");
                }
                classes[key].push_back(number);
                ADD_FAILURE() << report;
            }
            if (anyJudged) ++formsJudged;
            if (clean) ++formsClean;
        }
    }
    long const rows = formsRun * static_cast<long>(kRows.size());
    std::cout << "rule forms, shard " << shard + 1 << " of " << kShards << ": " << formsRun << " of " << settings.count
              << " forms (seed " << seed << "), " << formsJudged << " with rows judged, " << formsClean << " ran clean; "
              << rows << " rows, " << judged << " judged, " << rowsDiffering << " differ (in " << differing
              << " forms), " << rows - judged << " not judged\n";
    for (auto const& [why, n] : silent) std::cout << "  not judged (the guide is silent): " << n << " x " << why << "\n";
    for (auto const& [key, met] : classes) {
        std::cout << "  differs: " << met.size() << " x " << key << "\n    forms";
        for (std::size_t i = 0; i < met.size() && i < 30; ++i) std::cout << ' ' << met[i];
        std::cout << (met.size() > 30 ? " ...\n" : "\n");
    }
    // A check that judges nothing, or little, proves nothing: the guide decides most rows. (A shard
    // without forms judges none.)
    long const floor = settings.only.empty() ? std::max(1L, rows * 3 / 5) : 0;
    EXPECT_GE(judged, floor) << "too few rows judged: " << judged << " of " << rows;
}

INSTANTIATE_TEST_SUITE_P(RuleForms, GeneratedForms, ::testing::Range(0, kShards),
                         [](::testing::TestParamInfo<int> const& info) {
                             return "shard" + std::to_string(info.param + 1) + "of" + std::to_string(kShards);
                         });

}  // namespace
