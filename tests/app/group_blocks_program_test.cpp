// Blocks of `||' and `++' groups, run in process with one and four worker threads, each form a CDM
// table of its own: a JumpIf or JumpIfNot without an input filter first in a block has nothing to
// test and fails the block as a failed check does, whatever follows its mark; the array a `++'
// group makes is no operand, and logic that uses it as one is refused when the rules are built,
// naming the variable, wherever the group stands and also where only one path makes it, as far as
// that path goes: in an Else, another Case or past a jump over the group the name holds nothing. A
// body that starts from the block's value starts from none, whatever an If or Switch before the
// group tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::expectTables;
using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::TableCase;
using morvane_test::TableExpectation;
using morvane_test::TableOutcome;
using Values = std::vector<std::string>;  // the target column of rows 1, 2, ... in source order

// a NULL in row 4; g empty there.
constexpr const char* kItems =
    "id,a,b,g\n"
    "1,5,3,F\n"
    "2,-1,5,M\n"
    "3,6,6,F\n"
    "4,,2,\n";
const std::vector<MappingBuilder::Field> kItemFields = {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}, {"g", "VARCHAR"}};

// Where the logic stands: in the arrow from a, in the field's logic over that one arrow, or in the
// field's logic over two arrows (a and b).
enum class Where { Arrow, FieldOneArrow, FieldTwoArrows };
const Where kWheres[] = {Where::Arrow, Where::FieldOneArrow, Where::FieldTwoArrows};

const char* whereText(Where where) {
    switch (where) {
        case Where::Arrow: return "arrow logic: ";
        case Where::FieldOneArrow: return "field logic over one arrow: ";
        case Where::FieldTwoArrows: return "field logic over two arrows: ";
    }
    return "";
}

TableCase itemsTable(Where where, const std::string& logic, const char* type) {
    TableCase t;
    t.table = "drug_exposure";
    t.fields = {{"drug_exposure_id", "INTEGER", false}, {"sig", type, true, where == Where::Arrow ? "" : logic}};
    t.source = "items.csv";
    t.sourceFields = kItemFields;
    t.csv = kItems;
    t.arrows = {{"id", "drug_exposure_id"}, {"a", "sig", where == Where::Arrow ? logic : ""}};
    if (where == Where::FieldTwoArrows) t.arrows.push_back({"b", "sig"});
    return t;
}

// The table writes every row, `values` in sig, and skips none.
TableExpectation writes(Where where, const std::string& logic, const char* type, const Values& values) {
    std::vector<std::string> rows;
    for (std::size_t k = 0; k < values.size(); ++k) rows.push_back(std::to_string(k + 1) + "," + values[k]);
    std::sort(rows.begin(), rows.end());
    rows.insert(rows.begin(), "drug_exposure_id,sig");
    return {whereText(where) + logic, itemsTable(where, logic, type), rows};
}

// Each case's table is refused when its rules are built, with one table_error that says the
// variable `name' holds an array; with each worker count.
void expectArrayRefused(const std::vector<TableCase>& cases, const std::vector<std::string>& whats,
                        const std::string& name) {
    const std::vector<int> counts = morvane_test::workerCounts();
    const auto runs = morvane_test::runTablesWithEach(cases, {}, counts);
    for (std::size_t run = 0; run < counts.size(); ++run) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[run]));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(whats[i]);
            const TableOutcome& out = runs[run][i];
            EXPECT_TRUE(out.refused) << out.show();
            EXPECT_FALSE(out.loaded) << out.show();
            ASSERT_EQ(out.errors.size(), 1u) << out.show();
            EXPECT_EQ(out.errors[0].first, "parse_rules") << out.show();
            EXPECT_NE(out.errors[0].second.find("`:" + name + "' holds an array (several values)"), std::string::npos)
                << out.show();
        }
    }
}

