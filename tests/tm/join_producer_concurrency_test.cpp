// Join producers run by several threads at once: every joined row arrives exactly once, the
// producer finishes only after the last one, queued rows stay valid after their streamed left row
// is gone, a nested producer drains its upstream, and filtered sides take part with their kept rows.
#include "tm/tm_join_producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "threads/thread_manager.h"
#include "threads/thread_safe_queue.h"
#include "tm/dependencies/dependency.h"
#include "tm/dependencies/join_rule.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_filtered_table.h"
#include "tm/tm_source_table.h"

using namespace pipeline_test;

namespace {

constexpr int kVisits = 2000;

class JoinProducerTest : public ::testing::Test {
protected:
    // Also called again by a test for each of its cases: everything starts afresh, the driver
    // too (it keeps a reader per table, and a new table may take an old one's address).
    void SetUp() override {
        records.clear();
        visit.reset();
        person.reset();
        site.reset();
        driver = std::make_unique<ScriptedDriver>();
        visitTable = makeTable("visit", {{"visit_id"}, {"person_id"}, {"site_id"}});
        personTable = makeTable("person", {{"person_id"}, {"gender", "varchar"}});
        siteTable = makeTable("site", {{"site_id"}, {"site_name", "varchar"}});
        TableScript visits;
        visits.columns = {"visit_id", "person_id", "site_id"};
        // Person 4 does not exist; sites alternate.
        for (long long id = 1; id <= kVisits; ++id) visits.rows.push_back({id, id % 4 + 1, 100 + id % 2});
        driver->script("visit", visits);
        TableScript persons;
        persons.columns = {"person_id", "gender"};
        persons.rows = {{1LL, "F"}, {2LL, "M"}, {3LL, "F"}};
        driver->script("person", persons);
        TableScript sites;
        sites.columns = {"site_id", "site_name"};
        sites.rows = {{100LL, "North"}, {101LL, "South"}};
        driver->script("site", sites);

        visit = std::make_unique<TMSourceTable>(visitTable.get(), driver.get());
        person = std::make_unique<TMSourceTable>(personTable.get(), driver.get());
        site = std::make_unique<TMSourceTable>(siteTable.get(), driver.get());
        for (TMSourceTable* table : {visit.get(), person.get(), site.get()}) {
            auto record = std::make_unique<SourceTableDependency>(table);
            for (AbstractField const* f : table->getAbstractTable()->getAbstractFields()) record->addField(f);
            table->cacheFields(record->getFields());
            records.push_back(std::move(record));
        }
    }
    void TearDown() override { Dependency::clearJoinRules(); }

    AbstractField const* field(Table const& table, std::string const& name) const { return fieldOf(table, name); }
    SourceTableDependency const* rec(TMSourceTable const* table) const {
        for (auto const& r : records)
            if (r->getTable() == table) return r.get();
        return nullptr;
    }
    KeyComparator on(AbstractField const* left, AbstractField const* right) const {
        KeyComparator k;
        k.getLeftKeyIndex().addKeyField(left);
        k.getRightKeyIndex().addKeyField(right);
        return k;
    }
    static void readAll(TMSourceTable& table) {
        for (;;) {
            try {
                table.getRow();
            } catch (NoMoreRowsException const&) {
                return;
            }
        }
    }
    // A build side: indexed on its key, every row read and cached.
    static void load(TMSourceTable& table, KeyIndex const& key) {
        table.addIndex(key);
        table.tableConfigured();
        readAll(table);
    }
    // A probe side read straight from its source, or from its cache when `loaded`.
    void prepareVisits(bool loaded) {
        visit->tableConfigured();
        if (loaded) readAll(*visit);
        else visit->setStreaming(true);
    }

