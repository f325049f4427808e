/*
 * Checks that several IndexDataParser tasks fed by one IndexFileReader on a six-thread
 * ThreadManager load each row of a CSV file exactly once. The reader and the parsers share one
 * IndexDataContext, which holds the queue, the row count and the progress counter. The table is
 * given its fields and an id key index before the tasks start. Afterwards the test counts rows and
 * distinct ids, freezes the indices and looks some keys up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "db/value.h"
#include "index/index_load_tasks.h"
#include "index_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"
#include "tm/tm_table.h"

namespace {

class CacheTable : public TMTable {
public:
    // The null second argument is passed to TMTable as it stands; the loaders only need the cache
    // table here.
    explicit CacheTable(AbstractTable const* table) : TMTable(table, nullptr) {}
    ~CacheTable() override = default;
};

}  // namespace

// Several parsers on the worker pool share one reader: every row arrives exactly once and is
// indexed, whatever the interleaving.
TEST(IndexDataLoadConcurrency, ParallelParsersLoadEveryRowOnce) {
    morvane_test::TempDir dir;
    std::string content = "id,name\n";
    constexpr int rows = 20000;
    // Names are quoted, so every line has the same shape and ids run from 0 to 19999.
    for (int i = 0; i < rows; ++i) content += std::to_string(i) + ",\"name " + std::to_string(i) + "\"\n";
    morvane_test::writeFile(dir.path() / "data", content);

    index_test::Table model("t");
    model.addField("id");
    model.addField("name", ValueType::String);
    CacheTable table(&model);
    std::vector<AbstractField const*> fields(model.getAbstractFields().begin(), model.getAbstractFields().end());
    for (AbstractField const* f : fields) table.cacheField(f);
    KeyIndex byId;
    byId.addKeyField(model.field("id"));
    table.addIndex(byId);

    // Six threads for four tasks leave room for every parser to run at once with the reader.
    ThreadManager threads(6);
    std::atomic<long> progress{0};
    IndexDataContext context("t", &table, &progress, false);
    IndexFileReader reader(&context, dir.path() / "data", fields);
    std::vector<std::unique_ptr<IndexDataParser>> parsers;
    for (int i = 0; i < 3; ++i) parsers.push_back(std::make_unique<IndexDataParser>(&context, i));
    threads.addTask(&reader);
    for (auto& p : parsers) threads.addTask(p.get());
    // Every task is waited on, then drained, then removed, and the pool is shut down before any
    // result is read, so that no task can still be writing to the table during the checks.
    threads.waitForTaskCompletion(&reader);
    for (auto& p : parsers) threads.waitForTaskCompletion(p.get());
    threads.drainTask(&reader);
    for (auto& p : parsers) threads.drainTask(p.get());
    for (auto& p : parsers) threads.removeTask(p.get());
    threads.removeTask(&reader);
    threads.shutdown();

    EXPECT_FALSE(reader.hasFailed());
    EXPECT_EQ(context.rowsLoaded.load(), rows);
    EXPECT_EQ(progress.load(), rows);
    // Since rowsLoaded equals the row count, a set of the same size shows that no id was loaded
    // twice and none was lost.
    std::set<long long> ids;
    for (Row const* row : table.getCache()) ids.insert(row->getValue(model.field("id"), true)->as_int());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(rows));
    // The indices are frozen before getFromCache, which then finds the first, a middle and the
    // last id through the id key.
    table.freezeIndices();
    for (long long id : {0LL, 12345LL, rows - 1LL}) {
        Value v(id);
        Key key(byId, {&v}, true);
        EXPECT_NE(table.getFromCache(key), RowIterator()) << id;
    }
}
