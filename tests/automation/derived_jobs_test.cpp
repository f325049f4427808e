// The derived-table jobs of a database target against live servers (PostgreSQL, MariaDB, and
// PostgreSQL through ODBC).
#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "app/automation_configuration.h"
#include "app/structured_log.h"
#include "automation/automation_manager.h"
#include "automation/derived_job.h"
#include "automation/derived_sql.h"
#include "automation/era_condition_task.h"
#include "automation/era_dose_task.h"
#include "automation/era_drug_task.h"
#include "automation/observation_period_task.h"
#include "automation/preceding_visit_task.h"
#include "drivers/database_table.h"
#include "automation_test_support.h"
#include "derived_test_support.h"
#include "support/async_logs.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using namespace derivedtest;

namespace {

std::string lit(std::optional<long long> day) { return day ? "'" + dayText(*day) + "'" : "NULL"; }

class DerivedJobs : public ::testing::TestWithParam<dbtest::Server> {
protected:
    void SetUp() override {
        auto connection = morvane_test::serverConnection(GetParam().env);
        if (!connection) GTEST_SKIP() << "no test server: set " << GetParam().env << " (scripts/test starts one)";
        box = std::make_unique<dbtest::Sandbox>(GetParam(), *connection, "derived");
        threads = std::make_unique<ThreadManager>(4);
        threads->setLogDir(logs.path().string() + "/");
    }
    void TearDown() override {
        threads.reset();
        box.reset();
    }

    // The CDM description of the sandbox, with these tables created in it too.
    std::unique_ptr<CdmDatabase> cdm(std::vector<std::string> const& tables) {
        createCdmTables(*box, tables);
        return std::make_unique<CdmDatabase>(GetParam().driver, box->connection(), tables);
    }
    void exec(std::string const& sql) { box->sql() << sql; }
    std::vector<std::vector<std::string>> query(std::string const& sql) {
        std::vector<std::vector<std::string>> out;
        soci::rowset<soci::row> rows = (box->sql().prepare << sql);
        for (soci::row const& row : rows) {
            std::vector<std::string> cells;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (row.get_indicator(i) == soci::i_null) {
                    cells.push_back("NULL");
                    continue;
                }
                switch (row.get_properties(i).get_data_type()) {
                    case soci::dt_date: {
                        Value v = derived::rowDay(row, i);
                        cells.push_back(std::to_string(dayOf(&v)));
                        break;
                    }
                    case soci::dt_double: {
                        std::ostringstream s;
                        s << row.get<double>(i);
                        cells.push_back(s.str());
                        break;
                    }
                    case soci::dt_string: cells.push_back(row.get<std::string>(i)); break;
                    default: cells.push_back(std::to_string(derived::rowInteger(row, i)));
                }
            }
            out.push_back(cells);
        }
        return out;
    }
    // A post-run of the configured steps with the structured events on: the steps that failed and
    // the events written.
    std::pair<std::vector<std::string>, std::string> postrun(AbstractDatabase const& db,
                                                             AutomationConfiguration const& configuration) {
        setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
        structured_log::detail::resetForTests();
        structured_log::init();
        // The CDM connection on which the post-run takes the CDM's lock.
        SociCdmConnection connection(box->sql());
        autotest::FakeDriver driver(db, &connection);
        AutomationManager manager(configuration, &driver, *threads);
        ::testing::internal::CaptureStdout();
        std::vector<std::string> failed = manager.postrun();
        std::string events = ::testing::internal::GetCapturedStdout();
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();
        return {std::move(failed), std::move(events)};
    }
    std::string tableLog(std::string const& table) {
        morvane_test::drainAsyncLogs();
        std::ifstream in(logs / (table + ".log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    dbtest::LogCapture log;
    morvane_test::TempDir logs;
    std::unique_ptr<dbtest::Sandbox> box;
    std::unique_ptr<ThreadManager> threads;
};

// Every era case once as condition occurrences and once as drug exposures of a drug whose only
// ingredient is itself: both jobs must find the expected eras, the drug job also the gaps.
TEST_P(DerivedJobs, EraCasesThroughConditionAndDrugEras) {
    auto db = cdm({"condition_occurrence", "drug_exposure", "concept", "concept_ancestor", "condition_era", "drug_era"});
    auto const& cases = eraCases();
    long long row = 1;
    std::set<long long> concepts;
    for (std::size_t p = 0; p < cases.size(); ++p)
        for (auto const& r : cases[p].records) {
            concepts.insert(r.conceptId);
            exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
                 "condition_start_date, condition_end_date) VALUES (" +
                 std::to_string(row) + "," + std::to_string(p + 1) + "," + std::to_string(r.conceptId) + "," +
                 lit(r.start) + "," + lit(r.end) + ")");
            exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, drug_exposure_start_date, "
                 "drug_exposure_end_date) VALUES (" +
                 std::to_string(row++) + "," + std::to_string(p + 1) + "," + std::to_string(r.conceptId) + "," +
                 lit(r.start) + "," + lit(r.end) + ")");
        }
    for (long long c : concepts) {
        exec("INSERT INTO concept (concept_id, vocabulary_id, concept_class_id) VALUES (" + std::to_string(c) +
             ",'RxNorm','Ingredient')");
        exec("INSERT INTO concept_ancestor (ancestor_concept_id, descendant_concept_id) VALUES (" + std::to_string(c) +
             "," + std::to_string(c) + ")");
    }

    ConditionEraTask conditions(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(conditions.execute()) << log.all();
    DrugEraTask drugs(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(drugs.execute()) << log.all();

    auto conditionRows = query(
        "SELECT person_id, condition_concept_id, condition_era_start_date, condition_era_end_date, "
        "condition_occurrence_count, condition_era_id FROM condition_era ORDER BY person_id, condition_concept_id, "
        "condition_era_start_date");
    auto drugRows = query(
        "SELECT person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, drug_exposure_count, gap_days "
        "FROM drug_era ORDER BY person_id, drug_concept_id, drug_era_start_date");
    std::size_t expectedTotal = 0;
    for (std::size_t p = 0; p < cases.size(); ++p) {
        std::vector<ExpectedEra> gotConditions, gotDrugs;
        for (auto const& r : conditionRows)
            if (std::stoll(r[0]) == static_cast<long long>(p + 1))
                gotConditions.push_back({std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]), 0});
        for (auto const& r : drugRows)
            if (std::stoll(r[0]) == static_cast<long long>(p + 1))
                gotDrugs.push_back({std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]),
                                    std::stoll(r[5])});
        std::vector<ExpectedEra> expected = cases[p].eras;
        EXPECT_EQ(gotDrugs, expected) << cases[p].name;
        for (auto& e : expected) e.gap = 0;
        EXPECT_EQ(gotConditions, expected) << cases[p].name;
        expectedTotal += expected.size();
    }
    EXPECT_EQ(conditions.getNextId() - 1, static_cast<long long>(expectedTotal));
    EXPECT_EQ(drugs.getNextId() - 1, static_cast<long long>(expectedTotal));
    // The ids run from 1 without gaps.
    std::set<long long> ids;
    for (auto const& r : conditionRows) ids.insert(std::stoll(r[5]));
    EXPECT_EQ(ids.size(), expectedTotal);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), static_cast<long long>(expectedTotal));
    EXPECT_NE(tableLog("condition_era").find("Inserted " + std::to_string(expectedTotal) + " records"),
              std::string::npos);
    EXPECT_NE(tableLog("drug_era").find("Dependency fulfilled - 0 remaining"), std::string::npos);
    EXPECT_EQ(log.count("Added " + std::to_string(expectedTotal) + " records to condition_era"), 1u);
    // Each job let its table log go as soon as its thread had written it.
    EXPECT_EQ(log.count("was still held"), 0u) << log.all();
}

