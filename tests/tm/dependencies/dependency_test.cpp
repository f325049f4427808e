// Dependency records: table records with fields and key indices, filters, merging by table name,
// and the registries through which unreached join rules are reclaimed.
#include "tm/dependencies/dependency.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tm/dependencies/join_rule.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_source_table.h"

using namespace pipeline_test;

namespace {

KeyIndex indexOn(std::vector<AbstractField const*> const& fields) {
    KeyIndex index;
    for (auto const* f : fields) index.addKeyField(f);
    return index;
}

class DependencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        personTable = makeTable("person", {{"person_id"}, {"b", "varchar"}, {"a", "varchar"}, {"birth", "date"}});
        visitTable = makeTable("visit", {{"visit_id"}, {"person_id"}, {"visit_start_date", "date"}});
        upperTable = makeTable("Person", {{"person_id"}});
        person = std::make_unique<TMSourceTable>(personTable.get(), nullptr);
        visit = std::make_unique<TMSourceTable>(visitTable.get(), nullptr);
        upper = std::make_unique<TMSourceTable>(upperTable.get(), nullptr);
        cdmTable = makeTable("condition_occurrence", {{"condition_occurrence_id"}, {"person_id"}});
        cdm = std::make_unique<PlainTable>(cdmTable.get(), nullptr);
    }
    void TearDown() override { Dependency::clearJoinRules(); }

    AbstractField const* pf(std::string const& name) const { return fieldOf(*personTable, name); }
    AbstractField const* vf(std::string const& name) const { return fieldOf(*visitTable, name); }

    std::unique_ptr<Table> personTable, visitTable, upperTable, cdmTable;
    std::unique_ptr<TMSourceTable> person, visit, upper;
    std::unique_ptr<PlainTable> cdm;
};

TEST_F(DependencyTest, TableRecordsKnowTheTablesFieldsByName) {
    SourceTableDependency record(person.get());
    EXPECT_EQ(record.getTable(), person.get());
    record.addFieldName("b");
    record.addFieldName("a");
    record.addFieldName("no_such_field");
    EXPECT_EQ(record.getFieldNames(), (std::set<std::string>{"a", "b", "no_such_field"}));
    EXPECT_EQ(record.getFields(), (std::set<AbstractField const*>{pf("a"), pf("b")}));
    // Name order, not declaration order.
    EXPECT_EQ(record.getFieldsSorted(), (std::vector<AbstractField const*>{pf("a"), pf("b")}));

    record.addField(pf("birth"));
    EXPECT_EQ(record.getFieldNames().count("birth"), 1u);
    record.addKeyIndex(indexOn({pf("person_id")}));
    record.addKeyIndex(indexOn({pf("person_id")}));
    EXPECT_EQ(record.getKeyIndices().size(), 1u);
}

TEST_F(DependencyTest, FiltersRecordTheirGroupAndOrderFields) {
    FilterDefinition filter(visit.get());
    EXPECT_EQ(filter.getFilterType(), NO_FILTER);
    EXPECT_EQ(static_cast<int>(filter.getFilterType()), 0);
    filter.getGroupIndex().addKeyField(vf("person_id"));
    filter.getOrderIndex().addKeyField(vf("visit_start_date"));
    filter.setFilterType(FIRST_FILTER);

    SourceTableDependency record(visit.get());
    record.addFilter(&filter);
    EXPECT_EQ(record.getFilters(), (std::vector<FilterDefinition const*>{&filter}));
    EXPECT_EQ(record.getFields(), (std::set<AbstractField const*>{vf("person_id"), vf("visit_start_date")}));
    EXPECT_EQ(record.getFieldNames(), (std::set<std::string>{"person_id", "visit_start_date"}));
}

TEST_F(DependencyTest, MergingRecordsOfOneTableNameUnitesThemIntoACopy) {
    FilterDefinition first(person.get()), second(person.get());
    first.getGroupIndex().addKeyField(pf("person_id"));
    SourceTableDependency one(person.get());
    one.addField(pf("a"));
    one.addKeyIndex(indexOn({pf("person_id")}));
    one.addFilter(&first);
    one.mustWaitUntilLoaded();
    SourceTableDependency two(person.get());
    two.addField(pf("b"));
    two.addKeyIndex(indexOn({pf("a"), pf("b")}));
    two.addFilter(&second);
    two.addFilter(&first);

    Dependency dependency;
    dependency.addSourceTableDependency(&one);
    dependency.addSourceTableDependency(&two);
    ASSERT_EQ(dependency.getSourceTableDependencies().size(), 1u);
    SourceTableDependency const* merged = *dependency.getSourceTableDependencies().begin();
    EXPECT_NE(merged, &one);
    EXPECT_EQ(merged->getFields(), (std::set<AbstractField const*>{pf("a"), pf("b"), pf("person_id")}));
    EXPECT_EQ(merged->getKeyIndices().size(), 2u);
    // Filters in merge order, a repeated one listed twice.
    EXPECT_EQ(merged->getFilters(), (std::vector<FilterDefinition const*>{&first, &second, &first}));
    EXPECT_FALSE(merged->waitForLoad());
    // The given records are unchanged.
    EXPECT_EQ(one.getFields().size(), 2u);
    EXPECT_EQ(dependency.getSourceTableDependency("person"), merged);
    EXPECT_EQ(dependency.getSourceTableDependency("Person"), nullptr);
}

