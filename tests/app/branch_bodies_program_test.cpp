// Forms written as the body of an If, Else or Switch branch, run in process with one and four
// worker threads in new mode, each form a CDM table of its own: an If without Else that opens a
// branch that runs leaves the value as it stands when its own condition is false, a block or a
// fallback group as a branch body gives the branch what the same text gives at the top level, and,
// wherever a form stands, in field and arrow logic: after a mark the value is the one of the path
// the row took, a named block whose statements give none names the value before it, and a jump to
// the mark of the statements around its body runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"

namespace {

using morvane_test::expectTables;
using morvane_test::MappingBuilder;
using morvane_test::TableExpectation;
using Rows = std::vector<std::string>;
using Values = std::vector<std::string>;  // the target column of rows 1, 2, ... in source order

const MappingBuilder::Field kQuantity{"quantity", "INTEGER"};
const MappingBuilder::Field kSig{"sig", "VARCHAR"};

// The file drug_exposure.csv holds: row k + 1 has values[k] in `column`.
Rows rowsOf(const std::string& column, const Values& values) {
    Rows rows;
    for (std::size_t k = 0; k < values.size(); ++k) rows.push_back(std::to_string(k + 1) + "," + values[k]);
    std::sort(rows.begin(), rows.end());
    rows.insert(rows.begin(), "drug_exposure_id," + column);
    return rows;
}

// One arrow from `arrowField` of items.csv into `target` of drug_exposure (the field may have logic
// of its own), which writes every row, `values` in the target column, and skips none.
TableExpectation arrowCase(const std::string& what, const std::vector<MappingBuilder::Field>& sourceFields,
                           const char* items, const MappingBuilder::Field& target, const std::string& arrowField,
                           const std::string& arrowLogic, const Values& values) {
    TableExpectation c{what, {}, rowsOf(target.name, values)};
    c.table.table = "drug_exposure";
    c.table.fields = {{"drug_exposure_id", "INTEGER", false}, target};
    c.table.source = "items.csv";
    c.table.sourceFields = {{"id", "INT"}};
    c.table.sourceFields.insert(c.table.sourceFields.end(), sourceFields.begin(), sourceFields.end());
    c.table.csv = items;
    c.table.arrows = {{"id", "drug_exposure_id"}, {arrowField, target.name, arrowLogic}};
    return c;
}

// An If without Else, or a Switch without Default, that opens a branch that runs and runs none of
// its own branches leaves the value as it stands: the arrow's value, as at the top level.
TEST(BranchBodiesProgram, AnInnerIfThatRunsNoBranchLeavesTheValueAsItStands) {
    const char* const items =
        "id,v\n"
        "1,100\n"
        "2,600\n"
        "3,900\n"
        "4,\n";
    struct Case {
        const char* logic;
        Values expected;  // rows with v = 100, 600, 900, NULL
    };
    const Case cases[] = {
        // At the top level, for comparison.
        {"If (:v > 800) { SetValue(1) }", {"100", "600", "1", "null"}},
        // In an If body, an Else body, a Case body and a Default body.
        {"If (:v > 500) { If (:v > 800) { SetValue(1) } }", {"100", "600", "1", "null"}},
        {"If (:v <= 500) { SetValue(2) } Else { If (:v > 800) { SetValue(1) } }", {"2", "600", "1", "null"}},
        {"Switch (:v) { Case 100: SetValue(2) Case 600: If (:v > 800) { SetValue(1) } "
         "Case 900: If (:v > 800) { SetValue(1) } }",
         {"2", "600", "1", "null"}},
        {"Switch (:v) { Case 100: SetValue(2) Default: If (:v > 800) { SetValue(1) } }", {"2", "600", "1", "null"}},
        // Two levels down, and a Switch without Default in an If body.
        {"If (:v > 0) { If (:v > 500) { If (:v > 800) { SetValue(1) } } }", {"100", "600", "1", "null"}},
        {"If (:v > 500) { Switch (:v) { Case 900: SetValue(1) } }", {"100", "600", "1", "null"}},
        // An inner If that runs its branch, followed by a statement in the same body.
        {"If (:v > 500) { If (:v > 800) { SetValue(1) }\n:v + 1 }", {"100", "601", "901", "null"}},
        // After another statement, the value that statement left: a named result, another If's
        // result, an unnamed result.
        {":v + 1 => :w\nIf (:v > 500) { SetValue(1) }", {"101", "1", "1", "null"}},
        {":v + 1\nIf (:v > 500) { SetValue(1) }", {"101", "1", "1", "null"}},
        {"If (:v > 500) { SetValue(5) }\nIf (:v > 800) { SetValue(9) }", {"100", "5", "9", "null"}},
        {":v + 1 => :w\nSwitch (:v) { Case 600: SetValue(6) }", {"101", "6", "901", "null"}},
        {"If (:v > 500) { SetValue(5) } Else { SetValue(4) }\nSwitch (:v) { Case 900: SetValue(9) }",
         {"4", "5", "9", "4"}},
        // The same after another statement of a branch: in an If body, a Case body, and followed by Use.
        {"If (:v > 50) { :v + 1 => :w\nIf (:v > 800) { SetValue(1) } }", {"101", "601", "1", "null"}},
        {"If (:v < 50) { SetValue(0) } Else { :v + 1 => :w\nIf (:v > 800) { SetValue(1) } }",
         {"101", "601", "1", "null"}},
        {"Switch (:v) { Case 100: :v + 1 => :w\nIf (:v > 800) { SetValue(1) } "
         "Default: :v + 2 => :w\nIf (:v > 800) { SetValue(1) } }",
         {"101", "602", "1", "null"}},
        {"If (:v > 50) { :v + 1 => :w\nIf (:v > 800) { SetValue(1) }\nUse(:w) }", {"101", "601", "901", "null"}},
        {"If (:v > 50) { :v + 1 => :w\nSwitch (:v) { Case 900: SetValue(1) } }", {"101", "601", "1", "null"}},
        // Branches that leave their values in different variables, then an If or a Switch that
        // keeps the value where it runs no branch.
        {"If (:v > 500) { SetValue(5) } Else { :v + 1 => :a }\nIf (:v > 800) { SetValue(9) }",
         {"101", "5", "9", "null"}},
        {"If (:v > 500) { SetValue(5) } Else { :v + 1 => :a }\nIf (:v > 800) { SetValue(9) } Else { SetValue(8) }",
         {"8", "8", "9", "8"}},
        {"Switch (:v) { Case 600: SetValue(5) Default: :v + 1 => :a }\nIf (:v > 800) { SetValue(9) }",
         {"101", "5", "9", "null"}},
        // A Then body that names its result: where it does not run, the value stands.
        {"If (:v > 500) { SetValue(1) => :w }", {"100", "1", "1", "null"}},
        // An empty Then or Case body keeps the value.
        {"If (:v > 500) { } Else { SetValue(0) }", {"0", "600", "900", "0"}},
        {"Switch (:v) { Case 600: Default: SetValue(0) }", {"0", "600", "0", "0"}},
        // A condition made of several comparisons is no value of the logic, nor is a part of one.
        {"If ((:v = 600) || (:v = 900)) { }", {"100", "600", "900", "null"}},
        {":v => :w\nIf ((:w * 3) = 1800) { SetValue(2) => :w }", {"100", "2", "900", "null"}},
    };
    std::vector<TableExpectation> tables;
    for (const Case& c : cases) {
        tables.push_back(arrowCase(c.logic, {{"v", "INT"}}, items, kQuantity, "v", c.logic, c.expected));
        tables.push_back(arrowCase(std::string("in the field's logic: ") + c.logic, {{"v", "INT"}}, items,
                                   {"quantity", "INTEGER", true, c.logic}, "v", "", c.expected));
    }
    expectTables(tables);
}

// A block, a fallback group or a parallel group as the body of an If, an Else or a Case gives the branch what the
// same text gives at the top level.
TEST(BranchBodiesProgram, ABlockOrAGroupAsABranchBodyGivesWhatItGivesAtTheTopLevel) {
    // Row 3 has no a.
    const char* const items =
        "id,g,a\n"
        "1,F,5\n"
        "2,M,7\n"
        "3,F,\n"
        "4,F,-1\n";
    struct Body {
        const char* text;
        MappingBuilder::Field target;
        Values topLevel;  // what the text gives alone, for rows 1, 2, 3
    };
    const Body bodies[] = {
        {"{ :a * 3 => :v } (:v)", kQuantity, {"15", "21", "null", "-3"}},
        {"{ :a * 3 }", kQuantity, {"15", "21", "null", "-3"}},
        {"{ :a + 0 => :v } (:v) || { SetValue(1) => :v } (:v)", kQuantity, {"5", "7", "1", "-1"}},
        {"{ :a + 0 } || { SetValue(1) }", kQuantity, {"5", "7", "1", "-1"}},
        {"{ :a => AssertNot(NULL) => :v  :v * 2 => :w } (:w) || { SetValue(-1) => :w } (:w)", kQuantity,
         {"10", "14", "-1", "-2"}},
        {"{ :a + 0 => :v } (:v) ++ { SetValue(1) => :v } (:v)", kSig,
         {"\"[5, 1]\"", "\"[7, 1]\"", "\"[null, 1]\"", "\"[-1, 1]\""}},
        // Blocks that hold an If or a Switch whose branches name the block's result, alone and as
        // the first block of a fallback group; and one whose If gives its result unnamed.
        {"{ If (:a > 0) { :a * 2 => :v } Else { SetValue(0) => :v } } (:v)", kQuantity, {"10", "14", "0", "0"}},
        {"{ Switch (:a) { Case 5: SetValue(50) => :v Default: :a * 2 => :v } } (:v)", kQuantity,
         {"50", "14", "null", "-2"}},
        {"{ If (:a > 0) { :a * 2 => :v } Else { SetValue(0) => :v } } (:v) || { SetValue(1) => :v } (:v)", kQuantity,
         {"10", "14", "0", "0"}},
        {"{ If (:a > 0) { :a * 2 } Else { SetValue(0) } }", kQuantity, {"10", "14", "0", "0"}},
        // A group whose first block holds an If or a Switch that may run no branch: that block
        // starts from no value, so where none runs the group goes on; the same with the If in the
        // last block (whose NULL stands), after another statement, and as a `++' group.
        {"{ If (:a > 0) { :a * 2 => :v } } (:v) || { SetValue(-1) => :v } (:v)", kQuantity,
         {"10", "14", "-1", "-1"}},
        {"{ Switch (:a) { Case 5: SetValue(50) => :v } } (:v) || { SetValue(-1) => :v } (:v)", kQuantity,
         {"50", "-1", "-1", "-1"}},
        {"{ SetValue(NULL, \"integer\") => :v } (:v) || { If (:a > 0) { :a * 2 => :v } } (:v)", kQuantity,
         {"10", "14", "null", "null"}},
        {":a + 0 => :w\n{ If (:a > 0) { :a * 2 => :v } } (:v) || { SetValue(-1) => :v } (:v)", kQuantity,
         {"10", "14", "-1", "-1"}},
        {"{ If (:a > 0) { :a * 2 => :v } } (:v) ++ { SetValue(-1) => :v } (:v)", kSig,
         {"\"[10, -1]\"", "\"[14, -1]\"", "\"[-1]\"", "\"[-1]\""}},
        // A group whose last block gives NULL, read by a later statement: the NULL goes on.
        {"{ :a => Map([[5, 50]]) => :v } (:v) || { :a => Map([[7, 70]]) => :v } (:v)\n:v + 1", kQuantity,
         {"51", "71", "null", "null"}},
        // A nested If whose branches name the block's result.
        {"{ If (:a > 0) { SetValue(1) => :v } Else { SetValue(0) => :v } } (:v) || { SetValue(7) => :v } (:v)",
         kQuantity, {"1", "1", "0", "0"}},
        // A group whose first block gives no value, empty or an If that gives none: the group is
        // known by its name.
        {"{ } (:v) || { :a + 0 => :w } (:v)", kQuantity, {"5", "7", "null", "-1"}},
        {"{ If (:a > 5) { } } (:v) || { SetValue(4) } (:v)", kQuantity, {"4", "4", "4", "4"}},
        // A `++' block whose If gives no value contributes none, whether a branch ran or not.
        {"{ If (:a > 0) { } } (:v) ++ { SetValue(1) => :v } (:v)", kSig,
         {"\"[1]\"", "\"[1]\"", "\"[1]\"", "\"[1]\""}},
        // A last block mapping the group's own variable in place keeps the value it found nothing
        // for; a named output that is also the input is NULL where its Map finds nothing, also
        // after an earlier Map found nothing for the same value.
        {":a + 0 => :v\n{ } (:v) || { :v => Map([[7, 70]]) } (:v)", kQuantity, {"5", "70", "null", "-1"}},
        {":a + 0 => :v\nMap([[5, 50]])\n:v => Map([[7, 70]]) => :v", kQuantity, {"null", "70", "null", "null"}},
        // A rule without input fields first in a group's block works on no value, not on a variable of
        // its name that held one before the group, nor on the value before the group: a Map maps
        // nothing (named, NULL), and the group goes on; it is typed by no field the logic reads.
        {":a + 0 => :x\n{ Map([[5, 50]]) => :x } (:x) || { SetValue(0) => :x } (:x)", kQuantity, {"0", "0", "0", "0"}},
        {":a + 0 => :x\n{ Map([[5, 50]]) || SetValue(7) => :x } (:x) || { SetValue(0) => :x } (:x)", kQuantity,
         {"7", "7", "7", "7"}},
        {":a + 0 => :x\n{ SetValue(NULL, \"integer\") => :x } (:x) || { Map([[5, 50]]) => :x } (:x)", kQuantity,
         {"null", "null", "null", "null"}},
        {":a + 1\n{ Map([[6, 60]]) } (:w) || { SetValue(7) => :w } (:w)", kQuantity, {"7", "7", "7", "7"}},
        {":a + 1\n{ Map([[6, 60]]) } (:w) ++ { SetValue(7) => :w } (:w)", kSig,
         {"\"[7]\"", "\"[7]\"", "\"[7]\"", "\"[7]\""}},
        {":a + 0 => :x\n{ Map([[5, 50]]) => :x } (:x) ++ { :a + 1 => :x } (:x)", kSig,
         {"\"[6]\"", "\"[8]\"", "\"[null]\"", "\"[0]\""}},
        {":a + 0 => :x\n{ Map([[5, 50]]) || SetValue(7) } (:w) || { SetValue(0) => :w } (:w)", kQuantity,
         {"7", "7", "7", "7"}},
        {"{ Map([[-1, 7]])\n:a + 1 } (:v) || { SetValue(9) => :v } (:v)", kQuantity, {"6", "8", "9", "0"}},
        {"{ Sum() => :s } (:s) || { SetValue(9) => :s } (:s)", kQuantity, {"0", "0", "0", "0"}},
        {"{ Trim() => :t } (:t) || { SetValue(\"w\") => :t } (:t)", kSig, {"\"w\"", "\"w\"", "\"w\"", "\"w\""}},
        {"{ JumpIf(\"F\", \"L\")\nSetValue(1) => :t\nMark(\"L\") } (:t) || { SetValue(2) => :t } (:t)", kQuantity,
         {"2", "2", "2", "2"}},
        // A named aggregate first in a body works on the arrow's value alone, not on the field the
        // condition reads, and is typed by it.
        {"Count() => :u", kQuantity, {"1", "1", "0", "1"}},
        {"Sum() => :u", kQuantity, {"5", "7", "0", "-1"}},
    };
    // Row 2 (g = M) does not run the body: it gets 2, or keeps a where there is no Else.
    struct Form {
        const char* before;
        const char* after;
        const char* row2;
    };
    const Form forms[] = {
        {"If (:g = \"F\") { ", " } Else { SetValue(2) }", "2"},
        {"If (:g = \"M\") { SetValue(2) } Else { ", " }", "2"},
        {"Switch (:g) { Case \"F\": ", " Default: SetValue(2) }", "2"},
        {"Switch (:g) { Case \"M\": SetValue(2) Default: ", " }", "2"},
        {"If (:g = \"F\") { ", " }", "7"},
    };
    const std::vector<MappingBuilder::Field> source{{"g", "VARCHAR"}, {"a", "INT"}};
    std::vector<TableExpectation> tables;
    for (const Body& body : bodies) {
        tables.push_back(arrowCase(std::string("at the top level: ") + body.text, source, items, body.target, "a",
                                   body.text, body.topLevel));
        for (const Form& form : forms) {
            const std::string logic = std::string(form.before) + body.text + form.after;
            Values expected = body.topLevel;
            expected[1] = form.row2;
            tables.push_back(arrowCase(logic, source, items, body.target, "a", logic, expected));
        }
    }
    expectTables(tables);
}

// A value named in one branch stands beside a sibling branch that names its values inside a nested
// If, a block, a group or a Switch, and stays readable after the construct.
TEST(BranchBodiesProgram, AValueNamedInOneBranchStandsBesideANestedOne) {
    const char* const items =
        "id,g,a\n"
        "1,F,5\n"
        "2,F,-1\n"
        "3,M,5\n";
    const std::string inner = "If (:a > 0) { SetValue(1) => :v } Else { SetValue(0) => :v }";
    struct Case {
        std::string logic;
        MappingBuilder::Field target;
        Values expected;  // rows (F, 5), (F, -1), (M, 5)
    };
    const Case cases[] = {
        {"If (:g = \"F\") { " + inner + " } Else { SetValue(2) => :v }", kQuantity, {"1", "0", "2"}},
        {"If (:g = \"F\") { " + inner + " } Else { SetValue(2) => :v }\nUse(:v)", kQuantity, {"1", "0", "2"}},
        {"If (:g = \"F\") { { " + inner + " } (:v) } Else { SetValue(2) => :v }", kQuantity, {"1", "0", "2"}},
        {"If (:g = \"F\") { { " + inner + " } (:v) || { SetValue(7) => :v } (:v) } Else { SetValue(2) => :v }",
         kQuantity, {"1", "0", "2"}},
        {"If (:g = \"F\") { { " + inner + " } (:v) ++ { SetValue(7) => :v } (:v) } Else { SetValue(2) => :v }", kSig,
         {"\"[1, 7]\"", "\"[0, 7]\"", "2"}},
        {"Switch (:g) { Case \"F\": " + inner + " Default: SetValue(2) => :v }", kQuantity, {"1", "0", "2"}},
        {"If (:g = \"F\") { :a * 2 => :v } Else { { SetValue(0) => :v } (:v) }\n:v + 1", kQuantity,
         {"11", "-1", "1"}},
    };
    std::vector<TableExpectation> tables;
    for (const Case& c : cases)
        tables.push_back(arrowCase(c.logic, {{"g", "VARCHAR"}, {"a", "INT"}}, items, c.target, "a", c.logic, c.expected));
    expectTables(tables);
}

// The arrow from v into quantity gives `:v * 10', a value no statement names (50, -10, 60, 100 for
// v = 5, -1, 6, 10); `text' stands in the field's logic over it, or after it in the arrow's logic.
// `values' are quantity's for rows 1 to 4, "skip" where the row is skipped.
std::vector<TableExpectation> overAnUnnamedValue(const std::string& what, const std::string& text, const Values& values,
                                                 const std::string& arrow = ":v * 10", bool inArrowLogic = true) {
    const char* const items =
        "id,v\n"
        "1,5\n"
        "2,-1\n"
        "3,6\n"
        "4,10\n";
    Rows rows;
    int64_t skipped = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values[k] == "skip") ++skipped;
        else rows.push_back(std::to_string(k + 1) + "," + values[k]);
    }
    std::sort(rows.begin(), rows.end());
    rows.insert(rows.begin(), "drug_exposure_id,quantity");
    std::vector<TableExpectation> both;
    for (const bool field : {true, false}) {
        if (!field && !inArrowLogic) continue;
        TableExpectation c = arrowCase((field ? "in the field's logic: " : "in the arrow's logic: ") + what, {{"v", "INT"}},
                                       items, {"quantity", "INTEGER", true, field ? text : std::string()}, "v",
                                       field ? arrow : arrow + "\n" + text, {});
        c.rows = rows;
        c.skipped = skipped;
        both.push_back(std::move(c));
    }
    return both;
}

