// A CDM table that goes before its run completed it (an error ended the run): the rows its writer
// still holds have their outcome reported while the table exists. The writers belong to the
// driver and outlive the table; a writer that reported them only when the driver goes would
// report to a freed table.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/automation_configuration.h"
#include "index/index_map_manager.h"
#include "threads/thread_manager.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_cdm_table.h"
#include "support/test_support.h"

namespace {

using pipeline_test::ScriptedDriver;

// Holds the rows it is given, as a file writer holds a block that is not full yet, and reports
// them when it finishes or, at the latest, when it goes.
class HoldingWriter : public TableCollector {
public:
    explicit HoldingWriter(std::vector<AbstractField const*> const& fields) : TableCollector(fields) {}
    ~HoldingWriter() override { report(); }

    Row* getRow() override { throw NoMoreRowsException(); }
    void insertRow(InsertResponse const* response, Row const* row, void const* context, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        EXPECT_TRUE(ownershipPassed);
        held_.push_back({response, row, context});
    }
    void finishWriting() override { report(); }
    std::size_t held() const { return held_.size(); }

private:
    void report() {
        for (InsertData const& data : held_) {
            data.response->insertRowSucceeded(*data.row);
            data.response->insertRowDone(data.context);
            delete data.row;
        }
        held_.clear();
    }

    std::vector<InsertData> held_;
};

class HoldingDriver : public ScriptedDriver {
public:
    TableCollector* newTableCollector(AbstractTable const*, std::vector<AbstractField const*> const& fields) const override {
        auto* writer = new HoldingWriter(fields);
        writers.push_back(writer);
        return writer;
    }
    // Owned by the driver, which deletes them when it goes.
    mutable std::vector<HoldingWriter*> writers;
};

TEST(TMCdmTable, RowsItsWriterStillHoldsAreReportedBeforeAnUnfinishedTableGoes) {
    morvane_test::TempDir logs;
    auto document = pipeline_test::makeTable("visit_detail", {{"visit_detail_id"}});
    AutomationConfiguration automation;
    IndexMapManager indexMaps;
    ThreadManager threads(1);
    HoldingDriver driver;
    AbstractField const* id = pipeline_test::fieldOf(*document, "visit_detail_id");
    pipeline_test::RowFactory rows({id});
    {
        auto table = std::make_unique<TMCdmTable>(document.get(), &driver, logs.path().string() + "/", automation,
                                                  indexMaps, threads, false);
        table->requireFields(std::set<std::string>{"visit_detail_id"});
        table->tableConfigured();
        ASSERT_EQ(driver.writers.size(), 1u);
        for (long long i = 1; i <= 3; ++i)
            driver.writers[0]->insertRow(table.get(), rows.make({Value(i)}), nullptr, Value::valueMemoryPool, true);
        ASSERT_EQ(driver.writers[0]->held(), 3u);
        table.reset();
    }
    EXPECT_EQ(driver.writers[0]->held(), 0u) << "the writer would report to the freed table when the driver goes";
    threads.shutdown();
    spdlog::drop("visit_detail");
}

}  // namespace