    // "visit_id/gender/site_name" of a joined row; a missing value reads "-".
    std::string describe(Row const* row) const {
        auto text = [&](Table const& table, std::string const& name) -> std::string {
            Value const* v = row->getValue(field(table, name), true);
            if (v == nullptr || v->isNull()) return "-";
            return v->getType() == ValueType::String ? v->as_string() : std::to_string(v->as_int());
        };
        return text(*visitTable, "visit_id") + "/" + text(*personTable, "gender") + "/" +
               text(*siteTable, "site_name");
    }

    // The rows the join should give, sorted.
    static std::vector<std::string> expected(bool leftJoin, bool withSites) {
        std::vector<std::string> rows;
        for (long long id = 1; id <= kVisits; ++id) {
            long long const p = id % 4 + 1;
            if (p == 4 && !leftJoin) continue;
            std::string const gender = p == 4 ? "-" : p == 2 ? "M" : "F";
            std::string const siteName = withSites ? (id % 2 == 0 ? "North" : "South") : "-";
            rows.push_back(std::to_string(id) + "/" + gender + "/" + siteName);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Runs the producers' execute() on `threads` threads until `top` finishes, while this thread
    // takes every joined row out of `top`; the rows, sorted.
    std::vector<std::string> run(std::vector<TMJoinProducer*> const& producers, TMJoinProducer& top, int threads) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                while (!top.isFinished() && !stop.load())
                    for (TMJoinProducer* p : producers) p->execute();
            });
        }
        std::vector<std::string> rows;
        for (;;) {
            try {
                std::unique_ptr<Row> row(top.getRow());
                rows.push_back(describe(row.get()));
            } catch (QueueClosed const&) {
                break;
            }
        }
        stop.store(true);
        for (auto& w : workers) w.join();
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::unique_ptr<ScriptedDriver> driver;
    ThreadManager manager{1};
    std::unique_ptr<Table> visitTable, personTable, siteTable;
    std::unique_ptr<TMSourceTable> visit, person, site;
    std::vector<std::unique_ptr<SourceTableDependency>> records;
};

struct LeafCase {
    char const* name;
    bool leftJoin;
    bool streamed;
    int threads;
};

TEST_F(JoinProducerTest, ALeafProducerDeliversEveryJoinedRowOnceThenCloses) {
    for (LeafCase const& c : {LeafCase{"inner, streamed, one thread", false, true, 1},
                              LeafCase{"inner, streamed, four threads", false, true, 4},
                              LeafCase{"left, streamed, four threads", true, true, 4},
                              LeafCase{"left, cached, four threads", true, false, 4}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        KeyComparator const key = on(field(*visitTable, "person_id"), field(*personTable, "person_id"));
        load(*person, key.getRightKeyIndex());
        prepareVisits(!c.streamed);
        auto* rule = new JoinRule("vp", rec(visit.get()), c.leftJoin, rec(person.get()), key);
        TMJoinProducer producer(rule, nullptr, nullptr, "Join:vp", manager);
        EXPECT_EQ(producer.getLeftSourceTable(), visit.get());
        EXPECT_EQ(producer.getRightTable(), person.get());

        EXPECT_EQ(run({&producer}, producer, c.threads), expected(c.leftJoin, false));
        // A streamed side is read once and never held.
        if (c.streamed) EXPECT_EQ(visit->getCache().size(), 0u);
        EXPECT_TRUE(producer.isFinished());
        EXPECT_TRUE(producer.isComplete());
        EXPECT_FALSE(producer.hasWork());
        EXPECT_EQ(producer.tryGetRow(), nullptr);
        EXPECT_THROW(producer.getRow(), QueueClosed);
        TearDown();
    }
}

TEST_F(JoinProducerTest, ANestedProducerJoinsEveryRowOfItsUpstream) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        SetUp();
        KeyComparator const byPerson = on(field(*visitTable, "person_id"), field(*personTable, "person_id"));
        KeyComparator const bySite = on(field(*visitTable, "site_id"), field(*siteTable, "site_id"));
        load(*person, byPerson.getRightKeyIndex());
        load(*site, bySite.getRightKeyIndex());
        prepareVisits(false);
        auto* inner = new JoinRule("vp", rec(visit.get()), false, rec(person.get()), byPerson);
        auto* outer = new JoinRule("vps", inner, false, rec(site.get()), bySite);
        TMJoinProducer upstream(outer->getLeftSide()->asJoinRule(), nullptr, nullptr, "Join:vp", manager);
        TMJoinProducer top(&upstream, outer, nullptr, nullptr, "Join:vps", manager);
        EXPECT_EQ(top.getLeftSourceTable(), nullptr);
        // Nothing to take from an upstream that has not run.
        EXPECT_FALSE(top.hasWork());

        EXPECT_EQ(run({&upstream, &top}, top, threads), expected(false, true));
        EXPECT_TRUE(upstream.isFinished());
        EXPECT_TRUE(upstream.isComplete());
        EXPECT_TRUE(top.isComplete());
        TearDown();
    }
}

