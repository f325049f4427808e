// Arrow and field logic that reads several source fields: block groups with fallbacks, named
// outputs, arithmetic over two columns, If/Else, and Spawn over an array that an arrow built. Each
// form runs in process as a CDM table of its own, over a source with one complete row and one
// without STOP and REF, with one and with four worker threads, with and without new mode. What a
// run shows beyond the tables (exit codes, events, logs, a mapping of several tables) is seen on the
// real binary, under a timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::TableCase;
using morvane_test::TableExpectation;
using morvane_test::TableOutcome;
using Rows = std::vector<std::string>;

// Row 1 has every column; row 2 has neither STOP nor REF (empty cells read as NULL).
constexpr const char* kDrugs =
    "id,START,STOP,QTY,REF,CODES\n"
    "1,2020-01-01,2020-01-31,3,5,a;b\n"
    "2,2020-02-01,,4,,c\n";
// The same, with an empty text instead of a missing STOP.
constexpr const char* kDrugsEmptyStop =
    "id,START,STOP,QTY,REF,CODES\n"
    "1,2020-01-01,2020-01-31,3,5,a;b\n"
    "2,2020-02-01,\"\",4,,c\n";

struct Arrow {
    std::string sourceField;
    std::string logic;
};

struct Form {
    const char* what;
    MappingBuilder::Field target;  // the CDM field under test, with its own logic
    std::vector<Arrow> arrows;     // into the target
    Rows expected;                 // drug_exposure.csv: header, then the rows sorted
    const char* source = kDrugs;
    int64_t rejected = 0;          // rows skipped
    bool newModeOnly = false;      // uses rules that exist only in new mode
};

MappingBuilder drugMapping(const Form& form) {
    MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"},
                           {"START", "VARCHAR"},
                           {"STOP", "VARCHAR"},
                           {"QTY", "INT"},
                           {"REF", "INT"},
                           {"CODES", "VARCHAR"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, form.target});
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    for (const Arrow& arrow : form.arrows)
        m.fieldMap("drugs.csv", arrow.sourceField, "drug_exposure", form.target.name, arrow.logic);
    return m;
}

const char* const kStopElseStart =
    R"({ :STOP => AssertNot([NULL, ""]) => AsDate("%Y-%m-%d") => :d } (:d) || )"
    R"({ :START => AsDate("%Y-%m-%d") => :d } (:d))";
const char* const kDaysSupply =
    R"(:START => AsDate("%Y-%m-%d") => :s)"
    "\n"
    R"(:STOP => AsDate("%Y-%m-%d") => :e)"
    "\n"
    "{ Subtract(:e, :s) => :secs\n"
    "  :secs => AsDays() => :n } (:n) || { SetValue(NULL, \"integer\") => :n } (:n)";

// The form as a CDM table of its own, over `source` (drugs.csv), that must write its expected rows.
TableExpectation formCase(const Form& form) {
    TableExpectation c{form.what, {}, form.expected, form.rejected};
    c.table.table = "drug_exposure";
    c.table.fields = {{"drug_exposure_id", "INTEGER", false}, form.target};
    c.table.source = "drugs.csv";
    c.table.sourceFields = {{"id", "INT"}, {"START", "VARCHAR"}, {"STOP", "VARCHAR"},
                            {"QTY", "INT"},  {"REF", "INT"},       {"CODES", "VARCHAR"}};
    c.table.csv = form.source;
    c.table.arrows = {{"id", "drug_exposure_id"}};
    for (const Arrow& arrow : form.arrows) c.table.arrows.push_back({arrow.sourceField, form.target.name, arrow.logic});
    return c;
}

// Runs the cases in process with one and with four workers, in new mode and, those not marked
// `newModeOnly`, without it.
void expectCases(const std::vector<TableExpectation>& cases, const std::vector<bool>& newModeOnly) {
    for (bool newMode : {true, false}) {
        SCOPED_TRACE(newMode ? "new mode" : "without new mode");
        std::vector<TableExpectation> run;
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (newMode || !newModeOnly[i]) run.push_back(cases[i]);
        morvane_test::expectTables(run, {.newMode = newMode});
    }
}

// Every form over its source, in process, as expectCases does.
template <std::size_t N>
void expectForms(const Form (&forms)[N]) {
    std::vector<TableExpectation> cases;
    std::vector<bool> newModeOnly;
    for (const Form& form : forms) {
        cases.push_back(formCase(form));
        newModeOnly.push_back(form.newModeOnly);
    }
    expectCases(cases, newModeOnly);
}

// Runs every form's table in process at each worker count: each is refused and not loaded, and
// `check` judges the rest of its outcome.
template <std::size_t N, class Check>
void expectRefusedForms(const Form (&forms)[N], Check check) {
    std::vector<TableCase> cases;
    for (const Form& form : forms) cases.push_back(formCase(form).table);
    const std::vector<int> counts = morvane_test::workerCounts();
    const auto runs = morvane_test::runTablesWithEach(cases, {}, counts);
    for (std::size_t run = 0; run < counts.size(); ++run) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[run]));
        for (std::size_t i = 0; i < N; ++i) {
            SCOPED_TRACE(forms[i].what);
            const TableOutcome& out = runs[run][i];
            EXPECT_TRUE(out.refused) << out.show();
            EXPECT_FALSE(out.loaded) << out.show();
            check(forms[i], out);
        }
    }
}

// Runs the form's table on the real binary at each worker count: the run exits 1, loads no table
// and sends one table_error, of kind parse_rules; `check` judges its message and the run's folder.
template <class Check>
void expectRefusedOnTheBinary(const Form& form, Check check) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(drugMapping(form), {{"drugs.csv", kDrugs}});
        std::filesystem::remove(run.out("drug_exposure"));
        run.toolExtra = "new mode: true";
        const RunOutcome r = run.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_TRUE(r.named("table_loaded").empty()) << r.why;
        const auto errors = r.named("table_error");
        ASSERT_EQ(errors.size(), 1u) << r.why;
        EXPECT_EQ(errors[0].at("table").as_string(), "drug_exposure") << r.why;
        EXPECT_EQ(errors[0].at("kind").as_string(), "parse_rules") << r.why;
        check(std::string(errors[0].at("message").as_string()), run);
    }
}

void expectTablesIn(const std::string& toolExtra, const MappingBuilder& m,
                    const std::map<std::string, std::string>& sources, const std::map<std::string, Rows>& expected,
                    const std::map<std::string, int64_t>& rejected) {
    std::map<std::string, int64_t> counts;
    for (const auto& [table, rows] : expected) counts[table] = int64_t(rows.size()) - 1;
    std::map<std::string, int64_t> skipped;
    for (const auto& [table, rows] : expected) skipped[table] = rejected.count(table) ? rejected.at(table) : 0;
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(m, sources);
        run.toolExtra = toolExtra;
        const RunOutcome r = run.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        EXPECT_EQ(r.loadedCounts(), counts) << r.why;
        for (const auto& e : r.named("table_loaded"))
            EXPECT_EQ(e.at("rejected").as_int64(), skipped[std::string(e.at("table").as_string())]) << r.why;
        for (const auto& [table, rows] : expected)
            EXPECT_EQ(run.rows(table), rows) << r.why << "--- " << table << ".log\n" << run.log(table);
    }
}

// Runs the mapping on the real binary over the sources with one and with four workers, in new mode
// and, unless `newModeOnly`, without it: every table writes exactly the expected rows (header first,
// then sorted) and rejects the expected number of rows (none unless given).
void expectRuns(const MappingBuilder& m, const std::map<std::string, std::string>& sources,
                  const std::map<std::string, Rows>& expected, const std::map<std::string, int64_t>& rejected = {},
                  bool newModeOnly = true) {
    for (bool newMode : {true, false}) {
        if (!newMode && newModeOnly) continue;
        SCOPED_TRACE(newMode ? "new mode" : "without new mode");
        expectTablesIn(newMode ? "new mode: true" : "", m, sources, expected, rejected);
    }
}

TEST(FieldLogicProgram, LogicOverSeveralSourceFieldsGivesTheMeantValue) {
    const MappingBuilder::Field endDate{"drug_exposure_end_date", "DATE"};
    const std::string endHeader = "drug_exposure_end_date,drug_exposure_id";
    const Rows stopElseStart = {endHeader, "2020-01-31 00:00:00,1", "2020-02-01 00:00:00,2"};
    const std::string quantityHeader = "drug_exposure_id,quantity";
    const Form forms[] = {
        {"a fallback whose blocks read two columns", endDate, {{"STOP", kStopElseStart}}, stopElseStart},
        {"the same blocks without named outputs",
         endDate,
         {{"STOP", R"({ :STOP => AssertNot([NULL, ""]) => AsDate("%Y-%m-%d") } (:d) || )"
                   R"({ :START => AsDate("%Y-%m-%d") } (:d))"}},
         stopElseStart},
        // Into a column that may be NULL: a CSV target refuses NULL in drug_exposure_end_date.
        {"one block with a named output",
         {"verbatim_end_date", "DATE"},
         {{"STOP", R"({ :STOP => AsDate("%Y-%m-%d") => :d } (:d))"}},
         {"drug_exposure_id,verbatim_end_date", "1,2020-01-31 00:00:00", "2,null"}},
        {"days between two dates, else NULL",
         {"days_supply", "INTEGER"},
         {{"STOP", kDaysSupply}},
         {"days_supply,drug_exposure_id", "30,1", "null,2"}},
        {"arithmetic over two columns", {"quantity", "INTEGER"}, {{"QTY", ":QTY + :REF * 2"}},
         {quantityHeader, "1,13", "2,null"}},
        {"a fallback of constants",
         {"quantity", "INTEGER"},
         {{"QTY", "{ SetValue(42) => :d } (:d) || { SetValue(7) => :d } (:d)"}},
         {quantityHeader, "1,42", "2,42"}},
        {"If over a NULL column",
         endDate,
         {{"STOP", R"(If (:STOP = NULL) { :START => AsDate("%Y-%m-%d") } Else { :STOP => AsDate("%Y-%m-%d") })"}},
         stopElseStart},
        {"If over an empty column",
         endDate,
         {{"STOP", R"(If (:STOP = "") { :START => AsDate("%Y-%m-%d") } Else { :STOP => AsDate("%Y-%m-%d") })"}},
         stopElseStart,
         kDrugsEmptyStop},
        {"field logic: a fallback over the arrow's value",
         {"quantity", "INTEGER", true, "{ :QTY => AsInt() => :d } (:d) || { SetValue(7) => :d } (:d)"},
         {{"QTY", ""}},
         {quantityHeader, "1,3", "2,4"}},
        {"field logic: If over two arrows",
         {"drug_exposure_end_date", "DATE", true,
          R"(If (:STOP = NULL) { :START => AsDate("%Y-%m-%d") } Else { :STOP => AsDate("%Y-%m-%d") })"},
         {{"START", ""}, {"STOP", ""}},
         stopElseStart},
        {"field logic: Switch over two arrows",
         {"drug_exposure_end_date", "DATE", true,
          R"(Switch (:STOP) { Case NULL: :START => AsDate("%Y-%m-%d") Default: :STOP => AsDate("%Y-%m-%d") })"},
         {{"START", ""}, {"STOP", ""}},
         stopElseStart},
        // Each arrow delivers its own value: two of them into one field without field logic are two.
        {"two arrows into one field", {"quantity", "INTEGER"}, {{"QTY", ""}, {"REF", ""}}, {quantityHeader},
         kDrugs, 2},
        {"two arrows into one field, each with logic",
         {"quantity", "INTEGER"},
         {{"QTY", ":QTY => AsInt() => :q"}, {"REF", ":REF => AsInt() => :r"}},
         {quantityHeader},
         kDrugs,
         2},
        {"field logic: Spawn over an array the arrow built",
         {"drug_source_value", "VARCHAR", true, "Spawn(:xa)"},
         {{"CODES", R"(Split(";") => :xa)"}},
         {"drug_exposure_id,drug_source_value", "1,\"a\"", "1,\"b\"", "2,\"c\""},
         kDrugs,
         0,
         true},
    };
    expectForms(forms);
}