TEST_F(DependencyTest, TableNamesMatchCaseSensitivelyAndNullRecordsComeFirst) {
    SourceTableDependency lower(person.get()), capital(upper.get());
    Dependency dependency;
    dependency.addSourceTableDependency(&lower);
    dependency.addSourceTableDependency(&capital);
    EXPECT_EQ(dependency.getSourceTableDependencies().size(), 2u);
    EXPECT_EQ(dependency.getSourceTableDependency("Person")->getTable(), upper.get());

    td_less less;
    EXPECT_TRUE(less(nullptr, &lower));
    EXPECT_FALSE(less(&lower, nullptr));
    EXPECT_FALSE(less(nullptr, nullptr));
    EXPECT_TRUE(less(&capital, &lower));  // "P" sorts before "p"
}

TEST_F(DependencyTest, AddDependencyMergesRecordsButNotTheRuleOrTheStaticFlag) {
    SourceTableDependency source(person.get());
    source.addField(pf("a"));
    CdmTableDependency lookup(cdm.get());
    lookup.addFieldName("person_id");
    lookup.addKeyIndex(indexOn({fieldOf(*cdmTable, "person_id")}));
    EXPECT_EQ(lookup.getTable<PlainTable>(), cdm.get());

    Dependency other;
    other.addSourceTableDependency(&source);
    other.addCdmTableDependency(&lookup);
    other.markStaticRecords();
    SourceTableDependency left(person.get()), right(visit.get());
    auto* rule = new JoinRule("j", &left, false, &right, KeyComparator());
    other.setJoinRule(rule);

    Dependency dependency;
    dependency.addDependency(&other);
    dependency.addDependency(&other);
    EXPECT_EQ(dependency.getSourceTableDependencies().size(), 1u);
    ASSERT_EQ(dependency.getCdmTableDependencies().size(), 1u);
    CdmTableDependency const* copied = *dependency.getCdmTableDependencies().begin();
    EXPECT_EQ(copied->getTable<PlainTable>(), cdm.get());
    EXPECT_EQ(copied->getFields(), (std::set<AbstractField const*>{fieldOf(*cdmTable, "person_id")}));
    EXPECT_EQ(copied->getKeyIndices().size(), 1u);
    EXPECT_EQ(dependency.getJoinRule(), nullptr);
    EXPECT_FALSE(dependency.hasStaticRecords());
    EXPECT_TRUE(other.hasStaticRecords());
}

TEST_F(DependencyTest, EveryLivingDependencyIsRegistered) {
    auto* dependency = new Dependency;
    EXPECT_EQ(Dependency::allDependencies.count(dependency), 1u);
    delete dependency;
    EXPECT_EQ(Dependency::allDependencies.count(dependency), 0u);
}

TEST_F(DependencyTest, AJoinRuleLivesWhileADependencyReachesIt) {
    SourceTableDependency a(person.get()), b(visit.get());
    // nested is reached only through outer; shared only through the two holders of outer.
    auto* nested = new JoinRule("nested", &a, false, &b, KeyComparator());
    auto* outer = new JoinRule("outer", nested, false, &a, KeyComparator());
    auto* loose = new JoinRule("loose", &a, false, &b, KeyComparator());
    auto* first = new Dependency;
    auto* second = new Dependency;
    first->setJoinRule(outer);
    second->setJoinRule(outer);
    for (auto const* rule : {nested, outer, loose}) EXPECT_EQ(Dependency::allJoinRules.count(rule), 1u);

    // Deleting any dependency reclaims the rules nobody reaches.
    delete first;
    EXPECT_EQ(Dependency::allJoinRules.count(loose), 0u);
    EXPECT_EQ(Dependency::allJoinRules.count(outer), 1u);
    EXPECT_EQ(Dependency::allJoinRules.count(nested), 1u);
    delete second;
    EXPECT_EQ(Dependency::allJoinRules.count(outer), 0u);
    EXPECT_EQ(Dependency::allJoinRules.count(nested), 0u);
}

