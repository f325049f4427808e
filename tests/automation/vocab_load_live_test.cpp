// A vocabulary zip loaded through the whole loader into a live CDM database: the rows it stores,
// the rows it refuses and counts, a name beyond Latin-1 on a MariaDB database and client whose
// default character set is latin1, and the table_error event of a table with refused rows; of two
// zips the first by name, its CONCEPT.csv starting with a byte-order mark.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/structured_log.h"
#include "automation/automation_test_support.h"
#include "automation/vocab_tasks.h"
#include "automation/vocab_test_support.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_tasks.h"
#include "cdm/mariadb_cdm.h"
#include "cdm/psql_cdm.h"
#include "drivers/database_driver.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

namespace {

class VocabLoadLive : public ::testing::TestWithParam<dbtest::Server> {
protected:
    void TearDown() override {
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();
    }
};

TEST_P(VocabLoadLive, WholeRowsLoadAndEveryRefusedLineIsCountedOnce) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    // Before any thread starts: the environment is read by the events' switch.
    setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    // latin1 is a common server default; it has no room for 中.
    dbtest::Sandbox sandbox(server, base, "vocab", "latin1");
    // And a client library whose own default is latin1, as many are.
    std::string const connection = sandbox.connection() + (mysql ? " charset=latin1" : "");
    autotest::TestDatabase db("CDMV5.4", server.driver, connection);
    ThreadManager manager(2);
    manager.initConnectionPool(server.driver, connection, 1);
    DatabaseDriver driver(db, manager);
    CDMTasks tasks(&driver, mysql ? CDM_MARIADB : CDM_POSTGRESQL, CDM_V5_4);
    CDMTablesPart conceptOnly(
        CDMTables::getInstance(CDM_V5_4), [](CDM_Table const& t) { return t.name == "concept"; },
        [](CDM_Constraint const&) { return false; }, [](CDM_Index const&) { return false; });
    dbtest::LogCapture logs;
    ASSERT_TRUE(mysql ? mariadb_cdm_createTables(&driver, conceptOnly) : psql_cdm_createTables(&driver, conceptOnly))
        << logs.all();

    std::string const name = "utf8 \xC3\xA9 \xC3\xBC \xE4\xB8\xAD";  // utf8 é ü 中
    std::string const tail = "\tDrug\tRxNorm\tIngredient\tS\tc\t";
    std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    concepts += "1\t" + name + tail + "20240229\t20991231\t\n";
    concepts += "2\tFeb 31" + tail + "20240231\t20991231\t\n";
    concepts += "3\tNo domain\tRxNorm\tIngredient\tS\tc\t20240101\t20991231\t\n";
    concepts += "4\t" + std::string(300000, 'x') + tail + "20240101\t20991231\t\n";
    concepts += "5\tFine" + tail + "20240101\t20991231\t\n";
    morvane_test::TempDir dir;
    autotest::writeZip(dir / "v.zip", {{"CONCEPT.csv", concepts}});

    VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
    ::testing::internal::CaptureStdout();
    bool const loaded = loader.loadFromZip((dir / "v.zip").string());
    std::string const events = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(loaded);
    EXPECT_EQ(loader.getTotalRows(), 2);
    EXPECT_EQ(loader.getFailedRows(), 3) << logs.all();
    std::vector<std::string> stored;
    soci::rowset<soci::row> rows =
        (sandbox.sql().prepare << "SELECT concept_id, concept_name, CHAR_LENGTH(concept_name), "
                                  "CAST(valid_start_date AS CHAR(10)) FROM concept ORDER BY concept_id");
    // The integer types differ between the servers.
    auto integer = [](soci::row const& row, std::size_t i) -> long long {
        switch (row.get_properties(i).get_data_type()) {
            case soci::dt_long_long:
                return row.get<long long>(i);
            case soci::dt_unsigned_long_long:
                return static_cast<long long>(row.get<unsigned long long>(i));
            default:
                return row.get<int>(i);
        }
    };
    for (soci::row const& row : rows)
        stored.push_back(std::to_string(integer(row, 0)) + "|" + row.get<std::string>(1) + "|" +
                         std::to_string(integer(row, 2)) + "|" + row.get<std::string>(3));
    EXPECT_EQ(stored, (std::vector<std::string>{"1|" + name + "|10|2024-02-29", "5|Fine|4|2024-01-01"}));
    EXPECT_NE(events.find("\"event\":\"table_error\",\"ts\":"), std::string::npos) << events;
    EXPECT_NE(events.find("\"table\":\"concept\",\"kind\":\"rows_refused\",\"message\":\"3 row(s) of the vocabulary "
                          "entry CONCEPT.csv refused\""),
              std::string::npos)
        << events;
}

