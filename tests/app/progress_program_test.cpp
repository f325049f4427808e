// The progress the real binary reports while one large table fills, a second fills beside it and a
// third waits for the first: each table_progress event names a table that is at work at that time,
// with its own count and a rate drawn from that count alone (a report that named only the table
// started last, or took the rate from a count reset in between, fails here with four workers).
// With one and with four worker threads, under a timeout, and a short monitor period, so that the
// reports come while the tables fill however fast the build is.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/each_worker_count.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;

// The monitor's period for these runs, far below the time any build takes to fill person: a rate
// is the rows counted since the previous report over it.
constexpr int64_t kPeriodMs = 10;
// person fills for many periods whatever the build, observation beside it, and visit_occurrence
// once person is complete.
constexpr int kPeople = 200000;
constexpr int kObservations = 100000;
constexpr int kVisits = 50000;

// person from a large people.csv; observation from observations.csv, which needs nothing and fills
// beside person on several workers; visit_occurrence looks its person up, so it waits for person.
MappingBuilder waitingMapping() {
    MappingBuilder m;
    m.source("people.csv", {{"person_id", "INT"}, {"person_code", "VARCHAR"}});
    m.source("visits.csv", {{"visit_id", "INT"}, {"person_code", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}});
    m.tableMap("people.csv", "person");
    m.fieldMap("people.csv", "person_id", "person", "person_id");
    m.fieldMap("people.csv", "person_code", "person", "person_source_value");
    m.source("observations.csv", {{"observation_id", "INT"}, {"code", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false}, {"observation_source_value", "VARCHAR"}});
    m.tableMap("observations.csv", "observation");
    m.fieldMap("observations.csv", "observation_id", "observation", "observation_id");
    m.fieldMap("observations.csv", "code", "observation", "observation_source_value");
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "person_code", "visit_occurrence", "person_id",
               "GetCDMValue(@person:person_id, [:person_source_value], [:person_code])");
    return m;
}

std::map<std::string, std::string> waitingSources() {
    std::string people = "person_id,person_code\n";
    for (int p = 1; p <= kPeople; ++p) people += std::to_string(p) + ",P" + std::to_string(p) + "\n";
    std::string visits = "visit_id,person_code\n";
    for (int v = 1; v <= kVisits; ++v) visits += std::to_string(v) + ",P" + std::to_string(v * 997 % kPeople + 1) + "\n";
    std::string observations = "observation_id,code\n";
    for (int o = 1; o <= kObservations; ++o) observations += std::to_string(o) + ",O" + std::to_string(o % 311) + "\n";
    return {{"people.csv", people}, {"observations.csv", observations}, {"visits.csv", visits}};
}

std::string text(const boost::json::object& event, const char* key) { return std::string(event.at(key).as_string()); }

// Each worker count a test of its own, so that each test stays short under the sanitizers.
using ProgressProgram = morvane_test::EachWorkerCount;
INSTANTIATE_TEST_SUITE_P(WorkerCounts, ProgressProgram, ::testing::ValuesIn(kWorkerCounts),
                         morvane_test::workerCountName);

TEST_P(ProgressProgram, EachProgressEventNamesATableAtWorkWithItsOwnCountAndRate) {
    const MappingBuilder m = waitingMapping();
    const auto sources = waitingSources();
    // Reports made while person filled.
    int personFilling = 0;
    const int workers = GetParam();
    RunFolder folder(m, sources);
    morvane_test::writeFile(folder.run / "etl.conf",
                            morvane_test::configurationText(workers, morvane_test::kCsvSource, morvane_test::kCsvTarget,
                                                            "index directory: idx/"));
    morvane_test::RunOptions options;
    options.shellSetup = "export MORVANE_PROGRESS_PERIOD_MS=" + std::to_string(kPeriodMs);
    const RunOutcome r = folder.goAsConfigured(options);
    ASSERT_EQ(r.exitCode, 0) << r.why;
    const std::map<std::string, int64_t> counts = {
        {"person", kPeople}, {"observation", kObservations}, {"visit_occurrence", kVisits}};
    EXPECT_EQ(r.loadedCounts(), counts) << r.why;

    // Walk the events in order: a table is at work from the start until its table_loaded.
    std::map<std::string, bool> loaded;
    // (table, state) -> rows of its previous report.
    std::map<std::pair<std::string, std::string>, int64_t> previous;
    for (const auto& e : r.events) {
        const std::string event = text(e, "event");
        if (event == "table_loaded") loaded[text(e, "table")] = true;
        if (event != "table_progress") continue;
        const std::string table = text(e, "table");
        const std::string state = text(e, "state");
        const int64_t rows = e.at("rows_so_far").as_int64();
        const int64_t rate = e.at("rate_hint").as_int64();
        const std::string line = boost::json::serialize(e);
        EXPECT_FALSE(loaded[table]) << "reported after it was loaded: " << line;
        // visit_occurrence waits for every person row: nothing of it can be at work before.
        if (table == "visit_occurrence") {
            EXPECT_TRUE(loaded["person"]) << "reported while waiting: " << line;
        }
        if (state == "Mapping") {
            EXPECT_LE(rows, counts.at(table)) << line;
            if (table == "person") ++personFilling;
        }
        // The rate comes from this step's own counter: the rows it counted since its previous
        // report (or since it was shown) over the period.
        const auto last = previous.try_emplace({table, state}, 0).first;
        EXPECT_GE(rows, last->second) << line;
        EXPECT_EQ(rate, (rows - last->second) * 1000 / kPeriodMs) << line;
        last->second = rows;
    }
    // Without a report during the fill the checks above saw nothing: person must outlast a period
    // on one worker, where it fills for longest (on four it may fill between two reports).
    if (workers == 1) {
        EXPECT_GE(personFilling, 1) << "person filled between two reports";
    }
}

}  // namespace
