// On the real binary: a CDM table whose source cannot be read (with or without First/Last filters)
// fails alone. The run goes on with the other tables, completes them, names the table in its last
// log line, reports a table_error for it and exits with 1. A table the document does not map is
// no failure at all. Runs are bounded by a timeout, and a sanitizer report fails them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/unreadable_source_support.h"
#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::linesOf;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;

// The lines of `log` that name `word`.
Lines linesNaming(const std::string& log, const std::string& word) {
    Lines found;
    for (const std::string& line : linesOf(log))
        if (line.find(word) != std::string::npos) found.push_back(line);
    return found;
}

// --- a source that cannot be read ---------------------------------------------------------------

constexpr int kPatients = 20000;
// Past the first 10,000-row page of the server's cursor, so that rows of the failing table reach
// its writer before the read fails.
constexpr int kVisits = 30000;
constexpr int kUnreadableVisit = 25000;

// person from every patient; visit_occurrence from the visits, read through `visitFilter`.
MappingBuilder unreadableVisitsMapping(const std::string& visitFilter) {
    MappingBuilder m;
    m.source("patients", {{"patient_id", "INT"}, {"patient_code", "VARCHAR"}});
    m.source("visits", {{"visit_id", "INT"}, {"patient_id", "INT"}, {"visit_date", "DATE"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}});
    m.tableMap("patients", "person");
    m.fieldMap("patients", "patient_id", "person", "person_id");
    m.fieldMap("patients", "patient_code", "person", "person_source_value");
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_start_date", "DATE", false}});
    m.tableMap("visits", "visit_occurrence", visitFilter);
    m.fieldMap("visits", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits", "patient_id", "visit_occurrence", "person_id");
    m.fieldMap("visits", "visit_date", "visit_occurrence", "visit_start_date");
    return m;
}

// Filtered, the source is read whole before any row is delivered; unfiltered, by a reader task.
const char* const kVisitFilters[] = {"Last([:patient_id], [:visit_date])", "First([:patient_id], [:visit_id])", ""};
const char* const kVisitFilterNames[] = {"Last", "First", "Unfiltered"};
constexpr int kFailingReadWorkers[] = {1, 2, 4};

// One filter at one worker count, each a test of its own so that each test stays short under the
// sanitizers.
using FailingReadParam = std::tuple<std::size_t, int>;
using TableFailureProgramServerEachFilter = ::testing::TestWithParam<FailingReadParam>;
INSTANTIATE_TEST_SUITE_P(Filters, TableFailureProgramServerEachFilter,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(kVisitFilters)),
                                            ::testing::ValuesIn(kFailingReadWorkers)),
                         [](const ::testing::TestParamInfo<FailingReadParam>& info) {
                             return std::string(kVisitFilterNames[std::get<0>(info.param)]) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

TEST_P(TableFailureProgramServerEachFilter, ASourceThatFailsMidReadFailsOnlyItsTable) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    dbtest::Sandbox source(dbtest::kServers[0], pg, "unreadable");
    source.sql() << "CREATE TABLE patients AS SELECT g AS patient_id, CAST('P' || g AS varchar(20)) AS patient_code "
                    "FROM generate_series(1, " + std::to_string(kPatients) + ") AS g";
    // The server fails the read at the 25,000th visit, every time.
    source.sql() << "CREATE TABLE visit_rows AS SELECT g AS visit_id, g % 50 + 1 AS patient_id, "
                    "DATE '2020-01-01' + g % 300 AS visit_date FROM generate_series(1, " + std::to_string(kVisits) +
                        ") AS g";
    morvane_test::makeUnreadableFunction(source, kUnreadableVisit);
    source.sql() << "CREATE VIEW visits AS SELECT unreadable(visit_id) AS visit_id, patient_id, visit_date "
                    "FROM visit_rows";

    Lines person = {"person_id,person_source_value"};
    for (int p = 1; p <= kPatients; ++p) person.push_back(std::to_string(p) + ",\"P" + std::to_string(p) + "\"");
    std::sort(person.begin() + 1, person.end());

    const char* filter = kVisitFilters[std::get<0>(GetParam())];
    const int workers = std::get<1>(GetParam());
    const MappingBuilder m = unreadableVisitsMapping(filter);
    RunFolder folder(m, {});
    const RunOutcome r = morvane_test::runLoadingOnlyPerson(folder, source, workers, kPatients, person);
    const auto errors = r.named("table_error");
    ASSERT_EQ(errors.size(), 1u) << r.why;
    EXPECT_EQ(errors[0].at("table").as_string(), "visit_occurrence") << r.why;
    EXPECT_EQ(errors[0].at("kind").as_string(), "source_read") << r.why;
    EXPECT_NE(std::string(errors[0].at("message").as_string())
                  .find("visit " + std::to_string(kUnreadableVisit) + " cannot be read"),
              std::string::npos)
        << r.why;
    EXPECT_NE(folder.failureLine().find("table visit_occurrence"), std::string::npos) << folder.failureLine();
    EXPECT_TRUE(linesNaming(folder.log("morvane"), "[critical]").empty()) << r.why;
}

// --- a table the document does not map ----------------------------------------------------------

// A mapping document lists every CDM table, most of them unmapped. Here observation_period has
// mandatory fields and neither arrow nor logic, and death has logic for one mandatory field and
// no arrow. Each is left out with one info line, and the run succeeds.
TEST(TableFailureProgram, ATableTheDocumentDoesNotMapIsLeftOutQuietly) {
    MappingBuilder m;
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.derivedTables({"observation_period"});
    m.cdm("death", {{"person_id", "INTEGER", false}, {"death_type_concept_id", "INTEGER", false, "SetValue(32817)"}});
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"visits.csv", "visit_id,patient_id\n10,1\n11,1\n12,2\n"}});
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"visit_occurrence", 3}})) << r.why;
        EXPECT_EQ(folder.rows("visit_occurrence"), (Lines{"person_id,visit_occurrence_id", "1,10", "1,11", "2,12"}))
            << r.why;
        const std::string logs = folder.logs();
        EXPECT_TRUE(linesNaming(logs, "[error]").empty()) << logs;
        EXPECT_TRUE(linesNaming(logs, "[critical]").empty()) << logs;
        for (const char* table : {"observation_period", "death"}) {
            const Lines unmapped = linesNaming(folder.log("morvane"), table);
            ASSERT_EQ(unmapped.size(), 1u) << table << "\n" << logs;
            EXPECT_NE(unmapped[0].find("[info]"), std::string::npos) << unmapped[0];
        }
    }
}

}  // namespace