// The workers read the records of a batch of persons with one query. Thousands of persons, whose
// ids leave gaps, each get exactly their own condition and drug eras, whichever batch read them.
TEST_P(DerivedJobs, ErasOfManyPersonsComeFromBatchesOfPersons) {
    auto db = cdm({"condition_occurrence", "drug_exposure", "concept", "concept_ancestor", "condition_era", "drug_era"});
    // Person p (no id divisible by 7): two records of concept 100 + p % 4, days 0 to 5 and, g = p % 61
    // days after the first ends, one day: one era of both (gap g) when g <= 30, else two.
    std::string conditions, drugs;
    std::map<long long, std::vector<ExpectedEra>> expected;
    long long row = 1;
    for (long long p = 1; p <= 3000; ++p) {
        if (p % 7 == 0) continue;
        long long const conceptId = 100 + p % 4, g = p % 61;
        std::pair<long long, long long> const records[] = {{0, 5}, {5 + g, 6 + g}};
        for (auto [start, end] : records) {
            std::string const values = "(" + std::to_string(row++) + "," + std::to_string(p) + "," +
                                       std::to_string(conceptId) + "," + lit(start) + "," + lit(end) + ")";
            conditions += (conditions.empty() ? "" : ",") + values;
            drugs += (drugs.empty() ? "" : ",") + values;
        }
        if (g <= 30)
            expected[p] = {{conceptId, 0, 6 + g, 2, g}};
        else
            expected[p] = {{conceptId, 0, 5, 1, 0}, {conceptId, 5 + g, 6 + g, 1, 0}};
    }
    exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
         "condition_start_date, condition_end_date) VALUES " + conditions);
    exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, drug_exposure_start_date, "
         "drug_exposure_end_date) VALUES " + drugs);
    for (long long c = 100; c < 104; ++c) {
        exec("INSERT INTO concept (concept_id, vocabulary_id, concept_class_id) VALUES (" + std::to_string(c) +
             ",'RxNorm','Ingredient')");
        exec("INSERT INTO concept_ancestor (ancestor_concept_id, descendant_concept_id) VALUES (" + std::to_string(c) +
             "," + std::to_string(c) + ")");
    }
    ConditionEraTask conditionTask(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(conditionTask.execute()) << log.all();
    DrugEraTask drugTask(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(drugTask.execute()) << log.all();

    std::map<long long, std::vector<ExpectedEra>> gotConditions, gotDrugs;
    for (auto const& r : query("SELECT person_id, condition_concept_id, condition_era_start_date, condition_era_end_date, "
                               "condition_occurrence_count FROM condition_era ORDER BY person_id, "
                               "condition_era_start_date"))
        gotConditions[std::stoll(r[0])].push_back(
            {std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]), 0});
    for (auto const& r : query("SELECT person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, "
                               "drug_exposure_count, gap_days FROM drug_era ORDER BY person_id, drug_era_start_date"))
        gotDrugs[std::stoll(r[0])].push_back(
            {std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]), std::stoll(r[5])});
    EXPECT_EQ(gotDrugs, expected);
    for (auto& [person, eras] : expected)
        for (auto& era : eras) era.gap = 0;
    EXPECT_EQ(gotConditions, expected);
    std::string const eras = std::to_string(conditionTask.getNextId() - 1);
    EXPECT_EQ(query("SELECT COUNT(DISTINCT condition_era_id), MIN(condition_era_id), MAX(condition_era_id) FROM "
                    "condition_era"),
              (std::vector<std::vector<std::string>>{{eras, "1", eras}}));
    EXPECT_EQ(log.count("Added " + eras + " records to condition_era"), 1u) << log.all();
}

// A worker reads a batch as the range of its ids only when the batch holds every listed person of
// that range, and otherwise lists its persons; either way a person it was not given (here one
// written after the persons were listed, inside the range) gets no era from it.
TEST_P(DerivedJobs, ABatchFoldsTheRecordsOfItsOwnPersonsOnly) {
    auto db = cdm({"condition_occurrence", "condition_era"});
    exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
         "condition_start_date) VALUES (1,1,7,'2020-01-01'),(2,3,7,'2020-01-01'),(3,4,7,'2020-01-01'),"
         "(4,5,7,'2020-01-01'),(5,8,7,'2020-01-01')");
    AbstractTable const* target = DerivedJob::findTable(*db, "condition_era");
    ASSERT_NE(target, nullptr);
    threads->initConnectionPool(GetParam().driver, box->connection(), 2);
    HeaderDefinition header;
    for (AbstractField const* field : target->getAbstractFields()) header.addHeader(field);
    std::vector<AbstractField const*> const fields(target->getAbstractFields().begin(),
                                                   target->getAbstractFields().end());
    auto session = box->openHere();
    DatabaseTable table(*session, *db, target, fields, *threads);
    PersonQueue queue;
    std::atomic<bool> producerDone{false};
    std::atomic<long long> nextId{1};
    std::vector<long long> const listed = {1, 3, 5, 8};
    ConditionEraWorker worker(0, GetParam().driver, *threads, queue, producerDone, &table, nextId, header, nullptr);
    worker.useListedPersons(&listed);
    queue.push(3);
    queue.push(5);
    worker.execute();  // every listed person from 3 to 5: the range, which holds person 4 too
    queue.push(1);
    queue.push(8);
    worker.execute();  // 1 and 8 without 3 and 5: listed
    table.finishWriting();
    EXPECT_EQ(worker.getRecordCount(), 4);
    EXPECT_EQ(worker.getFailureCount(), 0);
    EXPECT_EQ(query("SELECT person_id FROM condition_era ORDER BY person_id"),
              (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"5"}, {"8"}}))
        << log.all();
}

// A person-id query that fails leaves a job without persons, not with none: the build fails, the
// table keeps the rows it had and the post-run names it with a table_error.
TEST_P(DerivedJobs, AFailedPersonIdQueryFailsTheBuildAndTheTableKeepsItsRows) {
    auto db = cdm({"condition_occurrence", "drug_exposure", "concept", "concept_ancestor", "drug_strength",
                   "condition_era", "drug_era", "dose_era"});
    exec("INSERT INTO condition_era (condition_era_id, person_id, condition_concept_id, condition_era_start_date, "
         "condition_era_end_date, condition_occurrence_count) VALUES (5,2,9,'2019-01-01','2019-01-02',1)");
    exec("INSERT INTO drug_era (drug_era_id, person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, "
         "drug_exposure_count, gap_days) VALUES (6,2,9,'2019-01-01','2019-01-02',1,0)");
    exec("INSERT INTO dose_era (dose_era_id, person_id, drug_concept_id, unit_concept_id, dose_value, "
         "dose_era_start_date, dose_era_end_date) VALUES (7,2,9,8576,1,'2019-01-01','2019-01-02')");
    // The person-id queries read person_id; the ingredient cache of the drug eras does not.
    exec("ALTER TABLE condition_occurrence DROP COLUMN person_id");
    exec("ALTER TABLE drug_exposure DROP COLUMN person_id");

    AutomationConfiguration configuration;
    configuration.setConditionEra();
    configuration.setDrugEra();
    configuration.setDoseEra();
    auto const [failed, events] = postrun(*db, configuration);

    EXPECT_EQ(failed, (std::vector<std::string>{"condition_era", "drug_era", "dose_era"})) << log.all();
    EXPECT_EQ(log.count("Error querying person IDs: "), 3u) << log.all();
    EXPECT_EQ(log.count("No condition occurrences found"), 0u) << log.all();
    EXPECT_EQ(log.count("No drug exposures found"), 0u) << log.all();
    for (const char* table : {"condition_era", "drug_era", "dose_era"})
        EXPECT_NE(events.find(std::string("\"table\":\"") + table + "\",\"kind\":\"derived_build\""), std::string::npos)
            << table << "\n" << events;
    EXPECT_EQ(query("SELECT condition_era_id, person_id FROM condition_era"),
              (std::vector<std::vector<std::string>>{{"5", "2"}}));
    EXPECT_EQ(query("SELECT drug_era_id, person_id FROM drug_era"), (std::vector<std::vector<std::string>>{{"6", "2"}}));
    EXPECT_EQ(query("SELECT dose_era_id, person_id FROM dose_era"), (std::vector<std::vector<std::string>>{{"7", "2"}}));
    EXPECT_EQ(query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + box->name() +
                    "' AND table_name LIKE '%_held_by_morvane'"),
              std::vector<std::vector<std::string>>{{"0"}});
}

