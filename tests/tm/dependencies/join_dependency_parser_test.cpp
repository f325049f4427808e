// The Join and LeftJoin table rules: parameter shapes, operand lookup, key pairs and operators,
// join names, and how the dependency list is rewritten.
#include "tm/dependencies/join_dependency_parser.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tm/dependencies/dependency.h"
#include "tm/dependencies/join_rule.h"
#include "tm/pipeline_test_support.h"
#include "tm/tm_source_table.h"

using namespace pipeline_test;
namespace json = boost::json;

namespace {

// Builds a TableField reference; with the default empty field, ref("person") names a table, while
// ref("", "person_id") names a field with no table, which is how key arrays are written.
json::value ref(std::string const& table, std::string const& field = "") {
    return json::object{{"@type", "TableField"}, {"table", table}, {"field", field}};
}
// Turns field names into table-less field references, one per name; keys({}) gives the empty array
// used to test key arrays of unequal length.
json::array keys(std::vector<std::string> const& fields) {
    json::array out;
    for (auto const& f : fields) out.push_back(ref("", f));
    return out;
}
// Builds the operator arrays, one string per key pair, such as strings({"<=", "="}).
json::array strings(std::vector<std::string> const& texts) {
    json::array out;
    for (auto const& t : texts) out.push_back(json::value(t));
    return out;
}

// Tests match only the start of the thrown text (rfind at position 0), so these are prefixes of
// the full usage messages.
std::string const kJoinUsage = "Join on tables requires two parameters and accepts up to five paramters.";
std::string const kLeftJoinUsage = "LeftJoin on tables requires four parameters,";

// Three source tables and one plain CDM table; each test starts from four heap dependencies in a
// list the parser rewrites in place.
class JoinParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        personTable = makeTable("person", {{"person_id"}, {"gender", "varchar"}, {"source", "varchar"}});
        visitTable = makeTable("visit", {{"visit_id"}, {"person_id"}, {"start", "date"}});
        obsTable = makeTable("obs", {{"obs_id"}, {"person_id"}, {"taken", "date"}});
        providerTable = makeTable("provider", {{"provider_id"}, {"person_id"}});
        person = std::make_unique<TMSourceTable>(personTable.get(), nullptr);
        visit = std::make_unique<TMSourceTable>(visitTable.get(), nullptr);
        obs = std::make_unique<TMSourceTable>(obsTable.get(), nullptr);
        provider = std::make_unique<PlainTable>(providerTable.get(), nullptr);
        sink = std::make_shared<CaptureSink>();
        logger = capturingLogger(sink);

        // The person holder also carries a CDM lookup of provider, so joins with person as an
        // operand can be checked for bringing CDM records along.
        personDep = sourceDependency(person.get());
        CdmTableDependency lookup(provider.get());
        lookup.addFieldName("provider_id");
        personDep->addCdmTableDependency(&lookup);
        visitDep = sourceDependency(visit.get());
        obsDep = sourceDependency(obs.get());
        // A holder with only the provider CDM record, which makes provider resolvable as an
        // operand that the parser must reject as a CDM table.
        providerDep = new Dependency;
        providerDep->addCdmTableDependency(&lookup);
        dependencies = {personDep, visitDep, obsDep, providerDep};
    }
    // Deletes whatever holders remain in the list, including joined ones the parser appended;
    // clearing the join rules keeps one test's rules out of the static registry seen by the next.
    void TearDown() override {
        for (Dependency const* d : dependencies) delete d;
        Dependency::clearJoinRules();
    }

    // Returns a new heap dependency holding one table record; the fixture list owns it from then
    // on.
    static Dependency* sourceDependency(TMSourceTable* table) {
        auto* dependency = new Dependency;
        SourceTableDependency record(table);
        dependency->addSourceTableDependency(&record);
        return dependency;
    }

    // The parser may remove operand holders from the list and append the joined dependency at the
    // back, so tests read results from dependencies.back().
    void parse(std::string const& rule, json::array const& params) {
        JoinDependencyParser::parse(rule, params, dependencies, logger);
    }
    // The thrown text, or empty when parse succeeded.
    std::string failure(std::string const& rule, json::array const& params) {
        // Only std::string throws are caught; any other exception leaves this helper and fails the
        // test.
        try {
            parse(rule, params);
        } catch (std::string const& text) {
            return text;
        }
        return "";
    }
    // Counts captured log lines containing the text; the tests expect 1 for each message, so
    // repeats would show up as failures.
    std::size_t logged(std::string const& needle) { return sink->count(needle); }
    // Compares by pointer, so a merged copy of a holder is not counted as listed.
    bool listed(Dependency const* d) const {
        return std::find(dependencies.begin(), dependencies.end(), d) != dependencies.end();
    }

    std::unique_ptr<Table> personTable, visitTable, obsTable, providerTable;
    std::unique_ptr<TMSourceTable> person, visit, obs;
    std::unique_ptr<PlainTable> provider;
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    Dependency* personDep = nullptr;
    Dependency* visitDep = nullptr;
    Dependency* obsDep = nullptr;
    Dependency* providerDep = nullptr;
    std::list<Dependency const*> dependencies;
};

