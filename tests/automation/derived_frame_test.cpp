// The worker frame of the database jobs without a database: its slots, and what it does when the
// pool gives no session.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "automation/era_condition_task.h"
#include "automation/observation_period_task.h"
#include "derived_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using namespace derivedtest;

namespace {

struct Frame {
    ThreadManager threads{1};
    PersonQueue queue;
    std::atomic<bool> producerDone{false};
    std::atomic<long long> nextId{1};
    std::atomic<long> records{0};
    HeaderDefinition header;
    ConditionEraWorker worker(int id, std::string const& driver = "postgresql") {
        return ConditionEraWorker(id, driver, threads, queue, producerDone, nullptr, nextId, header, &records);
    }
};

TEST(DerivedFrame, WorkerSlots) {
    Frame f;
    ConditionEraWorker first(0, "postgresql", f.threads, f.queue, f.producerDone, nullptr, f.nextId, f.header,
                             &f.records);
    ConditionEraWorker second(2, "sqlserver", f.threads, f.queue, f.producerDone, nullptr, f.nextId, f.header,
                              &f.records);
    EXPECT_STREQ(first.getName(), "ConditionEraWorker:0");
    EXPECT_STREQ(second.getName(), "ConditionEraWorker:2");
    EXPECT_EQ(first.getMaxThreads(), -1);
    EXPECT_EQ(second.getMaxThreads(), 1);
    EXPECT_EQ(first.getTaskType(), 2);
    EXPECT_FALSE(first.hasWork());
    EXPECT_FALSE(first.isComplete());

    struct Level {
        int ids;
        TaskPriority priority;
    } levels[] = {{1000, TaskPriority::Idle}, {1001, TaskPriority::Low}, {5000, TaskPriority::Low},
                  {5001, TaskPriority::Normal}};
    int queued = 0;
    for (auto const& level : levels) {
        while (queued < level.ids) f.queue.push(queued++);
        EXPECT_EQ(first.getPriority(), level.priority) << level.ids;
        EXPECT_EQ(first.getInputQueueSize(), static_cast<std::size_t>(level.ids));
        EXPECT_EQ(second.getInputQueueSize(), 0u);
    }
    EXPECT_TRUE(first.hasWork());
    // The observation-period worker has no thread limit even on SQL Server.
    ObservationPeriodWorker periods(0, "sqlserver", f.threads, f.queue, f.producerDone, nullptr, f.nextId, f.header,
                                    &f.records);
    EXPECT_EQ(periods.getMaxThreads(), -1);
}

TEST(DerivedFrame, CompletesOnlyAfterProductionEndsAndTheQueueIsEmpty) {
    Frame f;
    auto w = f.worker(0);
    w.execute();  // empty queue, production still running
    EXPECT_FALSE(w.isComplete());
    f.producerDone.store(true);
    EXPECT_TRUE(w.isComplete());
    f.queue.close();
    w.execute();
    EXPECT_FALSE(w.hasWork());
}

// A worker takes a batch of persons at once; without a session the batch goes back to the queue,
// and once the database has stayed out of reach for five takes it is given up, so that the job can
// end (and, having lost persons, fail).
TEST(DerivedFrame, WithoutASessionThePersonsGoBackThenAreGivenUp) {
    struct Case {
        std::vector<long long> queued;
        const char* givenUp;
    } const cases[] = {
        {{42}, "ConditionEraWorker:0: no database session available, person 42 skipped"},
        {{7, 8, 9}, "ConditionEraWorker:0: no database session available, 3 persons (7 to 9) skipped"},
    };
    for (Case const& c : cases) {
        dbtest::LogCapture log;
        Frame f;  // no pool: every take finds no session
        auto w = f.worker(0);
        for (long long person : c.queued) f.queue.push(person);
        for (int i = 0; i < 4; ++i) {
            w.execute();
            EXPECT_EQ(f.queue.size(), c.queued.size()) << i;
        }
        w.execute();
        EXPECT_TRUE(f.queue.empty());
        EXPECT_EQ(w.getAbandonedCount(), static_cast<long>(c.queued.size()));
        EXPECT_EQ(log.count(c.givenUp), 1u) << log.all();
    }
}

// Closing the table log hands the logger over instead of keeping a copy while it waits for the
// log's thread to let it go: a copy would make every job wait out the whole 5 s, and the close
// would report the log as still held.
TEST(DerivedFrame, TheTableLogIsClosedAndLetGo) {
    dbtest::LogCapture log;
    morvane_test::TempDir logs;
    CdmDatabase db("postgresql", "", {"condition_era"});
    ThreadManager threads(1);
    threads.setLogDir(logs.path().string() + "/");
    DerivedJob job(db, threads, "condition_era");
    job.openTableLog();
    ASSERT_NE(spdlog::get("condition_era"), nullptr);
    EXPECT_TRUE(job.closeTableLog(7));
    EXPECT_EQ(spdlog::get("condition_era"), nullptr);
    std::string const text = morvane_test::readFile(logs / "condition_era.log");
    EXPECT_NE(text.find("Dependency fulfilled - 0 remaining"), std::string::npos) << text;
    EXPECT_NE(text.find("Inserted 7 records"), std::string::npos) << text;
    EXPECT_EQ(log.count("was still held"), 0u) << log.all();
}

TEST(DerivedFrame, EraInsertResponseCountsAndLogsFailures) {
    dbtest::LogCapture log;
    EraInsertResponse response("drug_era");
    HeaderDefinition header;
    Row row(header.getHeaders(), new Value*[0], Value::valueMemoryPool);
    response.insertRowSucceeded(row);
    response.insertRowFailed(row, "duplicate key");
    response.insertRowFailed(row, "too long");
    response.insertRowDone(nullptr);
    EXPECT_EQ(response.failedCount.load(), 2);
    EXPECT_EQ(log.count("error: drug_era insert failed: duplicate key"), 1u);
}

TEST(DerivedFrame, ClinicalTables) {
    ASSERT_EQ(CLINICAL_TABLES.size(), 7u);
    std::vector<std::string> names;
    for (auto const& t : CLINICAL_TABLES) names.push_back(t.table);
    EXPECT_EQ(names, (std::vector<std::string>{"visit_occurrence", "condition_occurrence", "drug_exposure",
                                               "procedure_occurrence", "device_exposure", "measurement",
                                               "observation"}));
    for (int i : {3, 5, 6}) EXPECT_STREQ(CLINICAL_TABLES[i].startDateColumn, CLINICAL_TABLES[i].endDateColumn);
    EXPECT_STREQ(CLINICAL_TABLES[4].endDateColumn, "device_exposure_end_date");
}

}  // namespace