// Row 1 has every column; row 2 neither STOP nor REF; rows 3 and 4 a STOP that is no date of the
// layout (the second has a month 13) and a REF that no map entry matches.
constexpr const char* kDrugsUnreadableStop =
    "id,START,STOP,QTY,REF,CODES\n"
    "1,2020-01-01,2020-01-31,3,5,a\n"
    "2,2020-02-01,,4,,b\n"
    "3,2020-03-01,garbage,5,7,c\n"
    "4,2020-04-01,2023-13-01,6,7,d\n";

const char* const kStopOrStart =
    R"({ :STOP => AsDate("%Y-%m-%d") => :d } (:d) || { :START => AsDate("%Y-%m-%d") => :d } (:d))";

// A block whose rules were given NULL, or text they could not read, has no result: the group goes
// on to the next block, and where no block is left the field is NULL. So does a NULL a rule
// stores.
TEST(FieldLogicProgram, AFallbackGoesOnPastNullAndUnreadableValues) {
    const std::string endHeader = "drug_exposure_end_date,drug_exposure_id";
    const std::string quantityHeader = "drug_exposure_id,quantity";
    const MappingBuilder::Field verbatimEnd{"verbatim_end_date", "DATE"};
    const Rows stopOnly = {"drug_exposure_id,verbatim_end_date", "1,2020-01-31 00:00:00", "2,null", "3,null",
                           "4,null"};
    Form forms[] = {
        {"a first block ending in AsDate",
         {"drug_exposure_end_date", "DATE"},
         {{"STOP", kStopOrStart}},
         {endHeader, "2020-01-31 00:00:00,1", "2020-02-01 00:00:00,2", "2020-03-01 00:00:00,3",
          "2020-04-01 00:00:00,4"}},
        {"Map without a default",
         {"quantity", "INTEGER"},
         {{"REF", "{ :REF => Map([[5, 4132161]]) => :c } (:c) || { SetValue(0) => :c } (:c)"}},
         {quantityHeader, "1,4132161", "2,0", "3,0", "4,0"}},
        {"Map with a default",
         {"quantity", "INTEGER"},
         {{"REF", "{ :REF => Map([[5, 4132161]], 9) => :c } (:c) || { SetValue(0) => :c } (:c)"}},
         {quantityHeader, "1,4132161", "2,9", "3,9", "4,9"}},
        {"a last block storing NULL",
         {"quantity", "INTEGER"},
         {{"REF", "{ :REF => Map([[5, 4132161]]) => :c } (:c) || { SetValue(NULL, \"integer\") => :c } (:c)"}},
         {quantityHeader, "1,4132161", "2,null", "3,null", "4,null"}},
        {"a first block storing NULL",
         {"quantity", "INTEGER"},
         {{"REF", "{ SetValue(NULL, \"integer\") => :c } (:c) || { SetValue(7) => :c } (:c)"}},
         {quantityHeader, "1,7", "2,7", "3,7", "4,7"}},
        {"a lone block", verbatimEnd, {{"STOP", R"({ :STOP => AsDate("%Y-%m-%d") => :d } (:d))"}}, stopOnly},
        {"a plain arrow with a named output", verbatimEnd, {{"STOP", R"(:STOP => AsDate("%Y-%m-%d") => :d)"}},
         stopOnly},
        {"a plain arrow converting in place", verbatimEnd, {{"STOP", R"(AsDate("%Y-%m-%d"))"}}, stopOnly},
        // A named output its rule left without a value reads as NULL further on: the row is kept.
        {"a named output read by a later rule", verbatimEnd,
         {{"STOP", "AsDate(\"%Y-%m-%d\") => :d\n:d => AsDate()"}}, stopOnly},
    };
    for (Form& form : forms) form.source = kDrugsUnreadableStop;
    expectForms(forms);
}

// Text that does not fit the layout is counted per rule in the table log, with the first values
// named; it never becomes a date of its own, and the main log has nothing to say about it.
TEST(FieldLogicProgram, UnreadableDatesAreCountedInTheTableLog) {
    const Form form{"a first block ending in AsDate", {"drug_exposure_end_date", "DATE"}, {{"STOP", kStopOrStart}},
                    {}};
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(drugMapping(form), {{"drugs.csv", kDrugsUnreadableStop}});
        const RunOutcome r = run.go(workers);
        const std::string log = run.log("drug_exposure");
        ASSERT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"drug_exposure", 4}})) << r.why;
        const std::string count =
            "AsDate(`%Y-%m-%d'): 2 value(s) could not be read as a date and were left without a value: ";
        const auto at = log.find(count);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(count, at + 1), std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find("`garbage' (STOP)"), std::string::npos) << line;
        EXPECT_NE(line.find("`2023-13-01' (STOP)"), std::string::npos) << line;
        EXPECT_EQ(log.find("could not be read", log.find(count) + count.size()), std::string::npos)
            << "only the rule that met unreadable text reports: " << log;
        EXPECT_EQ(run.log("morvane").find("Failed to parse a date"), std::string::npos) << r.why;
    }
}

// Arithmetic that names one column more than once reads it for each operand: `:QTY * :QTY` is the
// square, however the product is written. A NULL operand still gives NULL.
TEST(FieldLogicProgram, ArithmeticReadsAFieldAsOftenAsItIsNamed) {
    const char* const source =
        "id,START,STOP,QTY,REF,CODES\n"
        "1,2020-01-01,,3,5,a\n"
        "2,2020-02-01,,5,,b\n"
        "3,2020-03-01,,,7,c\n";
    const MappingBuilder::Field quantity{"quantity", "INTEGER"};
    const std::string header = "drug_exposure_id,quantity";
    const Rows square = {header, "1,9", "2,25", "3,null"};
    const Rows twice = {header, "1,6", "2,10", "3,null"};
    const Rows none = {header, "1,0", "2,0", "3,null"};
    const Form forms[] = {
        {":QTY * :QTY", quantity, {{"QTY", ":QTY * :QTY"}}, square, source},
        {":QTY + :QTY", quantity, {{"QTY", ":QTY + :QTY"}}, twice, source},
        {":QTY - :QTY", quantity, {{"QTY", ":QTY - :QTY"}}, none, source},
        {"Multiply(:QTY, :QTY)", quantity, {{"QTY", "Multiply(:QTY, :QTY)"}}, square, source},
        {"Add(:QTY, :QTY)", quantity, {{"QTY", "Add(:QTY, :QTY)"}}, twice, source},
        {"Subtract(:QTY, :QTY)", quantity, {{"QTY", "Subtract(:QTY, :QTY)"}}, none, source},
        {"three times, with a literal",
         quantity,
         {{"QTY", ":QTY * :QTY * :QTY + 1"}},
         {header, "1,28", "2,126", "3,null"},
         source},
        {"into a variable", quantity, {{"QTY", ":QTY * :QTY => :q\nUse(:q)"}}, square, source},
        {"field logic over the arrow", {"quantity", "INTEGER", true, ":QTY + :QTY"}, {{"QTY", ""}}, twice, source},
    };
    expectForms(forms);
}