// Of two zips in the vocabulary folder the first by name is loaded, whichever the folder lists
// first, and the log says which; its CONCEPT.csv starts with a byte-order mark and loads whole.
TEST_P(VocabLoadLive, TheFirstZipByNameLoadsAndAByteOrderMarkIsSkipped) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    std::string const header =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    auto concepts = [&](std::string const& id, std::string const& name) {
        return "\xEF\xBB\xBF" + header + id + "\t" + name + "\tDrug\tRxNorm\tIngredient\tS\tc\t20240101\t20991231\t\n";
    };
    // Written in both orders, so that the folder's own order cannot choose.
    for (bool laterFirst : {true, false}) {
        SCOPED_TRACE(laterFirst ? "the later name written first" : "the earlier name written first");
        dbtest::Sandbox sandbox(server, base, "vocab");
        autotest::TestDatabase db("CDMV5.4", server.driver, sandbox.connection());
        ThreadManager manager(2);
        manager.initConnectionPool(server.driver, sandbox.connection(), 1);
        DatabaseDriver driver(db, manager);
        CDMTasks tasks(&driver, mysql ? CDM_MARIADB : CDM_POSTGRESQL, CDM_V5_4);
        CDMTablesPart conceptOnly(
            CDMTables::getInstance(CDM_V5_4), [](CDM_Table const& t) { return t.name == "concept"; },
            [](CDM_Constraint const&) { return false; }, [](CDM_Index const&) { return false; });
        dbtest::LogCapture logs;
        ASSERT_TRUE(mysql ? mariadb_cdm_createTables(&driver, conceptOnly) : psql_cdm_createTables(&driver, conceptOnly))
            << logs.all();
        morvane_test::TempDir dir;
        std::filesystem::create_directory(dir / "vocab");
        std::filesystem::path const earlier = dir / "vocab" / "vocabulary_download_v5_2024.zip";
        std::filesystem::path const later = dir / "vocab" / "vocabulary_download_v5_2025.zip";
        for (bool writeLater : {laterFirst, !laterFirst}) {
            if (writeLater) autotest::writeZip(later, {{"CONCEPT.csv", concepts("8", "Later")}});
            else autotest::writeZip(earlier, {{"CONCEPT.csv", concepts("7", "Earlier")}});
        }
        VocabTasks vocabulary(&driver, tasks, manager);
        ASSERT_TRUE(vocabulary.setVocabDirectory((dir / "vocab").string(), "", CDM_V5_4, true)) << logs.all();
        EXPECT_TRUE(vocabulary.fillVocabTables(false)) << logs.all();
        EXPECT_EQ(logs.count("warning: Multiple vocabulary files were present in " + (dir / "vocab").string() +
                             " (vocabulary_download_v5_2024.zip, vocabulary_download_v5_2025.zip): "
                             "vocabulary_download_v5_2024.zip is loaded, the first by name"),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("info: Loading the vocabulary file " + earlier.string()), 1u) << logs.all();
        std::vector<std::string> stored;
        soci::rowset<soci::row> rows =
            (sandbox.sql().prepare << std::string("SELECT CONCAT(CAST(concept_id AS ") + (mysql ? "CHAR" : "VARCHAR") +
                                          "), '|', concept_name) FROM concept");
        for (soci::row const& row : rows) stored.push_back(row.get<std::string>(0));
        EXPECT_EQ(stored, (std::vector<std::string>{"7|Earlier"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, VocabLoadLive, ::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                         dbtest::serverName);

}  // namespace