// A holding table that is still there was left by a run that stopped while it built the table:
// it holds the rows the table had before that build. They are put back before the table is held
// anew, so that a build that fails now gets them back; a holding table whose rows cannot be put
// back is kept, said so, and the build fails without touching the table.
TEST_P(DerivedJobs, AHoldingTableLeftByAStoppedRunIsPutBackFirst) {
    auto db = cdm({"condition_occurrence", "condition_era"});
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        const char* occurrence;   // the condition of person 3 (or a row that fails its person)
        bool heldLikeTheTable;    // else a holding table of another layout
        bool built;
        Rows rows;                // condition_era_id, person_id, condition_concept_id afterwards
        bool heldRemains;
        const char* said;
    } const cases[] = {
        {"a build that fails gets the held rows back", "(1,3,NULL,'2020-01-01')", true, false, {{"5", "2", "9"}},
         false, "condition_era_held_by_morvane was left by an earlier run that stopped while building condition_era: "
                "its 1 rows, the table's rows before that build, are put back before the table is built again"},
        {"a build that succeeds replaces them", "(1,3,7,'2020-01-01')", true, true, {{"1", "3", "7"}}, false,
         "condition_era_held_by_morvane was left by an earlier run that stopped while building condition_era: "
         "its 1 rows"},
        {"held rows that cannot be put back are kept", "(1,3,7,'2020-01-01')", false, false, {{"1", "1", "7"}}, true,
         "condition_era_held_by_morvane holds the rows condition_era had before a build that an earlier run did not "
         "finish, and they cannot be put back"},
    };
    std::string const held = box->quote("condition_era_held_by_morvane");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM condition_era");
        exec("DELETE FROM condition_occurrence");
        exec("DROP TABLE IF EXISTS " + held);
        // The stopped build had emptied the table and written one era of its own.
        if (c.heldLikeTheTable) {
            exec("CREATE TABLE " + held + " AS SELECT * FROM condition_era");
            exec("INSERT INTO " + held + " (condition_era_id, person_id, condition_concept_id, "
                 "condition_era_start_date, condition_era_end_date, condition_occurrence_count) VALUES "
                 "(5,2,9,'2019-01-01','2019-01-02',1)");
        } else {
            exec("CREATE TABLE " + held + " (x integer)");
            exec("INSERT INTO " + held + " (x) VALUES (1)");
        }
        exec("INSERT INTO condition_era (condition_era_id, person_id, condition_concept_id, condition_era_start_date, "
             "condition_era_end_date, condition_occurrence_count) VALUES (1,1,7,'2020-01-01','2020-01-02',1)");
        exec(std::string("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
                         "condition_start_date) VALUES ") + c.occurrence);
        std::size_t const saidBefore = log.count(c.said);
        {
            ConditionEraTask task(*db, nullptr, *threads, nullptr);
            EXPECT_EQ(task.execute(), c.built) << log.all();
        }
        EXPECT_EQ(query("SELECT condition_era_id, person_id, condition_concept_id FROM condition_era"), c.rows)
            << log.all();
        EXPECT_EQ(query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + box->name() +
                        "' AND table_name = 'condition_era_held_by_morvane'"),
                  (Rows{{c.heldRemains ? "1" : "0"}}));
        EXPECT_EQ(log.count(c.said), saidBefore + 1) << log.all();
    }
    EXPECT_EQ(query("SELECT x FROM " + held), (Rows{{"1"}}));
}

TEST_P(DerivedJobs, DrugErasMapThroughRxNormIngredientsOnly) {
    auto db = cdm({"drug_exposure", "concept", "concept_ancestor", "drug_era"});
    // Drug 1 has ingredients 10 and 11; drug 2 only a non-ingredient ancestor; drug 3 no ancestor.
    exec("INSERT INTO concept (concept_id, vocabulary_id, concept_class_id) VALUES (10,'RxNorm','Ingredient'),"
         "(11,'RxNorm','Ingredient'),(12,'RxNorm','Clinical Drug'),(13,'ATC','Ingredient')");
    exec("INSERT INTO concept_ancestor (ancestor_concept_id, descendant_concept_id) VALUES (10,1),(11,1),(12,2),(13,2)");
    exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, drug_exposure_start_date, "
         "drug_exposure_end_date, days_supply) VALUES (1,5,1,'2020-01-01',NULL,NULL),(2,5,1,'2020-01-10',NULL,7),"
         "(3,5,2,'2020-01-01',NULL,NULL),(4,6,3,'2020-01-01',NULL,NULL),(5,5,1,'2020-03-01',NULL,0)");
    DrugEraTask task(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(task.execute()) << log.all();
    EXPECT_EQ(task.getIngredientCache().size(), 1u);
    EXPECT_EQ(task.getIngredientCache().at(1), (std::vector<long long>{10, 11}));
    auto rows = query(
        "SELECT person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, drug_exposure_count FROM drug_era "
        "ORDER BY drug_concept_id, drug_era_start_date");
    // 01-01 (+1 day) and 01-10 (+7 days) form one era; 03-01 with days_supply 0 ends on its start.
    std::vector<std::vector<std::string>> expected = {{"5", "10", "0", "16", "2"},
                                                      {"5", "10", "60", "60", "1"},
                                                      {"5", "11", "0", "16", "2"},
                                                      {"5", "11", "60", "60", "1"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(log.count("Built drug ingredient cache: 1 distinct drug concepts mapped"), 1u);
}

TEST_P(DerivedJobs, ObservationPeriodsSpanTheClinicalTables) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period"});
    // Person 1: a visit without end and a later measurement; person 2: datetimes only; person 3:
    // procedures only; person 4: a row without any start.
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date) VALUES (1,1,'2020-01-05')");
    exec("INSERT INTO measurement (measurement_id, person_id, measurement_date) VALUES (1,1,'2020-02-01')");
    exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_start_datetime, "
         "condition_end_datetime) VALUES (1,2,'2020-01-03 10:30:00','2020-01-09 23:00:00')");
    exec("INSERT INTO procedure_occurrence (procedure_occurrence_id, person_id, procedure_date) VALUES "
         "(1,3,'2020-01-20'),(2,3,'2020-01-02')");
    exec("INSERT INTO observation (observation_id, person_id) VALUES (1,4)");
    ObservationPeriodTask task(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(task.execute()) << log.all();
    EXPECT_EQ(task.getNextId() - 1, 3) << log.all();
    auto rows = query(
        "SELECT person_id, observation_period_start_date, observation_period_end_date, period_type_concept_id FROM "
        "observation_period ORDER BY person_id");
    std::vector<std::vector<std::string>> expected = {
        {"1", "4", "31", "32817"}, {"2", "2", "8", "32817"}, {"3", "1", "19", "32817"}};
    EXPECT_EQ(rows, expected);
    EXPECT_NE(tableLog("observation_period").find("Inserted 3 records"), std::string::npos);
}