// First in a block of a group, a JumpIf or JumpIfNot without an input filter has nothing to test:
// the block fails, whatever comes after its mark (a statement, an If reading the name written
// between the jump and the mark, an If reading a column), and the group goes on with its next
// block. Named (`:a => JumpIf'), the jump tests a and the block runs.
TEST(GroupBlocksProgram, AJumpIfWithNothingToTestFailsItsBlock) {
    struct After {
        std::string text;
        Values withInputIf, withInputIfNot;  // the jump tests a (5, -1, 6, NULL); empty: not run
    };
    const After afters[] = {
        {"SetValue(8) => :u", {"8", "8", "8", "8"}, {"8", "8", "8", "8"}},
        {"If (:u > 0) { SetValue(7) => :u }", {}, {}},
        // On the jump's path the value is the one it tested (5, or -1, 6 and NULL, which lets the
        // group go on).
        {"If (:a > 5) { SetValue(7) => :u }", {"5", "6", "7", "6"}, {"6", "-1", "7", "0"}},
    };
    struct Place {
        const char* before;
        const char* after;
    };
    const Place places[] = {{":a + 0\n", ""}, {":a + 0\nSwitch (:a) { Case 1000: SetValue(1) Default: ", " }"}};
    std::vector<TableExpectation> tables;
    for (const Place& place : places)
        for (const After& after : afters)
            for (const char* jump : {"JumpIf", "JumpIfNot"})
                for (Where where : kWheres) {
                    auto group = [&](const std::string& test, const char* between) {
                        return std::string(place.before) + "{ " + test + jump + "(5, \"L11\")\nSetValue(6) => :u\n" +
                               "Mark(\"L11\")\n" + after.text + " } (:u) " + between + " { SetValue(0) => :u } (:u)" +
                               place.after;
                    };
                    tables.push_back(writes(where, group("", "||"), "INTEGER", {"0", "0", "0", "0"}));
                    const Values& named = std::string(jump) == "JumpIf" ? after.withInputIf : after.withInputIfNot;
                    if (!named.empty()) tables.push_back(writes(where, group(":a => ", "||"), "INTEGER", named));
                }
    // The same in a later block of the group, after one whose value is NULL.
    for (Where where : kWheres)
        tables.push_back(writes(where,
                                ":a + 0\n{ SetValue(NULL, \"integer\") => :u } (:u) || { JumpIfNot(5, \"L11\")\n"
                                "SetValue(6) => :u\nMark(\"L11\")\nIf (:u > 0) { SetValue(7) => :u } } (:u) || "
                                "{ SetValue(0) => :u } (:u)",
                                "INTEGER", {"0", "0", "0", "0"}));
    // In a `++' group the failed block gives nothing to the array.
    for (Where where : kWheres)
        tables.push_back(writes(where,
                                ":a + 0\n{ JumpIf(5, \"L11\")\nSetValue(6) => :u\nMark(\"L11\")\n"
                                "If (:u > 0) { SetValue(7) => :u } } (:u) ++ { SetValue(0) => :u } (:u)",
                                "VARCHAR", {"\"[0]\"", "\"[0]\"", "\"[0]\"", "\"[0]\""}));
    expectTables(tables);
}

// The array a `++' group makes, used as an operand: the table is refused when its rules are built,
// with one table_error that names the variable, wherever the group stands (at the top, in one Case
// or one branch of an If, in a block) and whatever operator reads it.
TEST(GroupBlocksProgram, AnArrayOperandIsRefusedWhenTheRulesAreBuilt) {
    const std::string group = "{ :a + 0 => :v } (:v) ++ { :b + 0 => :v } (:v)";
    const std::vector<std::string> makers = {
        group,
        "Switch (:g) { Case \"F\": " + group + " Default: :a + 1 => :v }",
        "Switch (:g) { Case \"F\": :a + 1 => :v Default: " + group + " }",
        "If (:b > 4) { " + group + " }",
        "If (:b > 4) { :a + 1 => :v } Else { " + group + " }",
        "{ If (:b > 4) { " + group + " } Else { :a + 1 => :v } } (:z)",
        // Another path's group names v in its first block, where v is that block's own.
        "Switch (:g) { Case \"F\": { SetValue(5) => :v\nSetValue(1) => :w } (:w) ++ { SetValue(2) => :w } (:w) "
        "Default: " + group + " }",
        "If (:b > 4) { { SetValue(5) => :v\nSetValue(1) => :w } (:w) || { SetValue(2) => :w } (:w) } Else { " +
            group + " }",
    };
    const std::vector<std::string> operators = {
        ":v + 1",        ":v - (:a + 0)", "2 - :v", ":v * 2", "Divide(:v, 2)", "Divide(10, :v)",
        "If (:v > 3) { SetValue(1) }",    "If ((:b > 0) && (:v = 5)) { SetValue(1) }", ":g ++ :v",
    };
    std::vector<TableCase> cases;
    std::vector<std::string> whats;
    auto add = [&](Where where, const std::string& logic) {
        cases.push_back(itemsTable(where, logic, "VARCHAR"));
        whats.push_back(whereText(where) + logic);
    };
    for (const std::string& maker : makers)
        for (const std::string& op : operators) add(Where::Arrow, maker + "\n" + op);
    // In field logic, which reads only the columns its arrows bring.
    const std::string overA = "{ :a + 0 => :v } (:v) ++ { :a + 1 => :v } (:v)";
    for (Where where : {Where::FieldOneArrow, Where::FieldTwoArrows})
        for (const std::string& maker :
             {overA, "Switch (:a) { Case 5: " + overA + " Default: :a + 1 => :v }",
              "If (:a > 4) { { SetValue(5) => :v\nSetValue(1) => :w } (:w) || { SetValue(2) => :w } (:w) } Else { " +
                  overA + " }"})
            add(where, maker + "\n" + operators[1]);
    // The Default case's group alone, its first block a Switch.
    add(Where::Arrow,
        "{ Switch (:b) { Case 5: :a => :v\nDefault: :b + 1 => :v } } (:v) ++ { (:a * :b) * 5 => :v\n"
        "(:a * 5) + :v => :v } (:v)\n:v - (:a + 0)");
    expectArrayRefused(cases, whats, "v");
}

