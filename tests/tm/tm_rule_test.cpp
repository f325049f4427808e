/*
 * Tests TMRule's static helpers and the behaviour of its base class. Table-driven cases tie
 * ValueType numbers, type words, database column types and JSON parameters together in both
 * directions. A ScriptedRule that overrides nothing shows the defaults, how a conditional chain
 * owns its rules, and how related-field dependencies and output fields are kept. The slot tests
 * build MappedValue vectors holding heap Values and check which values the helpers find, keep or
 * free, so a leak or double free would surface under a sanitizer.
 */
#include "tm/tm_rule.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "rule_core_support.h"

using namespace rule_core_test;

namespace {

// Numbers 0 through 12 are checked in order, and 255 as well. Every number without a word of its
// own, 6 and 8 to 12 included, gives "unknown".
TEST(TMRuleTypes, TypeWordOfEveryNumber) {
    char const* const expected[] = {"varchar", "integer", "float",   "date",    "boolean", "table/field", "unknown",
                                    "null",    "unknown", "unknown", "unknown", "unknown", "unknown"};
    for (int n = 0; n < 13; ++n) {
        EXPECT_EQ(TMRule::valueTypeAsString(static_cast<ValueType>(n)), expected[n]) << n;
    }
    EXPECT_EQ(TMRule::valueTypeAsString(static_cast<ValueType>(255)), "unknown");
}

// Every integer width, the unsigned one included, maps to Integer, while blob and xml columns give
// Unknown.
TEST(TMRuleTypes, ValueTypeOfDatabaseColumns) {
    struct Case {
        soci::data_type type;
        ValueType expected;
    };
    Case const cases[] = {
        {soci::dt_string, ValueType::String},         {soci::dt_integer, ValueType::Integer},
        {soci::dt_long_long, ValueType::Integer},     {soci::dt_unsigned_long_long, ValueType::Integer},
        {soci::dt_double, ValueType::Float},          {soci::dt_date, ValueType::Date},
        {soci::dt_blob, ValueType::Unknown},          {soci::dt_xml, ValueType::Unknown},
    };
    for (auto const& c : cases) EXPECT_EQ(TMRule::getDBType(c.type), c.expected) << static_cast<int>(c.type);
}

// Words are read without regard to case but must match in full: "int", "dat" and "dates" give
// Unknown. "varchar", the word printed for type 0, does not read back; "string" is the word that
// gives String.
TEST(TMRuleTypes, TypeWordsReadBackCaseInsensitively) {
    struct Case {
        char const* text;
        ValueType expected;
    };
    Case const cases[] = {
        {"INTEGER", ValueType::Integer}, {"Integer", ValueType::Integer}, {"int", ValueType::Unknown},
        {"varchar", ValueType::Unknown}, {"", ValueType::Unknown},       {"string", ValueType::String},
        {"FLOAT", ValueType::Float},     {"date", ValueType::Date},      {"BooLean", ValueType::Boolean},
        {"dates", ValueType::Unknown},   {"dat", ValueType::Unknown},
    };
    for (auto const& c : cases) EXPECT_EQ(TMRule::stringAsValueType(c.text), c.expected) << c.text;
}

// Scalars map by JSON kind, with null 7, bool 4, any integer 1, double 2, string 0 and array 9.
// Objects map by their "@type": Date 3, TableField 5, Regex 6, and any other tag 9. An object
// without "@type" throws out_of_range, while the bare object kind maps to Date.
TEST(TMRuleTypes, ValueTypeOfJsonParameters) {
    namespace json = boost::json;
    struct Case {
        json::value param;
        int expected;
    };
    Case const cases[] = {
        {nullptr, 7},
        {true, 4},
        {json::value(std::int64_t(-3)), 1},
        {json::value(std::uint64_t(3)), 1},
        {2.5, 2},
        {"text", 0},
        {json::array{1, 2}, 9},
        {json::object{{"@type", "Date"}, {"year", 2020}}, 3},
        {json::object{{"@type", "TableField"}, {"table", ""}, {"field", "x"}}, 5},
        {json::object{{"@type", "Regex"}, {"regex", "a+"}}, 6},
        {json::object{{"@type", "KeywordParameter"}}, 9},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(static_cast<int>(TMRule::getValueType(c.param)), c.expected) << json::serialize(c.param);
    }
    EXPECT_THROW(TMRule::getValueType(json::value(json::object{{"field", "x"}})), std::out_of_range);
    EXPECT_EQ(TMRule::getKindType(json::kind::object), ValueType::Date);
}

// A double does not count as Integer. One Date-tagged object passes for types 3, 5 and 6 alike, so
// objects are matched by kind, not by tag. An empty array does not match Array, and null does not
// match Unknown.
TEST(TMRuleTypes, HasValueTypeByJsonKind) {
    namespace json = boost::json;
    json::value const date = json::object{{"@type", "Date"}};
    EXPECT_TRUE(TMRule::hasValueType("x", ValueType::String));
    EXPECT_TRUE(TMRule::hasValueType(json::value(std::uint64_t(1)), ValueType::Integer));
    EXPECT_FALSE(TMRule::hasValueType(1.0, ValueType::Integer));
    EXPECT_TRUE(TMRule::hasValueType(1.0, ValueType::Float));
    for (int t : {3, 5, 6}) EXPECT_TRUE(TMRule::hasValueType(date, static_cast<ValueType>(t))) << t;
    EXPECT_TRUE(TMRule::hasValueType(false, ValueType::Boolean));
    EXPECT_TRUE(TMRule::hasValueType(nullptr, ValueType::Null));
    EXPECT_FALSE(TMRule::hasValueType(json::array{}, ValueType::Array));
    EXPECT_FALSE(TMRule::hasValueType(nullptr, ValueType::Unknown));
}

// NoSuchRule puts the rule's name into a fixed sentence. BadInput and RuntimeMapError keep their
// text through a copy and a move.
TEST(TMRuleErrors, MessagesAreKeptAndNoSuchRuleNamesTheRule) {
    EXPECT_STREQ(NoSuchRule("Frobnicate").what(), "The declared rule `Frobnicate' is undefined.");
    BadInput bad("bad parameters");
    BadInput copy = bad;
    EXPECT_STREQ(copy.what(), "bad parameters");
    RuntimeMapError moved = RuntimeMapError("row failed");
    EXPECT_STREQ(moved.what(), "row failed");
    static_assert(std::is_base_of_v<std::exception, NoSuchRule>);
}

// The address comparison with a second, temporary rule shows that every rule hands out one shared
// empty string, not one string per instance.
TEST(TMRuleBase, DefaultsAndBaseExecute) {
    ScriptedRule rule;
    EXPECT_EQ(rule.getInputMapper(), nullptr);
    EXPECT_EQ(rule.getRuntimeInputMapper(), nullptr);
    EXPECT_TRUE(rule.getOutputFields().empty());
    EXPECT_EQ(rule.getControlFlowKind(), 0);
    EXPECT_TRUE(rule.getJumpMarkTarget().empty());
    EXPECT_EQ(&rule.getJumpMarkTarget(), &ScriptedRule().getJumpMarkTarget()) << "one shared empty string";
    EXPECT_EQ(rule.getJumpCompareValue(), nullptr);
    EXPECT_FALSE(rule.isBreaking());
    EXPECT_FALSE(rule.definesMark());

    MappedValue out;
    ContextCache cache;
    std::list<MappedValue> additional;
    // With no slot-model override, execute throws this text whatever arguments it gets.
    EXPECT_EQ(errorText([&] { rule.execute({}, out, cache, additional, {}, {}); }),
              "TMRule::execute() called on a rule that has no slot-model implementation");
}

// Deleting only the head of the chain destroys all three rules, since each rule deletes its own
// conditional rule. The third rule, with nothing after it, does not count as chained.
TEST(TMRuleBase, ConditionalRulesAreOwnedAlongTheChain) {
    DeathCounter counter;
    {
        auto* first = new ScriptedRule({}, &counter);
        auto* second = new ScriptedRule({}, &counter);
        auto* third = new ScriptedRule({}, &counter);
        first->setConditionalRule(second);
        second->setConditionalRule(third);
        EXPECT_TRUE(first->isConditionallyChained());
        EXPECT_FALSE(third->isConditionallyChained());
        EXPECT_EQ(first->getConditionalRule(), second);
        delete first;
    }
    EXPECT_EQ(counter.deaths, 3);
}

// The duplicate "b" is dropped, and the names come back sorted.
TEST(TMRuleBase, RelatedFieldDependenciesAreASet) {
    ScriptedRule rule;
    EXPECT_FALSE(rule.hasRelatedFieldDependencies());
    rule.dependOnRelatedField("b");
    rule.dependOnRelatedField("a");
    rule.dependOnRelatedField("b");
    EXPECT_EQ(rule.getRelatedFieldDependencies(), (std::set<std::string>{"a", "b"}));
}

// On a non-empty list, only the first field stays: its type is replaced, the given name is
// ignored, and its table is kept. On an empty list, a new field with the given name and no table
// is made. After both calls the rule counts two output fields.
TEST(TMRuleBase, ReplaceInputTypeLeavesOneOutputField) {
    NamedTable table("person");
    FieldList f;
    f.add("id", ValueType::Integer, &table);
    f.add("name", ValueType::String);
    ScriptedRule rule;
    rule.replaceInputType(f.list, "ignored", ValueType::Float);
    ASSERT_EQ(f.list.size(), 1u);
    EXPECT_EQ(f.list[0]->getName(), "id");
    EXPECT_EQ(f.list[0]->getType(), ValueType::Float);
    EXPECT_EQ(f.list[0]->getAbstractTable(), &table);

    std::vector<AbstractField const*> empty;
    rule.replaceInputType(empty, "made", ValueType::Date);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]->getName(), "made");
    EXPECT_EQ(empty[0]->getAbstractTable(), nullptr);
    // The first output field stays where the chain's list points.
    EXPECT_EQ(f.list[0]->getType(), ValueType::Float);
    EXPECT_EQ(rule.outputFieldCount(), 2u);
}

