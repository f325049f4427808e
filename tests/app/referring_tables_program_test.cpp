// A table whose foreign keys name another table of the same run, into a database CDM that the run
// makes (its keys on), on the real binary against PostgreSQL and MariaDB. The referring table is
// far quicker to fill than the one it names: four visits against 20,000 persons, the visits naming
// the last four persons. Written side by side, the visits would reach the server before their
// persons are stored and be refused; at every worker count each visit finds its person, the run
// exits 0 and every row is stored. A visit naming a person that is not there is still refused by
// the key and counted, and fails the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "automation/vocab_test_support.h"
#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::MappingBuilder;
using morvane_test::writeFile;

constexpr int kPersons = 20000;

// person from patients.csv, and visit_occurrence from visits.csv: the visit names its person, and
// neither table looks the other up, so only the key orders them.
MappingBuilder personsAndVisits() {
    MappingBuilder m = autotest::personMapping(0);
    m.source("visits.csv", {{"visit_id", "INT"}, {"person", "INT"}, {"start", "DATE"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_concept_id", "INTEGER", false, "SetValue(0)"},
                               {"visit_start_date", "DATE", false},
                               {"visit_end_date", "DATE", false},
                               {"visit_type_concept_id", "INTEGER", false, "SetValue(0)"}});
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "person", "visit_occurrence", "person_id");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_end_date");
    return m;
}

// The persons, and four visits naming the last four of them; `stray` visits more name persons
// that are not there.
std::map<std::string, std::string> sources(int stray) {
    std::string patients = "patient_id,born\n";
    for (int id = 1; id <= kPersons; ++id) patients += std::to_string(id) + "," + std::to_string(1930 + id % 80) + "\n";
    std::string visits = "visit_id,person,start\n";
    for (int i = 0; i < 4 + stray; ++i) {
        int const person = i < 4 ? kPersons - 3 + i : kPersons + i;
        visits += std::to_string(i + 1) + "," + std::to_string(person) + ",2020-01-0" + std::to_string(i + 1) + "\n";
    }
    return {{"patients.csv", patients}, {"visits.csv", visits}};
}

using ServerAndWorkers = std::tuple<dbtest::Server, int>;
class ReferringTablesProgram : public ::testing::TestWithParam<ServerAndWorkers> {};

TEST_P(ReferringTablesProgram, ATableWritesOnlyOnceTheRowsItsKeysNameAreStored) {
    auto const& [server, workers] = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    struct Case {
        char const* name;
        int stray;  // visits naming a person that is not there: refused by the key, as ever
        int exitCode;
    };
    for (Case const& c : {Case{"every visit names a person of the run", 0, 0},
                          Case{"a visit names no person", 1, 1}}) {
        SCOPED_TRACE(c.name);
        dbtest::Sandbox box(server, base, "refkeys");
        morvane_test::RunFolder folder(personsAndVisits(), sources(c.stray));
        fs::create_directories(folder.run / "vocab");
        autotest::writeKeyedVocabulary(folder.run / "vocab" / "vocabulary_download_v5_x.zip", 3);
        writeFile(folder.run / "etl.conf",
                  morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                                  std::string("driver: ") + (mysql ? "mariadb" : "postgresql") +
                                                      " connection string: " +
                                                      morvane_test::quotedForConfiguration(box.connection())) +
                      "automation { pre { create omop cdm: always populate vocabulary: always vocabulary directory: " +
                      morvane_test::quotedForConfiguration((folder.run / "vocab").string() + "/") + " } }\n");
        auto count = [&](std::string const& what) {
            long long n = -1;
            box.sql() << "SELECT count(*) FROM " + what, soci::into(n);
            return n;
        };

        auto const r = folder.goAsConfigured();
        std::string const why = folder.why(r);
        ASSERT_EQ(r.exitCode, c.exitCode) << why;
        auto const person = r.tableLoaded("person");
        auto const visits = r.tableLoaded("visit_occurrence");
        ASSERT_TRUE(person && visits) << why;
        EXPECT_EQ(person->at("count").as_int64(), kPersons) << why;
        EXPECT_EQ(person->at("failed_inserts").as_int64(), 0) << why;
        EXPECT_EQ(visits->at("count").as_int64(), 4) << why;
        EXPECT_EQ(visits->at("failed_inserts").as_int64(), c.stray) << why;
        EXPECT_EQ(r.tableErrors(), (c.stray == 0 ? std::multimap<std::string, std::string>{}
                                                 : std::multimap<std::string, std::string>{
                                                       {"visit_occurrence", "rows_refused"}}))
            << why;
        // The keys were on while the rows came: the run made them with the CDM.
        EXPECT_EQ(count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
                        "constraint_name = 'fpk_visit_occurrence_person_id' AND table_schema = " +
                        std::string(mysql ? "DATABASE()" : "current_schema()")),
                  1);
        EXPECT_EQ(count("person"), kPersons);
        EXPECT_EQ(count("visit_occurrence v JOIN person p ON p.person_id = v.person_id WHERE p.person_id > " +
                        std::to_string(kPersons - 4)),
                  4);
        EXPECT_EQ(count("visit_occurrence"), 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ReferringTablesProgram,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::Values(1, 4, 8)),
                         [](::testing::TestParamInfo<ServerAndWorkers> const& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
