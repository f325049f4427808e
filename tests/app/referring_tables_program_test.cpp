// A table whose foreign keys name another table of the same run, into a database CDM that the run
// makes (its keys on), on the real binary against PostgreSQL and MariaDB. The referring table is
// far quicker to fill than the one it names: four visits against 20,000 persons, the visits naming
// the last four persons. Written side by side, the visits would reach the server before their
// persons are stored and be refused; at every worker count each visit finds its person, the run
// exits 0 and every row is stored. A visit naming a person that is not there is still refused by
// the key and counted, and fails the run. So does a table filled through a nested join wait for the
// tables its keys name, and the tables naming it for it.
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

// A run into the sandbox's CDM, which the run makes anew with a small vocabulary: its foreign
// keys are on while the rows come.
void configureMadeCdm(morvane_test::RunFolder const& folder, dbtest::Server const& server, dbtest::Sandbox const& box,
                      int workers) {
    fs::create_directories(folder.run / "vocab");
    autotest::writeKeyedVocabulary(folder.run / "vocab" / "vocabulary_download_v5_x.zip", 3);
    writeFile(folder.run / "etl.conf",
              morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                              std::string("driver: ") + (dbtest::isMySql(server) ? "mariadb" : "postgresql") +
                                                  " connection string: " +
                                                  morvane_test::quotedForConfiguration(box.connection())) +
                  "automation { pre { create omop cdm: always populate vocabulary: always vocabulary directory: " +
                  morvane_test::quotedForConfiguration((folder.run / "vocab").string() + "/") + " } }\n");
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
        configureMadeCdm(folder, server, box, workers);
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

// visit_occurrence filled through a nested join (visits with their patients, then with their
// sites), and condition_occurrence naming the last visits. Keys order care_site and person before
// the visits, and the visits before the conditions; the join's entries wait as a single table's do.
MappingBuilder visitsThroughANestedJoin() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"born", "INT"}, {"gender", "VARCHAR"}});
    m.source("sites.csv", {{"site_id", "INT"}, {"site_name", "VARCHAR"}});
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}, {"site_id", "INT"}, {"start", "DATE"}});
    m.source("conditions.csv", {{"condition_id", "INT"}, {"patient_id", "INT"}, {"visit_id", "INT"}, {"start", "DATE"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"gender_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"year_of_birth", "INTEGER", false},
                     {"race_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "born", "person", "year_of_birth");
    m.cdm("care_site", {{"care_site_id", "INTEGER", false}, {"care_site_name", "VARCHAR"}});
    m.tableMap("sites.csv", "care_site");
    m.fieldMap("sites.csv", "site_id", "care_site", "care_site_id");
    m.fieldMap("sites.csv", "site_name", "care_site", "care_site_name");
    m.cdm("visit_occurrence",
          {{"visit_occurrence_id", "INTEGER", false},
           {"person_id", "INTEGER", false},
           {"visit_concept_id", "INTEGER", false, "SetValue(0)"},
           {"visit_start_date", "DATE", false},
           {"visit_end_date", "DATE", false},
           {"visit_type_concept_id", "INTEGER", false, "SetValue(0)"},
           {"care_site_id", "INTEGER"},
           {"visit_source_value", "VARCHAR"},
           {"admitted_from_source_value", "VARCHAR"}},
          "Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id], \"vp\")\n"
          "Join(@vp, @sites.csv, [:site_id], [:site_id])");
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
    m.fieldMap("visits.csv", "site_id", "visit_occurrence", "care_site_id");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_end_date");
    m.tableMap("patients.csv", "visit_occurrence");
    m.fieldMap("patients.csv", "gender", "visit_occurrence", "visit_source_value");
    m.tableMap("sites.csv", "visit_occurrence");
    m.fieldMap("sites.csv", "site_name", "visit_occurrence", "admitted_from_source_value");
    m.cdm("condition_occurrence", {{"condition_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"condition_concept_id", "INTEGER", false, "SetValue(0)"},
                                   {"condition_start_date", "DATE", false},
                                   {"condition_type_concept_id", "INTEGER", false, "SetValue(0)"},
                                   {"visit_occurrence_id", "INTEGER"}});
    m.tableMap("conditions.csv", "condition_occurrence");
    m.fieldMap("conditions.csv", "condition_id", "condition_occurrence", "condition_occurrence_id");
    m.fieldMap("conditions.csv", "patient_id", "condition_occurrence", "person_id");
    m.fieldMap("conditions.csv", "visit_id", "condition_occurrence", "visit_occurrence_id");
    m.fieldMap("conditions.csv", "start", "condition_occurrence", "condition_start_date");
    return m;
}

TEST_P(ReferringTablesProgram, ATableNamingOneFilledThroughANestedJoinWritesOnceThatOneIsStored) {
    auto const& [server, workers] = GetParam();
    DBTEST_REQUIRE(server, base);
    constexpr int kVisits = 2000;
    std::string patients = "patient_id,born,gender\n", visits = "visit_id,patient_id,site_id,start\n";
    for (int id = 1; id <= kVisits; ++id) {
        patients += std::to_string(id) + ",19" + std::to_string(40 + id % 50) + "," + (id % 2 ? "F" : "M") + "\n";
        visits += std::to_string(id) + "," + std::to_string(id) + "," + std::to_string(100 + id % 2) + ",2020-01-01\n";
    }
    std::string conditions = "condition_id,patient_id,visit_id,start\n";
    for (int id = kVisits - 3; id <= kVisits; ++id)
        conditions += std::to_string(id) + "," + std::to_string(id) + "," + std::to_string(id) + ",2020-01-01\n";
    dbtest::Sandbox box(server, base, "refjoin");
    morvane_test::RunFolder folder(visitsThroughANestedJoin(), {{"patients.csv", patients},
                                                                {"sites.csv", "site_id,site_name\n100,North\n101,South\n"},
                                                                {"visits.csv", visits},
                                                                {"conditions.csv", conditions}});
    configureMadeCdm(folder, server, box, workers);

    auto const r = folder.goAsConfigured();
    std::string const why = folder.why(r);
    ASSERT_EQ(r.exitCode, 0) << why;
    EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", kVisits},
                                                                {"care_site", 2},
                                                                {"visit_occurrence", kVisits},
                                                                {"condition_occurrence", 4}}))
        << why;
    EXPECT_TRUE(r.tableErrors().empty()) << why;
}

INSTANTIATE_TEST_SUITE_P(Servers, ReferringTablesProgram,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::Values(1, 4, 8)),
                         [](::testing::TestParamInfo<ServerAndWorkers> const& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