// A branch that did not run writes nothing. A variable that only an untaken branch writes reads as
// NULL, and an If or Switch none of whose branches ran leaves the arrow's own value.
TEST(FieldLogicProgram, ABranchThatDidNotRunWritesNothing) {
    // Row 3 has no sex (an empty cell reads as NULL).
    const char* const people =
        "id,n,sex,pc,code\n"
        "1,3,F,AB1,1\n"
        "2,4,M,CD2,2\n"
        "3,5,,EF3,9\n";
    struct Case {
        const char* arrow;  // the source column the arrow comes from
        const char* logic;
        Rows expected;  // person.csv: header, then the rows sorted
    };
    // month_of_birth: a CDM integer column that may be NULL.
    const std::string month = "month_of_birth,person_id";
    const std::string text = "gender_source_value,person_id";
    const Case cases[] = {
        // A lone If: the then-branch runs only where the condition holds.
        {"n", "If (:sex = NULL) { SetValue(99) }", {month, "3,1", "4,2", "99,3"}},
        {"pc", R"(If (:sex = "M") { SetValue("5") })", {text, "\"5\",2", "\"AB1\",1", "\"EF3\",3"}},
        {"sex", "If (:sex = NULL) { :pc => Trim() }", {text, "\"EF3\",3", "\"F\",1", "\"M\",2"}},
        // A lone Switch without Default: an unmatched row keeps the arrow's value.
        {"code", "Switch (:code) { Case 1: SetValue(100) Case 2: SetValue(200) }", {month, "100,1", "200,2", "9,3"}},
        // If/Else and Switch/Default whose branches write variables of their own.
        {"code",
         "If (:code = 1) { SetValue(100) => :x } Else { SetValue(200) => :y }\nUse(:x)",
         {month, "100,1", "null,2", "null,3"}},
        {"code",
         "If (:code = 1) { SetValue(100) => :x } Else { SetValue(200) => :y }\nUse(:y)",
         {month, "200,2", "200,3", "null,1"}},
        {"code",
         "Switch (:code) { Case 1: SetValue(100) => :x Default: SetValue(0) => :y }\nUse(:x)",
         {month, "100,1", "null,2", "null,3"}},
        {"code",
         "Switch (:code) { Case 1: SetValue(100) => :x Default: SetValue(0) => :y }\nUse(:y)",
         {month, "0,2", "0,3", "null,1"}},
        // Both branches wired to the result: each row takes the branch it ran.
        {"code", "If (:code = 1) { SetValue(100) } Else { SetValue(200) }", {month, "100,1", "200,2", "200,3"}},
    };
    std::vector<TableExpectation> tables;
    for (const Case& c : cases) {
        const bool intoMonth = c.expected.front() == month;
        const MappingBuilder::Field target = intoMonth ? MappingBuilder::Field{"month_of_birth", "INTEGER"}
                                                       : MappingBuilder::Field{"gender_source_value", "VARCHAR"};
        TableExpectation t{std::string(c.arrow) + ": " + c.logic, {}, c.expected};
        t.table.table = "person";
        t.table.fields = {{"person_id", "INTEGER", false}, target};
        t.table.source = "people.csv";
        t.table.sourceFields = {{"id", "INT"}, {"n", "INT"}, {"sex", "VARCHAR"}, {"pc", "VARCHAR"}, {"code", "INT"}};
        t.table.csv = people;
        t.table.arrows = {{"id", "person_id"}, {c.arrow, target.name, c.logic}};
        tables.push_back(std::move(t));
    }
    expectCases(tables, std::vector<bool>(tables.size(), false));
}

// A small mapping of the usual shape: patients, encounters, conditions, medications (the end date
// falls back to the start date, the days supply is the time between two dates) and procedures. No
// row may be lost to the logic.
TEST(FieldLogicProgram, ARealisticMappingLosesNoRow) {
    MappingBuilder m;
    m.source("patients.csv", {{"Id", "INT"}, {"BIRTHDATE", "VARCHAR"}, {"GENDER", "VARCHAR"}});
    m.source("encounters.csv",
             {{"Id", "INT"}, {"PATIENT", "INT"}, {"START", "VARCHAR"}, {"STOP", "VARCHAR"}, {"CLASS", "VARCHAR"}});
    m.source("conditions.csv", {{"Id", "INT"},
                                {"PATIENT", "INT"},
                                {"ENCOUNTER", "INT"},
                                {"START", "VARCHAR"},
                                {"STOP", "VARCHAR"},
                                {"CODE", "VARCHAR"}});
    m.source("medications.csv", {{"Id", "INT"},
                                 {"PATIENT", "INT"},
                                 {"ENCOUNTER", "INT"},
                                 {"START", "VARCHAR"},
                                 {"STOP", "VARCHAR"},
                                 {"CODE", "VARCHAR"},
                                 {"DISPENSES", "INT"}});
    m.source("procedures.csv",
             {{"Id", "INT"}, {"PATIENT", "INT"}, {"ENCOUNTER", "INT"}, {"DATE", "VARCHAR"}, {"CODE", "VARCHAR"}});

    const char* const asDate = R"(AsDate("%Y-%m-%d"))";
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"gender_concept_id", "INTEGER"},
                     {"year_of_birth", "INTEGER"},
                     {"birth_datetime", "DATE"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "Id", "person", "person_id");
    m.fieldMap("patients.csv", "GENDER", "person", "gender_concept_id", R"(Selector(:GENDER, "=", "F", 8532, 8507))");
    m.fieldMap("patients.csv", "BIRTHDATE", "person", "year_of_birth", std::string(asDate) + " => YearFromDate()");
    m.fieldMap("patients.csv", "BIRTHDATE", "person", "birth_datetime", asDate);

    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_concept_id", "INTEGER"},
                               {"visit_start_date", "DATE"},
                               {"visit_end_date", "DATE"}});
    m.tableMap("encounters.csv", "visit_occurrence");
    m.fieldMap("encounters.csv", "Id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("encounters.csv", "PATIENT", "visit_occurrence", "person_id");
    m.fieldMap("encounters.csv", "CLASS", "visit_occurrence", "visit_concept_id",
               R"(Selector(:CLASS, "=", "inpatient", 9201, 9202))");
    m.fieldMap("encounters.csv", "START", "visit_occurrence", "visit_start_date", asDate);
    m.fieldMap("encounters.csv", "STOP", "visit_occurrence", "visit_end_date", kStopElseStart);

    m.cdm("condition_occurrence", {{"condition_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"visit_occurrence_id", "INTEGER"},
                                   {"condition_start_date", "DATE"},
                                   {"condition_end_date", "DATE"},
                                   {"condition_source_value", "VARCHAR"}});
    m.tableMap("conditions.csv", "condition_occurrence");
    m.fieldMap("conditions.csv", "Id", "condition_occurrence", "condition_occurrence_id");
    m.fieldMap("conditions.csv", "PATIENT", "condition_occurrence", "person_id");
    m.fieldMap("conditions.csv", "ENCOUNTER", "condition_occurrence", "visit_occurrence_id");
    m.fieldMap("conditions.csv", "START", "condition_occurrence", "condition_start_date", asDate);
    m.fieldMap("conditions.csv", "STOP", "condition_occurrence", "condition_end_date", asDate);
    m.fieldMap("conditions.csv", "CODE", "condition_occurrence", "condition_source_value");

    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false},
                            {"person_id", "INTEGER", false},
                            {"drug_exposure_start_date", "DATE"},
                            {"drug_exposure_end_date", "DATE"},
                            {"days_supply", "INTEGER"},
                            {"quantity", "INTEGER"},
                            {"drug_source_value", "VARCHAR"},
                            {"drug_type_concept_id", "INTEGER", true, "SetValue(32817)"}});
    m.tableMap("medications.csv", "drug_exposure");
    m.fieldMap("medications.csv", "Id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("medications.csv", "PATIENT", "drug_exposure", "person_id");
    m.fieldMap("medications.csv", "START", "drug_exposure", "drug_exposure_start_date", asDate);
    m.fieldMap("medications.csv", "STOP", "drug_exposure", "drug_exposure_end_date", kStopElseStart);
    m.fieldMap("medications.csv", "STOP", "drug_exposure", "days_supply", kDaysSupply);
    m.fieldMap("medications.csv", "DISPENSES", "drug_exposure", "quantity");
    m.fieldMap("medications.csv", "CODE", "drug_exposure", "drug_source_value");

    m.cdm("procedure_occurrence", {{"procedure_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"visit_occurrence_id", "INTEGER"},
                                   {"procedure_date", "DATE"},
                                   {"procedure_source_value", "VARCHAR"}});
    m.tableMap("procedures.csv", "procedure_occurrence");
    m.fieldMap("procedures.csv", "Id", "procedure_occurrence", "procedure_occurrence_id");
    m.fieldMap("procedures.csv", "PATIENT", "procedure_occurrence", "person_id");
    m.fieldMap("procedures.csv", "ENCOUNTER", "procedure_occurrence", "visit_occurrence_id");
    m.fieldMap("procedures.csv", "DATE", "procedure_occurrence", "procedure_date", asDate);
    m.fieldMap("procedures.csv", "CODE", "procedure_occurrence", "procedure_source_value");

    const std::map<std::string, std::string> sources = {
        {"patients.csv", "Id,BIRTHDATE,GENDER\n1,1980-04-12,F\n2,1975-11-03,M\n"},
        {"encounters.csv",
         "Id,PATIENT,START,STOP,CLASS\n10,1,2020-01-05,2020-01-05,outpatient\n11,1,2020-03-17,2020-03-20,inpatient\n"
         "12,2,2021-06-01,,outpatient\n"},
        {"conditions.csv",
         "Id,PATIENT,ENCOUNTER,START,STOP,CODE\n100,1,10,2020-01-05,2020-02-01,J06\n101,1,11,2020-03-17,,I10\n"
         "102,2,12,2021-06-01,,E11\n"},
        {"medications.csv",
         "Id,PATIENT,ENCOUNTER,START,STOP,CODE,DISPENSES\n200,1,10,2020-01-05,2020-01-15,313782,1\n"
         "201,1,11,2020-03-17,,314076,3\n202,2,12,2021-06-01,2021-08-30,860975,2\n"},
        {"procedures.csv", "Id,PATIENT,ENCOUNTER,DATE,CODE\n300,1,11,2020-03-18,80146002\n301,2,12,2021-06-01,\n"},
    };
    const std::map<std::string, Rows> expected = {
        {"person",
         {"birth_datetime,gender_concept_id,person_id,year_of_birth", "1975-11-03 00:00:00,8507,2,1975",
          "1980-04-12 00:00:00,8532,1,1980"}},
        {"visit_occurrence",
         {"person_id,visit_concept_id,visit_end_date,visit_occurrence_id,visit_start_date",
          "1,9201,2020-03-20 00:00:00,11,2020-03-17 00:00:00", "1,9202,2020-01-05 00:00:00,10,2020-01-05 00:00:00",
          "2,9202,2021-06-01 00:00:00,12,2021-06-01 00:00:00"}},
        {"condition_occurrence",
         {"condition_end_date,condition_occurrence_id,condition_source_value,condition_start_date,person_id,"
          "visit_occurrence_id",
          "2020-02-01 00:00:00,100,\"J06\",2020-01-05 00:00:00,1,10", "null,101,\"I10\",2020-03-17 00:00:00,1,11",
          "null,102,\"E11\",2021-06-01 00:00:00,2,12"}},
        {"drug_exposure",
         {"days_supply,drug_exposure_end_date,drug_exposure_id,drug_exposure_start_date,drug_source_value,"
          "drug_type_concept_id,person_id,quantity",
          "10,2020-01-15 00:00:00,200,2020-01-05 00:00:00,\"313782\",32817,1,1",
          "90,2021-08-30 00:00:00,202,2021-06-01 00:00:00,\"860975\",32817,2,2",
          "null,2020-03-17 00:00:00,201,2020-03-17 00:00:00,\"314076\",32817,1,3"}},
        {"procedure_occurrence",
         {"person_id,procedure_date,procedure_occurrence_id,procedure_source_value,visit_occurrence_id",
          "1,2020-03-18 00:00:00,300,\"80146002\",11", "2,2021-06-01 00:00:00,301,null,12"}},
    };
    expectRuns(m, sources, expected);
}

// Literals in an expression are constants, wherever they stand: an expression reads only the fields
// it names. Row 1 makes `:k > 2 * 5` false, row 2 true; the other integer columns would show in any
// value that read them.
TEST(FieldLogicProgram, LiteralsInAnExpressionAreConstants) {
    struct Case {
        const char* field;
        const char* type;
        const char* sourceField;
        const char* logic;
        const char* row1;
        const char* row2;
    };
    const Case cases[] = {
        {"days_supply", "INTEGER", "k", ":k + 2 * 3", "16", "18"},
        {"refills", "INTEGER", "k", "(2 + 3) * :k", "50", "60"},
        {"quantity", "INTEGER", "k", ":k * (1 + 1)", "20", "24"},
        {"drug_concept_id", "INTEGER", "k", ":k - 3 * 2", "4", "6"},
        {"route_concept_id", "INTEGER", "k", "(10 - 4) - :k", "-4", "-6"},
        {"visit_detail_id", "INTEGER", "k", "-(4) * :k", "-40", "-48"},
        {"provider_id", "INTEGER", "k", "2 + 3", "5", "5"},
        {"visit_occurrence_id", "INTEGER", "k", "2 * 3", "6", "6"},
        {"drug_source_concept_id", "INTEGER", "k", "7 - 2 * 2", "3", "3"},
        {"drug_type_concept_id", "INTEGER", "k", "If (:k > 2 * 5) { SetValue(1) } Else { SetValue(0) }", "0", "1"},
        {"drug_source_value", "VARCHAR", "sex", R"("a" ++ "b")", "\"ab\"", "\"ab\""},
        {"sig", "VARCHAR", "sex", R"(:sex ++ ("a" ++ "b"))", "\"Fab\"", "\"Mab\""},
        {"lot_number", "VARCHAR", "sex", R"(("a" ++ "b") ++ :sex)", "\"abF\"", "\"abM\""},
    };
    TableExpectation t{"literals", {}, {}};
    t.table.table = "drug_exposure";
    t.table.fields = {{"drug_exposure_id", "INTEGER", false}};
    for (const Case& c : cases) t.table.fields.push_back({c.field, c.type});
    t.table.source = "nums.csv";
    t.table.sourceFields = {{"id", "INT"}, {"k", "INT"}, {"m", "INT"}, {"n", "INT"}, {"sex", "VARCHAR"}};
    t.table.csv = "id,k,m,n,sex\n1,10,7,100,F\n2,12,1000,3,M\n";
    t.table.arrows = {{"id", "drug_exposure_id"}};
    for (const Case& c : cases) t.table.arrows.push_back({c.sourceField, c.field, c.logic});

    // Columns come out in name order.
    std::map<std::string, std::pair<std::string, std::string>> byName = {{"drug_exposure_id", {"1", "2"}}};
    for (const Case& c : cases) byName[c.field] = {c.row1, c.row2};
    std::string header, row1, row2;
    for (const auto& [name, values] : byName) {
        const char* sep = header.empty() ? "" : ",";
        header += sep + name;
        row1 += sep + values.first;
        row2 += sep + values.second;
    }
    t.rows = {header, row1, row2};
    expectCases({t}, {false});
}

// Logic that parses but cannot be compiled into a plan fails its table before the rows, with the
// reason in the table's log and the main log, and the run exits 1.
TEST(FieldLogicProgram, LogicThatCannotCompileFailsItsTable) {
    const Form forms[] = {
        {"a block jumping to no mark",
         {"drug_exposure_end_date", "DATE"},
         {{"STOP", R"({ :STOP => AsDate("%Y-%m-%d") => :d } (:d) || )"
                   R"({ JumpTo("nowhere") :START => AsDate("%Y-%m-%d") => :d } (:d))"}},
         {"Fallback sub-chain compile failed: block 2: jump target mark not found: nowhere"}},
        // Every block of a group starts from what the group starts from.
        {"a block reading a variable of an earlier block",
         {"quantity", "INTEGER"},
         {{"QTY", "{ :QTY + 1 => :a\n:a => :b } (:b) || { :a => :b } (:b)"}},
         {"Fallback sub-chain compile failed: block 2: named input not in scope: a"}},
        {"a block copying the name of an earlier block",
         {"quantity", "INTEGER"},
         {{"QTY", "{ Use(:QTY) } (:t) || { Use(:t) } (:t)"}},
         {"Fallback sub-chain compile failed: block 2: named input not in scope: t"}},
    };
    auto reasonOf = [](const Form& form) {
        return "Field '" + form.target.name + "': the logic cannot be compiled: " + form.expected.front();
    };
    // Every form in process: its table is refused with the reason, which its log gives once.
    expectRefusedForms(forms, [&](const Form& form, const TableOutcome& out) {
        const std::string reason = reasonOf(form);
        EXPECT_EQ(out.errors, (std::vector<std::pair<std::string, std::string>>{{"parse_rules", reason}}))
            << out.show();
        const auto first = out.log.find(reason);
        EXPECT_NE(first, std::string::npos) << out.log;
        EXPECT_EQ(out.log.find(reason, first + 1), std::string::npos) << out.log;
        EXPECT_LE(out.lines.size(), 1u) << out.show();
    });
    // On the real binary, the first form: the run exits 1, the main log names the table and the
    // reason, and the table has no file.
    const std::string reason = reasonOf(forms[0]);
    expectRefusedOnTheBinary(forms[0], [&](const std::string& message, RunFolder& run) {
        EXPECT_EQ(message, reason);
        EXPECT_NE(run.log("morvane").find("Table drug_exposure failed: parse_rules: " + reason), std::string::npos)
            << run.log("morvane");
        const std::string log = run.log("drug_exposure");
        const auto first = log.find(reason);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(reason, first + 1), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(run.out("drug_exposure")));
    });
}

