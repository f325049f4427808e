// A vocabulary line with a text cell its table cannot hold whole, loaded by a run into a database
// CDM, on the real binary against PostgreSQL, MariaDB and psql-odbc, with one and with four worker
// threads: a NUL byte in a code or a name would be stored cut at it (the code `Q1<NUL>X` as `Q1`,
// which a source code Q1 would then find), where a CSV target's look-ups give the line no concept.
// The load refuses the line, names and counts it, and the run ends with exit code 1; the sound
// file loads whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "automation/vocab_test_support.h"
#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::writeFile;

// The concepts 0, 1001 (with `code` and `name`) and 45000001, and 1001's "Maps to" 45000001.
void writeVocabulary(fs::path const& zip, std::string const& code, std::string const& name) {
    std::string const concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n"
        "0\tNo matching concept\tMetadata\tNone\tUndefined\t\tNo matching concept\t19700101\t20991231\t\n"
        "1001\t" +
        name + "\tMetadata\tNone\tUndefined\t\t" + code +
        "\t19700101\t20991231\t\n"
        "45000001\tstandard\tMetadata\tNone\tUndefined\tS\tS1\t19700101\t20991231\t\n";
    std::string const relationships =
        "concept_id_1\tconcept_id_2\trelationship_id\tvalid_start_date\tvalid_end_date\tinvalid_reason\n"
        "1001\t45000001\tMaps to\t19700101\t20991231\t\n";
    autotest::writeZip(zip, {{"CONCEPT.csv", concepts},
                             {"CONCEPT_RELATIONSHIP.csv", relationships},
                             {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                             {"VOCABULARY.csv",
                              "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\t"
                              "vocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                             {"CONCEPT_CLASS.csv",
                              "concept_class_id\tconcept_class_name\tconcept_class_concept_id\nUndefined\t"
                              "Undefined\t0\n"}});
}

using ServerAndWorkers = std::tuple<dbtest::Server, int>;
class VocabularyCellsProgram : public ::testing::TestWithParam<ServerAndWorkers> {};

TEST_P(VocabularyCellsProgram, ALineWithATextCellHoldingANulByteIsRefusedAndFailsTheRun) {
    auto const& [server, workers] = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    struct Case {
        char const* what;
        std::string code, name;
        std::string refused;  // the load's words for the line, or empty for a sound file
    };
    Case const cases[] = {
        {"a sound file", "Q1", "one", ""},
        {"a code holding a NUL byte", std::string("Q1\0X", 4), "one", "concept_code 'Q1\\x00X' holds a NUL byte"},
        {"a name holding a NUL byte", "Q1", std::string("one\0two", 7), "concept_name 'one\\x00two' holds a NUL byte"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        dbtest::Sandbox box(server, base, "vocabcells");
        morvane_test::RunFolder folder(autotest::personMapping(0), {{"patients.csv", "patient_id,born\n"}});
        fs::path const vocab = folder.run / "vocab";
        fs::create_directories(vocab);
        writeVocabulary(vocab / "vocabulary_download_v5_x.zip", c.code, c.name);
        std::string const quotedVocab = morvane_test::quotedForConfiguration(vocab.string() + "/");
        writeFile(folder.run / "etl.conf",
                  morvane_test::configurationText(
                      workers, morvane_test::kCsvSource,
                      std::string("driver: ") + (mysql ? "mariadb" : server.driver) +
                          " connection string: " + morvane_test::quotedForConfiguration(box.connection()),
                      "index directory: idx/") +
                      "automation { pre { create omop cdm: always populate vocabulary: always vocabulary directory: " +
                      quotedVocab + " vocabulary backup: " + quotedVocab + " } }\n");
        auto const r = folder.goAsConfigured();
        std::string const why = folder.why(r);
        long long coded = -1, concepts = -1;
        box.sql() << "SELECT COUNT(*) FROM concept WHERE concept_code = 'Q1'", soci::into(coded);
        box.sql() << "SELECT COUNT(*) FROM concept", soci::into(concepts);
        if (c.refused.empty()) {
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_EQ(coded, 1) << why;
            EXPECT_EQ(concepts, 3) << why;
            continue;
        }
        // Refused, named and counted: the table keeps the rows it had (none), no code Q1 among them.
        EXPECT_EQ(r.exitCode, 1) << why;
        EXPECT_EQ(coded, 0) << why;
        EXPECT_EQ(concepts, 0) << why;
        std::string const log = folder.log("morvane");
        EXPECT_NE(log.find("Insert failed for table 'concept': " + c.refused + ", in the line starting '1001'"),
                  std::string::npos)
            << why;
        std::size_t const counted = log.find("Table 'concept': 2 rows in ");
        ASSERT_NE(counted, std::string::npos) << why;
        EXPECT_TRUE(log.substr(counted, log.find('\n', counted) - counted).ends_with(", 1 failed")) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, VocabularyCellsProgram,
                         ::testing::Combine(::testing::ValuesIn(dbtest::kServers),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         [](::testing::TestParamInfo<ServerAndWorkers> const& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