// The period cases that the CSV target must agree on: no period or era ends before it starts or
// past the last day, exposures that start together fold in one order, and after an incremental
// second run the derived tables describe every person as one run over all the rows does.
TEST_P(DerivedJobs, PeriodCasesThroughObservationPeriodsAndConditionEras) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period", "condition_era",
                   "drug_era", "concept", "concept_ancestor"});
    exec("INSERT INTO concept (concept_id, vocabulary_id, concept_class_id) VALUES (100,'RxNorm','Ingredient')");
    exec("INSERT INTO concept_ancestor (ancestor_concept_id, descendant_concept_id) VALUES (100,100)");
    auto const& cases = periodCases();
    auto load = [&](int run) {
        for (std::size_t p = 0; p < cases.size(); ++p)
            for (std::size_t r = 0; r < cases[p].rows.size(); ++r) {
                ClinicalRow const& c = cases[p].rows[r];
                if (c.run != run) continue;
                std::string const lead = "(" + std::to_string(rowId(p, r)) + "," + std::to_string(p + 1) + ",";
                switch (c.kind) {
                    case Clinical::Procedure:
                        exec("INSERT INTO procedure_occurrence (procedure_occurrence_id, person_id, procedure_date) "
                             "VALUES " + lead + lit(c.start) + ")");
                        break;
                    case Clinical::Condition:
                        exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, "
                             "condition_concept_id, condition_start_date, condition_end_date) VALUES " +
                             lead + "100," + lit(c.start) + "," + lit(c.end) + ")");
                        break;
                    case Clinical::Drug:
                        exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, "
                             "drug_exposure_start_date, drug_exposure_end_date) VALUES " +
                             lead + "100," + lit(c.start) + "," + lit(c.end) + ")");
                        break;
                    case Clinical::Visit:
                        exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date, "
                             "visit_end_date) VALUES " + lead + lit(c.start) + "," + lit(c.end) + ")");
                        break;
                }
            }
    };
    // A run's derived steps, with the person ids the run's transformation would have cached: those
    // of the persons it wrote first.
    auto derive = [&](std::set<long long> const& written) {
        threads = std::make_unique<ThreadManager>(4);
        threads->setLogDir(logs.path().string() + "/");
        for (long long person : written) threads->cachePersonId(person);
        ObservationPeriodTask periodTask(*db, nullptr, *threads, nullptr);
        ASSERT_TRUE(periodTask.execute()) << log.all();
        ConditionEraTask conditionTask(*db, nullptr, *threads, nullptr);
        ASSERT_TRUE(conditionTask.execute()) << log.all();
        DrugEraTask drugTask(*db, nullptr, *threads, nullptr);
        ASSERT_TRUE(drugTask.execute()) << log.all();
        PrecedingVisitTask visitTask(*db, nullptr, *threads, PrecedingVisitTask::OCCURRENCE);
        ASSERT_TRUE(visitTask.execute()) << log.all();
    };
    auto results = [&] {
        PeriodResults got;
        for (auto const& r : query("SELECT person_id, observation_period_start_date, observation_period_end_date "
                                   "FROM observation_period"))
            got.periods[std::stoll(r[0])] = {std::stoll(r[1]), std::stoll(r[2])};
        for (auto const& r : query("SELECT person_id, condition_concept_id, condition_era_start_date, "
                                   "condition_era_end_date, condition_occurrence_count FROM condition_era ORDER BY "
                                   "person_id, condition_era_start_date"))
            got.conditionEras[std::stoll(r[0])].push_back(
                {std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]), 0});
        for (auto const& r : query("SELECT person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, "
                                   "drug_exposure_count, gap_days FROM drug_era ORDER BY person_id, "
                                   "drug_era_start_date"))
            got.drugEras[std::stoll(r[0])].push_back(
                {std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]), std::stoll(r[5])});
        for (auto const& r : query("SELECT visit_occurrence_id, preceding_visit_occurrence_id FROM visit_occurrence"))
            got.preceding[std::stoll(r[0])] = r[1] == "NULL" ? std::nullopt : std::optional(std::stoll(r[1]));
        return got;
    };
    std::set<long long> firstRun, secondRun;
    for (std::size_t p = 0; p < cases.size(); ++p)
        (cases[p].rows.front().run == 1 ? firstRun : secondRun).insert(static_cast<long long>(p + 1));

    // Two runs, the second adding rows without a clean.
    load(1);
    derive(firstRun);
    load(2);
    derive(secondRun);
    PeriodResults const incremental = results();
    expectPeriodCases(incremental);

    // One run over the same rows: the derived tables built anew, the preceding ids empty.
    exec("UPDATE visit_occurrence SET preceding_visit_occurrence_id = NULL");
    std::set<long long> everyone = firstRun;
    everyone.insert(secondRun.begin(), secondRun.end());
    derive(everyone);
    PeriodResults const single = results();
    EXPECT_EQ(incremental, single);
    EXPECT_EQ(single.counts(), (std::array<std::size_t, 3>{9, 3, 4}));

    // The same periods when each person is asked for alone (the job's way when the statement over
    // all persons fails).
    for (std::size_t p = 0; p < cases.size(); ++p) {
        std::tm start{}, end{};
        long long person = static_cast<long long>(p + 1);
        box->sql() << derived::buildObservationPeriodQuery(GetParam().driver), soci::use(person), soci::use(person),
            soci::use(person), soci::use(person), soci::use(person), soci::use(person), soci::use(person),
            soci::into(start), soci::into(end);
        Value s = derived::dayValue(start), e = derived::dayValue(end);
        EXPECT_EQ(std::make_pair(dayOf(&s), dayOf(&e)), std::make_pair(cases[p].periodStart, cases[p].periodEnd))
            << cases[p].name;
    }
}

// The periods come from one statement over all persons; a row without a start must not lend its
// end to the person's period, a person without any start still gets no row, and thousands of
// persons each get exactly their own period.
TEST_P(DerivedJobs, ObservationPeriodsOfManyPersonsAndRowsWithoutAStart) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period"});
    // Persons 1 to 2500: a visit starting on day p % 300 and ending p % 7 days later, and a
    // measurement 400 days on for every tenth person.
    std::string visits, measurements;
    for (int p = 1; p <= 2500; ++p) {
        visits += std::string(visits.empty() ? "" : ",") + "(" + std::to_string(p) + "," + std::to_string(p) + ",'" +
                  dayText(p % 300) + "','" + dayText(p % 300 + p % 7) + "')";
        if (p % 10 == 0)
            measurements += std::string(measurements.empty() ? "" : ",") + "(" + std::to_string(p) + "," +
                            std::to_string(p) + ",'" + dayText(p % 300 + 400) + "')";
    }
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date, visit_end_date) VALUES " +
         visits);
    exec("INSERT INTO measurement (measurement_id, person_id, measurement_date) VALUES " + measurements);
    // Person 5000: a condition, and a drug exposure with an end but no start; person 5001: only an
    // end; person 5002: only a device exposure, ending before it starts (on its start day).
    exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_start_date, "
         "condition_end_date) VALUES (1,5000,'" + dayText(10) + "','" + dayText(12) + "')");
    exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_exposure_end_date) VALUES (1,5000,'" +
         dayText(900) + "'),(2,5001,'" + dayText(5) + "')");
    exec("INSERT INTO device_exposure (device_exposure_id, person_id, device_exposure_start_date, "
         "device_exposure_end_date) VALUES (1,5002,'" + dayText(50) + "','" + dayText(40) + "')");

    ObservationPeriodTask task(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(task.execute()) << log.all();
    EXPECT_EQ(task.getNextId() - 1, 2502) << log.all();
    auto rows = query("SELECT COUNT(*), COUNT(DISTINCT observation_period_id), MIN(observation_period_id), "
                      "MAX(observation_period_id) FROM observation_period");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"2502", "2502", "1", "2502"}}));
    auto all = query("SELECT person_id, observation_period_start_date, observation_period_end_date FROM "
                     "observation_period ORDER BY person_id");
    ASSERT_EQ(all.size(), 2502u);
    std::size_t wrong = 0;
    for (int p = 1; p <= 2500; ++p) {
        std::vector<std::string> want = {std::to_string(p), std::to_string(p % 300),
                                         std::to_string(p % 10 == 0 ? p % 300 + 400 : p % 300 + p % 7)};
        wrong += all[static_cast<std::size_t>(p - 1)] != want;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(all[2500], (std::vector<std::string>{"5000", "10", "12"}));
    EXPECT_EQ(all[2501], (std::vector<std::string>{"5002", "50", "50"}));
    EXPECT_EQ(log.count("Added 2502 records to observation_period"), 1u) << log.all();
}

