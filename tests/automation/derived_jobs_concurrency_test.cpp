// The database jobs with many persons and several workers at once: every person handled once,
// every row id handed out once, every pooled session given back.
#include <gtest/gtest.h>

#include <set>

#include "automation/era_condition_task.h"
#include "automation/observation_period_task.h"
#include "automation/preceding_visit_task.h"
#include "derived_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using namespace derivedtest;

namespace {

// One instance per server in dbtest::kServers; each test skips when that server's environment
// variable is unset.
class DerivedJobsConcurrency : public ::testing::TestWithParam<dbtest::Server> {};

TEST_P(DerivedJobsConcurrency, ManyPersonsOnSharedWorkersAndWriter) {
    auto connection = morvane_test::serverConnection(GetParam().env);
    if (!connection) GTEST_SKIP() << "no test server: set " << GetParam().env << " (scripts/test starts one)";
    dbtest::LogCapture log;
    dbtest::Sandbox box(GetParam(), *connection, "derivedconc");
    createCdmTables(box, {"condition_occurrence", "condition_era", "visit_occurrence"});
    constexpr int kPersons = 1500;
    std::string conditions, visits;
    for (int p = 1; p <= kPersons; ++p) {
        // Two concepts, the second with two eras: three eras per person.
        for (auto const& [row, conceptId, startDay] :
             std::vector<std::tuple<int, int, int>>{{0, 100, 0}, {1, 200, 0}, {2, 200, 90}}) {
            if (!conditions.empty()) conditions += ",";
            // Occurrence and visit ids are p * 3 + row, unique across persons because row < 3:
            // person 1 takes 3 to 5, person 2 takes 6 to 8.
            conditions += "(" + std::to_string(p * 3 + row) + "," + std::to_string(p) + "," +
                          std::to_string(conceptId) + ",'" + dayText(startDay) + "','" + dayText(startDay + 2) + "')";
            if (!visits.empty()) visits += ",";
            // The visits start on days 0, 1 and 90, so each person's three visits have a strict
            // order.
            visits += "(" + std::to_string(p * 3 + row) + "," + std::to_string(p) + ",'" + dayText(startDay + row) +
                      "')";
        }
    }
    // Each table is filled with one multi-row INSERT.
    box.sql() << "INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
                 "condition_start_date, condition_end_date) VALUES " + conditions;
    box.sql() << "INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date) VALUES " + visits;

    CdmDatabase db(GetParam().driver, box.connection(), {"condition_occurrence", "condition_era", "visit_occurrence"},
                   CDM_V5_4, 4);
    ThreadManager threads(4);
    // The transformation cached every person, some twice.
    for (int p = kPersons; p >= 1; --p) threads.cachePersonId(p);
    for (int p = 1; p <= 10; ++p) threads.cachePersonId(p);

    ConditionEraTask eras(db, nullptr, threads, nullptr);
    ASSERT_TRUE(eras.execute()) << log.all();
    // Three eras per person: 1500 persons give 4500 ids handed out.
    EXPECT_EQ(eras.getNextId() - 1, 3 * kPersons);
    std::set<long long> ids;
    long long count = 0;
    {
        soci::rowset<soci::row> rows = (box.sql().prepare << "SELECT condition_era_id FROM condition_era");
        for (soci::row const& row : rows) {
            ids.insert(derived::rowInteger(row, 0));
            ++count;
        }
    }
    // The row count, the distinct ids and the largest id all equal 4500, so the ids run 1 to 4500
    // with no duplicate and no gap.
    EXPECT_EQ(count, 3 * kPersons);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(3 * kPersons));
    EXPECT_EQ(*ids.rbegin(), 3 * kPersons);

    PrecedingVisitTask visitsTask(db, nullptr, threads, PrecedingVisitTask::OCCURRENCE);
    ASSERT_TRUE(visitsTask.execute()) << log.all();
    long long filled = -1;
    box.sql() << "SELECT COUNT(*) FROM visit_occurrence WHERE preceding_visit_occurrence_id IS NOT NULL",
        soci::into(filled);
    // Each person's first visit has no predecessor, so two of the three visits get one: 3000 in
    // all.
    EXPECT_EQ(filled, 2 * kPersons);
    // Every pooled session came back: all four can be taken at once.
    std::vector<ThreadManager::SessionGuard> held;
    // Borrowing all four sessions at once succeeds only if every worker returned its own. held
    // keeps them out until the test ends.
    for (int i = 0; i < 4; ++i) held.push_back(threads.borrowSession());
    for (auto const& s : held) EXPECT_TRUE(s);
}

// Observation periods read once and written by several workers, each taking runs of persons off
// the queue: every person gets one row, every id is handed out once.
TEST_P(DerivedJobsConcurrency, ObservationPeriodsOfManyPersonsOnSharedWorkers) {
    auto connection = morvane_test::serverConnection(GetParam().env);
    if (!connection) GTEST_SKIP() << "no test server: set " << GetParam().env << " (scripts/test starts one)";
    dbtest::LogCapture log;
    dbtest::Sandbox box(GetParam(), *connection, "derivedconc");
    std::vector<std::string> const tables = {"visit_occurrence", "condition_occurrence", "drug_exposure",
                                             "procedure_occurrence", "device_exposure", "measurement",
                                             "observation", "observation_period"};
    createCdmTables(box, tables);
    constexpr int kPersons = 3500;
    std::string visits;
    // One visit per person, on day p % 100, so each person's period is that single day.
    for (int p = 1; p <= kPersons; ++p)
        visits += std::string(visits.empty() ? "" : ",") + "(" + std::to_string(p) + "," + std::to_string(p) + ",'" +
                  dayText(p % 100) + "')";
    box.sql() << "INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date) VALUES " + visits;

    CdmDatabase db(GetParam().driver, box.connection(), tables, CDM_V5_4, 4);
    ThreadManager threads(4);
    ObservationPeriodTask periods(db, nullptr, threads, nullptr);
    ASSERT_TRUE(periods.execute()) << log.all();
    // One period per person: 3500 ids handed out.
    EXPECT_EQ(periods.getNextId() - 1, kPersons);
    std::set<long long> ids, persons;
    {
        soci::rowset<soci::row> rows =
            (box.sql().prepare << "SELECT observation_period_id, person_id FROM observation_period");
        for (soci::row const& row : rows) {
            ids.insert(derived::rowInteger(row, 0));
            persons.insert(derived::rowInteger(row, 1));
        }
    }
    // Both sets hold 3500 entries and the largest id is 3500: every person has a row, and the ids
    // run 1 to 3500 without repeats.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPersons));
    EXPECT_EQ(persons.size(), static_cast<std::size_t>(kPersons));
    EXPECT_EQ(*ids.rbegin(), kPersons);
    std::vector<ThreadManager::SessionGuard> held;
    for (int i = 0; i < 4; ++i) held.push_back(threads.borrowSession());
    for (auto const& s : held) EXPECT_TRUE(s);
}

// dbtest::serverName names each instance after its server.
INSTANTIATE_TEST_SUITE_P(Servers, DerivedJobsConcurrency, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

}  // namespace