TEST_F(JoinProducerTest, FilteredSidesJoinOnlyTheRowsTheirFiltersKeep) {
    for (bool leftJoin : {false, true}) {
        SCOPED_TRACE(leftJoin ? "left join" : "inner join");
        SetUp();
        KeyComparator const key = on(field(*visitTable, "person_id"), field(*personTable, "person_id"));
        load(*person, key.getRightKeyIndex());
        prepareVisits(true);
        // The last visit of each person, and the last person of each gender: 2 (M) and 3 (F).
        FilterDefinition lastVisit(visit.get());
        lastVisit.setFilterType(LAST_FILTER);
        lastVisit.getGroupIndex().addKeyField(field(*visitTable, "person_id"));
        lastVisit.getOrderIndex().addKeyField(field(*visitTable, "visit_id"));
        FilterDefinition lastOfGender(person.get());
        lastOfGender.setFilterType(LAST_FILTER);
        lastOfGender.getGroupIndex().addKeyField(field(*personTable, "gender"));
        lastOfGender.getOrderIndex().addKeyField(field(*personTable, "person_id"));
        TMFilteredTable visits(visit.get(), "no log", {&lastVisit}, nullptr);
        TMFilteredTable persons(person.get(), "no log", {&lastOfGender}, nullptr);
        auto* rule = new JoinRule("vp", rec(visit.get()), leftJoin, rec(person.get()), key);
        TMJoinProducer producer(rule, nullptr, nullptr, "Join:vp", manager, &visits, &persons);

        // Person 1's last visit is 2000, person 2's 1997, person 3's 1998, person 4's 1999.
        std::vector<std::string> const joined =
            leftJoin ? std::vector<std::string>{"1997/M/-", "1998/F/-", "1999/-/-", "2000/-/-"}
                     : std::vector<std::string>{"1997/M/-", "1998/F/-"};
        EXPECT_EQ(run({&producer}, producer, 4), joined);
        EXPECT_TRUE(producer.isComplete());
        TearDown();
    }
}

TEST_F(JoinProducerTest, AProducerHoldsBackWhileItsQueueIsFull) {
    KeyComparator const key = on(field(*visitTable, "person_id"), field(*personTable, "person_id"));
    load(*person, key.getRightKeyIndex());
    prepareVisits(true);
    auto* rule = new JoinRule("vp", rec(visit.get()), true, rec(person.get()), key);
    TMJoinProducer producer(rule, nullptr, nullptr, "Join:vp", manager);
    // One left row per execution, and a left join emits one row for each.
    while (producer.getOutputQueueSize() <= 500) {
        ASSERT_TRUE(producer.hasWork());
        producer.execute();
    }
    EXPECT_EQ(producer.getOutputQueueSize(), 501u);
    EXPECT_FALSE(producer.hasWork());
    EXPECT_EQ(producer.getPriority(), TaskPriority::Low);
    delete producer.tryGetRow();
    EXPECT_TRUE(producer.hasWork());
    EXPECT_EQ(producer.getPriority(), TaskPriority::High);
}

}  // namespace