// A long generated form whose Switch cases end in `++' groups, the Default's making v an array
// that a statement after the Switch subtracts from, on the real binary: the run exits 1 and the
// table's one error names v.
TEST(GroupBlocksProgram, AnArrayOperandAfterALongSwitchIsRefusedOnTheBinary) {
    const std::string logic =
        "If ((:b < 3) && (:g <> \"F\")) { :a + 5\nSetValue(3) => :x } Else { Switch (:g) { Case \"F\": :a => :w\n"
        "{ { Use(:w)\n:w => Map([[10, 100], [3, 30]]) => :w } (:w)\n"
        "If ((:b = -1) || ((:w * 2) < -1)) { (:a * 2) * 3 } Else { :a => Map([[5, 50], [6, 60]]) || SetValue(0) }\n"
        ":b + 1 => :x } (:x)\n"
        "{ { :x => :x\nSetValue(5) => :v } (:v)\n"
        ":x => AssertNot([5]) => :w } (:w) ++ { :b => Map([[-1, 7], [0, 8]]) || SetValue(-5) => :v\n"
        "(:v + 0) - 0 => :w } (:w) ++ { :a => Map([[5, 50], [6, 60]]) || SetValue(-5) } (:w) Case \"M\": { { :b * 5\n"
        ":b => :x\nSetValue(2) => :w } (:w) || { SetValue(3) => :w } (:w)\nSetValue(0) => :x } (:x)\n"
        "{ (:w - 6) - 6 => :v\n:b + 1\n:a => Map([[-1, 7], [0, 8]]) || SetValue(-5) => :w } (:w) ++ { { :w => :w\n"
        "SetValue(7) => :x } (:x)\n:w * 2 => :w } (:w) Default: { Switch (:b) { Case 5: :a => :v\n"
        ":b => Map([[10, 100], [3, 30]]) || SetValue(-5)\n"
        ":v => Map([[-1, 7], [0, 8]]) || SetValue(0) Case -1: Default: :b + 1 => :v } } (:v) ++ { (:a * :b) * 5 => :v\n"
        "(:a * 5) + :v => :v } (:v) } }\n:v - (:a + 0)\n:g ++ \"-\"";
    MappingBuilder m;
    m.source("items.csv", {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}, {"g", "VARCHAR"}, {"c", "VARCHAR"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"sig", "VARCHAR"}});
    m.tableMap("items.csv", "drug_exposure");
    m.fieldMap("items.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("items.csv", "a", "drug_exposure", "sig", logic);
    const char* const items =
        "id,a,b,g,c\n"
        "1,5,3,F,x\n2,-1,5,M,y\n3,6,-1,F,\n4,10,0,M,z\n5,,2,,x\n6,3,1,G,y\n7,0,10,F,z\n8,-5,3,M,\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(m, {{"items.csv", items}});
        run.toolExtra = "new mode: true";
        const RunOutcome r = run.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_TRUE(r.named("table_loaded").empty()) << r.why;
        EXPECT_LE(run.rows("drug_exposure").size(), 1u) << r.why;  // no row, at most the header
        const auto errors = r.named("table_error");
        ASSERT_EQ(errors.size(), 1u) << r.why;
        EXPECT_EQ(errors[0].at("kind").as_string(), "parse_rules") << r.why;
        EXPECT_NE(std::string(errors[0].at("message").as_string()).find("`:v' holds an array (several values)"),
                  std::string::npos)
            << r.why;
    }
}

