// The tables of rule forms run in process (support/inprocess/table_run.h) many at once, each a copy of
// a CDM table under a name of its own. What they give must be what the real binary gives for the
// same table alone: the same rows, in the text the CDM column writes; the same counts of rows
// written, skipped and refused by the target; the same table errors; and a table whose rules cannot
// be built is refused with the binary's reason.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/inprocess/table_run.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::TableCase;
using morvane_test::TableOutcome;

// Row 2 has no a; row 3's codes hold one that AssertNot leaves out; t is text that reads as a number.
constexpr const char* kItems =
    "id,a,codes,t\n"
    "1,5,x;y,12\n"
    "2,,z,007\n"
    "3,7,x;q,-3\n";

// drug_exposure from items.csv: the id, and arrows into `target`.
TableCase itemsInto(const MappingBuilder::Field& target, const std::vector<TableCase::Arrow>& arrows) {
    TableCase c;
    c.table = "drug_exposure";
    c.fields = {{"drug_exposure_id", "INTEGER", false}, target};
    c.source = "items.csv";
    c.sourceFields = {{"id", "INT"}, {"a", "INT"}, {"codes", "VARCHAR"}, {"t", "VARCHAR"}};
    c.csv = kItems;
    c.arrows = {{"id", "drug_exposure_id"}};
    c.arrows.insert(c.arrows.end(), arrows.begin(), arrows.end());
    return c;
}

// The same table as the binary's mapping document, alone.
MappingBuilder mappingOf(const TableCase& c) {
    MappingBuilder m;
    m.source(c.source, c.sourceFields);
    m.cdm(c.table, c.fields, c.tableLogic);
    m.tableMap(c.source, c.table, c.sourceLogic);
    for (const TableCase::Arrow& arrow : c.arrows) m.fieldMap(c.source, arrow.from, c.table, arrow.to, arrow.logic);
    return m;
}

TEST(TableRunProgram, TablesRunInProcessGiveWhatTheBinaryGives) {
    const std::vector<std::pair<const char*, TableCase>> cases = {
        // A fallback group into an integer column.
        {"a fallback group",
         itemsInto({"quantity", "INTEGER"}, {{"a", "quantity", "{ :a * 2 => :v } (:v) || { SetValue(-1) => :v } (:v)"}})},
        // Text into an integer column is written as the number it reads as, and a number into a
        // text column as its text; a row left out by AssertNot after a Spawn is counted as skipped.
        {"text into an integer column", itemsInto({"quantity", "INTEGER"}, {{"t", "quantity", "Trim()"}})},
        {"a number into a text column", itemsInto({"drug_source_value", "VARCHAR"}, {{"a", "drug_source_value", ":a + 1"}})},
        {"Spawn and AssertNot",
         itemsInto({"sig", "VARCHAR"}, {{"codes", "sig", ":codes => Split(\";\") => :arr\nSpawn(:arr)\nAssertNot([\"q\"])"}})},
        // NULL into a NOT NULL column: the target refuses the row and the table fails.
        {"NULL into a column that must hold a value",
         itemsInto({"drug_concept_id", "INTEGER", false}, {{"a", "drug_concept_id", ""}})},
        // Rules that cannot be built: the table is refused.
        {"logic that cannot compile",
         itemsInto({"quantity", "INTEGER"}, {{"a", "quantity", "{ Use(:a) } (:t) || { Use(:t) } (:t)"}})},
    };
    std::vector<TableCase> tables;
    for (const auto& [what, c] : cases) tables.push_back(c);
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        const std::vector<TableOutcome> inProcess = morvane_test::runTables(tables, {.workers = workers});
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].first);
            const TableCase& c = cases[i].second;
            const TableOutcome& mine = inProcess[i];
            RunFolder run(mappingOf(c), {{c.source, c.csv}});
            run.toolExtra = "new mode: true";
            const RunOutcome r = run.go(workers);
            const std::string both = "--- the binary\n" + r.why + "--- in process\n" + mine.show();
            EXPECT_FALSE(mine.crashed) << both;
            EXPECT_EQ(r.exitCode, mine.failed ? 1 : 0) << both;
            if (mine.refused) {
                // Refused before any row: no table_loaded, and a reason (the table_error below is the binary's).
                EXPECT_TRUE(r.named("table_loaded").empty()) << both;
                EXPECT_FALSE(mine.loaded) << both;
                EXPECT_FALSE(mine.why.empty()) << both;
            } else {
                EXPECT_EQ(mine.rows(), run.rows(c.table)) << both;
                const auto loaded = r.tableLoaded(c.table);
                ASSERT_TRUE(loaded && mine.loaded) << both;
                EXPECT_EQ(mine.loaded->count, loaded->at("count").as_int64()) << both;
                EXPECT_EQ(mine.loaded->rejected, loaded->at("rejected").as_int64()) << both;
                EXPECT_EQ(mine.loaded->failedInserts, loaded->at("failed_inserts").as_int64()) << both;
            }
            std::vector<std::pair<std::string, std::string>> errors;
            for (const auto& e : r.named("table_error"))
                errors.emplace_back(std::string(e.at("kind").as_string()), std::string(e.at("message").as_string()));
            EXPECT_EQ(mine.errors, errors) << both;
        }
    }
}

}  // namespace