// Where a form stands: at the top, in a Then, Else, Case or Default body, in a block. Where the
// form's body does not run for a row, the row gets -10, or where no branch runs the arrow's value
// (v = -1 runs only the top and the block).
struct Place {
    const char* before;
    const char* after;
    bool runsEveryRow;
    bool keepsTheValue = false;
};
const Place kPlaces[] = {
    {"", "", true},
    {"If (:v > 0) { ", " }", false, true},
    {"If (:v < 0) { SetValue(-10) } Else { ", " }", false},
    {"Switch (:v) { Case 5: BODY Case 6: BODY Case 10: ", " Default: SetValue(-10) }", false},
    {"Switch (:v) { Case -1: SetValue(-10) Default: ", " }", false},
    {"{ ", " }", true},
};

std::string placed(const Place& place, const std::string& body) {
    std::string text = std::string(place.before) + body + place.after;
    for (std::size_t at = text.find("BODY"); at != std::string::npos; at = text.find("BODY"))
        text.replace(at, 4, body);
    return text;
}

Values placedValues(const Place& place, Values values, const std::string& arrowValue = "-10") {
    if (!place.runsEveryRow) values[1] = place.keepsTheValue ? arrowValue : "-10";
    return values;
}

// After a mark in any body, a statement works on the value of the path the row took: on the
// jump's path the value before the jump, also where the jump passed a statement (or a block) by
// and the value is one no statement named.
TEST(BranchBodiesProgram, AfterAMarkAStatementWorksOnTheValueOfThePathTheRowTook) {
    struct After {
        std::string text;
        Values values;  // the body run by every row: over 50, -10, 60, 100
    };
    const std::vector<After> afters = {
        {"Map([[50, 500]])", {"500", "-10", "60", "100"}},
        {"Map([[50, 500]], 0)", {"500", "0", "0", "0"}},
        {"AssertNot([60])", {"50", "-10", "skip", "100"}},
        {"Map([[50, 500]]) || SetValue(9)", {"500", "9", "9", "9"}},
        // A named output receives NULL for a value the Map does not know.
        {"Map([[50, 500]]) => :m\n:m + 0", {"500", "null", "null", "null"}},
        {"Map([[50, 500]])\nMax()", {"500", "-10", "60", "100"}},
        {"JumpIfNot(0, \"L2\")\nSetValue(7)\nMark(\"L2\")\nMap([[50, 500]])", {"500", "-10", "60", "100"}},
        {"Map([[50, 500]]) => :m\nIf (:m = 500) { SetValue(5) }", {"5", "null", "null", "null"}},
        {"{ Map([[50, 500]]) } (:w)\n:w + 1", {"501", "-9", "61", "101"}},
    };
    struct Jump {
        std::string jump, passed;
    };
    const std::vector<Jump> jumps = {
        {"JumpTo(\"L1\")", "SetValue(100)"},
        {"JumpIfNot(0, \"L1\")", "SetValue(100)"},
        {"JumpTo(\"L1\")", "{ SetValue(1) => :z } (:z)"},
        {"JumpIf(-10, \"L1\")\nJumpIfNot(0, \"L1\")", ":v + 0"},
    };
    std::vector<TableExpectation> tables;
    for (const Place& place : kPlaces)
        for (std::size_t j = 0; j < jumps.size(); ++j)
            for (std::size_t a = 0; a < afters.size(); ++a) {
                // Every statement after the first jump, every jump before the first statement.
                if (j > 0 && a > 0 && a != 4) continue;
                const std::string body =
                    jumps[j].jump + "\n" + jumps[j].passed + "\nMark(\"L1\")\n" + afters[a].text;
                for (TableExpectation& c : overAnUnnamedValue(placed(place, body), placed(place, body),
                                                              placedValues(place, afters[a].values)))
                    tables.push_back(std::move(c));
            }
    // Over other values no statement names: an operator's, a rule's without input.
    struct Arrow {
        std::string logic, after;
        Values values;
        std::string row2;  // the arrow's value for v = -1
        // (A rule without input on a line of its own first in an arrow's logic ends the scope of v,
        // which the If's or Switch's condition reads.)
        bool leavesVReadable;
    };
    const Arrow arrows[] = {
        {":v + 0", "Map([[5, 500]])", {"500", "-1", "6", "10"}, "-1", true},
        {"SetValue(7)", "Map([[7, 700]])", {"700", "700", "700", "700"}, "7", false},
    };
    for (const Place& place : kPlaces)
        for (const Arrow& arrow : arrows) {
            const std::string body = "JumpTo(\"L1\")\nSetValue(100)\nMark(\"L1\")\n" + arrow.after;
            for (TableExpectation& c : overAnUnnamedValue(arrow.logic + ", " + placed(place, body), placed(place, body),
                                                          placedValues(place, arrow.values, arrow.row2), arrow.logic,
                                                          arrow.leavesVReadable || place.runsEveryRow))
                tables.push_back(std::move(c));
        }
    // A conditional chain after a jump past a named statement: both of its rules work on the value
    // at the mark, which on the path through the statement is the value it named (60, so 600 for
    // v = 5 where JumpIfNot does not jump).
    // (The same past a named block.)
    struct Named {
        std::string jump, passed;
        Values values;
    };
    const Named nameds[] = {
        {"JumpTo(\"L1\")", "SetValue(60) => :z", {"500", "9", "600", "9"}},
        {"JumpIfNot(50, \"L1\")", "SetValue(60) => :z", {"600", "9", "600", "9"}},
        {"JumpIf(50, \"L1\")", "SetValue(60) => :z", {"500", "600", "600", "600"}},
        {"JumpIfNot(50, \"L1\")", "{ SetValue(60) => :z } (:z)", {"600", "9", "600", "9"}},
    };
    for (const Place& place : kPlaces)
        for (const Named& named : nameds) {
            const std::string body = named.jump + "\n" + named.passed +
                                     "\nMark(\"L1\")\nMap([[50, 500], [60, 600]]) || SetValue(9)";
            for (TableExpectation& c :
                 overAnUnnamedValue(placed(place, body), placed(place, body), placedValues(place, named.values)))
                tables.push_back(std::move(c));
        }
    expectTables(tables);
}