// When the statement over all persons fails, the job asks person by person, as it always could:
// here every person's query fails too, each person is logged and the step fails.
TEST_P(DerivedJobs, ObservationPeriodsPersonByPersonWhenTheStatementOverAllFails) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period"});
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date) VALUES (1,1,'2020-01-05'),"
         "(2,2,'2020-01-06')");
    exec("ALTER TABLE measurement DROP COLUMN measurement_datetime");
    ObservationPeriodTask task(*db, nullptr, *threads, nullptr);
    EXPECT_FALSE(task.execute());
    EXPECT_EQ(log.count("Error processing person 1:"), 1u) << log.all();
    EXPECT_EQ(log.count("Error processing person 2:"), 1u) << log.all();
    EXPECT_EQ(log.count("Added 0 records to observation_period; 0 record(s) failed, 2 person(s) not processed"), 1u)
        << log.all();
    EXPECT_TRUE(query("SELECT person_id FROM observation_period").empty());
}

// A clinical row without a person fails the step before anything is written, as the person-id
// query always made it fail: the periods of an earlier run stay, and the post-run tells the failed
// table with a table_error event.
TEST_P(DerivedJobs, ObservationPeriodsFailOnARowWithoutAPerson) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period"});
    exec("INSERT INTO observation_period (observation_period_id, person_id, observation_period_start_date, "
         "observation_period_end_date, period_type_concept_id) VALUES (7,9,'2019-01-01','2019-12-31',32817)");
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date) VALUES (1,1,'2020-01-05')");
    exec("INSERT INTO observation (observation_id, person_id, observation_date) VALUES (1,NULL,'2020-01-01')");
    std::vector<std::vector<std::string>> const before = {{"7", "9"}};
    {
        ObservationPeriodTask task(*db, nullptr, *threads, nullptr);
        EXPECT_FALSE(task.execute());
        EXPECT_EQ(log.count("Observation period creation failed: Null value not allowed for this type."), 1u)
            << log.all();
        EXPECT_EQ(task.getNextId(), 1);
    }
    EXPECT_EQ(query("SELECT observation_period_id, person_id FROM observation_period"), before) << log.all();
    EXPECT_EQ(log.count("The build of observation_period failed: the table keeps the rows it had before"), 1u)
        << log.all();

    AutomationConfiguration configuration;
    configuration.setObservationPeriod();
    auto const [failed, events] = postrun(*db, configuration);
    EXPECT_EQ(failed, std::vector<std::string>{"observation_period"});
    EXPECT_NE(events.find("\"table\":\"observation_period\",\"kind\":\"derived_build\""), std::string::npos) << events;
    EXPECT_EQ(query("SELECT observation_period_id, person_id FROM observation_period"), before) << log.all();
    // The holding table is gone.
    EXPECT_EQ(query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + box->name() +
                    "' AND table_name = 'observation_period_held_by_morvane'"),
              std::vector<std::vector<std::string>>{{"0"}});
}

TEST_P(DerivedJobs, DoseErasFromDrugStrength) {
    auto db = cdm({"drug_exposure", "drug_strength", "dose_era"});
    exec("INSERT INTO drug_strength (drug_concept_id, ingredient_concept_id, amount_value, amount_unit_concept_id) "
         "VALUES (1, 100, 5, 8576)");
    exec("INSERT INTO drug_strength (drug_concept_id, ingredient_concept_id, numerator_value, "
         "numerator_unit_concept_id) VALUES (2, 200, 3, 8587)");
    exec("INSERT INTO drug_strength (drug_concept_id, ingredient_concept_id, amount_value) VALUES (3, 300, 1)");
    // Drug 1: quantity 2, days supply 10 (daily dose 1); again 30 days after the first ends (joins),
    // then 31 days after that ends (a new era). Drug 2: no days supply, end 10 days on (daily
    // 0.6). Days supply 0 and a unitless strength give nothing. An exposure that ends before it
    // starts makes an era of its start day.
    exec(
        "INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, quantity, days_supply, "
        "drug_exposure_start_date, drug_exposure_end_date) VALUES "
        "(1,7,1,2,10,'2020-01-01',NULL),(2,7,1,2,10,'2020-02-10',NULL),(3,7,1,2,10,'2020-03-22',NULL),"
        "(4,7,2,2,NULL,'2020-01-01','2020-01-11'),(5,7,1,2,0,'2020-06-01',NULL),(6,8,3,1,1,'2020-01-01',NULL),"
        "(7,7,1,2,10,'2020-09-10','2020-09-01')");
    DoseEraTask task(*db, nullptr, *threads, nullptr);
    ASSERT_TRUE(task.execute()) << log.all();
    auto rows = query(
        "SELECT person_id, drug_concept_id, unit_concept_id, dose_value, dose_era_start_date, dose_era_end_date FROM "
        "dose_era ORDER BY drug_concept_id, dose_era_start_date");
    std::vector<std::vector<std::string>> expected = {{"7", "100", "8576", "20", "0", "50"},
                                                      {"7", "100", "8576", "10", "81", "91"},
                                                      {"7", "100", "8576", "10", "253", "253"},
                                                      {"7", "200", "8587", "6", "0", "10"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(task.getNextId() - 1, 4) << log.all();
}

// The dose records of an edge set, as SQL inserts: drugs whose strengths give different units for
// one ingredient, two ingredients, amount and numerator together, a strength without a unit, a drug
// without a strength; a few thousand persons whose ids leave gaps (and some whose exposures give no
// dose record, so that they are not listed yet lie inside the ranges batches read), so that batches
// of every size meet person edges; and one person of several thousand exposures, more records than
// one fetch brings.
std::vector<std::string> doseEdgeSet() {
    std::vector<std::string> statements = {
        "INSERT INTO drug_strength (drug_concept_id, ingredient_concept_id, amount_value, amount_unit_concept_id, "
        "numerator_value, numerator_unit_concept_id, denominator_value, denominator_unit_concept_id) VALUES "
        "(1,100,5,8576,NULL,NULL,NULL,NULL),(2,200,NULL,NULL,3,8587,1,8587),(3,300,1,NULL,NULL,NULL,NULL,NULL),"
        "(4,100,2.5,8576,NULL,NULL,NULL,NULL),(4,400,NULL,NULL,7,8587,2,8587),(5,100,5,8718,NULL,NULL,NULL,NULL),"
        "(6,600,10,8576,20,8587,NULL,NULL),(7,700,0.333,8576,NULL,NULL,NULL,NULL)"};
    unsigned long long state = 20240607;
    auto next = [&state](unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<long long>((state >> 33) % bound);
    };
    constexpr long long kDrugs[] = {1, 2, 4, 5, 6, 7, 1, 4, 3, 9};
    constexpr const char* kQuantity[] = {"1", "2", "3", "0.5", "NULL", "2"};
    constexpr const char* kSupply[] = {"NULL", "0", "7", "10", "30", "NULL", "10"};
    std::string values;
    long long id = 1;
    auto exposure = [&](long long person, long long drug, std::string const& quantity, std::string const& supply,
                        long long start, std::optional<long long> end) {
        values += (values.empty() ? "" : ",") + std::string("(") + std::to_string(id++) + "," +
                  std::to_string(person) + "," + std::to_string(drug) + "," + quantity + "," + supply + ",'" +
                  dayText(start) + "'," + (end ? "'" + dayText(*end) + "'" : std::string("NULL")) + ")";
        if (id % 1000 == 0) {
            statements.push_back("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, quantity, "
                                 "days_supply, drug_exposure_start_date, drug_exposure_end_date) VALUES " + values);
            values.clear();
        }
    };
    for (long long person = 1; person <= 2600; ++person) {
        if (person % 9 == 0) continue;
        // Only drugs that give no dose record: not listed, yet inside the ranges around it.
        bool const none = person % 13 == 0;
        for (long long n = 1 + next(6); n > 0; --n) {
            long long const drug = none ? (next(2) ? 3 : 9) : kDrugs[next(10)];
            long long const start = next(400);
            std::optional<long long> end;
            switch (next(5)) {
                case 0: break;
                case 1: end = start + next(40); break;
                case 2: end = start; break;
                case 3: end = start - 2; break;  // ends before it starts
                default: end = start + 30;
            }
            exposure(person, drug, kQuantity[next(6)], kSupply[next(7)], start, end);
        }
    }
    // Refills of two drugs (two ingredients for one of them), each 28 to 34 days after the last.
    long long day = 0;
    for (int n = 0; n < 4000; ++n) {
        exposure(5000, n % 2 ? 4 : 1, "2", "28", day, std::nullopt);
        day += 28 + next(7);
    }
    if (!values.empty())
        statements.push_back("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, quantity, "
                             "days_supply, drug_exposure_start_date, drug_exposure_end_date) VALUES " + values);
    return statements;
}

// The rows of dose_era without their ids, one line each (dose in cents, days from 2020-01-01), in
// order, and the FNV-1a digest of those lines.
std::pair<std::size_t, std::uint64_t> doseDigest(soci::session& session) {
    std::vector<std::string> lines;
    soci::rowset<soci::row> rows = (session.prepare << "SELECT person_id, drug_concept_id, unit_concept_id, "
                                                       "dose_value, dose_era_start_date, dose_era_end_date FROM dose_era");
    for (soci::row const& row : rows) {
        Value const start = derived::rowDay(row, 4), end = derived::rowDay(row, 5);
        lines.push_back(std::to_string(derived::rowInteger(row, 0)) + "|" + std::to_string(derived::rowInteger(row, 1)) +
                        "|" + std::to_string(derived::rowInteger(row, 2)) + "|" +
                        std::to_string(std::llround(derived::rowDouble(row, 3) * 100)) + "|" +
                        std::to_string(dayOf(&start)) + "|" + std::to_string(dayOf(&end)) + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::uint64_t digest = 14695981039346656037ULL;
    for (std::string const& line : lines)
        for (unsigned char c : line) digest = (digest ^ c) * 1099511628211ULL;
    return {lines.size(), digest};
}

// The dose eras of the edge set are the rows the job built when it read one person per query, on
// every server, at 1 and at 4 workers; their ids run from 1 without a gap.
TEST_P(DerivedJobs, DoseErasOfAnEdgeSetAreTheRowsOneQueryPerPersonBuilt) {
    createCdmTables(*box, {"drug_exposure", "drug_strength", "dose_era"});
    for (std::string const& statement : doseEdgeSet()) exec(statement);
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " worker(s)");
        CdmDatabase db(GetParam().driver, box->connection(), {"drug_exposure", "drug_strength", "dose_era"}, CDM_V5_4,
                       workers);
        ThreadManager manager(workers);
        DoseEraTask task(db, nullptr, manager, nullptr);
        ASSERT_TRUE(task.execute()) << log.all();
        auto [rows, digest] = doseDigest(box->sql());
        // As main 2f2dd9b built them, one query per person, on PostgreSQL, MariaDB and psql-odbc alike.
        EXPECT_EQ(rows, 10295u);
        EXPECT_EQ(digest, 14377203890924367720ULL);
        std::string const count = std::to_string(rows);
        EXPECT_EQ(task.getNextId() - 1, static_cast<long long>(rows));
        EXPECT_EQ(query("SELECT COUNT(DISTINCT dose_era_id), MIN(dose_era_id), MAX(dose_era_id) FROM dose_era"),
                  (std::vector<std::vector<std::string>>{{count, "1", count}}));
        manager.shutdown();
    }
}

// A person whose dose record cannot be read (a strength without its ingredient) fails the build
// and only that person is lost: dose_era keeps the rows it had, no holding table is left, and the
// post-run names the table with a table_error (the run's exit code is then 1).
TEST_P(DerivedJobs, AnUnreadableDoseRecordFailsTheBuildAndTheTableKeepsItsRows) {
    auto db = cdm({"drug_exposure", "drug_strength", "dose_era"});
    exec("INSERT INTO dose_era (dose_era_id, person_id, drug_concept_id, unit_concept_id, dose_value, "
         "dose_era_start_date, dose_era_end_date) VALUES (7,2,9,8576,1,'2019-01-01','2019-01-02')");
    exec("INSERT INTO drug_strength (drug_concept_id, ingredient_concept_id, amount_value, amount_unit_concept_id) "
         "VALUES (1,100,5,8576),(2,NULL,5,8576)");
    exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, quantity, days_supply, "
         "drug_exposure_start_date) VALUES (1,1,1,2,10,'2020-01-01'),(2,3,2,2,10,'2020-01-01'),"
         "(3,3,1,2,10,'2020-01-01'),(4,4,1,2,10,'2020-03-01')");

    AutomationConfiguration configuration;
    configuration.setDoseEra();
    auto const [failed, events] = postrun(*db, configuration);

    EXPECT_EQ(failed, std::vector<std::string>{"dose_era"}) << log.all();
    EXPECT_EQ(log.count("Error processing person 3: Null value not allowed for this type."), 1u) << log.all();
    EXPECT_EQ(log.count("Added 2 records to dose_era; 0 record(s) failed, 1 person(s) not processed"), 1u)
        << log.all();
    EXPECT_NE(events.find("\"table\":\"dose_era\",\"kind\":\"derived_build\""), std::string::npos) << events;
    EXPECT_EQ(query("SELECT dose_era_id, person_id FROM dose_era"), (std::vector<std::vector<std::string>>{{"7", "2"}}));
    EXPECT_EQ(query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + box->name() +
                    "' AND table_name LIKE '%_held_by_morvane'"),
              std::vector<std::vector<std::string>>{{"0"}});
}