// Shape errors throw before anything is logged or rewritten: the list keeps its four holders and
// the sink stays empty.
TEST_F(JoinParserTest, ParameterListsOfTheWrongShapeThrowTheUsageAtOnce) {
    struct Case {
        char const* rule;
        json::array params;
        std::string usage;
    };
    std::vector<Case> const cases = {
        {"LeftJoin", {ref("person"), ref("visit")}, kLeftJoinUsage},
        {"LeftJoin", {ref("person"), ref("visit"), "pv"}, kLeftJoinUsage},
        {"Join", {ref("person"), ref("visit"), 3}, kJoinUsage},
        {"Join", {ref("person")}, kJoinUsage},
        {"Join", {"person", ref("visit")}, kJoinUsage},
        {"Join", {ref("person"), ref("visit"), keys({"person_id"})}, kJoinUsage},
        {"Join", {ref("person"), ref("visit"), keys({"person_id"}), keys({"person_id"}), 5}, kJoinUsage},
        {"Join",
         {ref("person"), ref("visit"), keys({"person_id"}), keys({"person_id"}), "x", "y"},
         kJoinUsage},
        {"Join",
         {ref("person"), ref("visit"), keys({"person_id"}), keys({"person_id"}), strings({"="}), "n", "extra"},
         kJoinUsage},
        // Any other rule name is handled as Join, with the other usage text.
        {"Other", {ref("person"), ref("visit"), 3}, "Other on tables requires four parameters,"},
    };
    // Example: the two-parameter LeftJoin case throws text that begins with "LeftJoin on tables
    // requires four parameters,", so rfind finds it at 0.
    for (Case const& k : cases) {
        SCOPED_TRACE(json::serialize(k.params));
        std::string text = failure(k.rule, k.params);
        EXPECT_EQ(text.rfind(k.usage, 0), 0u) << text;
        EXPECT_EQ(dependencies.size(), 4u);
    }
    EXPECT_TRUE(sink->lines().empty());
}

// "Person" finds the table person, yet the default name keeps the spelling as written; the two
// holders leave the list, obs stays at the front, provider stays, and the joined holder goes last,
// giving three entries.
TEST_F(JoinParserTest, AKeylessJoinOfTwoSourceTablesReplacesTheirHolders) {
    parse("Join", {ref("Person"), ref("visit")});
    ASSERT_EQ(dependencies.size(), 3u);
    EXPECT_EQ(dependencies.front(), obsDep);
    Dependency const* joined = dependencies.back();
    JoinRule const* rule = joined->getJoinRule();
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->getJoinName(), "Join_Person_visit");
    EXPECT_EQ(rule->getJoinType(), JoinRule::KEYLESS);
    EXPECT_EQ(rule->getLeftSide()->asSourceTableDependency(), joined->getSourceTableDependency("person"));
    EXPECT_EQ(rule->getRightSide()->asSourceTableDependency(), joined->getSourceTableDependency("visit"));
    // A source operand brings its holder's CDM tables along.
    ASSERT_EQ(joined->getCdmTableDependencies().size(), 1u);
    EXPECT_EQ((*joined->getCdmTableDependencies().begin())->getFieldNames(), (std::set<std::string>{"provider_id"}));
    // The parser deleted these holders; the pointers are cleared because they now dangle.
    personDep = visitDep = nullptr;  // deleted by the parser
}

// The second default name equals the first, so an underscore is appended to keep it new.
TEST_F(JoinParserTest, ASecondKeylessJoinOfTheSameTablesGetsAnotherUnderscore) {
    parse("Join", {ref("person"), ref("visit")});
    Dependency const* first = dependencies.back();
    JoinRule const* firstRule = first->getJoinRule();
    parse("Join", {ref("person"), ref("visit")});
    Dependency const* second = dependencies.back();
    EXPECT_EQ(second->getJoinRule()->getJoinName(), "Join_person_visit_");
    // Both operands came from the first joined dependency, which is gone with its rule.
    EXPECT_FALSE(listed(first));
    EXPECT_EQ(dependencies.size(), 3u);
    EXPECT_EQ(Dependency::allJoinRules.count(firstRule), 0u);
    EXPECT_EQ(Dependency::allJoinRules.count(second->getJoinRule()), 1u);
}

