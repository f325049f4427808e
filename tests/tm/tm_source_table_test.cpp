// A source table: the first pass reads and caches, later passes walk the cache; key filters,
// streaming, the user count, and the unconfigured errors.
#include "tm/tm_source_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/row_slab.h"
#include "pipeline_test_support.h"
#include "tm/tm_cdm_table.h"

using namespace pipeline_test;

namespace {

// Fixture: a "person" table with an id and a varchar city, a key index on the id, and a scripted
// reader of three rows, two of which share id 1 so that a key filter can return more than one row.
class TMSourceTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // drain reads the field at position 1 of the abstract fields and expects it to be this
        // city.
        person = makeTable("person", {{"person_id"}, {"city", "varchar"}});
        id = fieldOf(*person, "person_id");
        city = fieldOf(*person, "city");
        byId.addKeyField(id);
        TableScript script;
        script.columns = {"person_id", "city"};
        // Ids 1, 2, 1: key 1 owns Paris and Oslo, key 2 owns Rome, which the filter test relies
        // on.
        script.rows = {{1LL, "Paris"}, {2LL, "Rome"}, {1LL, "Oslo"}};
        driver.script("person", script);
    }

    // Every row until the end; the cities read.
    static std::vector<std::string> drain(TMSourceTable& table) {
        // Loops until getRow throws NoMoreRowsException, the only end signal; any other exception
        // leaves the helper and fails the test. A null city is written as "-" so it still takes a
        // place in the list.
        std::vector<std::string> cities;
        for (;;) {
            try {
                Row* row = table.getRow();
                Value* v = row->getValue(table.getAbstractTable()->getAbstractFields()[1], true);
                cities.push_back(v->isNull() ? "-" : v->as_string());
            } catch (NoMoreRowsException const&) {
                return cities;
            }
        }
    }

    ScriptedDriver driver;
    std::unique_ptr<Table> person;
    AbstractField const* id = nullptr;
    AbstractField const* city = nullptr;
    KeyIndex byId;
};

// Without tableConfigured there is no reader behind the table: getRow and rowCount throw
// TableUnconfigured, while the plain accessors still answer.
TEST_F(TMSourceTableTest, RowsAndRowCountNeedAReader) {
    TMSourceTable table(person.get(), &driver);
    EXPECT_EQ(thrownText([&] { table.getRow(); }), "Table `person' is unconfigured - Can't deliver data.");
    EXPECT_THROW(table.rowCount(), TableUnconfigured);
    EXPECT_EQ(table.getTable(), person.get());
    EXPECT_EQ(table.rowTableName(), "person");
}

TEST_F(TMSourceTableTest, FirstPassCachesThenLaterPassesWalkTheCache) {
    TMSourceTable table(person.get(), &driver);
    // Configuration comes before tableConfigured: a required field, an index whose key field is
    // cached with it, and the cached city.
    table.requireField(id);
    table.addIndex(byId);
    table.cacheField(city);
    table.tableConfigured();

    EXPECT_FALSE(table.isLoaded());
    // Nothing is loaded yet, so the reset changes nothing and the first drain still reads all
    // three rows from the source.
    table.resetRows();  // before loading: no effect
    EXPECT_EQ(drain(table), (std::vector<std::string>{"Paris", "Rome", "Oslo"}));
    EXPECT_TRUE(table.isLoaded());
    // The first full pass leaves the indices frozen, so lookups afterwards run on frozen trees.
    EXPECT_TRUE(table.indicesFrozen());
    EXPECT_EQ(table.rowCount(), 3u);
    EXPECT_EQ(table.getCache().size(), 3u);

    // Loaded, the cursor stands at the end until reset.
    EXPECT_THROW(table.getRow(), NoMoreRowsException);
    table.resetRows();
    EXPECT_EQ(drain(table), (std::vector<std::string>{"Paris", "Rome", "Oslo"}));
    table.resetRows();
    Row* first = table.getRow();
    // A later pass hands out the cached row objects themselves, the same pointer as the first
    // cache entry.
    EXPECT_EQ(first, *table.getCache().begin());
}