// Logic the rules are built from but cannot run fails its table when they are built, exit 1: field
// logic naming a source column that no arrow into its field brings (it would hold nothing on every
// row), and an arrow whose group holds a group, beside field logic (the refused arrow's fields do
// not outlive it).
TEST(FieldLogicProgram, LogicThatCannotRunOnAnyRowFailsItsTableWhenItsRulesAreBuilt) {
    const Form forms[] = {
        {"field logic naming a column no arrow brings",
         {"quantity", "INTEGER", true, "If (:START = \"x\") { SetValue(1) } Else { SetValue(2) }"},
         {{"QTY", ""}},
         {"The logic of the field `quantity' names `:START', which no arrow into `quantity' brings: the logic "
          "reads only what the arrows into its field give. Map that column into `quantity' too, or read it in the "
          "logic of an arrow into `quantity'."}},
        {"an arrow with a group inside a group, beside field logic",
         {"quantity", "INTEGER", true, "Sum()"},
         {{"QTY", "Switch (:QTY) { Case 3: { { } (:v) || { } (:v) } (:w) || { } (:w) }"}, {"REF", ""}},
         {"Nested block groups are not supported"}},
        {"a block comparing a variable of an earlier block",
         {"quantity", "INTEGER"},
         {{"QTY", "{ :QTY + 1 => :a } (:b) || { If ((:a = 1) && (:a > 0)) { } } (:b)"}},
         {"named input not in scope: `:a' is named only in an earlier block of the group"}},
        // The same after a rule without input in the later block, which ends the other fields'
        // scope and brings the variables back.
        {"a block comparing a variable of an earlier block after a rule without input",
         {"quantity", "INTEGER"},
         {{"QTY", ":QTY + 0 => :s\n{ :QTY + 1 => :a } (:b) || { SetValue(0)\nIf ((:s < 0) && (:a > 5)) { } } (:b)"}},
         {"named input not in scope: `:a' is named only in an earlier block of the group"}},
        // A jump to a label that only one other body marks: the Else beside its Then, a Then it
        // stands outside of.
        {"a jump to a label only the Else marks",
         {"quantity", "INTEGER"},
         {{"QTY", "If (:QTY > 3) { JumpTo(\"L1\")\nSetValue(1) } Else { SetValue(2)\nMark(\"L1\") }"}},
         {"JumpTo(... \"L1\"): the label is marked only in another body"}},
        {"field logic jumping into a Then",
         {"quantity", "INTEGER", true, "JumpTo(\"L1\")\nIf (:QTY > 3) { SetValue(1)\nMark(\"L1\") }"},
         {{"QTY", ""}},
         {"JumpTo(... \"L1\"): the label is marked only in another body"}},
        // An array one path makes, an operand in a later block whose earlier block names it anew.
        {"an array one path makes, read in a later block",
         {"quantity", "INTEGER"},
         {{"QTY", "If (:REF = NULL) { { :QTY + 0 => :x } (:x) ++ { :QTY + 1 => :x } (:x) }\n"
                  "{ :QTY => :x } (:v) ++ { :x + 1 } (:v)"}},
         {"`:x' holds an array (several values)"}},
    };
    // Every form in process: its table is refused with one table_error whose message holds the
    // reason, which its log gives too.
    expectRefusedForms(forms, [](const Form& form, const TableOutcome& out) {
        const std::string& reason = form.expected.front();
        ASSERT_EQ(out.errors.size(), 1u) << out.show();
        EXPECT_EQ(out.errors[0].first, "parse_rules") << out.show();
        EXPECT_NE(out.errors[0].second.find(reason), std::string::npos) << out.show();
        EXPECT_NE(out.log.find(reason), std::string::npos) << out.log;
    });
    // On the real binary, the first form, the jump and the array: the run exits 1 with the table's
    // error.
    for (const Form* form : {&forms[0], &forms[4], &forms[6]}) {
        SCOPED_TRACE(form->what);
        const std::string& reason = form->expected.front();
        expectRefusedOnTheBinary(*form, [&](const std::string& message, RunFolder& run) {
            EXPECT_NE(message.find(reason), std::string::npos) << message;
            EXPECT_NE(run.log("drug_exposure").find(reason), std::string::npos) << run.log("drug_exposure");
        });
    }
}