// Only an owned value is freed, and then both the pointer and the owned flag are cleared while
// hasResult stays set. A borrowed value is left where it was.
TEST(TMRuleSlots, CleanMappedValueFreesOnlyOwnedValues) {
    Value borrowed(5);
    MappedValue notOwned(nullptr, false, &borrowed, true);
    TMRule::cleanMappedValue(notOwned);
    EXPECT_EQ(notOwned.value, &borrowed);

    MappedValue owned(nullptr, true, new Value("text"), true);
    TMRule::cleanMappedValue(owned);
    EXPECT_EQ(owned.value, nullptr);
    EXPECT_FALSE(owned.owned);
    EXPECT_TRUE(owned.hasResult);

    MappedValue empty;
    EXPECT_FALSE(empty.owned || empty.hasResult || empty.skipped || empty.value || empty.field);
}

// Output fields are matched by pointer, so a field that is only named "a" is not found. The error
// lists every field with its type and shows a null entry as "(unset)".
TEST(TMRuleSlots, SelectOutputFieldByPointer) {
    FieldList f;
    auto const* a = f.add("a");
    f.add("b", ValueType::String);
    auto const* stranger = f.make("a");
    auto list = f.list;
    TMRule::selectOutputField(list, a);
    EXPECT_EQ(list, std::vector<AbstractField const*>{a});

    list = f.list;
    list.push_back(nullptr);
    EXPECT_EQ(errorText([&] { TMRule::selectOutputField(list, stranger); }),
              "The referenced field: `a' isn't mapped to the CDM field where it is used. The available fields are: "
              ":a (integer), :b (varchar), (unset)");
}

