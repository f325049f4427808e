// Rows that name a row of their own table, into a database CDM that the run makes (its keys on), on
// the real binary against PostgreSQL and MariaDB at 1, 4 and 8 workers. Each person's 2nd and 3rd
// visit names the visit on the line before (preceding_visit_occurrence_id), as an extract sorted by
// person and date has it; a visit's 2nd and 3rd detail names the 1st as its parent and the detail
// before as the preceding one; conditions name 2nd and 3rd visits. The tables are written by several
// workers at once, in batches on sessions of their own, so a row may reach the server before the row
// it names is stored: every such row is stored all the same, and so is every row of another table
// naming it. A row naming a row its table never gets is refused and counted, as is every row naming
// that one, and the run fails.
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

MappingBuilder visitsNamingVisits() {
    MappingBuilder m = autotest::personMapping(0);
    m.source("visits.csv", {{"visit_id", "INT"}, {"person", "INT"}, {"start", "DATE"}, {"before", "INT"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_concept_id", "INTEGER", false, "SetValue(0)"},
                               {"visit_start_date", "DATE", false},
                               {"visit_end_date", "DATE", false},
                               {"visit_type_concept_id", "INTEGER", false, "SetValue(0)"},
                               {"preceding_visit_occurrence_id", "INTEGER"}});
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "person", "visit_occurrence", "person_id");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_end_date");
    m.fieldMap("visits.csv", "before", "visit_occurrence", "preceding_visit_occurrence_id");

    m.source("details.csv", {{"detail_id", "INT"},
                             {"person", "INT"},
                             {"visit", "INT"},
                             {"start", "DATE"},
                             {"parent", "INT"},
                             {"before", "INT"}});
    m.cdm("visit_detail", {{"visit_detail_id", "INTEGER", false},
                           {"person_id", "INTEGER", false},
                           {"visit_detail_concept_id", "INTEGER", false, "SetValue(0)"},
                           {"visit_detail_start_date", "DATE", false},
                           {"visit_detail_end_date", "DATE", false},
                           {"visit_detail_type_concept_id", "INTEGER", false, "SetValue(0)"},
                           {"visit_occurrence_id", "INTEGER"},
                           {"parent_visit_detail_id", "INTEGER"},
                           {"preceding_visit_detail_id", "INTEGER"}});
    m.tableMap("details.csv", "visit_detail");
    m.fieldMap("details.csv", "detail_id", "visit_detail", "visit_detail_id");
    m.fieldMap("details.csv", "person", "visit_detail", "person_id");
    m.fieldMap("details.csv", "visit", "visit_detail", "visit_occurrence_id");
    m.fieldMap("details.csv", "start", "visit_detail", "visit_detail_start_date");
    m.fieldMap("details.csv", "start", "visit_detail", "visit_detail_end_date");
    m.fieldMap("details.csv", "parent", "visit_detail", "parent_visit_detail_id");
    m.fieldMap("details.csv", "before", "visit_detail", "preceding_visit_detail_id");

    m.source("conditions.csv", {{"condition_id", "INT"}, {"person", "INT"}, {"visit", "INT"}, {"start", "DATE"}});
    m.cdm("condition_occurrence", {{"condition_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"condition_concept_id", "INTEGER", false, "SetValue(0)"},
                                   {"condition_start_date", "DATE", false},
                                   {"condition_type_concept_id", "INTEGER", false, "SetValue(0)"},
                                   {"visit_occurrence_id", "INTEGER"}});
    m.tableMap("conditions.csv", "condition_occurrence");
    m.fieldMap("conditions.csv", "condition_id", "condition_occurrence", "condition_occurrence_id");
    m.fieldMap("conditions.csv", "person", "condition_occurrence", "person_id");
    m.fieldMap("conditions.csv", "visit", "condition_occurrence", "visit_occurrence_id");
    m.fieldMap("conditions.csv", "start", "condition_occurrence", "condition_start_date");
    return m;
}

// The rows of the extract, and what of them the CDM stores.
struct Extract {
    std::map<std::string, std::string> files;
    std::map<std::string, int64_t> stored;
    std::map<std::string, int64_t> refused;
};

// `persons` persons with three visits each; every fourth person's 1st visit has three details. With
// `strays`, a visit names a visit that never comes and a visit after it names that one; a detail
// names a parent that never comes; a condition names the second stray visit.
Extract extract(int persons, bool strays) {
    std::string patients = "patient_id,born\n", visits = "visit_id,person,start,before\n";
    std::string details = "detail_id,person,visit,start,parent,before\n";
    std::string conditions = "condition_id,person,visit,start\n";
    int detail = 0, condition = 0;
    for (int p = 1; p <= persons; ++p) {
        patients += std::to_string(p) + "," + std::to_string(1930 + p % 80) + "\n";
        int const first = 3 * p - 2;
        for (int k = 0; k < 3; ++k)
            visits += std::to_string(first + k) + "," + std::to_string(p) + ",2020-0" + std::to_string(k + 1) +
                      "-15," + (k == 0 ? "" : std::to_string(first + k - 1)) + "\n";
        if (p % 4 == 1) {
            int const parent = detail + 1;
            for (int k = 0; k < 3; ++k, ++detail)
                details += std::to_string(detail + 1) + "," + std::to_string(p) + "," + std::to_string(first) +
                           ",2020-01-15," + (k == 0 ? "," : std::to_string(parent) + "," + std::to_string(detail)) +
                           "\n";
        }
        if (p % 10 == 0)
            conditions += std::to_string(++condition) + "," + std::to_string(p) + "," + std::to_string(first + 2) +
                          ",2020-03-15\n";
    }
    Extract e;
    e.stored = {{"person", persons}, {"visit_occurrence", 3 * persons}, {"visit_detail", detail},
                {"condition_occurrence", condition}};
    e.refused = {{"person", 0}, {"visit_occurrence", 0}, {"visit_detail", 0}, {"condition_occurrence", 0}};
    if (strays) {
        int const stray = 3 * persons + 1;
        // Among the first visits, so that later rows go on after them.
        visits.insert(visits.find('\n') + 1, std::to_string(stray) + ",1,2020-04-15," + std::to_string(stray + 1000) +
                                                 "\n" + std::to_string(stray + 1) + ",1,2020-05-15," +
                                                 std::to_string(stray) + "\n");
        details += std::to_string(detail + 1) + ",1,1,2020-01-15," + std::to_string(detail + 1000) + ",\n";
        conditions += std::to_string(condition + 1) + ",1," + std::to_string(stray + 1) + ",2020-05-15\n";
        e.refused = {{"person", 0}, {"visit_occurrence", 2}, {"visit_detail", 1}, {"condition_occurrence", 1}};
    }
    e.files = {{"patients.csv", patients}, {"visits.csv", visits}, {"details.csv", details},
               {"conditions.csv", conditions}};
    return e;
}

using ServerAndWorkers = std::tuple<dbtest::Server, int>;
class OwnKeyRowsProgram : public ::testing::TestWithParam<ServerAndWorkers> {};

TEST_P(OwnKeyRowsProgram, ARowNamingARowOfItsOwnTableIsStoredAtEveryWorkerCount) {
    auto const& [server, workers] = GetParam();
    DBTEST_REQUIRE(server, base);
    struct Case {
        char const* name;
        int persons;
        bool strays;
    };
    // The large extract shows the rows stored; the strays need no more than a few batches.
    for (Case const& c : {Case{"20,000 persons, 60,000 visits, 15,000 details", 20000, false},
                          Case{"rows naming rows that never come", 4000, true}}) {
        SCOPED_TRACE(c.name);
        Extract const e = extract(c.persons, c.strays);
        dbtest::Sandbox box(server, base, "ownkeys");
        morvane_test::RunFolder folder(visitsNamingVisits(), e.files);
        fs::create_directories(folder.run / "vocab");
        autotest::writeKeyedVocabulary(folder.run / "vocab" / "vocabulary_download_v5_x.zip", 3);
        writeFile(folder.run / "etl.conf",
                  morvane_test::configurationText(
                      workers, morvane_test::kCsvSource,
                      std::string("driver: ") + (dbtest::isMySql(server) ? "mariadb" : "postgresql") +
                          " connection string: " + morvane_test::quotedForConfiguration(box.connection())) +
                      "automation { pre { create omop cdm: always populate vocabulary: always vocabulary directory: " +
                      morvane_test::quotedForConfiguration((folder.run / "vocab").string() + "/") + " } }\n");
        auto count = [&](std::string const& what) {
            long long n = -1;
            box.sql() << "SELECT count(*) FROM " + what, soci::into(n);
            return n;
        };

        auto const r = folder.goAsConfigured();
        std::string const why = folder.why(r);
        ASSERT_EQ(r.exitCode, c.strays ? 1 : 0) << why;
        std::map<std::string, int64_t> stored, refused;
        for (auto const& event : r.named("table_loaded")) {
            std::string const table(event.at("table").as_string());
            stored[table] = event.at("count").as_int64();
            refused[table] = event.at("failed_inserts").as_int64();
        }
        EXPECT_EQ(stored, e.stored) << why;
        EXPECT_EQ(refused, e.refused) << why;
        std::multimap<std::string, std::string> errors;
        for (auto const& [table, rows] : e.refused)
            if (rows > 0) errors.emplace(table, "rows_refused");
        EXPECT_EQ(r.tableErrors(), errors) << why;
        // The keys were on while the rows came, and every reference is stored.
        EXPECT_EQ(count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
                        "constraint_name IN ('fpk_visit_occurrence_preceding_visit_occurrence_id', "
                        "'fpk_visit_detail_parent_visit_detail_id', 'fpk_visit_detail_preceding_visit_detail_id') "
                        "AND table_schema = " +
                        std::string(dbtest::isMySql(server) ? "DATABASE()" : "current_schema()")),
                  3);
        for (auto const& [table, stored] : e.stored) EXPECT_EQ(count(table), stored) << table;
        EXPECT_EQ(count("visit_occurrence v JOIN visit_occurrence b ON b.visit_occurrence_id = "
                        "v.preceding_visit_occurrence_id"),
                  2 * c.persons);
        EXPECT_EQ(count("visit_detail d JOIN visit_detail p ON p.visit_detail_id = d.parent_visit_detail_id JOIN "
                        "visit_detail b ON b.visit_detail_id = d.preceding_visit_detail_id"),
                  2 * e.stored.at("visit_detail") / 3);
        EXPECT_EQ(count("condition_occurrence c JOIN visit_occurrence v ON v.visit_occurrence_id = "
                        "c.visit_occurrence_id"),
                  e.stored.at("condition_occurrence"));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, OwnKeyRowsProgram,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::Values(1, 4, 8)),
                         [](::testing::TestParamInfo<ServerAndWorkers> const& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
