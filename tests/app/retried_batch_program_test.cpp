// A row the database target refuses makes the writer write the other rows of its batch again one
// at a time; on the real binary those rows must reach the target exactly as a batch writes them:
// birth dates whose year has fewer than four digits stay in their own year. Run again into the rows
// it stored, every row is refused by the key and counted once. On PostgreSQL, MariaDB and
// PostgreSQL through ODBC, each with one and with four worker threads.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::RunFolder;

// person from patients.csv: the id, the birth date and a source value the target's column holds
// only up to 20 characters.
MappingBuilder personMapping() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"born", "DATETIME"}, {"code", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"birth_datetime", "DATETIME"},
                     {"person_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "born", "person", "birth_datetime");
    m.fieldMap("patients.csv", "code", "person", "person_source_value");
    return m;
}

// Row 5's code is too long for its column: the target refuses that row, and with it the batch.
const char* kPatients =
    "patient_id,born,code\n"
    "1,0001-06-15 00:00:00,a\n"
    "2,0009-06-15 08:30:00,b\n"
    "3,0010-06-15 00:00:00,it's\n"
    "4,0044-06-15 23:59:59,d\n"
    "5,0010-06-15 00:00:00,longer than twenty characters\n"
    "6,0070-06-15 00:00:00,back\\slash\n"
    "7,0099-06-15 00:00:00,f\n"
    "8,0100-06-15 12:00:00,g\n"
    "9,2024-02-29 13:45:30,h\n";

const std::vector<std::string> kStored = {
    "1|0001-06-15 00:00:00|a",  "2|0009-06-15 08:30:00|b",     "3|0010-06-15 00:00:00|it's",
    "4|0044-06-15 23:59:59|d",  "6|0070-06-15 00:00:00|back\\slash", "7|0099-06-15 00:00:00|f",
    "8|0100-06-15 12:00:00|g",  "9|2024-02-29 13:45:30|h"};

// The driver word of the configuration for a test server.
std::string driverWord(const dbtest::Server& server) { return dbtest::isMySql(server) ? "mariadb" : server.driver; }

// One target server at one worker count, each a test of its own so that each test stays short
// under the sanitizers.
using TargetParam = std::tuple<std::size_t, int>;
using RetriedBatchProgramEachTarget = ::testing::TestWithParam<TargetParam>;
INSTANTIATE_TEST_SUITE_P(Targets, RetriedBatchProgramEachTarget,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(dbtest::kServers)),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         [](const ::testing::TestParamInfo<TargetParam>& info) {
                             std::string name;
                             for (char c : std::string(dbtest::kServers[std::get<0>(info.param)].label))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name + "_" + std::to_string(std::get<1>(info.param)) + "Workers";
                         });

TEST_P(RetriedBatchProgramEachTarget, RowsWrittenAgainAfterARefusedRowKeepTheirDates) {
    const dbtest::Server& server = dbtest::kServers[std::get<0>(GetParam())];
    const int workers = std::get<1>(GetParam());
    const auto base = morvane_test::serverConnection(server.env);
    if (!base) GTEST_SKIP() << "the " << server.label << " target: no test server, set " << server.env;
    dbtest::Sandbox box(server, *base, "retryrun");
    dbtest::createVocabularyTables(box);
    box.sql() << "CREATE TABLE person (person_id bigint NOT NULL PRIMARY KEY, birth_datetime " + box.timestampType() +
                     ", person_source_value varchar(20))";
    RunFolder folder(personMapping(), {{"patients.csv", kPatients}});
    morvane_test::writeFile(folder.run / "etl.conf",
                            morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                                            "driver: " + driverWord(server) + " connection string: " +
                                                                quotedForConfiguration(box.connection()),
                                                            "index directory: idx/"));
    const auto r = folder.goAsConfigured();
    const std::string why = folder.why(r);
    // A refused row fails the run.
    EXPECT_EQ(r.exitCode, 1) << why;
    const auto loaded = r.tableLoaded("person");
    ASSERT_TRUE(loaded.has_value()) << why;
    EXPECT_EQ(loaded->at("count").as_int64(), 8) << why;
    EXPECT_EQ(loaded->at("failed_inserts").as_int64(), 1) << why;

    const std::string born =
        dbtest::isMySql(server) ? "CAST(birth_datetime AS CHAR)" : "CAST(birth_datetime AS VARCHAR)";
    std::vector<std::string> rows;
    soci::rowset<std::string> result =
        (box.sql().prepare << "SELECT CONCAT(person_id, '|', " + born +
                                  ", '|', person_source_value) FROM person ORDER BY person_id");
    for (const auto& row : result) rows.push_back(row);
    EXPECT_EQ(rows, kStored) << why;

    // Run again into the rows it stored: the key refuses every row, each is counted once,
    // and the table keeps what it had.
    const auto again = folder.goAsConfigured();
    const std::string whyAgain = folder.why(again);
    EXPECT_EQ(again.exitCode, 1) << whyAgain;
    const auto reloaded = again.tableLoaded("person");
    ASSERT_TRUE(reloaded.has_value()) << whyAgain;
    EXPECT_EQ(reloaded->at("count").as_int64(), 0) << whyAgain;
    EXPECT_EQ(reloaded->at("failed_inserts").as_int64(), 9) << whyAgain;
    std::vector<std::string> kept;
    soci::rowset<std::string> keptRows =
        (box.sql().prepare << "SELECT CONCAT(person_id, '|', " + born +
                                  ", '|', person_source_value) FROM person ORDER BY person_id");
    for (const auto& row : keptRows) kept.push_back(row);
    EXPECT_EQ(kept, kStored) << whyAgain;
}

}  // namespace
