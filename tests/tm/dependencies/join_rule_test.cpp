// Join rules and their operands: types, flipping, nesting, deep copies, operand order and the
// text dumps.
#include "tm/dependencies/join_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/automation_configuration.h"
#include "index/index_map_manager.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/dependency.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_source_table.h"
#include "util/table_field.h"

using namespace pipeline_test;

namespace {

// Splits text at newlines with getline, so a final newline adds no empty last line and empty text
// gives no lines.
std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Fixture with four tables a, b, c and visit, each wrapped in a TMSourceTable on one shared
// ScriptedDriver. rec(0..2) are records for a, b and c that carry every field of their table, two
// each, while visit has no record. Rules made with new are registered on construction and left to
// TearDown; rules on the stack are erased from allJoinRules before they go out of scope.
class JoinRuleTest : public ::testing::Test {
protected:
    // The Tables must exist before the TMSourceTables that point at them, and the TMSourceTables
    // before the records built from them.
    void SetUp() override {
        aTable = makeTable("a", {{"id"}, {"x", "varchar"}});
        bTable = makeTable("b", {{"id"}, {"y", "varchar"}});
        cTable = makeTable("c", {{"id"}, {"z"}});
        visitTable = makeTable("visit", {{"id"}});
        a = std::make_unique<TMSourceTable>(aTable.get(), &driver);
        b = std::make_unique<TMSourceTable>(bTable.get(), &driver);
        c = std::make_unique<TMSourceTable>(cTable.get(), &driver);
        visit = std::make_unique<TMSourceTable>(visitTable.get(), &driver);
        for (auto* t : {a.get(), b.get(), c.get()}) {
            auto record = std::make_unique<SourceTableDependency>(t);
            for (AbstractField const* f : t->getAbstractTable()->getAbstractFields()) record->addField(f);
            records.push_back(std::move(record));
        }
    }
    void TearDown() override { Dependency::clearJoinRules(); }

    // 0 is a, 1 is b and 2 is c.
    SourceTableDependency const* rec(int i) const { return records[i].get(); }
    AbstractField const* af(std::string const& n) const { return fieldOf(*aTable, n); }
    AbstractField const* bf(std::string const& n) const { return fieldOf(*bTable, n); }

    // Equates a.id with b.id, so both key indices hold one field and the key length is 1.
    KeyComparator onId() const {
        KeyComparator k;
        k.getLeftKeyIndex().addKeyField(af("id"));
        k.getRightKeyIndex().addKeyField(bf("id"));
        return k;
    }

    // Reads the whole (empty) table so that it counts as loaded.
    static void load(TMSourceTable& table) {
        // Configures the table before loading it.
        table.tableConfigured();
        table.load();
    }

    // Members are destroyed in reverse order, so the records go before the source tables they
    // point at, and those before their Tables and the driver.
    ScriptedDriver driver;
    std::unique_ptr<Table> aTable, bTable, cTable, visitTable;
    std::unique_ptr<TMSourceTable> a, b, c, visit;
    std::vector<std::unique_ptr<SourceTableDependency>> records;
};

// A rule with equality keys is INNER, or LEFT when asked; without equality keys it is KEYLESS even
// if a left join was asked.
TEST_F(JoinRuleTest, TheTypeFollowsTheKeysAndTheLeftJoinFlag) {
    // Holds only the range predicate a.id < b.id and no equality key field.
    KeyComparator rangeOnly;
    rangeOnly.addRangePredicate(af("id"), bf("id"), JoinOp::LT);
    struct Case {
        char const* what;
        KeyComparator keys;
        bool leftJoin;
        std::int32_t type;
    };
    std::vector<Case> const cases = {
        {"inner", onId(), false, JoinRule::INNER},
        {"left", onId(), true, JoinRule::LEFT},
        {"range only, left asked", rangeOnly, true, JoinRule::KEYLESS},
        {"no keys", KeyComparator(), false, JoinRule::KEYLESS},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.what);
        JoinRule rule("r", rec(0), k.leftJoin, rec(1), k.keys);
        EXPECT_EQ(rule.getJoinType(), k.type);
        // Construction alone registers the rule.
        EXPECT_EQ(Dependency::allJoinRules.count(&rule), 1u);
        Dependency::allJoinRules.erase(&rule);
    }
}