// Two arrows into quantity whose logic the field's logic follows, on the real binary: a jump in a
// body of field logic beside an arrow whose logic ends in an unnamed value goes on with that value;
// an arrow that reads another field of the row reads its own variable on a path where it wrote
// nothing, which holds nothing there (the row is skipped), never the other arrow's; the arrows'
// results are what their last statements named.
TEST(FieldLogicProgram, FieldLogicFollowsEachArrowsOwnValues) {
    struct Run {
        const char* what;
        const char* items;  // id,a,b
        std::string arrowA, arrowB, fieldLogic;
        Rows expected;
        int64_t rejected;
    };
    const std::string header = "drug_exposure_id,person_id,quantity";
    const Run runs[] = {
        {"a jump in a Then beside an unnamed arrow value", "id,a,b\n1,5,0\n2,-1,0\n3,6,0\n4,6,0\n", ":a * 10", "",
         "If (:a > 0) { JumpTo(\"done\")\nSetValue(1)\nMark(\"done\") } Else { SetValue(2) }",
         {header, "1,1,50", "2,2,2", "3,3,60", "4,4,60"}, 0},
        {"a jump after a nested If in a Then", "id,a,b\n1,5,1\n2,6,1\n3,10,1\n", "SetValue(10) => :w",
         "SetValue(10) => :w",
         "If (:w > 5) { If (:w >= 3) { :a => Map([[10, 100]]) }\nJumpIfNot(-1, \"L1\")\nSetValue(0)\nMark(\"L1\") } "
         "Else { SetValue(3) }\nMax()",
         {header, "1,1,5", "2,2,6", "3,3,100"}, 0},
        {"a read where the arrow wrote nothing", "id,a,b\n1,5,3\n2,2,7\n3,,2\n4,6,\n",
         "GetCDMFieldValue(:person_id) => :x",
         "If (:b > 5) { GetCDMFieldValue(:person_id) => :x } Else { :x => Map([[4, 40], [1, 100], [2, 200]]) }", "Sum()",
         {header, "2,2,4"}, 3},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        MappingBuilder m;
        m.source("items.csv", {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}});
        m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false},
                                {"person_id", "INTEGER", false},
                                {"quantity", "INTEGER", true, run.fieldLogic}});
        m.tableMap("items.csv", "drug_exposure");
        m.fieldMap("items.csv", "id", "drug_exposure", "drug_exposure_id");
        m.fieldMap("items.csv", "id", "drug_exposure", "person_id");
        m.fieldMap("items.csv", "a", "drug_exposure", "quantity", run.arrowA);
        if (!run.arrowB.empty()) m.fieldMap("items.csv", "b", "drug_exposure", "quantity", run.arrowB);
        expectRuns(m, {{"items.csv", run.items}}, {{"drug_exposure", run.expected}}, {{"drug_exposure", run.rejected}});
    }
}

}  // namespace

namespace {

// Two arrows into v that both name x, and the field's logic that reads it. The source's columns are
// sid, m, a, b, c, e in this order (m first: its arrow is the earliest, though its name sorts last);
// rows (m, a, b, c, e) = (9, 5, 3, "1;2", 0) (9, 2, 7, "3", 0) (9, NULL, 2, "4", 0) (9, 6, NULL, NULL, 0).
struct LaterArrow {
    const char* what;
    std::vector<Arrow> arrows;  // in the document's order
    std::string fieldLogic;
    Rows cells;                 // id,person_id,v of the rows written, sorted
    int64_t skipped = 0;
};

TableExpectation laterArrowCase(const LaterArrow& form) {
    TableExpectation c{form.what, {}, {"id,person_id,v"}, form.skipped};
    c.table.table = "later";
    c.table.fields = {{"id", "INTEGER", false}, {"person_id", "INTEGER", true}, {"v", "INTEGER", true, form.fieldLogic}};
    c.table.source = "items.csv";
    c.table.sourceFields = {{"sid", "INT"}, {"m", "INT"}, {"a", "INT"}, {"b", "INT"}, {"c", "VARCHAR"}, {"e", "INT"}};
    c.table.csv = "sid,m,a,b,c,e\n1,9,5,3,1;2,0\n2,9,2,7,3,0\n3,9,,2,4,0\n4,9,6,,,0\n";
    c.table.arrows = {{"sid", "id"}, {"sid", "person_id"}};
    for (const Arrow& arrow : form.arrows) c.table.arrows.push_back({arrow.sourceField, "v", arrow.logic});
    c.rows.insert(c.rows.end(), form.cells.begin(), form.cells.end());
    return c;
}

}  // namespace

// Field logic reading a variable two arrows name reads the later arrow's: the arrow from the later
// source column, whichever the document lists first, whatever rule named it there (an operator,
// SetValue, NumberOfResults, GetCDMFieldValue, a rule after a Spawn), with a statement or an
// aggregate after it. Where the later arrow named it only in a body that did not run, it holds
// nothing there and the row is skipped, never the earlier arrow's. Read at the top of the field's
// logic and in each of its bodies, at 1 and 4 workers.
TEST(FieldLogicProgram, AReadOfANameTwoArrowsWriteTakesTheLaterArrows) {
    const std::string set4 = "SetValue(4) => :x";
    const std::string count = "NumberOfResults(:person_id) => :x";
    const std::string cdm = "GetCDMFieldValue(:person_id) => :x";
    const std::string spawned = ":c => Split(\";\") => :arr\nSpawn(:arr)\nAsInt() => :x";
    const Rows ones = {"1,1,1", "2,2,1", "3,3,1", "4,4,1"};
    const Rows fours = {"1,1,4", "2,2,4", "3,3,4", "4,4,4"};
    const Rows ids = {"1,1,1", "2,2,2", "3,3,3", "4,4,4"};
    const Rows aPlus100 = {"1,1,105", "2,2,102", "3,3,null", "4,4,106"};
    const LaterArrow forms[] = {
        // The rule in the later arrow, the earlier arrow's SetValue beside it; in either document order.
        {"NumberOfResults in the later arrow", {{"a", set4}, {"b", count}}, ":x + 0", ones},
        {"NumberOfResults in the later arrow, listed first", {{"b", count}, {"a", set4}}, ":x + 0", ones},
        {"GetCDMFieldValue in the later arrow", {{"a", set4}, {"b", cdm}}, ":x + 0", ids},
        {"GetCDMFieldValue in the later arrow, listed first", {{"b", cdm}, {"a", set4}}, ":x + 0", ids},
        {"an operator in the later arrow", {{"a", count}, {"b", ":b * 10 => :x"}}, ":x + 0",
         {"1,1,30", "2,2,70", "3,3,20", "4,4,null"}},
        {"SetValue in the later arrow", {{"b", "SetValue(8) => :x"}, {"a", cdm}}, ":x + 0",
         {"1,1,8", "2,2,8", "3,3,8", "4,4,8"}},
        {"the earlier arrow's rule: none reads it", {{"b", set4}, {"a", cdm}}, ":x + 0", fours},
        {"an aggregate after it in the later arrow", {{"a", set4}, {"b", count + "\nSum()"}}, ":x + 0", ones},
        {"both arrows read another CDM field", {{"b", cdm}, {"a", count}}, ":x + 0", ids},
        {"both arrows read another CDM field, the other way", {{"a", cdm}, {"b", count}}, ":x + 0", ones},
        // The field's logic is typed over the later arrow's variable too.
        {"the earlier arrow's x is text", {{"a", "SetValue(\"t\") => :x\n:a + 0"}, {"b", count + "\n:b + 0"}}, ":x + 0", ones},
        {"the earlier arrow's x is text, GetCDMFieldValue", {{"b", cdm + "\n:b + 0"}, {"a", "SetValue(\"t\") => :x\n:a + 0"}},
         ":x + 0", ids},
        {"the earlier arrow's x is text, an operator", {{"b", ":b * 10 => :x\n:b + 0"}, {"a", "SetValue(\"t\") => :x\n:a + 0"}},
         ":x + 0", {"1,1,30", "2,2,70", "3,3,20", "4,4,null"}},
        {"a statement after it in the later arrow", {{"a", set4}, {"b", cdm + "\n:b + 0"}}, ":x + 0", ids},
        // The column's order decides, not its name: m comes first.
        {"the earlier column's name sorts last", {{"a", ":a + 100 => :x"}, {"m", set4}}, ":x + 0", aPlus100},
        {"the earlier column's name sorts last, GetCDMFieldValue", {{"m", cdm}, {"a", ":a + 100 => :x"}}, ":x + 0", aPlus100},
        {"the later column's GetCDMFieldValue", {{"a", ":a + 100 => :x"}, {"m", set4}, {"b", cdm}}, ":x + 0", ids},
        // Named in a body of the later arrow that runs on some rows only: nothing on the others.
        {"NumberOfResults in a Then", {{"a", set4}, {"b", "If (:b > 4) { " + count + " }\n:b + 0"}}, ":x + 0",
         {"2,2,1"}, 3},
        {"GetCDMFieldValue in an Else", {{"b", "If (:b <= 4) { :b + 0 } Else { " + cdm + " }"}, {"a", set4}}, ":x + 0",
         {"2,2,2", "4,4,4"}, 2},
        {"GetCDMFieldValue in a Case", {{"a", set4}, {"b", "Switch (:b) { Case 7: " + cdm + " Default: :b + 0 }"}},
         ":x + 0", {"2,2,2"}, 3},
        {"NumberOfResults in the Default", {{"a", set4}, {"b", "Switch (:b) { Case 7: :b + 0 Default: " + count + " }"}},
         ":x + 0", {"1,1,1", "3,3,1", "4,4,1"}, 1},
        {"an operator in a Then", {{"a", count}, {"b", "If (:b > 4) { :b + 100 => :x }\n:b + 0"}}, ":x + 0",
         {"2,2,107"}, 3},
        {"SetValue in an Else", {{"a", cdm}, {"b", "If (:b > 4) { :b + 0 } Else { SetValue(8) => :x }"}}, ":x + 0",
         {"1,1,8", "3,3,8", "4,4,8"}, 1},
        // A Spawn: each element's row reads its own x, the later arrow's.
        {"AsInt after a Spawn in the later arrow", {{"c", spawned}, {"a", set4}},
         ":x + 0", {"1,1,1", "1,1,2", "2,2,3", "3,3,4"}, 1},
        {"AsInt after a Spawn in the later arrow, SetValue in the earlier", {{"b", "SetValue(8) => :x"}, {"c", spawned}},
         ":x + 0", {"1,1,1", "1,1,2", "2,2,3", "3,3,4"}, 1},
        {"SetValue beside a Spawn in the earlier arrow", {{"e", "SetValue(8) => :x"}, {"c", spawned}}, ":x + 0",
         {"1,1,8", "1,1,8", "2,2,8", "3,3,8"}, 1},
        {"GetCDMFieldValue beside a Spawn in the earlier arrow", {{"c", spawned}, {"e", cdm}}, ":x + 0",
         {"1,1,1", "1,1,1", "2,2,2", "3,3,3"}, 1},
        // Read in each body of the field's logic.
        {"read in a Then", {{"a", set4}, {"b", count}}, "If (:x > 0) { :x + 10 } Else { SetValue(0) }",
         {"1,1,11", "2,2,11", "3,3,11", "4,4,11"}},
        {"read in an Else", {{"b", count}, {"a", set4}}, "If (:x = 4) { SetValue(0) } Else { :x + 20 }",
         {"1,1,21", "2,2,21", "3,3,21", "4,4,21"}},
        {"read in a Case", {{"a", set4}, {"b", cdm}}, "Switch (:b) { Case 7: :x + 30 Default: SetValue(0) }",
         {"1,1,0", "2,2,32", "3,3,0", "4,4,0"}},
        {"read in the Default", {{"a", set4}, {"b", count}}, "Switch (:x) { Case 4: SetValue(0) Default: :x + 40 }",
         {"1,1,41", "2,2,41", "3,3,41", "4,4,41"}},
        {"read in a block", {{"a", set4}, {"b", cdm}}, "{ :x + 50 => :y } (:y)\n:y + 0",
         {"1,1,51", "2,2,52", "3,3,53", "4,4,54"}},
        {"read before an aggregate", {{"a", set4}, {"b", count}}, ":x - 1\nMax()", {"1,1,0", "2,2,0", "3,3,0", "4,4,0"}},
    };
    std::vector<TableExpectation> cases;
    for (const LaterArrow& form : forms) cases.push_back(laterArrowCase(form));
    morvane_test::expectTables(cases);
}

