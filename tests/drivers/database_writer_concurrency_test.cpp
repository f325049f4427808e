// The batched writer of DatabaseTable against live servers, with several producers and workers:
// every row ends in exactly one outcome and one done call, and the table holds exactly the rows
// reported written.
#include "drivers/database_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database_test_support.h"
#include "drivers_test_support.h"
#include "threads/thread_manager.h"

using dbtest::Sandbox;
using dbtest::Server;
using drivers_test::TestDatabase;
using drivers_test::TestTable;

// LeakSanitizer calls this hook at startup and skips any leak report whose stack passes through
// the named shared library, so allocations held inside the database driver library do not fail the
// run.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }

namespace {

// Changes only the pool size of the test database, through the protected maxConnections_. Each
// test passes the same count it gives its ThreadManager (4, 2, 2 and 1), so there is one
// connection per worker.
class PoolDatabase : public TestDatabase {
public:
    PoolDatabase(const Server& server, const std::string& connection, int connections)
        : TestDatabase("cdm", server.driver, connection) {
        maxConnections_ = connections;
    }
};

// Records each row's outcome by its id, and checks that done follows exactly one outcome.
class IdResponse : public InsertResponse {
public:
    // The id field is kept so that a failed row can be identified by its id column.
    explicit IdResponse(AbstractField const* idField) : id(idField) {}
    // Worker threads report outcomes concurrently, so the counters are atomics and success needs
    // no lock.
    void insertRowSucceeded(Row const&) const override { ++succeeded; }
    void insertRowFailed(Row const& row, std::string const& message) const override {
        std::lock_guard<std::mutex> lock(mutex);
        // A NULL id is stored as -1, so every NULL-id row collapses into one set entry; the
        // bad-row test counts failures through messages for that reason.
        Value const* v = row.getValue(id, true);
        failedIds.insert(v->isNull() ? -1 : v->as_int());
        messages.push_back(message);
    }
    void insertRowDone(void const* context) const override {
        ++done;
        // Producers pass k + 1 as the context, so the sum over all done calls equals 1 + 2 + … + N
        // exactly when each context arrived once in total.
        contextSum += reinterpret_cast<std::uintptr_t>(context);
    }
    // Counts messages rather than failedIds, because the set merges the duplicate -1 entries.
    int failed() const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(messages.size());
    }

    AbstractField const* id;
    mutable std::atomic<int> succeeded{0};
    mutable std::atomic<int> done{0};
    mutable std::atomic<std::uint64_t> contextSum{0};
    // Guards failedIds and messages, which are not atomic; the members are mutable because the
    // callbacks are const.
    mutable std::mutex mutex;
    mutable std::set<long long> failedIds;
    mutable std::vector<std::string> messages;
};

class DatabaseWriterTest : public ::testing::TestWithParam<Server> {
protected:
    void makeTable(Sandbox& box) {
        // The sandbox supplies the floating-point column type for the server under test.
        box.sql() << "create table w (id bigint not null, name varchar(40), born date, score " + box.doubleType() + ")";
    }
    void describe(TestTable* t) {
        // Fields are added in the same order makeRow fills its values, because rows are built
        // positionally against this header; index 2 is therefore born.
        id = t->addField("id", ValueType::Integer);
        name = t->addField("name", ValueType::String);
        born = t->addField("born", ValueType::Date);
        score = t->addField("score", ValueType::Float);
        header.addHeader(id);
        header.addHeader(name);
        header.addHeader(born);
        header.addHeader(score);
    }
    // A row of the table; a bad id (NULL) breaks the NOT NULL column.
    Row* makeRow(long long k, bool nullId = false) {
        // Every value derives from k. For example, k = 25 gives year 2005, month 2, day 26 and
        // score 6.25; days stay at 28 or below so every month is valid.
        Value** values = new Value*[4]{nullId ? new Value() : new Value(k), new Value("name " + std::to_string(k)),
                                       new Value(Morvane::Date(2000 + static_cast<int>(k % 20), 1 + static_cast<int>(k % 12),
                                                               1 + static_cast<int>(k % 28), 0, 0, 0)),
                                       new Value(static_cast<double>(k) / 4)};
        return new Row(header.getHeaders(), values, Value::valueMemoryPool);
    }