// The array a `++' group makes on one path stands for its name only where that path goes: into the
// statements after the group on its path, through jumps to their marks, and after the paths meet.
// On a path that parts from the group's before it (an Else, another Case, the statements a jump
// passes over) the name holds what that path wrote, or nothing: a read there is no array operand,
// and an operator or a check that reads nothing skips the row. Each form writes the values given
// (empty: the row is skipped), or is refused naming `:w' where the group's path reaches the read.
TEST(GroupBlocksProgram, AnArrayStandsForItsNameOnlyWhereItsPathGoes) {
    // (a, b, g): (5, 3, F), (-1, 5, M), (6, 6, F), (10, -1, M), (NULL, 2, F)
    const std::string items = "id,a,b,g\n1,5,3,F\n2,-1,5,M\n3,6,6,F\n4,10,-1,M\n5,,2,F\n";
    const std::string g = "{ :b + 1 } (:w) ++ { :b + 0 } (:w)";
    const std::string ga = "{ :a + 1 } (:w) ++ { :a + 0 } (:w)";  // over a alone, for field logic
    const std::string skip;
    struct Form {
        Where where;
        std::string logic;
        Values values;  // per row; "" skips it
    };
    const std::vector<Form> forms = {
        // The other branch or case reads the name that only the group's path wrote.
        {Where::Arrow, "If (:b > 5) { " + g + "\n:b + 0 } Else { :w * 2 }", {skip, skip, "6", skip, skip}},
        {Where::Arrow,
         "If (:b > 5) { " + g + "\n:b + 0 } Else { { SetValue(4) => :w } (:v) || { SetValue(0) } (:v)\n:w * 2 }",
         {skip, skip, "6", skip, skip}},
        {Where::Arrow, "Switch (:b) { Case 6: " + g + "\n:b + 0 Default: :w * 2 }", {skip, skip, "6", skip, skip}},
        {Where::Arrow,
         "If (:g <> \"Z\") { If (:b > 5) { " + g + "\n:b + 0 } Else { :w + 1 } }",
         {skip, skip, "6", skip, skip}},
        {Where::Arrow,
         "If (:b > 5) { " + g + "\n:b + 0 } Else { { (:w * 0) - 10 => :v } (:v) || { SetValue(0) => :v } (:v) }",
         {"0", "0", "6", "0", "0"}},
        {Where::Arrow,
         "If (:b > 5) { " + g + "\n:b + 0 } Else { If (:w = 3) { SetValue(1) } Else { SetValue(2) } }",
         {skip, skip, "6", skip, skip}},
        {Where::Arrow,
         "Switch (:g) { Case \"M\": " + g + "\n:b + 0 Default: If (:w > 0) { SetValue(1) } Else { SetValue(2) } }",
         {skip, "5", skip, "-1", skip}},
        // A jump passes over the read on the group's path; only the other path's jump reaches it.
        {Where::Arrow,
         ":b => JumpIfNot(6, \"L2\")\n" + g + "\n:b + 0\nJumpTo(\"L3\")\nMark(\"L2\")\n:w * 2\nMark(\"L3\")",
         {skip, skip, "6", skip, skip}},
        // In a named block, and in field logic over one arrow.
        {Where::Arrow, "{ If (:b > 5) { " + g + "\n:b + 0 } Else { :w * 2 } } (:z)", {skip, skip, "6", skip, skip}},
        {Where::FieldOneArrow, "If (:a > 5) { " + ga + "\n:a + 0 } Else { :w * 2 }", {skip, skip, "6", "10", skip}},
        {Where::FieldOneArrow,
         "Switch (:a) { Case 6: " + ga + "\n:a + 0 Default: :w * 2 }",
         {skip, skip, "6", skip, skip}},
        {Where::FieldTwoArrows, "If (:a > 5) { " + ga + "\n:a + 0 } Else { :w * 2 }", {skip, skip, "6", "10", skip}},
        // Controls: the other path writes the name before it reads it.
        {Where::Arrow,
         "If (:b > 5) { " + g + "\n:b + 0 } Else { SetValue(4) => :w\n:w * 2 }",
         {"8", "8", "6", "8", "8"}},
        {Where::Arrow,
         "Switch (:g) { Case \"M\": " + g + "\n:b + 0 Default: SetValue(4) => :w\n:w * 2 }",
         {"8", "5", "8", "-1", "8"}},
        {Where::FieldOneArrow,
         "If (:a > 5) { " + ga + "\n:a + 0 } Else { SetValue(4) => :w\n:w * 2 }",
         {"8", "8", "6", "10", "8"}},
    };
    std::vector<TableExpectation> tables;
    for (const Form& form : forms) {
        TableExpectation t = writes(form.where, form.logic, "INTEGER", {});
        t.table.csv = items;
        t.rows = {"drug_exposure_id,sig"};
        for (std::size_t k = 0; k < form.values.size(); ++k) {
            if (form.values[k].empty())
                ++t.skipped;
            else
                t.rows.push_back(std::to_string(k + 1) + "," + form.values[k]);
        }
        std::sort(t.rows.begin() + 1, t.rows.end());
        tables.push_back(t);
    }
    expectTables(tables);

    // Where a path from the group reaches the read, the array stands for the name there, whatever
    // the other paths wrote: the rules are refused, naming `:w'.
    const std::vector<std::string> refused = {
        "If (:b > 5) { " + g + "\n:b + 0 } Else { SetValue(4) => :w }\n:w * 2",
        "If (:b > 5) { " + g + "\n:b + 0 }\n:w * 2",
        "Switch (:g) { Case \"M\": " + g + "\n:b + 0 Default: SetValue(4) => :w }\n:w + 1",
        "If (:b > 5) { " + g + "\nJumpTo(\"L1\")\n:b + 0 } Else { SetValue(4) => :w }\nMark(\"L1\")\n:w * 2",
        "If (:b > 5) { " + g + "\n:b + 0 } Else { :w * 2 }\n:w * 2",
    };
    std::vector<TableCase> cases;
    for (const std::string& logic : refused) {
        cases.push_back(itemsTable(Where::Arrow, logic, "INTEGER"));
        cases.back().csv = items;
    }
    expectArrayRefused(cases, refused, "w");
}

