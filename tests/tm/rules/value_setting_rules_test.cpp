/*
 * Tests SetValue and IgnoreValue through the structural test fixture. Each rule is built from JSON
 * parameter text, run on rows, and checked by its output slot or its exact refusal text. SetValue
 * lends one constant to every row as a borrowed result. IgnoreValue has no output fields and
 * leaves its input slot untouched.
 */
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

class ValueSetting : public RuleTest {};

// Each case gives the parameters, the result size, the printed value, the value's type and the
// output field's type. A null with a type name keeps a Null value but gives a typed field, and
// "DATE" in capitals is accepted. Inside a nested array with size -1, both the inner array and the
// reference become null, giving "[1, null, null]".
TEST_F(ValueSetting, SetValueLendsItsConstantToEveryRow) {
    FieldList f;
    f.add("a");
    struct Case {
        std::string params;
        int size;
        std::string value;
        ValueType valueKind, fieldType;
    };
    std::vector<Case> const cases = {
        {"[5]", 1, "5", ValueType::Integer, ValueType::Integer},
        {R"(["x"])", 1, R"("x")", ValueType::String, ValueType::String},
        {"[2.5]", 1, "2.5E0", ValueType::Float, ValueType::Float},
        {"[true]", 1, "True", ValueType::Boolean, ValueType::Boolean},
        {"[null]", 1, "null", ValueType::Null, ValueType::Null},
        {R"([null, "Integer"])", 1, "null", ValueType::Null, ValueType::Integer},
        {R"([null, "DATE"])", 1, "null", ValueType::Null, ValueType::Date},
        {R"([{"@type":"TableField","table":"","field":"a"}])", 1, "null", ValueType::Null, ValueType::TableField},
        {R"([[1, "a", null]])", 1, R"([1, "a", null])", ValueType::Array, ValueType::Array},
        {R"([[1, [2], {"@type":"TableField","table":"","field":"a"}]])", -1, "[1, null, null]", ValueType::Array,
         ValueType::Array},
        {"[[]]", 4, "[]", ValueType::Array, ValueType::Array},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.params);
        Built rule = build("SetValue", c.params, f.list, c.size);
        ASSERT_NE(rule.output(), nullptr);
        EXPECT_EQ(rule.output()->getType(), c.fieldType);
        // The rule runs twice to show it lends the same constant again. Each run starts with an
        // owned "old" value in the output slot, and the rule's result replaces it.
        for (int i = 0; i < 2; ++i) {
            RuleRow row;
            row.out = MappedValue(nullptr, true, new Value("old"), false);
            row.run(*rule, {});
            ASSERT_NE(row.out.value, nullptr);
            EXPECT_EQ(text(row.out), c.value);
            EXPECT_EQ(row.out.value->getType(), c.valueKind);
            EXPECT_FALSE(row.out.owned) << "the row borrows the rule's constant";
            EXPECT_TRUE(row.out.hasResult);
            EXPECT_EQ(row.out.field, rule.output());
            TMRule::cleanMappedValue(row.out);
            // Because the output is borrowed, cleaning it leaves the pointer set and the rule's
            // constant in place.
            EXPECT_NE(row.out.value, nullptr) << "cleaning the output leaves the constant alone";
        }
    }
}

// The multi-size check comes before the parameter check: "[]" with size -1 reports multi-size,
// while with size 1 it gives the usage text. A second parameter after a non-null value, or a
// second parameter that is not a string, also gives the usage text.
TEST_F(ValueSetting, SetValueRefusals) {
    FieldList f;
    f.add("a");
    std::string const usage =
        "SetValue accepts a single value of: string, integer, float, date, boolean, or NULL. If the value is NULL a "
        "second parameter describing the type can be set, this parameter must be passed as a string.";
    struct Case {
        std::string params;
        int size;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"[5]", -1, "`SetValue' does not support multi-sized results"},
        {"[5]", 3, "`SetValue' does not support multi-sized results"},
        {"[]", -1, "`SetValue' does not support multi-sized results"},
        {R"([null, "text"])", 1, "SetValue can't be set to type: `text'. Must be one of string, integer, float, date, "
                                 "and boolean."},
        {R"([null, "Varchar"])", 1, "SetValue can't be set to type: `Varchar'. Must be one of string, integer, float, "
                                    "date, and boolean."},
        {R"([5, "integer"])", 1, usage},
        {"[]", 1, usage},
        {"[1, 2, 3]", 1, usage},
        {"[null, 5]", 1, usage},
    };
    for (auto const& c : cases) EXPECT_EQ(refusal("SetValue", c.params, f.list, c.size), c.expected) << c.params;
}

// IgnoreValue needs an input mapper naming exactly one field. It runs on slot 0, and the slot
// keeps its value of 1.
TEST_F(ValueSetting, IgnoreValueProducesNothing) {
    FieldList f;
    auto const* a = f.add("a");
    f.add("b");
    Built rule = build("IgnoreValue", "[]", f.list, 1, nullptr, inputs({"a"}));
    EXPECT_TRUE(rule->getOutputFields().empty());
    RuleRow row;
    row.add(a, Value(1));
    row.run(*rule, {0}, 0);
    EXPECT_EQ(text(row.slots[0]), "1") << "the slot is untouched";

    EXPECT_EQ(refusal("IgnoreValue", "[1]", f.list, 1, nullptr, inputs({"a"})),
              "IgnoreValue doesn't accept any parameters");
    // Without an input mapper the rule has no input, so it is refused for lacking its single
    // input.
    EXPECT_EQ(refusal("IgnoreValue", "[]", f.list), "IgnoreValue requires a single input of any type");
    // directRefusal passes the field {a} directly, and size -1 hits the multi-size refusal.
    EXPECT_EQ(directRefusal("IgnoreValue", "[1]", {a}, -1), "`IgnoreValue' does not support multi-sized results");
}

}  // namespace