// A named block whose statements give no value on the row's path (a jump passes every statement
// that gives one, an If or a Switch runs no branch, the block is empty) names the value before it.
TEST(BranchBodiesProgram, ANamedBlockWhoseStatementsGiveNoValueNamesTheValueBeforeIt) {
    const std::vector<std::string> blocks = {
        "{ JumpTo(\"L1\")\nSetValue(1)\nMark(\"L1\") } (:w)",
        "{ JumpIfNot(0, \"L1\")\nSetValue(1)\nMark(\"L1\") } (:w)",
        "{ If (:v > 100) { SetValue(1) } } (:w)",
        "{ Switch (:v) { Case 100: SetValue(1) } } (:w)",
        "{ } (:w)",
    };
    std::vector<TableExpectation> tables;
    for (const Place& place : kPlaces)
        for (const std::string& block : blocks) {
            const std::string body = block + "\n:w + 1";
            for (TableExpectation& c :
                 overAnUnnamedValue(placed(place, body), placed(place, body), placedValues(place, {"51", "-9", "61", "101"})))
                tables.push_back(std::move(c));
        }
    expectTables(tables);
}

// A jump goes on at the mark of the statements around its body, whatever stands between the body
// and the mark: on its path the value before the jump (60 and 100 for v = 6 and 10), on the
// others the statement between (3).
TEST(BranchBodiesProgram, AJumpToTheMarkAroundItsBodyRuns) {
    const std::vector<std::string> bodies = {
        "If (:v > 5) { JUMP\nSetValue(1) }",
        "If (:v <= 5) { SetValue(1) } Else { JUMP\nSetValue(2) }",
        "Switch (:v) { Case 6: JUMP\nSetValue(1) Case 10: JUMP\nSetValue(1) }",
        "Switch (:v) { Case 5: SetValue(1) Case -1: SetValue(1) Default: JUMP\nSetValue(2) }",
        "If (:v > 5) { { JUMP\nSetValue(1) } }",
    };
    const std::vector<std::string> jumps = {"JumpTo(\"L1\")", "JumpIfNot(0, \"L1\")"};
    const std::vector<std::string> between = {"SetValue(3)", "SetValue(3) => :t", "SetValue(2)\nAssertNot([7])\nSetValue(3)"};
    std::vector<TableExpectation> tables;
    auto add = [&](const Place& place, const std::string& body, const std::string& jump, const std::string& then,
                   const Values& values) {
        std::string form = body;
        for (std::size_t at = form.find("JUMP"); at != std::string::npos; at = form.find("JUMP")) form.replace(at, 4, jump);
        form += "\n" + then + "\nMark(\"L1\")\nMap([[60, 600], [100, 1000]])";
        for (TableExpectation& c :
             overAnUnnamedValue(placed(place, form), placed(place, form), placedValues(place, values)))
            tables.push_back(std::move(c));
    };
    for (const std::string& body : bodies)
        for (const std::string& jump : jumps)
            for (const std::string& then : between) add(kPlaces[0], body, jump, then, {"3", "3", "600", "1000"});
    for (const Place& place : kPlaces) add(place, bodies[0], jumps[0], between[0], {"3", "3", "600", "1000"});

    // A JumpIf or JumpIfNot last in the body, after a statement that gives the value it tests: where
    // it does not go the body ends with that value and the statements between run (3, or v where
    // they copy it); where it goes it leaves the body with it.
    const std::vector<std::string> lastInBodies = {
        "If (:v > 5) { :v * 10\nJUMP }",
        "If (:v <= 5) { SetValue(1) } Else { :v * 10\nJUMP }",
        "Switch (:v) { Case 6: :v * 10\nJUMP Case 10: :v * 10\nJUMP }",
        "Switch (:v) { Case 5: SetValue(1) Case -1: SetValue(1) Default: :v * 10\nJUMP }",
        "If (:v > 5) { { :v * 10\nJUMP } }",
    };
    struct Conditional {
        std::string jump;
        Values values;
        Values copyingV;  // with `:v => :q' between
    };
    const Conditional conditionals[] = {
        {"JumpIfNot(0, \"L1\")", {"3", "3", "600", "1000"}, {"5", "-1", "600", "1000"}},
        {"JumpIf(60, \"L1\")", {"3", "3", "600", "3"}, {"5", "-1", "600", "10"}},
        {"JumpIfNot(60, \"L1\")", {"3", "3", "3", "1000"}, {"5", "-1", "6", "1000"}},
    };
    for (const std::string& body : lastInBodies)
        for (const Conditional& c : conditionals) {
            add(kPlaces[0], body, c.jump, between[0], c.values);
            add(kPlaces[0], body, c.jump, ":v => :q", c.copyingV);
        }
    const Conditional& jumpIf = conditionals[1];
    for (const std::string& then : between) add(kPlaces[0], lastInBodies[0], jumpIf.jump, then, jumpIf.values);
    for (const Place& place : kPlaces) add(place, lastInBodies[0], jumpIf.jump, between[0], jumpIf.values);
    expectTables(tables);
}