// The real binary with `logic' in the arrow from a over the items `csv' of `total' rows, with each
// worker count: the run ends 0 without a table_error, the table's file is `rows' (its header, then
// its rows sorted), and the rows it does not hold are counted as skipped.
void expectBinaryRun(const std::string& logic, const std::string& csv, const std::vector<std::string>& rows,
                     int64_t total) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(logic + "\nworker threads: " + std::to_string(workers));
        MappingBuilder m;
        m.source("items.csv", kItemFields);
        m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"sig", "INTEGER"}});
        m.tableMap("items.csv", "drug_exposure");
        m.fieldMap("items.csv", "id", "drug_exposure", "drug_exposure_id");
        m.fieldMap("items.csv", "a", "drug_exposure", "sig", logic);
        RunFolder run(m, {{"items.csv", csv}});
        run.toolExtra = "new mode: true";
        const RunOutcome r = run.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        EXPECT_EQ(run.rows("drug_exposure"), rows) << r.why;
        const auto loaded = r.loaded();
        ASSERT_EQ(loaded.count("drug_exposure"), 1u) << r.why;
        const int64_t written = static_cast<int64_t>(rows.size()) - 1;
        EXPECT_EQ(loaded.at("drug_exposure"), std::make_pair(written, total - written)) << r.why;
    }
}

// The first of those forms and one in a Switch's Default on the real binary: each run ends 0, the
// one row the group's path reaches written, the others skipped and counted.
TEST(GroupBlocksProgram, AnArrayReadWhereItsPathDoesNotGoSkipsTheRowOnTheBinary) {
    const std::string g = "{ :b + 1 } (:w) ++ { :b + 0 } (:w)";
    struct Run {
        std::string logic;
        std::vector<std::string> rows;
    };
    const Run runs[] = {
        {"If (:b > 5) { " + g + "\n:b + 0 } Else { :w * 2 }", {"drug_exposure_id,sig", "3,6"}},
        {"Switch (:g) { Case \"M\": " + g + "\n:b + 0 Default: If (:w > 0) { SetValue(1) } Else { SetValue(2) } }",
         {"drug_exposure_id,sig", "2,5", "4,-1"}},
    };
    for (const Run& form : runs)
        expectBinaryRun(form.logic, "id,a,b,g\n1,5,3,F\n2,-1,5,M\n3,6,6,F\n4,10,-1,M\n5,,2,F\n", form.rows, 5);
}