// Daily doses of 5e16 and 1e17 of one ingredient are two keys, so two eras. MariaDB works a daily
// dose out in DECIMAL(20,4), which holds neither: there the person fails, named with the reason,
// rather than both doses being cut to the one largest value and folded into one era, and the
// build fails, leaving the table as it was.
TEST_P(DerivedJobs, ADailyDoseTheServerCannotHoldFailsItsPersonInsteadOfJoiningAnotherDose) {
    bool const mysql = dbtest::isMySql(GetParam());
    auto db = cdm({"drug_exposure", "drug_strength", "dose_era"});
    exec("INSERT INTO drug_strength (drug_concept_id, ingredient_concept_id, amount_value, amount_unit_concept_id) "
         "VALUES (1,100,100000000,8576),(2,200,1,8576)");
    exec("INSERT INTO drug_exposure (drug_exposure_id, person_id, drug_concept_id, quantity, days_supply, "
         "drug_exposure_start_date) VALUES (1,1,1,500000000,1,'2020-01-01'),(2,1,1,1000000000,1,'2020-01-05'),"
         "(3,2,2,2,10,'2020-01-01')");

    AutomationConfiguration configuration;
    configuration.setDoseEra();
    auto const [failed, events] = postrun(*db, configuration);

    auto const eras = query("SELECT person_id, dose_value, dose_era_start_date, dose_era_end_date FROM dose_era ORDER "
                            "BY person_id, dose_era_start_date");
    if (mysql) {
        EXPECT_EQ(failed, std::vector<std::string>{"dose_era"}) << log.all();
        EXPECT_EQ(log.count("Error processing person 1: the daily dose of ingredient 100 is too large for the "
                            "DECIMAL(20,4) the server works it out in"),
                  1u)
            << log.all();
        EXPECT_EQ(log.count("Added 1 records to dose_era; 0 record(s) failed, 1 person(s) not processed"), 1u)
            << log.all();
        // A failed build leaves the table as it was.
        EXPECT_TRUE(eras.empty()) << log.all();
    } else {
        EXPECT_TRUE(failed.empty()) << log.all();
        EXPECT_EQ(eras, (std::vector<std::vector<std::string>>{
                            {"1", "5e+16", "0", "1"}, {"1", "1e+17", "4", "5"}, {"2", "2", "0", "10"}}))
            << log.all();
    }
}