// With no cached field, rows come once from the source and are kept nowhere: the table counts as
// loaded, the cache stays empty and a reset yields no rows.
TEST_F(TMSourceTableTest, WithoutCachedFieldsRowsComeOnceFromTheSource) {
    TMSourceTable table(person.get(), &driver);
    table.requireFields(std::set<std::string>{"person_id", "city"});
    table.tableConfigured();
    EXPECT_EQ(drain(table).size(), 3u);
    EXPECT_TRUE(table.isLoaded());
    EXPECT_EQ(table.getCache().size(), 0u);
    table.resetRows();
    EXPECT_THROW(table.getRow(), NoMoreRowsException);
}

// Streaming hands rows out without caching them even though city is a cached field; the table is
// still marked loaded after the pass.
TEST_F(TMSourceTableTest, StreamingHandsRowsOutUncached) {
    TMSourceTable table(person.get(), &driver);
    table.cacheField(city);
    table.tableConfigured();
    table.setStreaming(true);
    EXPECT_EQ(drain(table).size(), 3u);
    table.setStreaming(false);
    EXPECT_TRUE(table.isLoaded());
    EXPECT_EQ(table.getCache().size(), 0u);
}

// takeRow gives the caller a row only when the table keeps nothing of it, that is with no cached
// field or while streaming; a row cached for a later reader stays with the cache and takeRow
// answers nullptr.
TEST_F(TMSourceTableTest, OnlyRowsTheTableKeepsNothingOfAreHandedOver) {
    struct Case {
        char const* name;
        bool cacheCity;
        bool streaming;
        bool handedOver;
    };
    for (Case const& c : {Case{"no cached field", false, false, true}, Case{"streaming", true, true, true},
                          Case{"cached for a later reader", true, false, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Row>> taken;
        ScriptedDriver reader;  // a reader of its own: the fixture's would be drained after one case
        TableScript script;
        script.columns = {"person_id", "city"};
        script.rows = {{1LL, "Paris"}, {2LL, "Rome"}, {1LL, "Oslo"}};
        reader.script("person", script);
        {
            TMSourceTable table(person.get(), &reader);
            table.requireFields(std::set<std::string>{"person_id", "city"});
            if (c.cacheCity) table.cacheField(city);
            table.tableConfigured();
            table.setStreaming(c.streaming);
            for (;;) {
                Row* row = nullptr;
                try {
                    row = table.getRow();
                } catch (NoMoreRowsException const&) {
                    break;
                }
                Row* mine = table.takeRow(row);
                EXPECT_EQ(mine != nullptr, c.handedOver);
                if (mine == nullptr) continue;
                EXPECT_EQ(mine, row);
                EXPECT_EQ(table.takeRow(row), nullptr);  // handed over once
                // From here the unique_ptr owns the row, so it is deleted after the table is gone,
                // which would show a row freed twice.
                taken.emplace_back(mine);
            }
            EXPECT_EQ(table.getCache().size(), c.handedOver ? 0u : 3u);
            if (!c.handedOver) {
                // The rows of a loaded table belong to its cache.
                table.resetRows();
                // Even after a reset the cached rows cannot be taken.
                EXPECT_EQ(table.takeRow(table.getRow()), nullptr);
            }
        }
        // Taken rows outlive the next read and the table itself (ASan: no double free).
        std::vector<std::string> cities;
        for (auto const& row : taken) cities.push_back(row->getValue(city)->as_string());
        EXPECT_EQ(cities, c.handedOver ? (std::vector<std::string>{"Paris", "Rome", "Oslo"}) : std::vector<std::string>{});
    }
}

TEST_F(TMSourceTableTest, ARowFailingHalfWayIntoItsJobLeavesTheJobsBeforeItAndItsRoomGoesBack) {
    // Rows read straight into their jobs' room: a read that fails after making part of its row
    // leaves the batch with the jobs made before it, the reading goes on after it, and every slab
    // comes back once the batch is gone (ASan: nothing leaked or freed twice). Run on threads of
    // their own, so that the slab this thread holds does not count.
    auto slabsAfter = [](auto work) {
        std::thread(work).join();
        return rowslab::slabsInUse();
    };
    // The count after an empty thread is the baseline; a slab leaked or returned twice by the real
    // work makes the later count differ.
    std::size_t const before = slabsAfter([] {});
    std::size_t const during = slabsAfter([&] {
        TableScript script;
        script.columns = {"person_id", "city"};
        script.rows = {{1LL, "a city with a name too long to sit inline"}, {2LL, "Rome"}, {3LL, "Oslo"},
                       {4LL, "Lima"}, {5LL, "Kyiv"}};
        // failAt counts reads from 0, so 2 makes the third read fail after part of its row was
        // built.
        script.failAt = 2;
        script.inRoom = true;
        ScriptedDriver reader;
        reader.script("person", script);
        TMSourceTable table(person.get(), &reader);
        table.requireFields(std::set<std::string>{"person_id", "city"});
        table.tableConfigured();
        // Both required columns are read straight into the room.
        ASSERT_EQ(table.roomColumns(), 2u);
        JobBatch batch(nullptr);
        EXPECT_TRUE(batch.addRead(table));
        EXPECT_TRUE(batch.addRead(table));
        // The failed third row adds no job; the batch keeps the two made before it and reading
        // goes on with row 4.
        EXPECT_EQ(thrownText([&] { batch.addRead(table); }), "read failed");
        EXPECT_EQ(batch.size(), 2u);
        EXPECT_TRUE(batch.addRead(table));
        EXPECT_TRUE(batch.addRead(table));
        // Five scripted rows, one failed: four jobs, four rows counted and the table loaded.
        EXPECT_THROW(batch.addRead(table), NoMoreRowsException);
        EXPECT_EQ(batch.size(), 4u);
        EXPECT_TRUE(table.isLoaded());
        EXPECT_EQ(table.rowCount(), 4u);
    });
    EXPECT_EQ(during, before);
}

// filterOnIndex loads the whole table first, then getRow yields only the given key's rows in
// caching order; an unknown key ends at once and each call replaces the previous filter.
TEST_F(TMSourceTableTest, FilterOnIndexLoadsFirstThenHandsOutTheKeysRows) {
    TMSourceTable table(person.get(), &driver);
    table.addIndex(byId);
    table.cacheField(city);
    table.tableConfigured();

    table.filterOnIndex(keyOf(byId, 1LL));
    EXPECT_TRUE(table.isLoaded());
    EXPECT_EQ(drain(table), (std::vector<std::string>{"Paris", "Oslo"}));
    table.filterOnIndex(keyOf(byId, 9LL));
    EXPECT_THROW(table.getRow(), NoMoreRowsException);
    table.filterOnIndex(keyOf(byId, 2LL));
    EXPECT_EQ(drain(table), (std::vector<std::string>{"Rome"}));
}

TEST_F(TMSourceTableTest, AReaderErrorLeavesTheTableUnloaded) {
    TableScript failing;
    failing.columns = {"person_id", "city"};
    failing.rows = {{1LL, "Paris"}, {2LL, "Rome"}};
    // failAt = 1: the first row is read, the second read throws.
    failing.failAt = 1;
    driver.script("person", failing);
    TMSourceTable table(person.get(), &driver);
    table.cacheField(city);
    table.tableConfigured();
    EXPECT_NO_THROW(table.getRow());
    EXPECT_THROW(table.getRow(), std::runtime_error);
    // A failed read leaves the table neither loaded nor frozen.
    EXPECT_FALSE(table.isLoaded());
    EXPECT_FALSE(table.indicesFrozen());
}

// Each increaseDependencyCount adds a user and each dependencyResolved removes one; when the count
// reaches zero the cache and indices are cleared and one trace line logged, while isLoaded stays
// true.
TEST_F(TMSourceTableTest, TheLastUserClearsTheCacheOnce) {
    LogCapture log;
    TMSourceTable table(person.get(), &driver);
    table.addIndex(byId);
    table.tableConfigured();
    drain(table);
    table.increaseDependencyCount();
    table.increaseDependencyCount();

    table.dependencyResolved();
    EXPECT_EQ(table.getCache().size(), 3u);
    EXPECT_TRUE(table.hasIndex(byId));
    table.dependencyResolved();
    EXPECT_EQ(table.getCache().size(), 0u);
    EXPECT_FALSE(table.hasIndex(byId));
    EXPECT_TRUE(table.isLoaded());
    EXPECT_EQ(log.count("trace: Clearing cache and indices for person"), 1u);

    // One call too many leaves the count negative and clears nothing further.
    table.dependencyResolved();
    EXPECT_EQ(table.getDependencyCount(), -1);
    EXPECT_EQ(log.count("Clearing cache"), 1u);
}

}  // namespace
