// A CDM table whose own step throws while other workers are still mapping its rows completes only
// after they have left it: its writer is finished once, with every row it will ever get, and no row
// reaches it after the table reported its outcome. A writer that keeps rows handed to it after it
// finished (as a database writer registers itself again for a late row) would otherwise hold rows
// for a table that may be gone by the time they are reported.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/automation_configuration.h"
#include "app/structured_log.h"
#include "index/index_map_manager.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/dependency.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_cdm_table.h"
#include "support/async_logs.h"
#include "support/test_support.h"

namespace {

using pipeline_test::ScriptedDriver;

// Reports every row at once while it writes; a row handed over after finishWriting is kept and
// counted as late. Its step check throws once, at the given call: the table's task fails there,
// mid-table, while other workers are inside the task.
class LateRowWriter : public TableCollector {
public:
    LateRowWriter(std::vector<AbstractField const*> const& fields, int failAtCheck)
        : TableCollector(fields), failAtCheck_(failAtCheck) {}

    Row* getRow() override { throw NoMoreRowsException(); }
    bool isQueueNearFull() const override {
        if (checks_.fetch_add(1) + 1 == failAtCheck_) throw std::runtime_error("writer state lost");
        return false;
    }
    void insertRow(InsertResponse const* response, Row const* row, void const* context, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        if (finished_.load()) {
            late_.fetch_add(1);
        } else {
            response->insertRowSucceeded(*row);
            response->insertRowDone(context);
            written_.fetch_add(1);
        }
        if (ownershipPassed) delete row;
    }
    void finishWriting() override {
        finishes_.fetch_add(1);
        finished_.store(true);
    }

    int written() const { return written_.load(); }
    int late() const { return late_.load(); }
    int finishes() const { return finishes_.load(); }

private:
    int const failAtCheck_;
    mutable std::atomic<int> checks_{0};
    std::atomic<bool> finished_{false};
    std::atomic<int> written_{0};
    std::atomic<int> late_{0};
    std::atomic<int> finishes_{0};
};

class LateRowDriver : public ScriptedDriver {
public:
    explicit LateRowDriver(int failAtCheck) : failAtCheck_(failAtCheck) {}
    TableCollector* newTableCollector(AbstractTable const*, std::vector<AbstractField const*> const& fields) const override {
        writer = new LateRowWriter(fields, failAtCheck_);
        return writer;
    }
    // Owned by the driver.
    mutable LateRowWriter* writer = nullptr;

private:
    int failAtCheck_;
};

constexpr long long kRows = 20000;

TEST(FailedTableCompletion, ATableWhoseStepThrowsMidTableCompletesAfterItsWorkersLeftIt) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        morvane_test::TempDir logs;
        auto document = pipeline_test::makeTable("specimen", {{"specimen_id"}});
        AutomationConfiguration automation;
        IndexMapManager indexMaps;
        ThreadManager threads(workers);
        // Well inside the table: every call of its step takes 16 rows at most.
        LateRowDriver driver(40);
        pipeline_test::RowFactory rows({pipeline_test::fieldOf(*document, "specimen_id")});
        auto table = std::make_unique<TMCdmTable>(document.get(), &driver, logs.path().string() + "/", automation,
                                                  indexMaps, threads, false);
        table->requireFields(std::set<std::string>{"specimen_id"});
        table->tableConfigured();
        ASSERT_NE(driver.writer, nullptr);

        // A feed without source tables: every row maps to a row of NULLs, which reaches the writer.
        Dependency feed;
        JobBatch batch(&feed);
        for (long long i = 1; i <= kRows; ++i) {
            std::unique_ptr<Row> row(rows.make({Value(i)}));
            batch.add(*row);
            if (batch.size() == 500) EXPECT_NO_THROW(table->blockingInsertRows(batch));
        }
        EXPECT_NO_THROW(table->blockingInsertRows(batch));

        setenv("MORVANE_STRUCTURED_STDOUT", "on", 1);
        structured_log::detail::resetForTests();
        structured_log::init();
        ::testing::internal::CaptureStdout();
        table->dependencyMet(nullptr);
        std::string const events = ::testing::internal::GetCapturedStdout();
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();
        int const writtenAtReport = driver.writer->written();
        std::uint64_t const insertedAtReport = table->insertedRows();

        // Whatever was still running ends here: nothing may have reached the writer since the report.
        threads.shutdown();
        EXPECT_TRUE(table->hasFailed());
        EXPECT_TRUE(table->isCompleted());
        EXPECT_EQ(driver.writer->late(), 0) << "rows written after the table completed";
        EXPECT_EQ(driver.writer->finishes(), 1);
        EXPECT_EQ(driver.writer->written(), writtenAtReport);
        EXPECT_EQ(table->insertedRows(), insertedAtReport);
        EXPECT_EQ(table->insertedRows(), static_cast<std::uint64_t>(writtenAtReport));
        EXPECT_LT(writtenAtReport, kRows) << "the step should have failed before the last row";
        EXPECT_EQ(table->getFailure(), "Processing its rows failed: writer state lost");
        EXPECT_EQ(events.find("table_loaded"), std::string::npos) << events;
        EXPECT_NE(events.find("\"kind\":\"task_failed\""), std::string::npos) << events;
        table.reset();
        morvane_test::dropAsyncLogger("specimen");
    }
}

}  // namespace
