// What a CSV target writes into the typed columns of a CDM table, beside the same rows on PostgreSQL:
// a value the column's type cannot hold (text that is not a number in an integer column, an integer
// beyond the column's range, a float that is not finite or has a fraction in an integer column, a
// date in the year 0) is refused there as the database refuses it: counted, logged with the row,
// the table failed and the run ending with 1. What the database stores, the file holds in the form
// the column gives it: text that reads as an integer as that integer, a whole float in an integer
// column as the integer. On the real binary, with one and four worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/each_worker_count.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kCsvSource;
using morvane_test::kCsvTarget;
using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::readFile;
using morvane_test::sortedRows;
using morvane_test::writeFile;

// observation from obs.csv, into columns of each CDM type: observation_id and visit_occurrence_id
// BIGINT, observation_concept_id, value_as_concept_id and qualifier_concept_id INTEGER,
// observation_date DATE, value_as_number NUMERIC. The concept goes through a Map that passes an
// unmatched text on, as it is.
MappingBuilder observationMapping() {
    MappingBuilder m;
    m.source("obs.csv", {{"id", "INT"},
                         {"concept", "VARCHAR"},
                         {"count", "INT"},
                         {"score", "FLOAT"},
                         {"visit", "INT"},
                         {"amount", "FLOAT"},
                         {"day", "DATE"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"observation_concept_id", "INTEGER", false},
                          {"observation_date", "DATE", false},
                          {"observation_type_concept_id", "INTEGER", false, "SetValue(32817)"},
                          {"value_as_number", "FLOAT"},
                          {"value_as_concept_id", "INTEGER"},
                          {"qualifier_concept_id", "INTEGER"},
                          {"visit_occurrence_id", "INTEGER"}});
    m.tableMap("obs.csv", "observation");
    m.fieldMap("obs.csv", "id", "observation", "observation_id");
    m.fieldMap("obs.csv", "id", "observation", "person_id");
    m.fieldMap("obs.csv", "concept", "observation", "observation_concept_id", R"(Map([["F", 8532]]))");
    m.fieldMap("obs.csv", "day", "observation", "observation_date");
    m.fieldMap("obs.csv", "amount", "observation", "value_as_number");
    m.fieldMap("obs.csv", "count", "observation", "value_as_concept_id");
    m.fieldMap("obs.csv", "score", "observation", "qualifier_concept_id");
    m.fieldMap("obs.csv", "visit", "observation", "visit_occurrence_id");
    return m;
}

// The file's columns come in the order of their names.
const char kHeader[] =
    "observation_concept_id,observation_date,observation_id,observation_type_concept_id,person_id,"
    "qualifier_concept_id,value_as_concept_id,value_as_number,visit_occurrence_id";

// One source record and what becomes of it: the line of the CSV target and the row PostgreSQL
// stores (its columns joined by '|', NULL left out), or the refusal the CSV target logs.
struct Record {
    const char* what;
    const char* line;
    const char* csv;       // the written line, or empty when refused
    const char* stored;    // the row PostgreSQL holds, or empty when refused
    const char* refusal;   // the end of the CSV target's message, when refused
};

// Values every target stores: the largest of each integer type, text that reads as an integer, a
// whole float in an integer column, the year 1.
const Record kStored[] = {
    {"plain values", "1,F,5,,4294967297,1.5,2020-01-02", "8532,2020-01-02 00:00:00,1,32817,1,null,5,1.5,4294967297",
     "1|1|8532|2020-01-02|32817|1.5|5|4294967297", ""},
    {"the largest integers, text that reads as an integer, a whole float, the year 1",
     "2,12,2147483647,2.0,9223372036854775807,-0.25,0001-01-01",
     "12,0001-01-01 00:00:00,2,32817,2,2,2147483647,-0.25,9223372036854775807",
     "2|2|12|0001-01-01|32817|-0.25|2147483647|2|9223372036854775807", ""},
    {"the smallest integers, a float with an exponent", "3,-00012,-2147483648,-3e5,-9223372036854775808,1e-7,2020-02-29",
     "-12,2020-02-29 00:00:00,3,32817,3,-300000,-2147483648,1e-07,-9223372036854775808",
     "3|3|-12|2020-02-29|32817|0.0000001|-2147483648|-300000|-9223372036854775808", ""},
};

