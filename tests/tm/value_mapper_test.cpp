/*
 * Checks how ValueMapper turns a rule parameter into a value: a field reference is bound by name
 * against a FieldList when the mapper is built, and a JSON constant is kept inside the mapper. At
 * run time mapValue either lends a pointer or hands back a fresh copy, and its result says whether
 * the caller now owns and must delete it. The tests cover binding, the error texts, the kinds of
 * constant, reading slots from a row, deep copies of arrays and a row that lacks the field.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/row.h"
#include "rule_core_support.h"
#include "tm/value_mapper.h"

using namespace rule_core_test;

namespace {

// Both "id" and "Id" bind to the field added as "ID", and the mapper reports the field's own
// spelling.
TEST(ValueMapper, FieldReferenceBindsIgnoringCase) {
    FieldList f;
    f.add("NAME", ValueType::String);
    auto const* id = f.add("ID", ValueType::Integer);
    ValueMapper m = TMRule::getValueMapper(f.list, ref("id"), "Rule", false);
    EXPECT_EQ(m.getType(), 5);
    EXPECT_EQ(m.getDerivedType(), 1);
    EXPECT_TRUE(m.refersField());
    EXPECT_EQ(m.getField(), id);
    EXPECT_EQ(m.getName(), "ID");
    EXPECT_EQ(TMRule::getDerivedType(f.list, ref("Id")), ValueType::Integer);
}

TEST(ValueMapper, UnboundReferencesAreRefusedWithTheirOwnTexts) {
    FieldList f;
    f.add("a", ValueType::String);
    // A null entry in the list shows up as "(unset)" in the list of available fields.
    f.list.push_back(nullptr);
    // The constructor's text starts with the rule name and keeps the table "t". The text from
    // getDerivedType has neither.
    EXPECT_EQ(errorText([&] { ValueMapper(f.list, ref("x", "t"), "Rule", false); }),
              "Rule: The referenced field `@t:x' of unknown type isn't mapped to the CDM field where it is used. The "
              "available fields are: :a (varchar), (unset)");
    EXPECT_EQ(errorText([&] { TMRule::getDerivedType(f.list, ref("x")); }),
              "The referenced field: `:x' isn't mapped to the CDM field where it is used. The available fields are: "
              ":a (varchar), (unset)");
    EXPECT_THROW(TMRule::getDerivedType(f.list, ref("x")), BadInput);
}

TEST(ValueMapper, ConstantsByParameterKind) {
    namespace json = boost::json;
    struct Case {
        json::value param;
        int type;
        std::string name;
    };
    // Each case pairs a JSON parameter with the type number that getType, getDerivedType and the
    // static getDerivedType must all report, and with the mapper's name. A Regex object is named
    // "null".
    std::vector<Case> const cases = {
        {2.5, 2, "2.5E0"},
        {json::value(std::int64_t(42)), 1, "42"},
        {"text", 0, "\"text\""},
        {true, 4, "True"},
        {nullptr, 7, "null"},
        {json::object{{"@type", "Regex"}, {"regex", "a+"}}, 6, "null"},
    };
    FieldList f;
    f.add("a");
    for (auto const& c : cases) {
        ValueMapper m(f.list, c.param, "Rule", false);
        EXPECT_EQ(m.getType(), c.type) << c.name;
        EXPECT_EQ(m.getDerivedType(), c.type) << c.name;
        EXPECT_FALSE(m.refersField());
        EXPECT_EQ(m.getName(), c.name);
        EXPECT_EQ(TMRule::getDerivedType(f.list, c.param), static_cast<ValueType>(c.type));
    }
    // A mapper built with no parameter reports a type of its own, different from every constant
    // kind above.
    ValueMapper empty = TMRule::getValueMapper();
    EXPECT_EQ(empty.getType(), 9);
    EXPECT_EQ(empty.getDerivedType(), 9);
}

TEST(ValueMapper, ConstantIsLentOrCopied) {
    FieldList f;
    ValueMapper m(f.list, 2.5, "Rule", false);
    Value* out = nullptr;
    std::vector<MappedValue> row;
    // With the copy flag false, nothing is allocated and out points at the mapper's own constant,
    // so the result is false.
    EXPECT_FALSE(m.mapValue(&out, row, false, "Rule", true));
    EXPECT_EQ(out, &m.getConstant());
    EXPECT_TRUE(m.mapValue(&out, row, true, "Rule", true));
    EXPECT_NE(out, &m.getConstant());
    EXPECT_DOUBLE_EQ(out->as_double(), 2.5);
    delete out;
}

TEST(ValueMapper, FieldValueFromTheRow) {
    NamedTable t("t");
    FieldList f;
    auto const* a = f.add("a", ValueType::Integer, &t);
    auto const* b = f.add("b", ValueType::String);
    ValueMapper m(f.list, ref("a"), "Rule", false);

    Value five(5);
    auto const* otherA = f.make("A", ValueType::Null);  // same name, no table, null type
    // The slots, in order: no field, b with no value, a null-typed "A" holding five, and a itself
    // with no value.
    std::vector<MappedValue> row{{nullptr, false, nullptr, false}, {b, false, nullptr, true}, {otherA, false, &five, true},
                                 {a, false, nullptr, true}};
    Value* out = nullptr;
    EXPECT_FALSE(m.mapValue(&out, row, false, "Rule", true));
    EXPECT_EQ(out, &five) << "a null-typed field of the same name matches exactly";

    row[2].field = f.make("a", ValueType::String);
    // With the last flag false, the earlier slot named "a" still supplies five, even though its
    // field is now a String.
    EXPECT_FALSE(m.mapValue(&out, row, false, "Rule", false));
    EXPECT_EQ(out->getType(), ValueType::Integer) << "by name and table only";
    // With the flag true, only a's own slot matches. It holds no value, so out is the shared
    // Row::nullValue, and a copy of it must be deleted.
    EXPECT_FALSE(m.mapValue(&out, row, false, "Rule", true));
    EXPECT_EQ(out, &Row::nullValue) << "the exactly matching slot holds no value";
    EXPECT_TRUE(m.mapValue(&out, row, true, "Rule", true));
    EXPECT_NE(out, &Row::nullValue);
    EXPECT_TRUE(out->isNull());
    delete out;
}

TEST(ValueMapper, CopiesArraysDeeply) {
    FieldList f;
    auto const* a = f.add("a", ValueType::Array);
    ValueMapper m(f.list, ref("a"), "Rule", false);
    // The null element must survive the copy, and every other element must be newly allocated.
    ValueArray* block = ValueArray::create(3);
    block->push(new Value(1));
    block->push(nullptr);
    block->push(new Value("three"));
    Value array(block);
    std::vector<MappedValue> row{{a, false, &array, true}};
    Value* out = nullptr;
    ASSERT_TRUE(m.mapValue(&out, row, true, "Rule", true));
    ASSERT_EQ(out->getType(), ValueType::Array);
    ValueArray* copy = out->get_array();
    EXPECT_NE(copy, block);
    ASSERT_EQ(copy->count, 3u);
    EXPECT_EQ((*copy)[0]->as_int(), 1);
    EXPECT_EQ((*copy)[1], nullptr);
    EXPECT_NE((*copy)[2], (*block)[2]);
    EXPECT_EQ((*copy)[2]->as_view(), "three");
    delete out;

    // The slot records the given field, and owned follows whether mapValue copied.
    // cleanMappedValue frees an owned value.
    MappedValue slot = TMRule::getMappedValueFromMapper(row, m, true, "Rule", a, true, true);
    EXPECT_TRUE(slot.owned);
    EXPECT_TRUE(slot.hasResult);
    EXPECT_EQ(slot.field, a);
    TMRule::cleanMappedValue(slot);
    slot = TMRule::getMappedValueFromMapper(row, m, false, "Rule", nullptr, false, true);
    EXPECT_FALSE(slot.owned);
    EXPECT_EQ(slot.value, &array);
}

TEST(ValueMapper, MissingSlotIsARowError) {
    FieldList f;
    f.add("count", ValueType::Integer);
    auto const* other = f.make("other", ValueType::String);
    ValueMapper m(f.list, ref("count"), "Rule", false);
    Value* out = nullptr;
    std::vector<MappedValue> empty;
    // The rules were built with the field: on this row it holds nothing.
    std::string const holdsNothing =
        "Rule: the parameter `:count' holds no value at this point in the chain, so the rule cannot read it";
    // An empty row and a row without the field give the same text, thrown as RuntimeMapError
    // whatever the flags are.
    EXPECT_EQ(errorText([&] { m.mapValue(&out, empty, false, "Rule", true); }), holdsNothing);
    std::vector<MappedValue> row{{other, false, nullptr, true}, {nullptr, false, nullptr, false}};
    EXPECT_EQ(errorText([&] { m.mapValue(&out, row, true, "Rule", false); }), holdsNothing);
    EXPECT_THROW(m.mapValue(&out, row, true, "Rule", false), RuntimeMapError);
}

}  // namespace