// A JumpIf or JumpIfNot without an input filter first in an arrow's logic, or first in a body at its
// start, tests the arrow's own value, also where another arrow hands on a variable under the name of
// its column (`:a => :x' maps a in place there) and the field's logic runs the arrow's logic in its
// own chain (it reads another CDM field). Beside the arrow from a, b names a + 1 and e names a. The
// arrow from a names the value after the jump's mark j, and the field's logic adds j, v and x; or it
// names the row's id p last, so that its result is p, and the field's logic adds the three results.
TEST(FieldLogicProgram, AJumpIfFirstInAnArrowsLogicTestsTheArrowsOwnValue) {
    const std::string jump = "JumpIf(5, \"L1\")\n:a * 10\nMark(\"L1\")";
    const std::vector<Arrow> others = {{"b", ":a + 1 => :v"}, {"e", ":a => :x"}};
    struct Place {
        const char* what;
        std::string logic;
        Rows cells;  // j + v + x
    };
    const Place places[] = {
        {"first in the logic", jump, {"1,1,16", "2,2,25", "3,3,null", "4,4,73"}},
        {"JumpIfNot first in the logic", "JumpIfNot(5, \"L1\")\n:a * 10\nMark(\"L1\")", {"1,1,61", "2,2,7", "3,3,null", "4,4,19"}},
        {"first in a Then", "If (:b > 0) { " + jump + " }", {"1,1,16", "2,2,25", "3,3,null", "4,4,19"}},
        {"first in an Else", "If (:b > 5) { SetValue(1) } Else { " + jump + " }", {"1,1,16", "2,2,6", "3,3,null", "4,4,73"}},
        {"first in a Case", "Switch (:b) { Case 3: " + jump + " Default: :a + 0 }", {"1,1,16", "2,2,7", "3,3,null", "4,4,19"}},
        {"first in the Default", "Switch (:b) { Case 3: SetValue(1) Default: " + jump + " }", {"1,1,12", "2,2,25", "3,3,null", "4,4,73"}},
        {"first in a block", "{ " + jump + " } (:q)", {"1,1,16", "2,2,25", "3,3,null", "4,4,73"}},
    };
    std::vector<TableExpectation> cases;
    auto add = [&](std::string const& what, std::string const& logic, std::string const& fieldLogic, Rows const& cells) {
        std::vector<Arrow> arrows = {{"a", logic}};
        arrows.insert(arrows.end(), others.begin(), others.end());
        cases.push_back(laterArrowCase({"", arrows, fieldLogic, cells}));
        cases.back().what = what;
    };
    for (const Place& place : places) {
        std::string const what = place.what;
        add(what, place.logic + "\nAsInt() => :j", ":j + :v + :x", place.cells);
        add(what + ", beside GetCDMFieldValue", place.logic + "\nAsInt() => :j\nGetCDMFieldValue(:person_id) => :p",
            ":j + :v + :x", place.cells);
        add(what + ", GetCDMFieldValue last", place.logic + "\nGetCDMFieldValue(:person_id) => :p", "Sum()",
            {"1,1,12", "2,2,7", "3,3,3", "4,4,17"});
    }
    morvane_test::expectTables(cases);
}


// A group or block that names the arrow's last value holds nothing on a path that ends before it (a
// jump to the end, a Break): field logic reading its name there skips the row (Use gives NULL), and
// never reads the arrow's value at the end in its place. The arrow from c; b = 7 on row 2.
TEST(FieldLogicProgram, ANameTheRowsPathEndedBeforeHoldsNothingInFieldLogic) {
    const std::string end = "If (:b = 7) { JumpTo(\"__end__\") }\n";
    const std::string map = ":w => Map([[5, 50]], 0)";
    const Rows notRow2 = {"1,1,0", "3,3,0", "4,4,0"};
    const LaterArrow forms[] = {
        {"a group of empty blocks", {{"c", end + "{ } (:w) || { } (:w)"}, {"b", ""}}, map, notRow2, 1},
        {"a group whose first block is empty", {{"c", end + "{ } (:w) || { SetValue(3) => :w } (:w)"}, {"b", ""}}, map, notRow2, 1},
        {"a group whose first block names NULL", {{"c", end + "{ SetValue(NULL, \"string\") => :w } (:w) || { } (:w)"}, {"b", ""}},
         map, notRow2, 1},
        {"an empty block", {{"c", end + "{ } (:w)"}, {"b", ""}}, map, notRow2, 1},
        {"after a Break", {{"c", "If (:b = 7) { Break() }\n{ } (:w) || { } (:w)"}, {"b", ""}}, map, notRow2, 1},
        {"Use of it", {{"c", end + "{ } (:w) || { } (:w)"}, {"b", ""}}, "Use(:w)", {"1,1,null", "2,2,null", "3,3,null", "4,4,null"}},
    };
    std::vector<TableExpectation> cases;
    for (const LaterArrow& form : forms) cases.push_back(laterArrowCase(form));
    morvane_test::expectTables(cases);
}

namespace {

// Field logic over the arrows from a (`:a * 10') and b (none, or no such arrow) into v, on rows
// (a, b) = (5, 3) (-1, 5) (6, 6) (10, -1) (NULL, 2): each CDM table of one run holds one form.
constexpr const char* kPairs = "id,a,b\n1,5,3\n2,-1,5\n3,6,6\n4,10,-1\n5,,2\n";

struct NamedBlockForm {
    std::string table;
    std::string fieldLogic;
    bool severalArrows;
};

MappingBuilder namedBlockMapping(const std::vector<NamedBlockForm>& forms) {
    MappingBuilder m;
    m.source("pairs.csv", {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}});
    for (const NamedBlockForm& form : forms) {
        m.cdm(form.table, {{"id", "INTEGER", false}, {"v", "INTEGER", true, form.fieldLogic}});
        m.tableMap("pairs.csv", form.table);
        m.fieldMap("pairs.csv", "id", form.table, "id");
        m.fieldMap("pairs.csv", "a", form.table, "v", ":a * 10");
        if (form.severalArrows) m.fieldMap("pairs.csv", "b", form.table, "v");
    }
    return m;
}

}  // namespace

