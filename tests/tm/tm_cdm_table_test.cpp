// A CDM table that goes before its run completed it (an error ended the run): the rows its writer
// still holds have their outcome reported while the table exists. The writers belong to the
// driver and outlive the table; a writer that reported them only when the driver goes would
// report to a freed table.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/automation_configuration.h"
#include "app/structured_log.h"
#include "drivers/column_hold.h"
#include "index/index_map_manager.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_reader_task.h"
#include "support/async_logs.h"
#include "support/test_support.h"
#include "support/waiting.h"
#include "util/utf8_text.h"
#include "util/exception_text.h"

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

// A writer that cannot tell how full it is: the table's own step throws before it maps a row.
class BrokenWriter : public TableCollector {
public:
    using TableCollector::TableCollector;
    Row* getRow() override { throw NoMoreRowsException(); }
    bool isQueueNearFull() const override { throw std::runtime_error("writer state lost"); }
    void insertRow(InsertResponse const*, Row const* row, void const*, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        if (ownershipPassed) delete row;
    }
};

class BrokenDriver : public ScriptedDriver {
public:
    TableCollector* newTableCollector(AbstractTable const*, std::vector<AbstractField const*> const& fields) const override {
        return new BrokenWriter(fields);
    }
};

// `total` rows of one id column, each kept until the next is asked for.
class IdSource : public RowCreator {
public:
    IdSource(pipeline_test::RowFactory const& rows, long long total) : rows_(rows), total_(total) {}
    Row* getRow() const override {
        cleanLastRow();
        if (served_ >= total_) throw NoMoreRowsException();
        lastRow = rows_.make({Value(++served_)});
        return lastRow;
    }
    void resetRows() const override { served_ = 0; }
    void filterOnIndex(Key const&) override {}
    std::string rowTableName() const override { return "ids"; }

private:
    pipeline_test::RowFactory const& rows_;
    long long total_;
    mutable long long served_ = 0;
};

// The table's task throws on its first job. Rows handed over after that, more than its queue has
// room for, are dropped instead of waited on; a reader task feeding it finishes though the queue
// stays full; and the table completes with a table_error, not as loaded.
TEST(TMCdmTable, ATableWhoseTaskFailedCompletesWithItsErrorNotAsLoaded) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        morvane_test::TempDir logs;
        auto document = pipeline_test::makeTable("specimen", {{"specimen_id"}});
        AutomationConfiguration automation;
        IndexMapManager indexMaps;
        ThreadManager threads(workers);
        BrokenDriver driver;
        pipeline_test::RowFactory rows({pipeline_test::fieldOf(*document, "specimen_id")});
        auto table = std::make_unique<TMCdmTable>(document.get(), &driver, logs.path().string() + "/", automation,
                                                  indexMaps, threads, false);
        table->requireFields(std::set<std::string>{"specimen_id"});
        table->tableConfigured();

        JobBatch batch(nullptr);
        for (long long i = 1; i <= 1000; ++i) {
            std::unique_ptr<Row> row(rows.make({Value(i)}));
            batch.add(*row);
        }
        EXPECT_NO_THROW(table->blockingInsertRows(batch));
        ASSERT_TRUE(morvane_test::eventually([&] { return table->hasFailed(); })) << "the table's task never failed";
        JobBatch late(nullptr);
        std::unique_ptr<Row> row(rows.make({Value(1001LL)}));
        late.add(*row);
        EXPECT_NO_THROW(table->insertRows(late));

        IdSource source(rows, 500);
        TMReaderTask reader(&source, table.get(), nullptr, "Reader:specimen", threads);
        threads.addTask(&reader);
        threads.waitForTaskCompletion(&reader);
        EXPECT_TRUE(reader.isComplete());
        EXPECT_FALSE(reader.hasFailed()) << reader.getFailureMessage();
        threads.removeTask(&reader);

        setenv("MORVANE_STRUCTURED_STDOUT", "on", 1);
        structured_log::detail::resetForTests();
        structured_log::init();
        ::testing::internal::CaptureStdout();
        table->dependencyMet(nullptr);
        std::string const events = ::testing::internal::GetCapturedStdout();
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();

        EXPECT_TRUE(table->isCompleted());
        EXPECT_EQ(table->getFailure(), "Processing its rows failed: writer state lost");
        EXPECT_EQ(events.find("table_loaded"), std::string::npos) << events;
        EXPECT_NE(events.find("\"event\":\"table_error\""), std::string::npos) << events;
        EXPECT_NE(events.find("\"kind\":\"task_failed\""), std::string::npos) << events;
        EXPECT_NE(events.find("writer state lost"), std::string::npos) << events;
        table.reset();
        threads.shutdown();
        spdlog::drop("specimen");
    }
}