// Flipping swaps the sides and mirrors the comparator, so x >= y becomes y <= x; LEFT becomes
// LEFT_FLIPPED while INNER stays INNER.
TEST_F(JoinRuleTest, FlipTwiceRestoresSidesComparatorAndType) {
    KeyComparator keys = onId();
    keys.addRangePredicate(af("x"), bf("y"), JoinOp::GE);
    for (bool leftJoin : {false, true}) {
        // Left to TearDown's clearJoinRules.
        auto* rule = new JoinRule("r", rec(0), leftJoin, rec(1), keys);
        auto const* left = rule->getLeftSide();
        std::int32_t type = rule->getJoinType();
        rule->flip();
        EXPECT_EQ(rule->getLeftSide()->getName(), "b");
        EXPECT_EQ(rule->getJoinType(), leftJoin ? JoinRule::LEFT_FLIPPED : JoinRule::INNER);
        EXPECT_EQ(rule->getKeyComparator().getLeftKeyIndex().getOrderedKeyFields(),
                  (std::vector<AbstractField const*>{bf("id")}));
        // The mirrored predicate now reads b.y <= a.x.
        EXPECT_EQ(rule->getKeyComparator().getRangePredicates()[0].op, JoinOp::LE);
        EXPECT_EQ(rule->getKeyComparator().getRangePredicates()[0].left, bf("y"));
        rule->flip();
        EXPECT_EQ(rule->getLeftSide(), left);
        EXPECT_EQ(rule->getJoinType(), type);
        EXPECT_EQ(rule->getKeyComparator().getRangePredicates()[0].op, JoinOp::GE);
    }
    // With no keys the sides still swap, but the type stays KEYLESS.
    JoinRule keyless("k", rec(0), true, rec(1), KeyComparator());
    keyless.flip();
    EXPECT_EQ(keyless.getJoinType(), JoinRule::KEYLESS);
    EXPECT_EQ(keyless.getLeftSide()->getName(), "b");
    Dependency::allJoinRules.erase(&keyless);
}

// With only a loaded, the inner rule flips so that unloaded b is on the left, but the left join
// keeps its sides.
TEST_F(JoinRuleTest, FlipIfOpportuneMovesTheLoadedSideRightExceptForLeftJoins) {
    load(*a);
    auto* inner = new JoinRule("i", rec(0), false, rec(1), onId());
    auto* left = new JoinRule("l", rec(0), true, rec(1), onId());
    EXPECT_TRUE(a->isLoaded());
    // A rule counts as loaded only once both sides are.
    EXPECT_FALSE(inner->isLoaded());
    inner->flipIfOpportune();
    EXPECT_EQ(inner->getLeftSide()->getName(), "b");
    left->flipIfOpportune();
    EXPECT_EQ(left->getLeftSide()->getName(), "a");
    EXPECT_EQ(left->getJoinType(), JoinRule::LEFT);
    // Both loaded: nothing to gain.
    load(*b);
    EXPECT_TRUE(inner->isLoaded());
    inner->flipIfOpportune();
    EXPECT_EQ(inner->getLeftSide()->getName(), "b");
}

// Tree R(A(B(a,b), c), C(b,c)): each subtree is listed left, then right, then its own rule, giving
// B, A, C, R.
TEST_F(JoinRuleTest, GetJoinRulesListsNestedRulesInPostOrder) {
    auto* ruleB = new JoinRule("B", rec(0), false, rec(1), KeyComparator());
    auto* ruleA = new JoinRule("A", ruleB, false, rec(2), KeyComparator());
    auto* ruleC = new JoinRule("C", rec(1), false, rec(2), KeyComparator());
    auto* ruleR = new JoinRule("R", ruleA, false, ruleC, KeyComparator());
    EXPECT_EQ(ruleR->getJoinRules(), (std::list<JoinRule const*>{ruleB, ruleA, ruleC, ruleR}));
    // A join operand carries both sides' fields.
    EXPECT_EQ(ruleA->getFields().size(), 6u);
    EXPECT_EQ(JoinDependency(ruleA).getAbstractTable()->getAbstractFields().size(), 6u);
}

// rec(0) holds a.id and a.x, and again holds a.id: the rule's table is named after the rule and
// lists 2 + 1 = 3 fields, while getFields has 2 distinct ones.
TEST_F(JoinRuleTest, AFieldOnBothSidesIsListedTwiceButCountedOnce) {
    SourceTableDependency again(a.get());
    again.addField(af("id"));
    JoinRule rule("self", rec(0), false, &again, KeyComparator());
    EXPECT_EQ(rule.getAbstractTable()->getName(), "self");
    auto const& listed = rule.getAbstractTable()->getAbstractFields();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), af("id")), 2);
    EXPECT_EQ(rule.getFields().size(), 2u);
    Dependency::allJoinRules.erase(&rule);
}

