// The CSV target's schema: header-only files per data table, existence and cleaning.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/automation_configuration.h"
#include "automation/automation_test_support.h"
#include "cdm/csv_cdm.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"

using autotest::FakeDriver;
using autotest::SmallTables;
using autotest::TestDatabase;
using morvane_test::readFile;
using morvane_test::TempDir;
using morvane_test::writeFile;

namespace {

// Each test gets a fresh temporary directory as the CSV target, a driver over it, the small table
// set and a log capture.
struct CsvFixture : ::testing::Test {
    TempDir dir;
    // Declared after dir because members initialise in declaration order and db reads dir's path.
    TestDatabase db{"CDMV5.4", "csv", dir.path().string()};
    FakeDriver driver{db, nullptr};
    SmallTables tables;
    dbtest::LogCapture logs;
};

TEST_F(CsvFixture, CreationWritesOneHeaderFilePerDataTableOnly) {
    EXPECT_FALSE(csv_cdm_tablesExist(&driver, tables));
    // A stale person file with data rows shows that creation overwrites rather than appends or
    // skips.
    writeFile(dir / "person", "old,row\n1,2\n");
    ASSERT_TRUE(csv_cdm_createTables(&driver, tables));
    // Overwritten with the header alone; the quoted column is written bare.
    EXPECT_EQ(readFile(dir / "person"), "person_id,gender_concept_id,offset,birth_datetime,weight\n");
    // Only data tables get a file; these two stay absent.
    EXPECT_FALSE(std::filesystem::exists(dir / "concept"));
    EXPECT_FALSE(std::filesystem::exists(dir / "concept_ancestor"));
    EXPECT_TRUE(csv_cdm_tablesExist(&driver, tables));
    EXPECT_EQ(logs.count("debug: Created CSV CDM table file with canonical header: person"), 1u);
}

TEST_F(CsvFixture, AnyOneTableEntryCountsAsExistingEvenADirectory) {
    // A directory named like a table is enough for the existence check, yet it cannot be rewritten
    // as a file.
    std::filesystem::create_directory(dir / "person");
    EXPECT_TRUE(csv_cdm_tablesExist(&driver, tables));
    // Its rewrite fails with one error line and the operation reports it.
    EXPECT_FALSE(csv_cdm_createTables(&driver, tables));
    EXPECT_EQ(logs.count("error: Failed to create CSV CDM table file person"), 1u);
    AutomationConfiguration config;
    // Truncation with a default configuration hits the same directory and logs its own error line.
    EXPECT_FALSE(csv_cdm_truncateTables(&driver, tables, config));
    EXPECT_EQ(logs.count("error: Failed to reset CSV CDM table file person"), 1u);
}

TEST_F(CsvFixture, CleaningResetsOnlyTheTablesToLoad) {
    // A second data table, death, with one integer column, so that cleaning can be seen to pick
    // one table.
    tables.tables.push_back({"death", false, false, {{"person_id", false, CDM_INTEGER, false}}});
    ASSERT_TRUE(csv_cdm_createTables(&driver, tables));
    writeFile(dir / "person", "person_id,gender_concept_id,offset,birth_datetime,weight\n1,8507,,,\n");
    writeFile(dir / "death", "person_id\n1\n");
    // This description is only the source of limited tables: death is limited, so only death is
    // reset while person keeps its row.
    TestDatabase limits("CDMV5.4", "csv", "");
    limits.limitTable("death");
    AutomationConfiguration config;
    config.setLimitedTablesLoader(&limits);
    ASSERT_TRUE(csv_cdm_truncateTables(&driver, tables, config));
    EXPECT_EQ(readFile(dir / "death"), "person_id\n");
    EXPECT_EQ(readFile(dir / "person"), "person_id,gender_concept_id,offset,birth_datetime,weight\n1,8507,,,\n");
    EXPECT_EQ(logs.count("info: Truncated CSV CDM table (reset to header): death"), 1u);
}

// A target directory that does not exist makes every table fail, with exactly one error line.
TEST(CsvCdm, AMissingTargetDirectoryFailsEveryTable) {
    TempDir dir;
    TestDatabase db("CDMV5.4", "csv", (dir / "absent").string());
    FakeDriver driver(db, nullptr);
    SmallTables tables;
    dbtest::LogCapture logs;
    EXPECT_FALSE(csv_cdm_tablesExist(&driver, tables));
    EXPECT_FALSE(csv_cdm_createTables(&driver, tables));
    EXPECT_EQ(logs.count("error: Failed to create CSV CDM table file"), 1u);
    // Creation never makes the missing directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

}  // namespace