    AbstractField* id = nullptr;
    AbstractField* name = nullptr;
    AbstractField* born = nullptr;
    AbstractField* score = nullptr;
    HeaderDefinition header;
};

}  // namespace

TEST_P(DatabaseWriterTest, FourProducersAndFourWorkersWriteEveryRowOnce) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "many");
    makeTable(box);
    PoolDatabase db(GetParam(), box.connection(), 4);
    TestTable* t = db.addTable("w");
    describe(t);

    // Producer p takes ids p, p + 4, p + 8, …, so the four producers together cover 0..99999, each
    // id once.
    constexpr int kRows = 100000;
    constexpr int kProducers = 4;
    ThreadManager manager(4);
    auto session = box.openHere();
    IdResponse response(id);
    {
        // The braces end this table before the server-side counts below are read.
        DatabaseTable table(*session, db, t, t->fieldList(), manager);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int k = p; k < kRows; k += kProducers) {
                    // Producers hold back while the queue is near full, as the CDM tables do.
                    while (table.isQueueNearFull()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    Row* row = makeRow(k);
                    // The context is k + 1 rather than k, so the row with k = 0 gets a non-null
                    // context, and the expected sum is 100000 × 100001 / 2 = 5000050000.
                    auto* context = reinterpret_cast<void const*>(static_cast<std::uintptr_t>(k + 1));
                    if (k % 2 == 0) {
                        // Passing true hands the row to the table; even ids take this path and odd
                        // ids take the copying path below.
                        table.insertRow(&response, row, context, Value::valueMemoryPool, true);
                    } else {
                        // The caller keeps its row and frees it at once: the table wrote a copy.
                        table.insertRow(&response, row, context, Value::valueMemoryPool, false);
                        delete row;
                    }
                }
            });
        }
        for (auto& p : producers) p.join();
        // Called only after every producer has joined, so no insert overlaps it.
        table.finishWriting();
        // finishWriting returns only when every queued row has been reported done.
        EXPECT_EQ(response.done.load(), kRows);
        EXPECT_EQ(response.succeeded.load(), kRows);
        EXPECT_EQ(response.failed(), 0) << (response.messages.empty() ? "" : response.messages.front());
        EXPECT_EQ(response.contextSum.load(), static_cast<std::uint64_t>(kRows) * (kRows + 1) / 2);
        EXPECT_EQ(table.rowCount(), static_cast<std::uint64_t>(kRows));
        EXPECT_TRUE(table.isComplete());
    }
    EXPECT_EQ(box.count("w"), kRows);
    long long distinct = 0;
    // Distinct ids equal to the row count show that no row was written twice.
    box.sql() << "select count(distinct id) from w", soci::into(distinct);
    EXPECT_EQ(distinct, kRows);
}

TEST_P(DatabaseWriterTest, OneBadRowPerBatchFailsExactlyThatRow) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "bad");
    makeTable(box);
    PoolDatabase db(GetParam(), box.connection(), 2);
    TestTable* t = db.addTable("w");
    describe(t);

    // k % 5000 == 17 hits 17, 5017, 10017, 15017 and 20017, which is five NULL ids; with 12345 and
    // 12346 that makes the seven bad rows.
    constexpr int kRows = 25000;
    ThreadManager manager(2);
    auto session = box.openHere();
    IdResponse response(id);
    std::set<long long> bad;
    {
        DatabaseTable table(*session, db, t, t->fieldList(), manager);
        for (int k = 0; k < kRows; ++k) {
            Row* row = nullptr;
            if (k % 5000 == 17) {
                // A NULL id: the server refuses it.
                row = makeRow(k, true);
                // All five NULL rows add the same -1, so bad ends with three entries while
                // failed() counts seven.
                bad.insert(-1);
            } else if (k == 12345) {
                // A boolean has no SQL text: refused before any SQL is sent.
                row = makeRow(k);
                // Index 2 is the born column, following the order set up in describe.
                row->replaceValue(2, new Value(true), true);
                bad.insert(k);
            } else if (k == 12346) {
                // An integer in the date field goes to the server as the batch sends it; the
                // server refuses it.
                row = makeRow(k);
                row->replaceValue(2, new Value(5), true);
                bad.insert(k);
            } else {
                row = makeRow(k);
            }
            table.insertRow(&response, row, nullptr, Value::valueMemoryPool, true);
        }
        table.finishWriting();
        // rowCount counts only rows that were written, not rows that failed.
        EXPECT_EQ(table.rowCount(), static_cast<std::uint64_t>(kRows - 7));
    }
    EXPECT_EQ(response.done.load(), kRows);
    EXPECT_EQ(response.succeeded.load(), kRows - 7);
    EXPECT_EQ(response.failed(), 7);
    EXPECT_EQ(response.failedIds, bad);
    // Only the boolean row yields this message; the NULL and integer rows fail with the server's
    // own text.
    EXPECT_EQ(std::count(response.messages.begin(), response.messages.end(), "w(born) expects a date but got a boolean"), 1);
    EXPECT_EQ(box.count("w"), kRows - 7);
}