// Many dependencies without a join rule (as every rule of a long chain holds) come and go around
// the few that hold one: the held rules live on, and a rule whose holder lets go of it (or dies) is
// reclaimed by the next death.
TEST_F(DependencyTest, OnlyTheHoldersOfJoinRulesKeepThemAlive) {
    SourceTableDependency a(person.get()), b(visit.get());
    auto* kept = new JoinRule("kept", &a, false, &b, KeyComparator());
    auto* dropped = new JoinRule("dropped", &a, false, &b, KeyComparator());
    auto* keeper = new Dependency;
    auto* dropper = new Dependency;
    keeper->setJoinRule(kept);
    dropper->setJoinRule(dropped);
    std::vector<std::unique_ptr<Dependency>> plain(1000);
    for (auto& d : plain) d = std::make_unique<Dependency>();
    plain.resize(500);
    EXPECT_EQ(Dependency::allJoinRules.count(kept), 1u);
    EXPECT_EQ(Dependency::allJoinRules.count(dropped), 1u);

    dropper->setJoinRule(nullptr);
    plain.pop_back();
    EXPECT_EQ(Dependency::allJoinRules.count(dropped), 0u) << "no holder left once it let go";
    EXPECT_EQ(Dependency::allJoinRules.count(kept), 1u);
    delete dropper;
    delete keeper;
    EXPECT_EQ(Dependency::allJoinRules.count(kept), 0u);
}

// A death without a rule of its own sweeps only when a rule may have lost its last holder since
// the previous sweep: each way a rule can become unreached between two deaths of plain
// dependencies is still reclaimed by the next one, and a held rule never is.
TEST_F(DependencyTest, EveryWayOfLosingTheLastHolderIsSeenByTheNextDeath) {
    SourceTableDependency a(person.get()), b(visit.get());
    auto rule = [&](char const* name) { return new JoinRule(name, &a, false, &b, KeyComparator()); };
    auto plainDeath = [] { Dependency(); };
    auto registered = [](JoinRule const* r) { return Dependency::allJoinRules.count(r) == 1; };

    auto* old = new Dependency;
    JoinRule* first = rule("first");
    old->setJoinRule(first);
    plainDeath();  // a sweep: old is the one recorded holder
    ASSERT_TRUE(registered(first));

    // A holder that came after the sweep keeps its rule through plain deaths.
    auto* late = new Dependency;
    JoinRule* second = rule("second");
    late->setJoinRule(second);
    plainDeath();
    plainDeath();
    EXPECT_TRUE(registered(second));

    // A rule registered, taken and let go between two deaths.
    auto* brief = new Dependency;
    JoinRule* passing = rule("passing");
    brief->setJoinRule(passing);
    brief->setJoinRule(nullptr);
    plainDeath();
    EXPECT_FALSE(registered(passing));

    // A holder the last sweep recorded letting go.
    JoinRule* third = rule("third");
    brief->setJoinRule(third);
    plainDeath();
    ASSERT_TRUE(registered(third));
    brief->setJoinRule(nullptr);
    plainDeath();
    EXPECT_FALSE(registered(third));

    // A recorded holder taking a rule another holds: its old rule has no holder left.
    old->setJoinRule(second);
    plainDeath();
    EXPECT_FALSE(registered(first));
    EXPECT_TRUE(registered(second));

    // A holder that let go and then died: the rule the other holder has stays.
    late->setJoinRule(nullptr);
    delete late;
    EXPECT_TRUE(registered(second));
    old->setJoinRule(nullptr);
    plainDeath();
    EXPECT_FALSE(registered(second));
    delete old;
    delete brief;
}

TEST_F(DependencyTest, ADeepCopyOutlivesTheRuleItWasCopiedFrom) {
    SourceTableDependency a(person.get()), b(visit.get());
    auto* nested = new JoinRule("nested", &a, false, &b, KeyComparator());
    auto* holder = new Dependency;
    holder->setJoinRule(nested);
    JoinRule* copy = nested->deepCopy();
    auto* joined = new Dependency;
    auto* top = new JoinRule("top", copy, false, &a, KeyComparator());
    joined->setJoinRule(top);

    delete holder;
    EXPECT_EQ(Dependency::allJoinRules.count(nested), 0u);
    EXPECT_EQ(Dependency::allJoinRules.count(copy), 1u);
    EXPECT_EQ(top->getLeftSide()->asJoinRule()->getJoinName(), "nested");
    delete joined;
    EXPECT_EQ(Dependency::allJoinRules.count(copy), 0u);
    EXPECT_EQ(Dependency::allJoinRules.count(top), 0u);
}

}  // namespace