// A Then, Else or Case body inside a block of a group starts from the block's value, none, whatever
// an If or Switch before the group tested: a rule without input first there (a jump with nothing to
// test, an aggregate), or after a statement there that gave no value, is typed as over nothing, also
// after a condition on a text column with a path that writes nothing, and runs as it does without
// that condition. Rows (a, b, g): (6, 6, M),
// (5, 3, F), (-1, 1, X), (3, NULL, F).
constexpr const char* kBranchItems = "id,a,b,g\n1,6,6,M\n2,5,3,F\n3,-1,1,X\n4,3,,F\n";

// In the Else the jump has nothing to test: the block fails and the group goes on with the next.
const std::string kJumpInElse =
    "{ If (:a >= 4) { :a + 1 } Else { JumpIf(-1, \"L\")\nSetValue(5)\nMark(\"L\") } } (:v) || { SetValue(9) } (:v)";

struct BranchForm {
    std::string logic;
    Values values;
    bool arrowOnly = false;  // over the arrows' values, which field logic over a and g does not sum up alike
};

std::vector<BranchForm> branchStartForms() {
    const std::string ifOnG = "If (:g = \"M\") { } Else { SetValue(1) => :w }";
    const std::string switchOnG = "Switch (:g) { Case \"M\": SetValue(1) => :w }";
    const Values jumped = {"7", "6", "9", "9"};
    return {
        {ifOnG + "\n" + kJumpInElse, jumped},
        {"Switch (:g) { Case \"M\": }\n" + kJumpInElse, jumped},
        {switchOnG + "\n" + kJumpInElse, jumped},
        {"Switch (:g) { Case \"M\": Default: SetValue(1) => :w }\n" + kJumpInElse, jumped},
        // The jump first in the Then, testing nothing either way.
        {switchOnG + "\n{ If (:a < 4) { JumpIf(-1, \"L\")\nSetValue(5)\nMark(\"L\") } Else { :a + 1 } } (:v) || "
                     "{ SetValue(9) } (:v)",
         jumped},
        {switchOnG + "\n{ If (:a < 4) { JumpIfNot(-1, \"L\")\nSetValue(5)\nMark(\"L\") } Else { :a + 1 } } (:v) || "
                     "{ SetValue(9) } (:v)",
         jumped},
        // In a Case body of a Switch in the block, and in the group's second block.
        {ifOnG + "\n{ Switch (:a) { Case -1: JumpIf(-1, \"L\")\nSetValue(5)\nMark(\"L\") Case 3: JumpIf(-1, \"L2\")\n"
                 "SetValue(5)\nMark(\"L2\") Default: :a + 1 } } (:v) || { SetValue(9) } (:v)",
         jumped},
        {ifOnG + "\n{ SetValue(NULL, \"integer\") } (:v) || { If (:a >= 4) { :a + 1 } Else { JumpIf(-1, \"L\")\n"
                 "SetValue(5)\nMark(\"L\") } } (:v) || { SetValue(9) } (:v)",
         jumped},
        // An aggregate over nothing: the sum of no value; the largest of none, no value (the group
        // goes on), and no text either where the logic's first value is a number.
        {switchOnG + "\n{ If (:a >= 4) { :a + 1 } Else { Sum() } } (:v) || { SetValue(9) } (:v)",
         {"7", "6", "0", "0"}},
        {switchOnG + "\n{ Switch (:a) { Case 5: Max() Default: :a + 1 } } (:v) || { SetValue(9) } (:v)\n:v + 0",
         {"7", "9", "0", "4"}},
        // A `++' group: the failed block gives nothing to the array; the group's value goes on after
        // an If or a Switch whose end only its jumps reach.
        {ifOnG + "\n{ If (:a >= 4) { :a + 1 } Else { JumpIf(-1, \"L\")\nSetValue(5)\nMark(\"L\") } } (:v) ++ "
                 "{ SetValue(9) } (:v)\nCount()",
         {"2", "2", "1", "1"}},
        {"Switch (:g) { Case \"M\": }\n{ If (:a >= 4) { :a + 1 } Else { JumpIf(-1, \"L\")\nSetValue(5)\n"
         "Mark(\"L\") } } (:v) ++ { SetValue(9) } (:v)\nCount()",
         {"2", "2", "1", "1"}},
        // After a statement that gives no value there: a map in place of nothing, a condition on a
        // variable.
        {"{ Trim()\nJumpIf(-1, \"L\")\nSetValue(5)\nMark(\"L\") } (:v) || { SetValue(9) } (:v)", {"9", "9", "9", "9"}},
        {":a > 0 => :flag\n{ If (:flag) { Sum() } Else { SetValue(1) } } (:v) || { SetValue(9) } (:v)",
         {"0", "0", "1", "0"}},
        // After the group, a jump without an input filter tests the group's value (7 on the first row).
        {kJumpInElse + "\nIf (:a > 0) { JumpIf(7, \"L2\")\nSetValue(0)\nMark(\"L2\") }", {"7", "0", "9", "0"}},
        // Controls: the group alone; after a Switch on g whose every path writes; after a Switch on
        // the integer b with an empty Case; a Count in place of the jump.
        {kJumpInElse, jumped},
        {"Switch (:g) { Case \"M\": SetValue(1) => :w Default: SetValue(2) => :w }\n" + kJumpInElse, jumped},
        {"Switch (:b) { Case 6: }\n" + kJumpInElse, jumped},
        {ifOnG + "\n{ If (:a >= 4) { :a + 1 } Else { Count() } } (:v) || { SetValue(9) } (:v)", {"7", "6", "0", "0"}},
        // A group no row reaches: after the mark only its jump reaches, Max works on the value the
        // jump had, the arrow's.
        {"JumpTo(\"L2\")\n" + kJumpInElse + "\nMark(\"L2\")\nMax()", {"6", "5", "-1", "3"}, true},
    };
}