// The copy's left side is a new record on the same table that shares the filter pointer, fields
// and key indices, but not the wait-for-load mark.
TEST_F(JoinRuleTest, ADeepCopyOwnsFreshRecordsAndLeavesTheOriginalOnes) {
    FilterDefinition filter(a.get());
    filter.getGroupIndex().addKeyField(af("x"));
    auto source = std::make_unique<SourceTableDependency>(a.get());
    source->addFilter(&filter);
    source->addField(af("id"));
    KeyIndex byId;
    byId.addKeyField(af("id"));
    source->addKeyIndex(byId);
    source->mustWaitUntilLoaded();
    // The rule only points at source, which the unique_ptr still owns.
    auto* rule = new JoinRule("LeftJoin_a_b", source.get(), true, rec(1), onId());

    JoinRule* copy = rule->deepCopy();
    EXPECT_NE(copy, rule);
    EXPECT_EQ(copy->getJoinName(), "LeftJoin_a_b");
    EXPECT_EQ(copy->getJoinType(), JoinRule::LEFT);
    SourceTableDependency const* fresh = copy->getLeftSide()->asSourceTableDependency();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, source.get());
    EXPECT_EQ(fresh->getTable(), a.get());
    EXPECT_EQ(fresh->getFilters(), (std::vector<FilterDefinition const*>{&filter}));
    EXPECT_EQ(fresh->getFields(), source->getFields());
    EXPECT_EQ(fresh->getKeyIndices(), source->getKeyIndices());
    // False although the original record was marked with mustWaitUntilLoaded.
    EXPECT_FALSE(fresh->waitForLoad());
    EXPECT_EQ(copy->getKeyComparator().getKeyLength(), 1u);

    // A flipped left join copies as an inner join; a keyless one stays keyless.
    rule->flip();
    // The flipped rule is LEFT_FLIPPED, yet its copy reports INNER.
    JoinRule* flippedCopy = rule->deepCopy();
    EXPECT_EQ(flippedCopy->getJoinType(), JoinRule::INNER);
    JoinRule keyless("k", rec(0), true, rec(1), KeyComparator());
    JoinRule* keylessCopy = keyless.deepCopy();
    EXPECT_EQ(keylessCopy->getJoinType(), JoinRule::KEYLESS);
    Dependency::allJoinRules.erase(&keyless);

    // Reclaiming the copies deletes their own records only (ASan watches the originals).
    Dependency::clearJoinRules();
    // The original record keeps its one filter after the copies are reclaimed.
    EXPECT_EQ(source->getFilters().size(), 1u);
}

// Operands compare by name alone: the record of table visit and the rule named visit are equal,
// and neither is less than itself.
TEST_F(JoinRuleTest, OperandsOrderByNameWhateverTheirKind) {
    SourceTableDependency visitRecord(visit.get());
    auto* visitRule = new JoinRule("visit", rec(0), false, rec(1), KeyComparator());
    JoinDependency table(&visitRecord), join(visitRule), other(rec(2));
    EXPECT_FALSE(table < join);
    EXPECT_FALSE(join < table);
    EXPECT_FALSE(table < table);
    EXPECT_TRUE(other < table);  // "c" < "visit"
    // The copied operand points at the same rule object.
    JoinDependency copy(join);
    EXPECT_TRUE(copy.isJoinRule());
    EXPECT_EQ(copy.asJoinRule(), visitRule);

    EXPECT_TRUE(table.isSourceTableDependency());
    EXPECT_TRUE(table.isTableDependency());
    EXPECT_EQ(table.asTableDependency(), &visitRecord);
    EXPECT_EQ(table.getAbstractTable(), visitTable.get());
    EXPECT_FALSE(join.isTableDependency());
    EXPECT_EQ(join.asSourceTableDependency(), nullptr);
    // A join operand exposes the rule's own abstract table.
    EXPECT_EQ(join.getAbstractTable(), visitRule->getAbstractTable());

    PlainTable cdmTable(cTable.get(), nullptr);
    CdmTableDependency cdmRecord(&cdmTable);
    JoinDependency cdm(&cdmRecord);
    EXPECT_TRUE(cdm.isCdmTableDependency());
    EXPECT_EQ(cdm.getName(), "c");
    EXPECT_FALSE(cdm.isLoaded());
    // The copy holds a new CdmTableDependency on the same PlainTable, and the caller deletes it.
    JoinDependency* cdmCopy = cdm.deepCopy();
    EXPECT_NE(cdmCopy->asCdmTableDependency(), &cdmRecord);
    EXPECT_EQ(cdmCopy->asCdmTableDependency()->getTable<PlainTable>(), &cdmTable);
    delete cdmCopy;

    // What a reference resolves a join operand by.
    std::vector<JoinDependency const*> operands{&other, &table};
    // The upper-case name still finds the operand named visit.
    EXPECT_EQ(Morvane::TableField("VISIT", "").getJoinDependency(operands), &table);
}

