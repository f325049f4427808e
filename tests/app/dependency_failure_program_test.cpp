// On the real binary: a CDM table that another one needs (a GetCDMValue look-up, a DependOn) fails
// while its source is read, after many of its rows were mapped. The tables that need it do not run
// on its partial rows: each ends with a table_error of kind dependency_check naming it, writes no
// row, and the run exits with 1. A table that needs nothing of it loads in full. With one and four
// worker threads, under a timeout; a sanitizer report fails the run.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "app/unreadable_source_support.h"
#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;

constexpr int kPatients = 2000;
// The read of visits fails well past the server cursor's first 10,000-row page: a third of the
// visits have been mapped (and could be looked up) by then.
constexpr int kVisits = 30000;
constexpr int kUnreadableVisit = 10001;

// person from patients; visit_occurrence from visits, which fails mid-read; visit_detail looks its
// visit up in visit_occurrence; observation waits for visit_occurrence through DependOn.
MappingBuilder dependentsMapping() {
    MappingBuilder m;
    m.source("patients", {{"patient_id", "INT"}});
    m.source("visits", {{"visit_id", "INT"}, {"patient_id", "INT"}});
    m.source("details", {{"detail_id", "INT"}, {"visit_id", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER", false}});
    m.tableMap("patients", "person");
    m.fieldMap("patients", "patient_id", "person", "person_id");
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.tableMap("visits", "visit_occurrence");
    m.fieldMap("visits", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits", "patient_id", "visit_occurrence", "person_id");
    m.cdm("visit_detail", {{"visit_detail_id", "INTEGER", false}, {"visit_occurrence_id", "INTEGER", false}});
    m.tableMap("details", "visit_detail");
    m.fieldMap("details", "detail_id", "visit_detail", "visit_detail_id");
    m.fieldMap("details", "visit_id", "visit_detail", "visit_occurrence_id",
               "GetCDMValue(@visit_occurrence:visit_occurrence_id, [:visit_occurrence_id], [:visit_id])");
    m.cdm("observation", {{"observation_id", "INTEGER", false}}, "DependOn(@visit_occurrence)");
    m.tableMap("patients", "observation");
    m.fieldMap("patients", "patient_id", "observation", "observation_id");
    return m;
}

TEST(DependencyFailureProgramServer, ATableThatNeedsOneThatFailedMidReadFailsItsDependencyCheck) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    dbtest::Sandbox source(dbtest::kServers[0], pg, "depfail");
    source.sql() << "CREATE TABLE patients AS SELECT g AS patient_id FROM generate_series(1, " +
                        std::to_string(kPatients) + ") AS g";
    source.sql() << "CREATE TABLE visit_rows AS SELECT g AS visit_id, g % " + std::to_string(kPatients) +
                        " + 1 AS patient_id FROM generate_series(1, " + std::to_string(kVisits) + ") AS g";
    morvane_test::makeUnreadableFunction(source, kUnreadableVisit);
    source.sql() << "CREATE VIEW visits AS SELECT unreadable(visit_id) AS visit_id, patient_id FROM visit_rows";
    // Every detail names a visit read before the failure: a look-up into the partial table would
    // find them all.
    source.sql() << "CREATE TABLE details AS SELECT g AS detail_id, g AS visit_id FROM generate_series(1, 5000) AS g";

    Lines person = {"person_id"};
    for (int p = 1; p <= kPatients; ++p) person.push_back(std::to_string(p));
    std::sort(person.begin() + 1, person.end());

    const MappingBuilder m = dependentsMapping();
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {});
        const RunOutcome r = morvane_test::runLoadingOnlyPerson(folder, source, workers, kPatients, person);
        EXPECT_EQ(r.tableErrors(), (std::multimap<std::string, std::string>{{"observation", "dependency_check"},
                                                                             {"visit_detail", "dependency_check"},
                                                                             {"visit_occurrence", "source_read"}}))
            << r.why;
        for (const auto& e : r.named("table_error")) {
            const std::string table(e.at("table").as_string());
            if (table == "visit_occurrence") continue;
            EXPECT_NE(std::string(e.at("message").as_string()).find("visit_occurrence"), std::string::npos)
                << table << ": " << boost::json::serialize(e);
        }
        // No row of a table that could not be filled from what it needs.
        EXPECT_EQ(folder.rows("visit_detail").size(), 1u) << r.why;
        EXPECT_EQ(folder.rows("observation").size(), 1u) << r.why;
        EXPECT_NE(folder.failureLine().find("visit_occurrence"), std::string::npos) << folder.failureLine();
    }
}

}  // namespace