// The logic in the arrow from a, or in the field's logic over the arrows from a and g (which it
// reads; and b where it reads that too), or from a, b and g.
TableExpectation branchWrites(Where where, const std::string& logic, const Values& values) {
    TableExpectation t = writes(where, logic, "INTEGER", values);
    t.table.csv = kBranchItems;
    if (where == Where::FieldOneArrow && logic.find(":b") != std::string::npos) t.table.arrows.push_back({"b", "sig"});
    if (where != Where::Arrow) t.table.arrows.push_back({"g", "sig"});
    if (where != Where::Arrow) {
        std::string from;
        for (std::size_t k = 1; k < t.table.arrows.size(); ++k)
            from += (k == 1 ? "" : k + 1 == t.table.arrows.size() ? " and " : ", ") + t.table.arrows[k].from;
        t.what = "field logic over the arrows from " + from + ": " + logic;
    }
    return t;
}

TEST(GroupBlocksProgram, ABranchInABlockStartsFromNothingWhateverAConditionBeforeTheGroupRead) {
    // Where the whole stands: at the top, in an If's Then, in a Switch's Default; and the condition
    // on g at the top with the group in a Then.
    struct Place {
        std::string before, after;
    };
    const Place places[] = {
        {"", ""},
        {"If (:a > -100) { ", " }"},
        {"Switch (:a) { Case 100: SetValue(0) Default: ", " }"},
    };
    std::vector<TableExpectation> tables;
    for (const BranchForm& form : branchStartForms())
        for (const Place& place : places)
            for (Where where : kWheres)
                if (where == Where::Arrow || !form.arrowOnly)
                    tables.push_back(branchWrites(where, place.before + form.logic + place.after, form.values));
    for (Where where : kWheres)
        tables.push_back(branchWrites(
            where, "If (:g = \"M\") { } Else { SetValue(1) => :w }\nIf (:a > -100) { " + kJumpInElse + " }",
            {"7", "6", "9", "9"}));
    expectTables(tables);
}

// The first form and the `++' group on the real binary: each run ends 0 with every row written.
TEST(GroupBlocksProgram, ABranchInABlockAfterAConditionOnTextRunsOnTheBinary) {
    const std::vector<BranchForm> forms = branchStartForms();
    const auto parallel = std::find_if(forms.begin(), forms.end(),
                                       [](const BranchForm& f) { return f.logic.find("++") != std::string::npos; });
    ASSERT_NE(parallel, forms.end());
    for (const BranchForm& form : {forms.front(), *parallel}) {
        std::vector<std::string> rows = {"drug_exposure_id,sig"};
        for (std::size_t k = 0; k < form.values.size(); ++k)
            rows.push_back(std::to_string(k + 1) + "," + form.values[k]);
        expectBinaryRun(form.logic, kBranchItems, rows, 4);
    }
}

}  // namespace