// A named block whose statements give no value on some path (an If that runs no branch, a Switch
// without a matching case, a jump over all of them, a check that passes the value on) names the
// value before it: where the field's logic holds one value per arrow there, the statements after
// the block work on every arrow's value, as after the same block unnamed, wherever the block stands
// (at the top, in a Then, in an Else, in a block); where it holds one value (one arrow, or in a
// block of a group after a statement), the name holds it. A read of the name where it may stand for
// the arrows' values is refused when the rules are built, naming it. All on the real binary.
TEST(FieldLogicProgram, ANamedBlockThatGivesNothingLeavesEveryArrowsValue) {
    struct Shape {
        const char* what;
        std::string block;
        bool givesOneAbove5;  // its If gives 1 where a > 5 (rows 3 and 4)
    };
    const Shape shapes[] = {
        {"an If that runs no branch", "{ If (:a > 100) { SetValue(1) } } (:w)", false},
        {"an If that runs on some rows", "{ If (:a > 5) { SetValue(1) } } (:w)", true},
        {"a Switch without a matching case", "{ Switch (:a) { Case 99: SetValue(1) } } (:w)", false},
        {"a jump over all its statements", "{ JumpTo(\"L1\")\nSetValue(1)\nMark(\"L1\") } (:w)", false},
        {"a check that passes the value on", "{ AssertNot([7]) } (:w)", false},
    };
    using Values = std::vector<std::optional<long long>>;
    using Aggregate = std::optional<long long> (*)(const Values&);
    const Aggregate max = [](const Values& vs) -> std::optional<long long> {
        std::optional<long long> out;
        for (const auto& v : vs)
            if (v && (!out || *v > *out)) out = v;
        return out;
    };
    const Aggregate count = [](const Values& vs) -> std::optional<long long> {
        return static_cast<long long>(std::count_if(vs.begin(), vs.end(), [](const auto& v) { return v.has_value(); }));
    };
    const Aggregate sum = [](const Values& vs) -> std::optional<long long> {
        long long total = 0;
        for (const auto& v : vs) total += v.value_or(0);
        return total;
    };
    struct Position {
        const char* what;
        std::string before, after;  // around the block
        Aggregate aggregate;
        // Where the aggregate does not run: -1 on a row whose a is not above 0 (or, `inElse`, below 0).
        bool inThen = false, inElse = false;
    };
    const Position positions[] = {
        {"at the top, Max", "", "\nMax()", max},
        {"at the top, Count", "", "\nCount()", count},
        {"at the top, Sum", "", "\nSum()", sum},
        {"in a Then", "If (:a > 0) { ", "\nCount() } Else { SetValue(-1) }", count, true},
        {"in an Else", "If (:a < 0) { SetValue(-1) } Else { ", "\nMax() }", max, false, true},
        {"in a named block", "{ ", "\nSum() } (:z)\n:z + 0", sum},
    };
    const long long a[] = {5, -1, 6, 10, 0};
    const long long b[] = {3, 5, 6, -1, 2};
    std::vector<NamedBlockForm> forms;
    std::map<std::string, Rows> expected;
    std::map<std::string, std::string> what;
    for (const Shape& shape : shapes)
        for (const Position& position : positions)
            for (bool several : {true, false}) {
                const std::string table = "t" + std::to_string(forms.size());
                forms.push_back({table, position.before + shape.block + position.after, several});
                what[table] = std::string(shape.what) + ", " + position.what + (several ? ", two arrows" : ", one arrow");
                Rows rows = {"id,v"};
                for (int row = 0; row < 5; ++row) {
                    const std::optional<long long> value =
                        row == 4 ? std::nullopt : std::optional<long long>(a[row] * 10);
                    std::optional<long long> cell;
                    if ((position.inThen && !(value && *value > 0)) || (position.inElse && value && *value < 0)) {
                        cell = -1;
                    } else {
                        Values values = {value};
                        if (several) values.push_back(b[row]);
                        if (shape.givesOneAbove5 && row != 4 && a[row] > 5) values = {1};
                        cell = position.aggregate(values);
                    }
                    rows.push_back(std::to_string(row + 1) + "," + (cell ? std::to_string(*cell) : "null"));
                }
                expected[table] = rows;
            }
    // In a block of a group, after a statement that gives one value (`:a' reads the column), the
    // name holds it.
    const Rows readInAGroup = {"id,v", "1,6", "2,0", "3,7", "4,11", "5,0"};
    for (bool several : {true, false}) {
        const std::string table = "t" + std::to_string(forms.size());
        forms.push_back({table,
                         "{ :a + 0\n{ If (:a > 100) { SetValue(1) } } (:w)\n:w + 1 } (:z) || { SetValue(0) } (:z)",
                         several});
        what[table] = several ? "in a group's block, two arrows" : "in a group's block, one arrow";
        expected[table] = readInAGroup;
    }
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(namedBlockMapping(forms), {{"pairs.csv", kPairs}});
        run.toolExtra = "new mode: true";
        const RunOutcome r = run.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        for (const NamedBlockForm& form : forms) {
            SCOPED_TRACE(what[form.table] + ": " + form.fieldLogic);
            EXPECT_EQ(run.rows(form.table), expected[form.table]) << run.log(form.table);
        }
    }
}

// A read of a named block's name where it may stand for the values the field's logic holds, one per
// arrow (the block's statements may give none), is refused when the rules are built: the message
// names the block's name. Read right after it, in a condition, by Use, in a later body, in a later
// group; each shape of a block that may give nothing. Where the block gives a value on every path,
// or the name is named anew before the read, the name is readable.
TEST(FieldLogicProgram, AReadOfANamedBlocksNameThatMayHoldEveryArrowsValueIsRefused) {
    const std::string ifNoBranch = "{ If (:a > 100) { SetValue(1) } } (:w)\n";
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"after an If that runs no branch", ifNoBranch + ":w + 1"},
        {"after an If that runs on some rows", "{ If (:a > 5) { SetValue(1) } } (:w)\n:w + 1"},
        {"after a Switch without a matching case", "{ Switch (:a) { Case 99: SetValue(1) } } (:w)\n:w + 1"},
        {"after a jump over all its statements", "{ JumpTo(\"L1\")\nSetValue(1)\nMark(\"L1\") } (:w)\n:w + 1"},
        {"after a check that passes the value on", "{ AssertNot([7]) } (:w)\n:w + 1"},
        {"in a condition", ifNoBranch + "If (:w > 0) { SetValue(1) } Else { SetValue(2) }"},
        {"by Use", ifNoBranch + "Use(:w)"},
        {"in a later Then", ifNoBranch + "If (:a > 0) { :w * 2 } Else { SetValue(0) }"},
        {"in a later group", ifNoBranch + "{ :w + 1 } (:z) || { SetValue(0) } (:z)"},
        {"block in a Then, read in it", "If (:a > 0) { " + ifNoBranch + ":w + 1 } Else { SetValue(0) }"},
    };
    std::vector<NamedBlockForm> forms;
    for (const auto& form : refused) forms.push_back({"t" + std::to_string(forms.size()), form.second, true});
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(namedBlockMapping(forms), {{"pairs.csv", kPairs}});
        run.toolExtra = "new mode: true";
        const RunOutcome r = run.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_TRUE(r.named("table_loaded").empty()) << r.why;
        std::map<std::string, std::string> errors;
        for (const auto& e : r.named("table_error"))
            errors[std::string(e.at("table").as_string())] = std::string(e.at("message").as_string());
        for (std::size_t i = 0; i < forms.size(); ++i) {
            SCOPED_TRACE(std::string(refused[i].first) + ": " + forms[i].fieldLogic);
            ASSERT_EQ(errors.count(forms[i].table), 1u) << r.why;
            const std::string& message = errors[forms[i].table];
            EXPECT_NE(message.find("`:w' may stand for the values the logic holds, one per arrow"), std::string::npos)
                << message;
            EXPECT_EQ(message.find("_tmp"), std::string::npos) << message;
        }
    }
    // Readable: the block gives a value on every path, or the name is named anew first.
    std::vector<NamedBlockForm> readable = {
        {"r0", "{ If (:a > 5) { SetValue(1) } Else { SetValue(2) } } (:w)\n:w + 1", true},
        {"r1", "{ Max() } (:w)\n:w + 1", true},
        {"r2", ifNoBranch + "SetValue(4) => :w\n:w + 1", true},
    };
    const std::map<std::string, Rows> expected = {
        {"r0", {"id,v", "1,3", "2,3", "3,2", "4,2", "5,3"}},
        {"r1", {"id,v", "1,51", "2,6", "3,61", "4,101", "5,3"}},
        {"r2", {"id,v", "1,5", "2,5", "3,5", "4,5", "5,5"}},
    };
    expectRuns(namedBlockMapping(readable), {{"pairs.csv", kPairs}}, expected);
}

namespace {

// One INTEGER field v fed by arrows from a, b and c of one table (columns sid, a, b, c in this
// order), rows (a, b, c) = (6, 6, "x;y"), (5, 3, "x"), (3, 1, "x"); person_id is sid.
struct InPlaceForm {
    std::string what;
    std::vector<Arrow> arrows;
    std::string fieldLogic;
    Rows cells;  // id,person_id,v of the rows written, sorted
};

TableExpectation inPlaceCase(const InPlaceForm& form) {
    TableExpectation c{form.what, {}, {"id,person_id,v"}, 0};
    c.table.table = "in_place";
    c.table.fields = {{"id", "INTEGER", false}, {"person_id", "INTEGER", true}, {"v", "INTEGER", true, form.fieldLogic}};
    c.table.source = "items.csv";
    c.table.sourceFields = {{"sid", "INT"}, {"a", "INT"}, {"b", "INT"}, {"c", "VARCHAR"}};
    c.table.csv = "sid,a,b,c\n1,6,6,x;y\n2,5,3,x\n3,3,1,x\n";
    c.table.arrows = {{"sid", "id"}, {"sid", "person_id"}};
    for (const Arrow& arrow : form.arrows) c.table.arrows.push_back({arrow.sourceField, "v", arrow.logic});
    c.rows.insert(c.rows.end(), form.cells.begin(), form.cells.end());
    return c;
}

Rows cellsOf(std::initializer_list<long long> values) {
    Rows rows;
    int id = 0;
    for (long long v : values) {
        ++id;
        rows.push_back(std::to_string(id) + "," + std::to_string(id) + "," + std::to_string(v));
    }
    return rows;
}

}  // namespace

