// Arrow and field logic that reads several source fields, on the real binary: block groups with
// fallbacks, named outputs, arithmetic over two columns, If/Else, and Spawn over an array that an
// arrow built. Each form runs over a source with one complete row and one without STOP and REF, with
// one and with four worker threads, under a timeout.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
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
        {"one block with a named output",
         endDate,
         {{"STOP", R"({ :STOP => AsDate("%Y-%m-%d") => :d } (:d))"}},
         {endHeader, "2020-01-31 00:00:00,1", "null,2"}},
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
        {"field logic: Spawn over an array the arrow built",
         {"drug_source_value", "VARCHAR", true, "Spawn(:xa)"},
         {{"CODES", R"(Split(";") => :xa)"}},
         {"drug_exposure_id,drug_source_value", "1,\"a\"", "1,\"b\"", "2,\"c\""}},
    };
    for (const Form& form : forms) {
        const MappingBuilder m = drugMapping(form);
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(form.what) + ", worker threads: " + std::to_string(workers));
            RunFolder run(m, {{"drugs.csv", form.source}});
            run.toolExtra = "new mode: true";
            const RunOutcome r = run.go(workers);
            const std::string why = r.why + "--- drug_exposure.log\n" + run.log("drug_exposure");
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_TRUE(r.named("table_error").empty()) << why;
            EXPECT_EQ(r.loadedCounts(),
                      (std::map<std::string, int64_t>{{"drug_exposure", int64_t(form.expected.size()) - 1}}))
                << why;
            EXPECT_EQ(run.rows("drug_exposure"), form.expected) << why;
        }
    }
}

}  // namespace