// Each rule prints four lines at the given indent. The parentheses list that side's key fields
// from the comparator, each followed by ", ". A nested rule prints its own block two spaces
// deeper, right after the LeftSide line.
TEST_F(JoinRuleTest, PrintJoinRuleWritesTypeSidesAndKeyFields) {
    auto* inner = new JoinRule("Join_a_b", rec(0), false, rec(1), onId());
    auto* outer = new JoinRule("nested", inner, true, rec(2), KeyComparator());
    testing::internal::CaptureStdout();
    printJoinRule(inner, 0);
    auto lines = linesOf(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 4u);
    // rfind at position 0 checks a prefix; the text between the parentheses is not checked.
    EXPECT_EQ(lines[0].rfind("- Join Name (", 0), 0u);
    // ): Join_a_b is the last 11 characters.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 11), "): Join_a_b");
    EXPECT_EQ(lines[1], "- Join Type: INNER");
    EXPECT_EQ(lines[2], "- LeftSide: a (id, )");
    EXPECT_EQ(lines[3], "- RightSide: b (id, )");

    testing::internal::CaptureStdout();
    printJoinRule(outer, 2);
    lines = linesOf(testing::internal::GetCapturedStdout());
    // Four own lines plus the nested inner rule's four, with the RightSide line last, at index 7.
    ASSERT_EQ(lines.size(), 8u);
    // A keyless rule asked to be a left join prints OUTER.
    EXPECT_EQ(lines[1], "  - Join Type: OUTER");
    // A join operand and an empty comparator both print empty parentheses.
    EXPECT_EQ(lines[2], "  - LeftSide: Join_a_b ()");
    EXPECT_EQ(lines[4], "    - Join Type: INNER");
    EXPECT_EQ(lines[7], "  - RightSide: c ()");

    auto* left = new JoinRule("l", rec(0), true, rec(1), onId());
    testing::internal::CaptureStdout();
    printJoinRule(left, 0);
    EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout())[1], "- Join Type: LEFT");
}

// Prints each source record's table, its fields and its filters, then the CDM records, then the
// rule two levels deeper.
TEST_F(JoinRuleTest, PrintDependencyListsRecordsFiltersAndTheRule) {
    FilterDefinition filter(a.get());
    filter.getGroupIndex().addKeyField(af("id"));
    filter.getOrderIndex().addKeyField(af("x"));
    filter.setFilterType(LAST_FILTER);
    SourceTableDependency source(a.get());
    source.addFilter(&filter);
    PlainTable cdmTable(cTable.get(), nullptr);
    CdmTableDependency lookup(&cdmTable);
    // Only the names added here are printed as the CDM table's fields.
    lookup.addFieldName("z");

    Dependency dependency;
    dependency.addSourceTableDependency(&source);
    dependency.addCdmTableDependency(&lookup);
    dependency.setJoinRule(new JoinRule("j", rec(0), false, rec(1), onId()));
    testing::internal::CaptureStdout();
    // With no addField call, the source still prints id and x, the filter's group and order
    // fields, and LAST_FILTER prints as its integer.
    printDependency(&dependency);
    auto lines = linesOf(testing::internal::GetCapturedStdout());
    std::vector<std::string> const expected = {
        "  - Dependency set:",
        "    - Number of source tables: 1",
        "      - Table: a",
        "        - Field: id",
        "        - Field: x",
        "        - Filter definition: ",
        "          - Group By: " + filter.getGroupIndex().toString(),
        "          - Order By: " + filter.getOrderIndex().toString(),
        "          - Filter Type: 2",
        "    - Number of cdm tables: 1",
        "      - Table: c",
        "        - Field: z",
        "    - Join rule:",
    };
    // The rule adds at least its name, type and two side lines.
    ASSERT_GE(lines.size(), expected.size() + 4);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    EXPECT_EQ(lines[expected.size()].rfind("      - Join Name (", 0), 0u);
    EXPECT_EQ(lines[expected.size() + 1], "      - Join Type: INNER");
}

// A freshly built CDM table prints its name and a count of zero dependency sets.
TEST_F(JoinRuleTest, PrintCdmDependenciesNamesTheTableAndCountsItsDependencies) {
    morvane_test::TempDir logs;
    AutomationConfiguration automation;
    IndexMapManager indexMaps;
    ThreadManager threads(1);
    // The log directory is passed with a trailing slash, alongside one worker thread.
    TMCdmTable table(cTable.get(), nullptr, logs.path().string() + "/", automation, indexMaps, threads, false);
    testing::internal::CaptureStdout();
    printCdmDependencies(&table);
    EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"Looking at the table: c", "- Number of dependency sets: 0"}));
}

}  // namespace