TEST_P(DerivedJobs, PrecedingVisitsNameTheVisitJustBefore) {
    auto db = cdm({"visit_occurrence", "visit_detail"});
    // Person 1: visits 10 and 12 start together (10 first), 15 later, 9 by its date only, earliest.
    // Person 2: one visit. Visit 15 names a visit that is not the one before it.
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date, visit_start_datetime, "
         "preceding_visit_occurrence_id) VALUES (12,1,'2020-01-05','2020-01-05 08:00:00',NULL),"
         "(10,1,'2020-01-05','2020-01-05 08:00:00',NULL),(15,1,'2020-01-09','2020-01-09 00:00:00',99),"
         "(9,1,'2020-01-01',NULL,NULL),(20,2,'2020-01-01',NULL,NULL)");
    PrecedingVisitTask occurrences(*db, nullptr, *threads, PrecedingVisitTask::OCCURRENCE);
    ASSERT_TRUE(occurrences.execute()) << log.all();
    EXPECT_EQ(occurrences.getAddedCount(), 3);
    auto rows = query("SELECT visit_occurrence_id, preceding_visit_occurrence_id FROM visit_occurrence ORDER BY 1");
    std::vector<std::vector<std::string>> expected = {
        {"9", "NULL"}, {"10", "9"}, {"12", "10"}, {"15", "12"}, {"20", "NULL"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(log.count("Added 3 preceding visit IDs to visit_occurrence"), 1u);
    // Nothing changed: nothing written.
    PrecedingVisitTask again(*db, nullptr, *threads, PrecedingVisitTask::OCCURRENCE);
    ASSERT_TRUE(again.execute()) << log.all();
    EXPECT_EQ(again.getAddedCount(), 0);
    EXPECT_EQ(query("SELECT visit_occurrence_id, preceding_visit_occurrence_id FROM visit_occurrence ORDER BY 1"),
              expected);

    PrecedingVisitTask details(*db, nullptr, *threads, PrecedingVisitTask::DETAIL);
    EXPECT_TRUE(details.execute());
    EXPECT_EQ(details.getAddedCount(), 0);
    EXPECT_EQ(log.count("PrecedingVisitTask: visit_detail is empty, nothing to do"), 1u);
}

// Thousands of persons in one statement; the person ids the run cached (here half of them) do not
// limit which persons get their preceding visits.
TEST_P(DerivedJobs, PrecedingVisitsOfManyPersonsWhateverTheRunCached) {
    auto db = cdm({"visit_occurrence"});
    // 1,200 persons of 2 visits each and one person of 1,500 visits.
    std::string values;
    long long id = 1;
    for (int p = 1; p <= 1200; ++p)
        for (int v = 0; v < 2; ++v) {
            if (!values.empty()) values += ",";
            values += "(" + std::to_string(id++) + "," + std::to_string(p) + ",'" + dayText(v) + "')";
        }
    for (int v = 0; v < 1500; ++v) values += ",(" + std::to_string(id++) + ",5000,'" + dayText(v) + "')";
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date) VALUES " + values);
    for (int p = 600; p >= 1; --p) threads->cachePersonId(p);
    PrecedingVisitTask task(*db, nullptr, *threads, PrecedingVisitTask::OCCURRENCE);
    ASSERT_TRUE(task.execute()) << log.all();
    EXPECT_EQ(task.getAddedCount(), 1200 + 1499);
    auto missing = query("SELECT COUNT(*) FROM visit_occurrence WHERE preceding_visit_occurrence_id IS NULL");
    EXPECT_EQ(missing[0][0], "1201");
    auto wrong = query(
        "SELECT COUNT(*) FROM visit_occurrence v JOIN visit_occurrence p ON p.visit_occurrence_id = "
        "v.preceding_visit_occurrence_id WHERE p.visit_occurrence_id <> v.visit_occurrence_id - 1");
    EXPECT_EQ(wrong[0][0], "0");
}

TEST_P(DerivedJobs, NothingToDoAndMissingTables) {
    auto db = cdm({"condition_occurrence", "condition_era", "drug_exposure"});
    ConditionEraTask conditions(*db, nullptr, *threads, nullptr);
    EXPECT_TRUE(conditions.execute());
    EXPECT_EQ(conditions.getNextId(), 1);
    EXPECT_EQ(log.count("No condition occurrences found in database"), 1u);
    EXPECT_EQ(log.count("records to condition_era"), 0u);

    DrugEraTask drugs(*db, nullptr, *threads, nullptr);
    EXPECT_FALSE(drugs.execute());
    EXPECT_EQ(log.count("drug_era table not found in database schema"), 1u);
    DoseEraTask doses(*db, nullptr, *threads, nullptr);
    EXPECT_FALSE(doses.execute());
    ObservationPeriodTask periods(*db, nullptr, *threads, nullptr);
    EXPECT_FALSE(periods.execute());
    EXPECT_EQ(log.count("observation_period table not found in database schema"), 1u);
}

TEST_P(DerivedJobs, AQueryErrorFailsTheStepInsteadOfEndingTheRun) {
    // No drug_exposure table: the ingredient-cache query fails inside the job.
    auto db = cdm({"drug_era"});
    DrugEraTask drugs(*db, nullptr, *threads, nullptr);
    EXPECT_FALSE(drugs.execute());
    EXPECT_EQ(log.count("Drug era creation failed"), 1u);
}

// A person with a bad row fails the build: the eras the table held before stay, and none of the
// failed build's are left behind.
TEST_P(DerivedJobs, APersonWithABadRowFailsTheBuildAndTheTableKeepsItsEras) {
    auto db = cdm({"condition_occurrence", "condition_era"});
    exec("INSERT INTO condition_era (condition_era_id, person_id, condition_concept_id, condition_era_start_date, "
         "condition_era_end_date, condition_occurrence_count) VALUES (5,2,9,'2019-01-01','2019-01-02',1)");
    // Person 1 has a row without a concept; person 3 has a condition.
    exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
         "condition_start_date) VALUES (1,1,NULL,'2020-01-01'),(2,3,7,'2020-01-01')");
    {
        ConditionEraTask task(*db, nullptr, *threads, nullptr);
        EXPECT_FALSE(task.execute()) << log.all();
    }
    EXPECT_EQ(log.count("Error processing person 1: Null value not allowed for this type."), 1u) << log.all();
    EXPECT_EQ(log.count("Added 1 records to condition_era; 0 record(s) failed, 1 person(s) not processed"), 1u)
        << log.all();
    auto rows = query("SELECT condition_era_id, person_id, condition_concept_id FROM condition_era");
    std::vector<std::vector<std::string>> expected = {{"5", "2", "9"}};
    EXPECT_EQ(rows, expected);
}

TEST_P(DerivedJobs, ObservationPeriodsWithoutClinicalEvents) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period"});
    ObservationPeriodTask task(*db, nullptr, *threads, nullptr);
    EXPECT_TRUE(task.execute());
    EXPECT_EQ(task.getNextId(), 1);
    EXPECT_EQ(log.count("No clinical events found — skipping observation period creation"), 1u);
    EXPECT_EQ(tableLog("observation_period").find("Inserted"), std::string::npos);
}

// Every row refused by the target (a check no row passes): the rows count as failed, not added,
// and the post-run names the step as failed.
TEST_P(DerivedJobs, RowsTheTargetRefusesAreFailedRowsAndFailTheStep) {
    auto db = cdm({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                   "device_exposure", "measurement", "observation", "observation_period"});
    exec("INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_start_date, visit_end_date) VALUES "
         "(1,1,'2020-01-01','2020-01-02'),(2,2,'2020-02-01','2020-02-02'),(3,3,'2020-03-01','2020-03-02')");
    exec("ALTER TABLE observation_period ADD CONSTRAINT refuses_all CHECK (person_id < 0)");

    ObservationPeriodTask task(*db, nullptr, *threads, nullptr);
    EXPECT_FALSE(task.execute());
    EXPECT_EQ(log.count("Added 0 records to observation_period; 3 record(s) failed, 0 person(s) not processed"), 1u)
        << log.all();
    EXPECT_EQ(log.count("Added 3 records"), 0u) << log.all();
    EXPECT_NE(tableLog("observation_period").find("Inserted 0 records"), std::string::npos);
    EXPECT_TRUE(query("SELECT person_id FROM observation_period").empty());

    AutomationConfiguration configuration;
    configuration.setObservationPeriod();
    SociCdmConnection connection(box->sql());
    autotest::FakeDriver driver(*db, &connection);
    AutomationManager manager(configuration, &driver, *threads);
    EXPECT_EQ(manager.postrun(), std::vector<std::string>{"observation_period"}) << log.all();
}