// The visit type of a realistic form: a NULL type is an outpatient visit, the others are trimmed
// and mapped, unknown ones to 0.
TEST(BranchBodiesProgram, AVisitTypeJumpsPastItsTrimToTheMap) {
    const char* const items =
        "id,vtype\n"
        "1,IP\n"
        "2, OP\n"
        "3,ER\n"
        "4,\n"
        "5,XX\n";
    const std::string logic = "If (:vtype = NULL) { SetValue(\"OP\")\nJumpTo(\"go\") }\n:vtype => Trim()\nMark(\"go\")\n"
                              "Map([[\"IP\", 9201], [\"OP\", 9202], [\"ER\", 9203]], 0)";
    const Values expected = {"9201", "9202", "9203", "9202", "0"};
    const std::vector<MappingBuilder::Field> source{{"vtype", "VARCHAR"}};
    expectTables({
        arrowCase(logic, source, items, kQuantity, "vtype", logic, expected),
        arrowCase("in the field's logic: " + logic, source, items, {"quantity", "INTEGER", true, logic}, "vtype", "",
                  expected),
    });
}

}  // namespace

// Field logic over two arrows' unnamed values (a * 10 and b * 10): after a jump past a named
// statement, a conditional chain runs on each value the row's path left (both arrows' on the
// jump's path), every rule in that value's place; the field takes the first.
TEST(BranchBodiesProgram, AConditionalChainAfterAMarkWorksOnEachArrowsValue) {
    const char* const items =
        "id,a,b\n"
        "1,5,3\n"
        "2,7,3\n"
        "3,-1,3\n";
    const std::string logic =
        "If (:a > 0) { JumpTo(\"L1\") }\nSetValue(60) => :z\nMark(\"L1\")\nMap([[50, 500], [60, 600], [30, 300]]) || "
        "SetValue(9)";
    TableExpectation c = arrowCase("two arrows: " + logic, {{"a", "INT"}, {"b", "INT"}}, items,
                                   {"quantity", "INTEGER", true, logic}, "a", ":a * 10", {"500", "9", "600"});
    c.table.arrows.push_back({"b", "quantity", ":b * 10"});
    expectTables({c});
}