// `:a' in a field's logic reads the column as the last arrow that left its result in it (a rule
// that reads exactly a and names no output) left it on the row's path, else the column: a later
// arrow that only reads a (an operator, a named rule, a fallback chain, Use, a condition, a Switch's
// subject, a jump's test, in a body or a group's block, after a Spawn) leaves the earlier arrow's
// mapped value. Each arrow still reads the column as the source holds it. The same where an arrow's
// logic runs in the field's own chain (it reads another CDM field), and read in each body of the
// field's logic. At 1 and 4 workers.
TEST(FieldLogicProgram, AColumnAnArrowMappedInPlaceIsReadAsItLeftItWhereALaterArrowOnlyReadsIt) {
    const std::string m = ":a => Map([[6, 0], [3, 30]], 0)";
    const std::string cdm = "GetCDMFieldValue(:person_id) => :p\n";
    const Rows mapped = cellsOf({2, 2, 32});
    const Rows raw = cellsOf({8, 7, 5});
    struct Reader {
        const char* what;
        std::string logic;  // the arrow from b
    };
    const Reader readers[] = {
        {"an operator", ":a + 0"},
        {"an expression", "(:a * :a) - 3"},
        {"a rule that names its output", ":a => Map([[6, 66]], 9) => :z"},
        {"a fallback chain that names its output", ":a => Map([[-1, 7], [0, 8]]) || SetValue(0) => :x"},
        {"Use", "Use(:a) => :z"},
        {"an If's condition", "If (:a > 4) { SetValue(1) }"},
        {"a Switch's subject", "Switch (:a) { Case 6: SetValue(1) Default: SetValue(2) }"},
        {"a JumpIfNot's test", ":a => JumpIfNot(5, \"L\")\nSetValue(1)\nMark(\"L\")"},
        {"a JumpIf's test", ":a => JumpIf(5, \"L\")\nSetValue(1)\nMark(\"L\")"},
        {"an operator in a Then", "If (:b > 2) { :a + 0 } Else { SetValue(1) }"},
        {"an operator in a Case", "Switch (:b) { Case 6: :a + 0 Default: :b + 0 }"},
        {"an operator in a group's block", "{ :a + 0 => :q } (:q) || { SetValue(1) => :q } (:q)"},
        {"only other columns (as before)", ":b + 0"},
    };
    std::vector<InPlaceForm> forms;
    for (const Reader& reader : readers) {
        forms.push_back({std::string("a later arrow reads it: ") + reader.what, {{"a", m}, {"b", reader.logic}},
                         ":a + 2", mapped});
        // Either arrow's logic runs in the field's own chain.
        forms.push_back({std::string("the later arrow reads another CDM field: ") + reader.what,
                         {{"a", m}, {"b", cdm + reader.logic}}, ":a + 2", mapped});
        forms.push_back({std::string("the earlier arrow reads another CDM field: ") + reader.what,
                         {{"a", cdm + m}, {"b", reader.logic}}, ":a + 2", mapped});
    }
    // After a Spawn in the latest arrow, each element's row.
    forms.push_back({"a read after a Spawn in a later arrow",
                     {{"a", m}, {"c", ":c => Split(\";\") => :arr\nSpawn(:arr)\n:a + 0"}}, ":a + 2",
                     {"1,1,2", "1,1,2", "2,2,2", "3,3,32"}});
    // Read in each body of the field's logic.
    const std::pair<const char*, const char*> places[] = {
        {"in a Then", "If (:b > 0) { :a + 2 } Else { SetValue(-1) }"},
        {"in an Else", "If (:b < 0) { SetValue(-1) } Else { :a + 2 }"},
        {"in a Case", "Switch (:b) { Case 99: SetValue(-1) Case 6: :a + 2 Default: :a + 2 }"},
        {"in a condition", "If (:a = 0) { SetValue(2) } Else { :a + 2 }"},
        {"in a named block", "{ :a + 2 => :y } (:y)\n:y + 0"},
        {"in a group's block", "{ :a => AssertNot([0]) => :y\n:y + 2 } (:y) || { SetValue(2) => :y } (:y)"},
    };
    for (const auto& [place, logic] : places)
        forms.push_back({std::string("read ") + place, {{"a", m}, {"b", ":a + 0"}}, logic, mapped});
    // Mapped on some paths only: the earlier arrow's value on its path, the column elsewhere.
    forms.push_back({"the earlier arrow maps it in a Then", {{"a", "If (:a > 5) { " + m + " }"}, {"b", ":a + 0"}},
                     ":a + 2", cellsOf({2, 7, 5})});
    forms.push_back({"the earlier arrow maps it in an Else", {{"a", "If (:a < 4) { :a + 0 } Else { " + m + " }"}, {"b", ":a + 0"}},
                     ":a + 2", cellsOf({2, 2, 5})});
    forms.push_back({"the earlier arrow maps it in a Case",
                     {{"a", "Switch (:b) { Case 6: " + m + " Default: :b + 0 }"}, {"b", "If (:a > 4) { SetValue(1) }"}},
                     ":a + 2", cellsOf({2, 7, 5})});
    forms.push_back({"the earlier arrow's fallback group names its result a",
                     {{"a", "{ :a => Assert([6, 3]) => :t\n:t * 10 } (:a) || { SetValue(1) } (:a)"}, {"b", ":a + 0"}},
                     ":a + 2", cellsOf({62, 3, 32})});
    forms.push_back({"the earlier arrow maps it in a Then, the later reads another CDM field",
                     {{"a", "If (:a > 5) { " + m + " }"}, {"b", cdm + ":a + 0"}}, ":a + 2", cellsOf({2, 7, 5})});
    // A column that is the later arrow's own, mapped by the earlier arrow.
    forms.push_back({"the later arrow's own column, mapped by the earlier",
                     {{"a", ":b => Map([[6, 0], [3, 30]], 0)"}, {"b", ":b + 0"}}, ":b + 2", cellsOf({2, 32, 2})});
    forms.push_back({"the later arrow's own column, mapped by the earlier; the later reads another CDM field",
                     {{"a", ":b => Map([[6, 0], [3, 30]], 0)"}, {"b", cdm + ":b + 0"}}, ":b + 2", cellsOf({2, 32, 2})});
    // What held before: the later arrow that maps it in place is the one read; an earlier arrow that
    // only reads it leaves the later's; each arrow reads the column as the source holds it.
    forms.push_back({"the later arrow maps it in place", {{"a", m}, {"b", ":a => Map([[6, 1]], 5)"}}, ":a + 2",
                     cellsOf({3, 7, 7})});
    forms.push_back({"the earlier arrow reads it, the later maps it", {{"a", ":a + 0"}, {"b", m}}, ":a + 2", mapped});
    forms.push_back({"each arrow reads the source's column", {{"a", m}, {"b", ":a + 0"}}, "Sum()", cellsOf({6, 5, 33})});
    forms.push_back({"each arrow reads the source's column, one reads another CDM field",
                     {{"a", m}, {"b", cdm + ":a + 0"}}, "Sum()", cellsOf({6, 5, 33})});
    forms.push_back({"no arrow maps it", {{"a", ":a + 0"}, {"b", ":a + 1"}}, ":a + 2", raw});
    // The arrow that left a result in it, whatever rule: a rule without input over the arrow's own
    // column, a named output, a check that passes the value on (the column as the source holds it).
    forms.push_back({"the earlier arrow maps its own value", {{"a", "Map([[6, 0], [3, 30]], 0)"}, {"b", ":a + 0"}},
                     ":a + 2", mapped});
    forms.push_back({"the later arrow names its output a", {{"a", m}, {"b", ":b + 100 => :a"}}, ":a + 2",
                     cellsOf({108, 105, 103})});
    forms.push_back({"the later arrow checks it", {{"a", m}, {"b", ":a => AssertNot([0])"}}, ":a + 2", raw});
    // The later arrow maps it on some paths only: the column elsewhere, as a variable it names only
    // there holds nothing elsewhere, never the earlier arrow's.
    forms.push_back({"the later arrow maps it in a Then", {{"a", m}, {"b", "If (:b > 4) { :a => Map([[6, 1]], 5) }"}},
                     ":a + 2", cellsOf({3, 7, 5})});
    // Two arrows from the column itself, the one without logic only brings it.
    forms.push_back({"a second arrow from a without logic", {{"a", m}, {"a", ""}}, ":a + 2", mapped});
    forms.push_back({"a second arrow from a without logic, listed first", {{"a", ""}, {"a", m}}, ":a + 2", mapped});
    // Typed as the arrow left it: text.
    forms.push_back({"mapped to text", {{"a", ":a => Map([[6, \"x\"]], \"y\")"}, {"b", ":a + 0"}},
                     ":a => Map([[\"x\", 1]], 2)", cellsOf({1, 2, 2})});
    forms.push_back({"mapped to text before another statement",
                     {{"a", ":a => Map([[6, \"x\"]], \"y\")\n:b + 0"}, {"b", ":a + 0"}}, ":a => Map([[\"x\", 1]], 2)",
                     cellsOf({1, 2, 2})});
    forms.push_back({"mapped to text, the later arrow reads another CDM field",
                     {{"a", ":a => Map([[6, \"x\"]], \"y\")"}, {"b", cdm + ":a + 0"}}, ":a => Map([[\"x\", 1]], 2)",
                     cellsOf({1, 2, 2})});
    std::vector<TableExpectation> cases;
    for (const InPlaceForm& form : forms) cases.push_back(inPlaceCase(form));
    morvane_test::expectTables(cases);
}

// The same on the real binary: the mapped value is written, exit 0, every row loaded.
TEST(FieldLogicProgram, AColumnAnArrowMappedInPlaceIsReadAsItLeftItOnTheBinary) {
    MappingBuilder m;
    m.source("items.csv", {{"sid", "INT"}, {"a", "INT"}, {"b", "INT"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"quantity", "INTEGER", true, ":a + 2"}});
    m.tableMap("items.csv", "drug_exposure");
    m.fieldMap("items.csv", "sid", "drug_exposure", "drug_exposure_id");
    m.fieldMap("items.csv", "a", "drug_exposure", "quantity", ":a => Map([[6, 0], [3, 30]], 0)");
    m.fieldMap("items.csv", "b", "drug_exposure", "quantity", "If (:a > 4) { SetValue(1) }");
    expectRuns(m, {{"items.csv", "sid,a,b\n1,6,6\n2,5,3\n3,3,1\n"}},
               {{"drug_exposure", {"drug_exposure_id,quantity", "1,2", "2,2", "3,32"}}}, {}, false);
}