// Slots are matched by name, exactly and case-sensitively: b2 is found at index 1, the first slot
// named b, not at its own slot. The error lists every slot's name and type.
TEST(TMRuleSlots, MappedValueIdForFieldByExactName) {
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    auto const* upperB = f.make("B");
    auto const* b2 = f.make("b", ValueType::String);
    std::vector<MappedValue> slots{{a, false, nullptr, true}, {b, false, nullptr, true}, {b2, false, nullptr, true}};
    EXPECT_EQ(TMRule::getMappedValueIdForField(std::as_const(slots), b2), 1) << "first slot of that name";
    EXPECT_EQ(errorText([&] { TMRule::getMappedValueIdForField(std::as_const(slots), upperB); }),
              "The field: `B' didn't exist in the input record. The available fields are: :a (integer), :b "
              "(integer), :b (varchar)");
}

// With keep set, the last slot matching b is the one kept, and it ends up at index 0. Every other
// owned value is freed, including `shared`, which two slots hold but which may be freed only once.
// The empty slot is dropped as well, and a field with no match throws RuntimeMapError.
TEST(TMRuleSlots, KeepOnlyKeepsTheLastMatchAndFreesTheRest) {
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    Value* shared = new Value(7);
    Value* kept = new Value(8);
    std::vector<MappedValue> slots{{a, true, new Value("x"), true},
                                   {b, true, shared, true},
                                   {a, true, shared, true},
                                   {b, true, kept, true},
                                   {nullptr, false, nullptr, false}};
    EXPECT_EQ(TMRule::getMappedValueIdForField(slots, b, true), 0);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].value, kept);
    TMRule::cleanMappedValue(slots[0]);  // the sanitizer reports any double free or leak

    std::vector<MappedValue> none{{a, false, nullptr, true}};
    EXPECT_THROW(TMRule::getMappedValueIdForField(none, b, true), RuntimeMapError);
}

// v sits in the old owned slot and in the replacement, yet it must survive: only the other owned
// value is freed, and a single slot holding v remains.
TEST(TMRuleSlots, ReplaceMappedValueKeepsTheGivenValue) {
    Value* v = new Value(1);
    std::vector<MappedValue> slots{{nullptr, true, v, true}, {nullptr, true, new Value(2), true}};
    TMRule::replaceMappedValue(slots, MappedValue(nullptr, true, v, true));
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].value->as_int(), 1);
    TMRule::cleanMappedValue(slots[0]);
}

// A fresh cache expects one result, sits before the first step (-1) and starts with one slot
// vector.
TEST(TMRuleSlots, ContextCacheStartsClean) {
    ContextCache cache;
    EXPECT_EQ(cache.resultCount, 1);
    EXPECT_EQ(cache.stepIndex, -1);
    EXPECT_EQ(cache.currentSlots, nullptr);
    EXPECT_EQ(cache.currentSourceTable, nullptr);
    EXPECT_FALSE(cache.rejected || cache.trace || cache.arrayResult);
    EXPECT_EQ(cache.slots.size(), 1u);
}

}  // namespace