// Values no target stores, each in a row that is otherwise whole, and one row that is.
const Record kRefused[] = {
    {"text in an integer column", "10,Q,5,,1,1.5,2020-01-02", "", "",
     "The column `observation_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the text \"Q\""},
    {"text with a fraction in an integer column", "11,1.5,5,,1,1.5,2020-01-02", "", "",
     "The column `observation_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the text \"1.5\""},
    {"an integer beyond INTEGER", "12,F,4294967297,,1,1.5,2020-01-02", "", "",
     "The column `value_as_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the integer 4294967297"},
    {"one above INTEGER's largest", "13,F,2147483648,,1,1.5,2020-01-02", "", "",
     "The column `value_as_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the integer 2147483648"},
    {"one below INTEGER's smallest", "14,F,-2147483649,,1,1.5,2020-01-02", "", "",
     "The column `value_as_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the integer -2147483649"},
    {"a float beyond INTEGER", "15,F,5,3e9,1,1.5,2020-01-02", "", "",
     "The column `qualifier_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the float 3e+09"},
    {"a date in the year 0", "16,F,5,,1,1.5,0000-06-15", "", "",
     "The column `observation_date' of table `observation' holds dates from the year 1 to 9999 (DATE in the CDM "
     "schema) and the row has the date 0000-06-15 00:00:00"},
    {"a whole row", "17,F,5,,1,1.5,2020-01-02", "8532,2020-01-02 00:00:00,17,32817,17,null,5,1.5,1",
     "17|17|8532|2020-01-02|32817|1.5|5|1", ""},
};

// A float with a fraction in an integer column is refused on every target (a database would round
// it on one path and refuse it on another); FLOAT cells that name no number (nan, -inf) are read
// as no value, so their rows are stored without one.
const Record kFloats[] = {
    {"a float with a fraction in an integer column", "20,F,5,2.5,1,1.5,2020-01-02", "", "",
     "The column `qualifier_concept_id' of table `observation' holds integers from -2147483648 to 2147483647 "
     "(INTEGER in the CDM schema) and the row has the float 2.5"},
    {"a float cell that is not a number", "21,F,5,,1,nan,2020-01-02",
     "8532,2020-01-02 00:00:00,21,32817,21,null,5,null,1", "21|21|8532|2020-01-02|32817|5|1", ""},
    {"an infinite float cell", "22,F,5,,1,-inf,2020-01-02", "8532,2020-01-02 00:00:00,22,32817,22,null,5,null,1",
     "22|22|8532|2020-01-02|32817|5|1", ""},
    {"a whole row", "23,F,5,,1,1.5,2020-01-02", "8532,2020-01-02 00:00:00,23,32817,23,null,5,1.5,1",
     "23|23|8532|2020-01-02|32817|1.5|5|1", ""},
};