// A second build of the eras replaces the first instead of adding a second copy, also when a
// foreign key of another table refers to the eras (the table cannot be truncated then, and its rows
// are deleted).
TEST_P(DerivedJobs, BuildingErasAgainLeavesOneCopy) {
    auto db = cdm({"condition_occurrence", "condition_era"});
    exec("ALTER TABLE condition_era ADD PRIMARY KEY (condition_era_id)");
    exec("CREATE TABLE era_notes (condition_era_id bigint, FOREIGN KEY (condition_era_id) REFERENCES condition_era "
         "(condition_era_id))");
    exec("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
         "condition_start_date, condition_end_date) VALUES (1,1,7,'2020-01-01','2020-01-03'),"
         "(2,2,7,'2020-01-01','2020-01-03'),(3,2,8,'2020-06-01',NULL)");
    for (int run = 0; run < 2; ++run) {
        ConditionEraTask task(*db, nullptr, *threads, nullptr);
        ASSERT_TRUE(task.execute()) << log.all();
    }
    auto rows = query("SELECT person_id, condition_concept_id, count(*) FROM condition_era GROUP BY person_id, "
                      "condition_concept_id ORDER BY person_id, condition_concept_id");
    std::vector<std::vector<std::string>> expected = {{"1", "7", "1"}, {"2", "7", "1"}, {"2", "8", "1"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(log.count("Emptied condition_era before building it (0 rows removed)"), 1u) << log.all();
    EXPECT_EQ(log.count("Emptied condition_era before building it (3 rows removed)"), 1u) << log.all();
    EXPECT_EQ(log.count("Added 3 records to condition_era"), 2u) << log.all();
}

// On PostgreSQL a build lifts the plain indexes and foreign keys of its table and puts them back
// once the table is written: the table ends with the keys it had, the clustering index included,
// whether the build succeeds or fails; rows that break a key fail the build, and the table keeps
// its earlier rows. Keys that a stopped run lifted, and listed, are put back before the next build.
TEST_P(DerivedJobs, ABuildOnPostgresPutsBackTheIndexesAndKeysItLifts) {
    if (dbtest::isMySql(GetParam())) GTEST_SKIP() << "the keys are lifted on PostgreSQL only";
    auto db = cdm({"person", "concept", "condition_occurrence", "condition_era"});
    using Rows = std::vector<std::vector<std::string>>;
    exec("ALTER TABLE person ADD PRIMARY KEY (person_id)");
    exec("ALTER TABLE concept ADD PRIMARY KEY (concept_id)");
    exec("INSERT INTO person (person_id) VALUES (1),(2)");
    exec("INSERT INTO concept (concept_id) VALUES (7),(9)");
    exec("ALTER TABLE condition_era ADD PRIMARY KEY (condition_era_id)");
    exec("CREATE INDEX era_person ON condition_era (person_id)");
    exec("ALTER TABLE condition_era CLUSTER ON era_person");
    exec("CREATE INDEX era_concept ON condition_era (condition_concept_id)");
    // Not plain: stays in place through the build.
    exec("CREATE INDEX era_person_concept ON condition_era (person_id, condition_concept_id)");
    exec("ALTER TABLE condition_era ADD CONSTRAINT era_person_key FOREIGN KEY (person_id) REFERENCES person (person_id)");
    exec("ALTER TABLE condition_era ADD CONSTRAINT era_concept_key FOREIGN KEY (condition_concept_id) REFERENCES "
         "concept (concept_id)");
    std::string const keysQuery =
        "SELECT indexdef FROM pg_indexes WHERE schemaname = '" + box->name() +
        "' AND tablename = 'condition_era' UNION ALL SELECT conname || ' ' || pg_get_constraintdef(oid) FROM "
        "pg_constraint WHERE conrelid = to_regclass('condition_era') UNION ALL SELECT 'clustered on ' || "
        "c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = "
        "to_regclass('condition_era') AND i.indisclustered ORDER BY 1";
    Rows const keys = query(keysQuery);
    ASSERT_EQ(keys.size(), 8u);
    std::string const list = box->quote("condition_era_keys_held_by_morvane");
    auto listLeft = [&] {
        return query("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + box->name() +
                     "' AND table_name = 'condition_era_keys_held_by_morvane'");
    };

    struct Case {
        const char* name;
        const char* occurrences;
        bool leftByAStoppedRun;  // a run that stopped during its build lifted the keys and listed them
        bool markLost;           // and it stopped once the clustering index was back, before its mark
        bool built;
        Rows eras;  // person_id, condition_concept_id afterwards
        const char* said;
    } const cases[] = {
        {"a build", "(1,1,7,'2020-01-01'),(2,2,9,'2020-01-01')", false, false, true, {{"1", "7"}, {"2", "9"}},
         nullptr},
        {"rows that break a key", "(1,1,7,'2020-01-01'),(2,3,9,'2020-01-01')", false, false, false,
         {{"1", "7"}, {"2", "9"}}, "Cannot put foreign key era_person_key of condition_era back: "},
        {"keys left lifted", "(1,2,7,'2020-01-01')", true, false, true, {{"2", "7"}},
         "condition_era_keys_held_by_morvane was left by an earlier run that stopped while building condition_era: "
         "its 4 index(es) and foreign key(s) are put back"},
        {"the clustering index back without its mark", "(1,1,9,'2020-01-01')", true, true, true, {{"1", "9"}},
         "condition_era_keys_held_by_morvane was left by an earlier run that stopped while building condition_era: "
         "its 4 index(es) and foreign key(s) are put back"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM condition_occurrence");
        exec(std::string("INSERT INTO condition_occurrence (condition_occurrence_id, person_id, condition_concept_id, "
                         "condition_start_date) VALUES ") + c.occurrences);
        if (c.leftByAStoppedRun) {
            exec("CREATE TABLE " + list + " (kind VARCHAR(1), key_name VARCHAR(255), key_column VARCHAR(255), "
                 "key_schema VARCHAR(255), referenced_table VARCHAR(255), referenced_column VARCHAR(255))");
            exec("INSERT INTO " + list + " VALUES ('c','era_person','person_id','" + box->name() + "','',''),"
                 "('i','era_concept','condition_concept_id','" + box->name() + "','',''),"
                 "('f','era_person_key','person_id','" + box->name() + "','person','person_id'),"
                 "('f','era_concept_key','condition_concept_id','" + box->name() + "','concept','concept_id')");
            exec(c.markLost ? "ALTER TABLE condition_era SET WITHOUT CLUSTER" : "DROP INDEX era_person");
            exec("DROP INDEX era_concept");
            exec("ALTER TABLE condition_era DROP CONSTRAINT era_person_key");
            exec("ALTER TABLE condition_era DROP CONSTRAINT era_concept_key");
        }
        std::size_t const saidBefore = c.said != nullptr ? log.count(c.said) : 0;
        {
            // The keys are lifted where few threads write.
            ThreadManager oneThread(1);
            ConditionEraTask task(*db, nullptr, oneThread, nullptr);
            EXPECT_EQ(task.execute(), c.built) << log.all();
        }
        EXPECT_EQ(query("SELECT person_id, condition_concept_id FROM condition_era ORDER BY 1"), c.eras);
        EXPECT_EQ(query(keysQuery), keys);
        EXPECT_EQ(listLeft(), (Rows{{"0"}}));
        if (c.said != nullptr) EXPECT_EQ(log.count(c.said), saidBefore + 1) << log.all();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DerivedJobs, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

TEST(DerivedJobsOffline, UnsupportedDriverSkipsPrecedingVisits) {
    dbtest::LogCapture log;
    CdmDatabase db("odbc", "DSN=x", {"visit_occurrence"});
    ThreadManager threads(1);
    PrecedingVisitTask task(db, nullptr, threads, PrecedingVisitTask::OCCURRENCE);
    EXPECT_FALSE(task.execute());
    EXPECT_EQ(log.count("PrecedingVisitTask: driver odbc not supported, skipping"), 1u);
    EXPECT_FALSE(threads.isPoolInitialized());
}

}  // namespace