TEST_P(DatabaseWriterTest, FewerRowsThanABatchWaitForFinishWriting) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "few");
    makeTable(box);
    PoolDatabase db(GetParam(), box.connection(), 2);
    TestTable* t = db.addTable("w");
    describe(t);

    ThreadManager manager(2);
    auto session = box.openHere();
    IdResponse response(id);
    // Without braces, the table lives to the end of the test.
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    // One row short of a full batch, so no batch fills on its own.
    const int rows = table.getMaxRowsPerInsert() - 1;
    for (int k = 0; k < rows; ++k) table.insertRow(&response, makeRow(k), nullptr, Value::valueMemoryPool, true);
    // A partial batch gives the table no work and Idle priority, so the workers leave it and the
    // rows stay in the input queue until finishWriting.
    EXPECT_FALSE(table.hasWork());
    EXPECT_EQ(table.getPriority(), TaskPriority::Idle);
    EXPECT_EQ(table.getInputQueueSize(), static_cast<std::size_t>(rows));
    EXPECT_EQ(table.getRequestThreshold(), 10000u);
    EXPECT_FALSE(table.isComplete());
    // finishWriting sends the partial batch and returns after each row is done.
    table.finishWriting();
    EXPECT_EQ(response.done.load(), rows);
    EXPECT_EQ(box.count("w"), rows);
    // After finishWriting, more rows are still written (the table registers again).
    table.insertRow(&response, makeRow(rows), nullptr, Value::valueMemoryPool, true);
    table.finishWriting();
    EXPECT_EQ(box.count("w"), rows + 1);
    // After the second finishWriting, the test expects Critical priority rather than a return to
    // Idle.
    EXPECT_EQ(table.getPriority(), TaskPriority::Critical);
}

TEST_P(DatabaseWriterTest, RowsLeftWhenTheWorkersStopAreReportedFailed) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "stop");
    makeTable(box);
    PoolDatabase db(GetParam(), box.connection(), 1);
    TestTable* t = db.addTable("w");
    describe(t);

    // A single worker, stopped below before it can send anything.
    ThreadManager manager(1);
    auto session = box.openHere();
    IdResponse response(id);
    dbtest::LogCapture log;
    {
        DatabaseTable table(*session, db, t, t->fieldList(), manager);
        for (int k = 0; k < 500; ++k) table.insertRow(&response, makeRow(k), nullptr, Value::valueMemoryPool, true);
        // Shutting the workers down before finishWriting leaves all 500 queued rows unsent;
        // finishWriting must still give each row one failure and one done call.
        manager.shutdown();
        table.finishWriting();
        EXPECT_EQ(response.done.load(), 500);
        EXPECT_EQ(response.failed(), 500);
        EXPECT_EQ(response.messages.front(), "Database shutdown in progress");
        // A single summary log line covers all 500 rows.
        EXPECT_EQ(log.count("500 row(s) of table w could not be written"), 1u) << log.all();
    }
    EXPECT_EQ(box.count("w"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseWriterTest, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);