// Refuses every row as a target does: with the refusal of its text by the target's INTEGER
// column, or with a server's message that echoes the text, as a database table reports it.
class RefusingWriter : public TableCollector {
public:
    RefusingWriter(std::vector<AbstractField const*> const& fields, bool serverEcho)
        : TableCollector(fields), serverEcho_(serverEcho) {}
    Row* getRow() override { throw NoMoreRowsException(); }
    void insertRow(InsertResponse const* response, Row const* row, void const* context, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        Value const* text = row->getValue(1);
        std::string const message =
            serverEcho_
                ? Morvane::shownServerMessage(
                      "ERROR:  invalid input syntax for type integer: \"" + std::string(text->as_view()) +
                      "\"\nLINE 1: INSERT INTO note VALUES (1, '" + std::string(text->as_view()) + "\n")
                : columnhold::refusal(columnhold::Hold{columnhold::Kind::Integer, 0}, *text, "note_text", "note");
        response->insertRowFailed(*row, message);
        response->insertRowDone(context);
        if (ownershipPassed) delete row;
    }

private:
    bool serverEcho_;
};

class RefusingDriver : public ScriptedDriver {
public:
    explicit RefusingDriver(bool serverEcho) : serverEcho_(serverEcho) {}
    TableCollector* newTableCollector(AbstractTable const*, std::vector<AbstractField const*> const& fields) const override {
        return new RefusingWriter(fields, serverEcho_);
    }

private:
    bool serverEcho_;
};

// Whether a line of a table log is one the program wrote: it begins with the log's prefix (the
// time, the logger's name and the level in brackets), or it is a field line of the "Failed record"
// block that the line before began.
bool programLine(std::string const& line, bool inBlock) {
    if (line.size() > 34 && line[0] == '[' && line[20] == '.' && line[24] == ']' && line.compare(25, 9, " [note] [") == 0)
        return !line.starts_with("[2020-01-01 00:00:00.000]");
    return inBlock && (line.starts_with("note_id (1): ") || line.starts_with("note_text (0): "));
}

// A row's text that holds a line break, a log line after it, terminal controls or 100,000
// characters is shown in the table log on the lines the program writes: in the target's refusal
// (the program's own, or a server's that echoes the row) and in the "Failed record" block, which
// keeps its own line per field. Nothing of the text begins a line, and a long one is cut.
TEST(TMCdmTable, ARowsTextCannotBeginALineOfTheTableLog) {
    std::string const forged = "x\n[2020-01-01 00:00:00.000] [note] [critical] FORGED";
    std::vector<std::string> const texts = {forged, "\x1B[2J\x07" "bell\r\x7F\xC2\x85" "nel\tend",
                                            "y\n" + std::string(100044, 'z') + "\n"};
    for (bool serverEcho : {false, true}) {
        SCOPED_TRACE(serverEcho ? "a server's refusal echoing the row" : "the program's refusal");
        morvane_test::TempDir logs;
        {
            auto document = pipeline_test::makeTable("note", {{"note_id"}, {"note_text", "varchar"}});
            AutomationConfiguration automation;
            IndexMapManager indexMaps;
            ThreadManager threads(1);
            RefusingDriver driver(serverEcho);
            pipeline_test::RowFactory rows(
                {pipeline_test::fieldOf(*document, "note_id"), pipeline_test::fieldOf(*document, "note_text")});
            auto table = std::make_unique<TMCdmTable>(document.get(), &driver, logs.path().string() + "/", automation,
                                                      indexMaps, threads, false);
            table->requireFields(std::set<std::string>{"note_id"});
            table->tableConfigured();
            TableCollector* writer = table->getCollector();
            ASSERT_NE(writer, nullptr);
            for (std::size_t k = 0; k < texts.size(); ++k)
                writer->insertRow(table.get(), rows.make({Value(static_cast<long long>(k)), Value(texts[k])}), nullptr,
                                  Value::valueMemoryPool, true);
            table.reset();
            threads.shutdown();
        }
        morvane_test::dropAsyncLogger("note");
        std::string const log = morvane_test::readFile(logs / "note.log");
        bool inBlock = false;
        std::size_t lines = 0, blocks = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line); ++lines) {
            EXPECT_TRUE(programLine(line, inBlock)) << line.substr(0, 300);
            EXPECT_FALSE(Morvane::needsShowing(line)) << line.substr(0, 300);
            EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
            inBlock = line.ends_with("Failed record:") || (inBlock && !line.starts_with("["));
            blocks += line.ends_with("Failed record:");
        }
        EXPECT_EQ(blocks, texts.size()) << log;
        EXPECT_GE(lines, 3 * texts.size()) << log;
        // The forged line is there as text, in the refusal and in the block.
        std::size_t shown = 0;
        for (std::size_t at = log.find("x\\x0A[2020-01-01 00:00:00.000] [note] [critical] FORGED");
             at != std::string::npos; at = log.find("x\\x0A[2020-01-01", at + 1))
            ++shown;
        EXPECT_EQ(shown, serverEcho ? 3u : 2u) << log;
        EXPECT_NE(log.find("(100047 characters)"), std::string::npos) << log.substr(0, 2000);
    }
}

}  // namespace