// The name "person" is rejected with both a log line and the usage throw, but "Person" is
// accepted, so new names compare byte for byte while table lookup ignores case.
TEST_F(JoinParserTest, AGivenNameMustBeNewButOnlyByteForByte) {
    EXPECT_EQ(failure("Join", {ref("person"), ref("visit"), "person"}).rfind(kJoinUsage, 0), 0u);
    EXPECT_EQ(logged("error: Join virtual table name `person' already exists."), 1u);
    EXPECT_EQ(dependencies.size(), 4u);
    parse("Join", {ref("person"), ref("visit"), "Person"});
    EXPECT_EQ(dependencies.back()->getJoinRule()->getJoinName(), "Person");
}

// Each bad operand logs one or two specific messages and then throws the Join usage, leaving the
// list unchanged.
TEST_F(JoinParserTest, OperandsThatAreNoSourceTableOrJoinAreRejected) {
    struct Case {
        json::value left;
        json::value right;
        std::vector<std::string> messages;
    };
    std::vector<Case> const cases = {
        {ref("provider"), ref("visit"),
         {"error: Join: The left table `@provider' is a CDM table. CDM tables cannot be used as join operands; use "
          "GetCDMValue(@provider, :field, ...) to look values up from another CDM table."}},
        {ref("", "person_id"), ref("visit"),
         {"error: Join doesn't mention a table on the left side. Tables are specified using @-notation",
          "error: Join has a field on the left side. The left side must name a table. Tables are specified using "
          "@-notation"}},
        {ref("person"), ref("visit", "visit_id"),
         {"error: Join has a field on the right side. The right side must name a table."}},
        {ref("person"), ref("nowhere"),
         {"error: Join: The right table `@nowhere' couldn't be found - is it linked to this table?"}},
        {ref("person"), json::object{{"@type", "Date"}},
         {"error: Join must join two tables. Tables are specified using @-notation",
          "error: Join doesn't mention a table on the right side."}},
    };
    for (Case const& k : cases) {
        // A fresh sink and logger per case keep message counts from accumulating across cases.
        sink = std::make_shared<CaptureSink>();
        logger = capturingLogger(sink);
        EXPECT_EQ(failure("Join", {k.left, k.right}).rfind(kJoinUsage, 0), 0u);
        for (auto const& m : k.messages) EXPECT_EQ(logged(m), 1u) << m;
        EXPECT_EQ(dependencies.size(), 4u);
    }
}

// Pair 0 is person.person_id <= visit.person_id and becomes a range predicate; pair 1 is
// person.person_id = visit.visit_id and becomes the only equality key on each side.
TEST_F(JoinParserTest, KeyPairsBecomeEqualityKeysOrRangePredicatesAndAreCached) {
    parse("LeftJoin", {ref("person"), ref("visit"), keys({"person_id", "person_id"}), keys({"person_id", "visit_id"}),
                       strings({"<=", "="})});
    JoinRule const* rule = dependencies.back()->getJoinRule();
    EXPECT_EQ(rule->getJoinName(), "LeftJoin_person_visit");
    EXPECT_EQ(rule->getJoinType(), JoinRule::LEFT);
    KeyComparator const& k = rule->getKeyComparator();
    AbstractField const* personId = fieldOf(*personTable, "person_id");
    // Table-less key references resolve against the left table for left keys and the right table
    // for right keys, as the fields seen here show.
    EXPECT_EQ(k.getLeftKeyIndex().getOrderedKeyFields(), (std::vector<AbstractField const*>{personId}));
    EXPECT_EQ(k.getRightKeyIndex().getOrderedKeyFields(),
              (std::vector<AbstractField const*>{fieldOf(*visitTable, "visit_id")}));
    ASSERT_EQ(k.getRangePredicates().size(), 1u);
    EXPECT_EQ(k.getRangePredicates()[0].op, JoinOp::LE);
    EXPECT_EQ(k.getRangePredicates()[0].right, fieldOf(*visitTable, "person_id"));

    // Key fields are recorded, cached by their source tables and interned.
    EXPECT_EQ(rule->getLeftSide()->asSourceTableDependency()->getFields().count(personId), 1u);
    EXPECT_EQ(person->getCachedHeader().getHeaders().count(personId), 1u);
    EXPECT_TRUE(personId->mustUseDedupCache());
    // Two visit headers are cached: visit_id from the equality pair and person_id from the range
    // pair.
    EXPECT_EQ(visit->getCachedHeader().getOrderedHeaders().size(), 2u);
}