struct Run : morvane_test::RunFolder {
    using RunFolder::RunFolder;
    void configure(int workers, const std::string& cdm) const {
        writeFile(run / "etl.conf", morvane_test::configurationText(workers, kCsvSource, cdm, "", "DEBUG"));
    }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The observation table with the CDM's column types, and the vocabulary tables a database target
// prepares its lookups on.
std::unique_ptr<dbtest::Sandbox> observationSandbox(const std::string& server, const std::string& tag) {
    auto box = std::make_unique<dbtest::Sandbox>(dbtest::kServers[0], server, tag);
    dbtest::createVocabularyTables(*box);
    box->sql() << "CREATE TABLE observation (observation_id bigint NOT NULL, person_id bigint NOT NULL, "
                  "observation_concept_id integer NOT NULL, observation_date date NOT NULL, "
                  "observation_type_concept_id integer NOT NULL, value_as_number numeric, value_as_concept_id "
                  "integer, qualifier_concept_id integer, visit_occurrence_id bigint)";
    return box;
}

std::vector<std::string> storedRows(dbtest::Sandbox& box) {
    std::vector<std::string> rows;
    soci::rowset<std::string> result =
        (box.sql().prepare << "SELECT CONCAT_WS('|', observation_id, person_id, observation_concept_id, "
                              "observation_date, observation_type_concept_id, value_as_number, value_as_concept_id, "
                              "qualifier_concept_id, visit_occurrence_id) FROM observation ORDER BY observation_id");
    for (const auto& row : result) rows.push_back(row);
    return rows;
}

// Runs the records on a CSV target and, when there is a PostgreSQL test server and `onPostgres`,
// on PostgreSQL; with `workers` worker threads. Every record is refused or stored as
// it says, the table_loaded counts and the exit code follow.
void expectOnEachTarget(const char* tag, const std::vector<Record>& records, bool onPostgres, int workers) {
    std::string source = "id,concept,count,score,visit,amount,day\n";
    Lines written{kHeader};
    std::vector<std::string> stored;
    std::vector<std::string> refusals;
    for (const Record& r : records) {
        source += std::string(r.line) + "\n";
        if (*r.csv != '\0') written.push_back(r.csv);
        if (*r.stored != '\0') stored.push_back(r.stored);
        if (*r.refusal != '\0') refusals.push_back(r.refusal);
    }
    std::sort(written.begin() + 1, written.end());
    const auto refused = static_cast<int64_t>(refusals.size());
    const int exitCode = refused > 0 ? 1 : 0;
    const auto pg = morvane_test::serverConnection("MORVANE_TEST_PG");
    if (onPostgres && !pg) std::cout << "[  SKIPPED ] the PostgreSQL target: no test server, set MORVANE_TEST_PG\n";
    for (const bool csv : {true, false}) {
        if (!csv && (!onPostgres || !pg)) continue;
        SCOPED_TRACE(std::string(csv ? "CSV" : "PostgreSQL") + " target, worker threads: " + std::to_string(workers));
        Run fixture(observationMapping(), {{"obs.csv", source}});
        std::unique_ptr<dbtest::Sandbox> box;
        std::string cdm = kCsvTarget;
        if (!csv) {
            box = observationSandbox(*pg, tag);
            cdm = "driver: postgresql connection string: " + quotedForConfiguration(box->connection());
        }
        fixture.configure(workers, cdm);
        const auto r = fixture.goAsConfigured();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, exitCode) << why;
        const auto loaded = r.tableLoaded("observation");
        ASSERT_TRUE(loaded.has_value()) << why;
        EXPECT_EQ(loaded->at("count").as_int64(), static_cast<int64_t>(stored.size())) << why;
        EXPECT_EQ(loaded->at("failed_inserts").as_int64(), refused) << why;
        if (refused > 0) {
            EXPECT_NE(fixture.log("morvane").find("The run failed: table observation"), std::string::npos) << why;
        }
        if (!csv) {
            EXPECT_EQ(storedRows(*box), stored) << why;
            continue;
        }
        EXPECT_EQ(sortedRows(fixture.file("observation")), written) << why;
        // Each refusal is logged once, with the row it refused.
        const std::string tableLog = fixture.log("observation");
        for (const std::string& refusal : refusals)
            EXPECT_EQ(occurrences(tableLog, "Failed to insert record: " + refusal + "\n"), 1u) << refusal << "\n" << why;
        EXPECT_EQ(occurrences(tableLog, "Failed record:"), refusals.size()) << why;
    }
}

// Each worker count is a test of its own.
using CsvTargetTypesProgram = morvane_test::EachWorkerCount;

TEST_P(CsvTargetTypesProgram, ValuesTheColumnsHoldAreStoredOnEveryTarget) {
    expectOnEachTarget("typesok", {std::begin(kStored), std::end(kStored)}, true, GetParam());
}

TEST_P(CsvTargetTypesProgram, ValuesNoColumnHoldsAreRefusedOnEveryTarget) {
    expectOnEachTarget("typesbad", {std::begin(kRefused), std::end(kRefused)}, true, GetParam());
}

TEST_P(CsvTargetTypesProgram, AFloatWithAFractionIsRefusedAndAFloatCellNamingNoNumberIsNoValueOnEveryTarget) {
    expectOnEachTarget("typesfloat", {std::begin(kFloats), std::end(kFloats)}, true, GetParam());
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, CsvTargetTypesProgram, ::testing::ValuesIn(kWorkerCounts),
                         morvane_test::workerCountName);

}  // namespace