// Each problem with keys or operators logs one message and throws the LeftJoin usage; key arrays
// of unequal length, an operator count that differs from the pair count, "!=", an unknown field,
// or a bare string where a field reference belongs are all refused.
TEST_F(JoinParserTest, KeyProblemsAreLoggedAndThrown) {
    struct Case {
        json::array params;
        std::vector<std::string> messages;
    };
    std::vector<Case> const cases = {
        {{ref("person"), ref("visit"), keys({"person_id"}), keys({"start"})},
         {"error: LeftJoin: key pair 0 has mismatched types `integer' vs `date'."}},
        {{ref("person"), ref("visit"), keys({"source"}), keys({"person_id"})},
         {"error: LeftJoin: key pair 0 has mismatched types `varchar' vs `integer'."}},
        {{ref("person"), ref("visit"), keys({"person_id", "gender"}), keys({"person_id", "start"}),
          strings({"=", "<", "<"})},
         {"error: LeftJoin: the operator array must have one entry per key pair (2 expected, 3 given)."}},
        {{ref("person"), ref("visit"), keys({"person_id"}), keys({})},
         {"error: LeftJoin: the left and right key arrays must have the same length."}},
        {{ref("person"), ref("visit"), keys({"person_id"}), keys({"person_id"}), strings({"!="})},
         {"error: LeftJoin: operator 0 must be one of \"=\", \">\", \">=\", \"<\", \"<=\"."}},
        {{ref("person"), ref("visit"), keys({"person_id"}), keys({"nothing"})},
         {"error: LeftJoin: The field `nothing' couldn't be found in table visit"}},
        {{ref("person"), ref("visit"), json::array{"person_id"}, keys({"person_id"})},
         {"error: LeftJoin needs two key sets that are of identical size and types. All keys must point to a field."}},
        {{ref("person"), ref("visit"), json::array{json::object{{"@type", "Regex"}}}, keys({"person_id"})},
         {"error: LeftJoin: a key reference could not be parsed as a field."}},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(json::serialize(k.params));
        sink = std::make_shared<CaptureSink>();
        logger = capturingLogger(sink);
        EXPECT_EQ(failure("LeftJoin", k.params).rfind(kLeftJoinUsage, 0), 0u);
        for (auto const& m : k.messages) EXPECT_EQ(logged(m), 1u) << m;
        EXPECT_EQ(dependencies.size(), 4u);
    }
}

// The earlier join named "pv" is found as "PV", so operand lookup ignores case for join names too.
TEST_F(JoinParserTest, AnEarlierJoinServesAsAnOperandByItsName) {
    parse("Join", {ref("person"), ref("visit"), keys({"person_id"}), keys({"person_id"}), "pv"});
    Dependency const* pvHolder = dependencies.back();
    JoinRule const* pv = pvHolder->getJoinRule();
    parse("LeftJoin", {ref("PV"), ref("obs"), keys({"person_id"}), keys({"person_id"})});

    // After the first parse the list is obs, provider and the pv holder; both operand holders
    // leave, so only provider and the new joined holder remain.
    EXPECT_FALSE(listed(pvHolder));
    EXPECT_FALSE(listed(obsDep));
    ASSERT_EQ(dependencies.size(), 2u);
    Dependency const* joined = dependencies.back();
    JoinRule const* rule = joined->getJoinRule();
    EXPECT_EQ(rule->getJoinName(), "LeftJoin_PV_obs");
    ASSERT_TRUE(rule->getLeftSide()->isJoinRule());
    // The left side is a deep copy of pv; once its holder is gone, the original rule leaves the
    // registry.
    JoinRule const* copy = rule->getLeftSide()->asJoinRule();
    EXPECT_NE(copy, pv);
    EXPECT_EQ(copy->getJoinName(), "pv");
    EXPECT_EQ(Dependency::allJoinRules.count(pv), 0u);
    // Two rules are reachable from the new rule: itself and the copied pv.
    EXPECT_EQ(rule->getJoinRules().size(), 2u);
    // The whole holder of the earlier join came along.
    EXPECT_EQ(joined->getSourceTableDependencies().size(), 3u);
    // A key reference without a table finds the field among both sides of the earlier join.
    EXPECT_EQ(rule->getKeyComparator().getLeftKeyIndex().getOrderedKeyFields().size(), 1u);
    // The parser deleted the obs holder along with the others it replaced.
    obsDep = nullptr;
}

// Four holders plus this one make five entries; removing the combined holder and appending the
// joined one keeps the count at five.
TEST_F(JoinParserTest, OperandsOfOneHolderLeaveOneJoinedDependency) {
    // Two source tables in one dependency, as a merged rule dependency gives them.
    auto* both = new Dependency;
    // addDependency merges copies of the records, so personDep and visitDep stay separate list
    // entries that can still be found.
    both->addDependency(personDep);
    both->addDependency(visitDep);
    dependencies.push_back(both);
    parse("Join", {ref("person"), ref("visit"), keys({"person_id"}), keys({"person_id"}), "pv"});
    // The later holder of each name is the one used; it left the list once and was deleted once.
    EXPECT_FALSE(listed(both));
    EXPECT_TRUE(listed(personDep));
    EXPECT_TRUE(listed(visitDep));
    EXPECT_EQ(dependencies.size(), 5u);
}

}  // namespace
