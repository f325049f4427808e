// Append, Fill, CartesianOf, At, InsertAt, Remove, RemoveAt, ReplaceAt, Size, Unique and Without.
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

// Tests the array rules and Unique by building each rule from its name, a JSON parameter list, the
// available input fields, a result size and a table context, then running it over a RuleRow whose
// slots hold the inputs. Each run's outcome is compared as text: the rendered output, any
// additional outputs, or the message of the error it throws. Build-time refusals are compared the
// same way through refusal and directRefusal. ref renders a parameter naming a field with an empty
// table. The old-mode table context shows which rules refuse to be built outside new mode.
std::string ref(std::string const& name) { return R"({"@type":"TableField","table":"","field":")" + name + R"("})"; }
// The old-mode refusal text follows a backquote and the rule name, so a check writes "`Append" +
// newModeTail; the quote closing the name is the first character here.
std::string const newModeTail = "' is only available in new mode (set `new mode : \"true\"' in etl.conf)";

// Fixture that adds one helper turning a rule run into a single comparable string.
class ArrayRules : public RuleTest {
protected:
    // Runs the rule with one slot per value (fields a, b, c, ...) as inputs; the result text or the error.
    std::string run(TMRule const& rule, std::vector<Value> values, std::vector<AbstractField const*> const& fields) {
        RuleRow row;
        std::vector<int> ids;
        // Slot i gets fields[i], so fields must hold at least as many entries as values; the ids
        // are passed in slot order, which is the order the rule reads its inputs in these tests.
        for (std::size_t i = 0; i < values.size(); ++i) ids.push_back(row.add(fields[i], std::move(values[i])));
        std::string const error = row.runError(rule, ids);
        // runError reports "<nothing thrown>" when the run succeeded; any other text is the error
        // message and is returned as it stands.
        if (error != "<nothing thrown>") return error;
        std::string result = text(row.out);
        // Additional outputs follow the main one, each prefixed by " +", so two results read like
        // "x" +"y".
        for (auto const& extra : row.additional) result += " +" + text(extra);
        return result;
    }
};

TEST_F(ArrayRules, AppendJoinsArrays) {
    FieldList f;
    auto const* a = f.add("a", ValueType::Array);
    auto const* b = f.add("b", ValueType::Array);
    f.add("s", ValueType::String);
    // The parameters name b before a, and the mapper's map lists the field index of each parameter
    // in that order, hence {1, 0}.
    Built params = build("Append", "[" + ref("b") + "," + ref("a") + "]", f.list, 1, &table);
    EXPECT_EQ(params->getRuntimeInputMapper()->getMap(), (std::vector<int>{1, 0}));
    EXPECT_EQ(params.output()->getType(), ValueType::Array);
    struct Case {
        std::vector<Value> in;
        std::string expected;
    };
    std::vector<Case> cases;
    // These runs pass slot ids 0 and 1 directly, so a's array comes first: [1, 2] joined with []
    // stays [1, 2].
    cases.push_back({{array({1, 2}), array({})}, "[1, 2]"});
    cases.push_back({{array({1, Value()}), array({Value("x")})}, R"([1, null, "x"])"});
    // A nested array is kept as one element rather than flattened into the result.
    cases.push_back({{array({array({1, 2})}), array({3})}, "[[1, 2], 3]"});
    // A null in place of an array fails the whole run, even though the first input was valid.
    cases.push_back({{array({1}), Value()}, "`Append': all inputs must be ARRAY-typed"});
    // No values means no slots and an empty id list.
    cases.push_back({{}, "`Append': requires at least one ARRAY input"});
    for (auto& c : cases) EXPECT_EQ(run(*params, std::move(c.in), {a, b}), c.expected);
    {
        // Nothing is stored before every input is checked.
        RuleRow row;
        row.add(a, array({1}));
        // The first input passes the check and the second is an integer, so a join could have
        // begun before the failure was found.
        row.add(b, Value(2));
        // The output starts out holding an owned "old" value, which the failed run must leave in
        // place.
        row.out = MappedValue(nullptr, true, new Value("old"), true);
        row.runError(*params, {0, 1});
        EXPECT_EQ(text(row.out), R"("old")");
    }
    FieldList two;
    two.add("a", ValueType::Array);
    two.add("b", ValueType::Array);
    // With no parameters the rule takes its inputs from the pipeline, here both array fields,
    // built with result size -1.
    Built pipeline = build("Append", "[]", two.list, -1, &table);
    EXPECT_EQ(run(*pipeline, {array({1}), array({2})}, two.list), "[1, 2]");

    struct Refusal {
        std::string params;
        std::vector<AbstractField const*> fields;
        CdmTableContext const* table;
        std::string expected;
    };
    FieldList one;
    one.add("a", ValueType::Array);
    one.add("s", ValueType::String);
    // Each refusal is checked with result size 1; "S" names the field s, as its message shows,
    // while "zz" names no field.
    std::vector<Refusal> const refusals = {
        {"[]", f.list, &oldModeTable, "`Append" + newModeTail},
        {"[" + ref("a") + "]", f.list, &table,
         "`Append' parameter form requires at least two field references: Append(:arr1, :arr2)"},
        {"[" + ref("a") + ", 5]", f.list, &table, "`Append' parameter 2 must be a field reference"},
        {"[" + ref("a") + "," + ref("zz") + "]", f.list, &table, "`Append': field `:zz' not found in input set"},
        {"[" + ref("a") + "," + ref("S") + "]", f.list, &table, "`Append': field `s' must be ARRAY-typed"},
        {"[]", {one.list[0]}, &table, "`Append' with no parameters requires at least two ARRAY pipeline inputs"},
        {"[]", one.list, &table, "`Append': pipeline input 2 ('s') must be ARRAY-typed"},
    };
    for (auto const& r : refusals) EXPECT_EQ(refusal("Append", r.params, r.fields, 1, r.table), r.expected) << r.params;
    // A result size of 2 is refused whatever the parameters.
    EXPECT_EQ(refusal("Append", "[]", two.list, 2, &table),
              "`Append' does not support multi-sized results; it produces one ARRAY");
}

TEST_F(ArrayRules, FillRepeatsAValue) {
    FieldList f;
    auto const* v = f.add("v", ValueType::String);
    auto const* n = f.add("n", ValueType::Integer);
    auto const* u = f.add("u", ValueType::Unknown);
    f.add("fl", ValueType::Float);
    struct Case {
        std::string params;
        std::vector<std::pair<AbstractField const*, std::optional<Value>>> slots;
        std::string expected;
    };
    std::vector<Case> cases;
    // With a literal value and count, the array holds the value count times.
    cases.push_back({R"(["x", 3])", {}, R"(["x", "x", "x"])"});
    // Zero and negative counts both give an empty array rather than an error.
    cases.push_back({R"(["x", 0])", {}, "[]"});
    cases.push_back({R"(["x", -2])", {}, "[]"});
    // A null value in v and a slot for v with no value both fill the array with nulls.
    cases.push_back({"[" + ref("v") + ", 2]", {{v, Value()}}, "[null, null]"});
    cases.push_back({"[" + ref("v") + ", 2]", {{v, std::nullopt}}, "[null, null]"});
    cases.push_back({"[" + ref("v") + ", " + ref("n") + "]", {{v, Value("a")}, {n, Value(2)}}, R"(["a", "a"])"});
    // A null count is not an integer, so the row fails instead of producing an empty array.
    cases.push_back({R"(["x", )" + ref("n") + "]", {{n, Value()}}, "`Fill': count must be an integer"});
    // A field of unknown type is checked per row: the float 2.0 is refused, while the integer 2 on
    // the next line works.
    cases.push_back({R"(["x", )" + ref("u") + "]", {{u, Value(2.0)}}, "`Fill': count must be an integer"});
    cases.push_back({R"(["x", )" + ref("u") + "]", {{u, Value(2)}}, R"(["x", "x"])"});
    // A count from the data is bounded per row before anything is allocated (2^32 - 1 would be
    // tens of gigabytes of elements); the limit itself is allowed.
    cases.push_back({R"(["x", )" + ref("n") + "]", {{n, Value(4294967295LL)}},
                     "`Fill': the result would hold 4294967295 elements, more than the 1000000 an array may hold "
                     "in one row"});
    // One past the limit is already refused with the same message.
    cases.push_back({R"(["x", )" + ref("n") + "]", {{n, Value(1000001LL)}},
                     "`Fill': the result would hold 1000001 elements, more than the 1000000 an array may hold in "
                     "one row"});
    // No slot is added for n at all, which is reported differently from a slot holding null.
    cases.push_back({R"(["x", )" + ref("n") + "]", {},
                     "Fill: the parameter `:n' holds no value at this point in the chain, so the rule cannot read it"});
    for (auto& c : cases) {
        // A fresh rule is built for each case because the parameters differ.
        Built rule = build("Fill", c.params, f.list, 1, &table);
        RuleRow row;
        for (auto& [field, value] : c.slots) {
            if (value)
                row.add(field, *value);
            else
                row.addEmpty(field);
        }
        // The id list is empty: Fill reads its value and count only from its parameters, resolving
        // field references through the row's slots.
        std::string const error = row.runError(*rule, {});
        EXPECT_EQ(error != "<nothing thrown>" ? error : text(row.out), c.expected) << c.params;
    }
    EXPECT_EQ(refusal("Fill", R"(["x", 1])", f.list, 1, &oldModeTable), "`Fill" + newModeTail);
    EXPECT_EQ(refusal("Fill", R"(["x"])", f.list, 1, &table),
              "`Fill' requires exactly two parameters: Fill(:value, :count)");
    // The count must be an integer literal or an integer field; the string "3" and the float field
    // fl are both refused at build time.
    EXPECT_EQ(refusal("Fill", R"(["x", "3"])", f.list, 1, &table),
              "`Fill': second parameter (count) must be an integer");
    EXPECT_EQ(refusal("Fill", R"(["x", )" + ref("fl") + "]", f.list, 1, &table),
              "`Fill': second parameter (count) must be an integer");
    EXPECT_EQ(refusal("Fill", R"(["x", 1])", f.list, 3, &table),
              "`Fill' does not support multi-sized results; it produces one ARRAY");
}

TEST_F(ArrayRules, CartesianOfCombinesEveryElement) {
    FieldList f;
    f.add("a", ValueType::Array);
    f.add("b", ValueType::Array);
    f.add("c", ValueType::Array);
    // With no parameters, every pipeline input is one factor, taken in slot order.
    Built rule = build("CartesianOf", "[]", f.list, 1, &table);
    EXPECT_EQ(rule.output()->getType(), ValueType::Array);
    // One input yields its own elements, not one-element tuples.
    EXPECT_EQ(run(*rule, {array({1, 2})}, f.list), "[1, 2]");
    // Each combination is an array with one element per input, ordered as nested loops would
    // produce them.
    EXPECT_EQ(run(*rule, {array({1, 2}), array({Value("a"), Value("b")})}, f.list),
              R"([[1, "a"], [1, "b"], [2, "a"], [2, "b"]])");
    // An empty factor makes the whole product empty.
    EXPECT_EQ(run(*rule, {array({1, 2}), array({}), array({3})}, f.list), "[]");
    // Null elements are combined like any other value.
    EXPECT_EQ(run(*rule, {array({1, Value()}), array({Value()})}, f.list), "[[1, null], [null, null]]");
    {
        RuleRow row;
        // Factors of sizes 2, 3 and 2 give 2 x 3 x 2 = 12 combinations.
        for (int i = 0; i < 3; ++i) row.add(f.list[i], array(i == 1 ? std::vector<Value>{1, 2, 3} : std::vector<Value>{1, 2}));
        row.run(*rule, {0, 1, 2});
        // ASSERT stops the test before the indexing below if the count is off.
        ASSERT_EQ(row.out.value->get_array()->count, 12u);
        // Index 11 is the last combination, made of each input's last element.
        EXPECT_EQ(text((*row.out.value->get_array())[11]), "[2, 3, 2]") << "the last input varies fastest";
    }
    // Small inputs multiply: 1001 x 1000 combinations are refused as one row's array.
    EXPECT_EQ(run(*rule, {array(std::vector<Value>(1001, Value(1))), array(std::vector<Value>(1000, Value(2)))}, f.list),
              "`CartesianOf': the result would hold 1001000 elements, more than the 1000000 an array may hold in one "
              "row");
    EXPECT_EQ(run(*rule, {array({1}), Value()}, f.list), "`CartesianOf': all inputs must be ARRAY-typed");
    EXPECT_EQ(run(*rule, {}, f.list), "`CartesianOf' requires at least one ARRAY input");
    {
        RuleRow row;
        row.add(f.list[0], array({1}));
        // Marking the slot skipped makes its value count as missing, although the slot still holds
        // an array.
        row.slots[0].skipped = true;
        EXPECT_EQ(row.runError(*rule, {0}), "`CartesianOf': missing or error input value");
    }
    {
        // A missing value is a row failure; a value that is no array is a bad input of the row.
        RuleRow row;
        row.add(f.list[0], Value(1));
        EXPECT_THROW(row.run(*rule, {0}), BadInput);
    }
    EXPECT_EQ(refusal("CartesianOf", "[1]", f.list, 1, &oldModeTable), "`CartesianOf" + newModeTail);
    // With a new-mode table the same parameter is refused for another reason: this rule takes no
    // parameters at all.
    EXPECT_EQ(refusal("CartesianOf", "[1]", f.list, 1, &table),
              "`CartesianOf' does not accept parameters; inputs are taken from the pipeline");
    EXPECT_EQ(directRefusal("CartesianOf", "[]", f.list, 2, &table),
              "`CartesianOf' does not support multi-sized results; it produces one ARRAY");
}

TEST_F(ArrayRules, ElementRules) {
    FieldList f;
    auto const* arr = f.add("arr", ValueType::Array);
    struct Case {
        std::string rule, params;
        Value input;
        std::string expected;
    };
    std::vector<Case> cases;
    // At yields null for any index outside the array: on an empty array, for a negative index, and
    // one past the end.
    cases.push_back({"At", "[0]", array({}), "null"});
    cases.push_back({"At", "[-1]", array({1, 2}), "null"});
    cases.push_back({"At", "[2]", array({1, 2}), "null"});
    // Indices of 2^32 and of the largest unsigned 64-bit value also give null, not an element of
    // the two-element array.
    cases.push_back({"At", "[4294967296]", array({1, 2}), "null"});
    cases.push_back({"At", "[18446744073709551615]", array({1, 2}), "null"});
    // A stored null element reads the same as an out-of-range index.
    cases.push_back({"At", "[1]", array({1, Value()}), "null"});
    // An element that is itself an array is returned whole.
    cases.push_back({"At", "[0]", array({array({1, 2})}), "[1, 2]"});
    cases.push_back({"At", "[0]", Value(), "`At': input must be ARRAY-typed"});
    cases.push_back({"InsertAt", R"([0, "p"])", array({Value("a")}), R"(["p", "a"])"});
    // InsertAt clamps the index: a negative one inserts at the front, and one past the end
    // appends.
    cases.push_back({"InsertAt", R"([-3, "p"])", array({Value("a")}), R"(["p", "a"])"});
    cases.push_back({"InsertAt", R"([10, "p"])", array({Value("a")}), R"(["a", "p"])"});
    // A null literal is inserted as a null element.
    cases.push_back({"InsertAt", R"([1, null])", array({Value("a"), Value("b")}), R"(["a", null, "b"])"});
    cases.push_back({"InsertAt", R"([0, "p"])", Value("a"), "`InsertAt': input must be ARRAY-typed"});
    // Remove drops every element equal to the parameter, repeated ones included.
    cases.push_back({"Remove", R"(["x"])", array({Value("x"), Value("y"), Value("x"), Value()}), R"(["y"])"});
    // Equality is by type as well as value: only the integer 1 goes, while the float 1E0 and the
    // string "1" stay.
    cases.push_back({"Remove", "[1]", array({1, 1.0, Value("1")}), R"([1E0, "1"])"});
    // A null parameter removes null elements.
    cases.push_back({"Remove", "[null]", array({1, Value()}), "[1]"});
    cases.push_back({"Remove", "[1]", Value(1), "`Remove': input must be ARRAY-typed"});
    cases.push_back({"RemoveAt", "[1]", array({Value("a"), Value("b"), Value("c")}), R"(["a", "c"])"});
    // RemoveAt leaves the array unchanged for a negative index or one past the end, and ReplaceAt
    // past the end likewise changes nothing.
    cases.push_back({"RemoveAt", "[-1]", array({Value("a"), Value()}), R"(["a", null])"});
    cases.push_back({"RemoveAt", "[3]", array({Value("a")}), R"(["a"])"});
    cases.push_back({"ReplaceAt", R"([1, "z"])", array({Value("a"), Value("b"), Value("c")}), R"(["a", "z", "c"])"});
    cases.push_back({"ReplaceAt", R"([5, "z"])", array({Value("a")}), R"(["a"])"});
    cases.push_back({"ReplaceAt", "[0, null]", array({Value("a")}), "[null]"});
    for (auto& c : cases) {
        Built rule = build(c.rule, c.params, f.list, 1, &table);
        // At's output type is Unknown because an element may be of any type; the other rules yield
        // an array.
        EXPECT_EQ(rule.output()->getType(), c.rule == "At" ? ValueType::Unknown : ValueType::Array) << c.rule;
        RuleRow row;
        row.add(arr, c.input);
        // The third argument 0 writes the result back into slot 0, which is why the outcome is
        // read from row.slots[0] and why that slot's field becomes the rule's output field.
        std::string const error = row.runError(*rule, {0}, 0);
        EXPECT_EQ(error != "<nothing thrown>" ? error : text(row.slots[0]), c.expected) << c.rule << c.params;
        if (error == "<nothing thrown>") {
            EXPECT_EQ(row.slots[0].field, rule.output());
        }
    }
}

TEST_F(ArrayRules, IndexAndReplacementFromNamedSlots) {
    FieldList f;
    auto const* arr = f.add("arr", ValueType::Array);
    auto const* idx = f.add("idx", ValueType::Integer);
    auto const* v = f.add("v", ValueType::Unknown);
    // inputs({"arr"}) makes arr the pipeline input, while the index and the replacement come from
    // field references resolved per row.
    Built removeAt = build("RemoveAt", "[" + ref("idx") + "]", f.list, 1, &table, inputs({"arr"}));
    Built replaceAt = build("ReplaceAt", "[" + ref("idx") + "," + ref("v") + "]", f.list, 1, &table, inputs({"arr"}));
    struct Case {
        TMRule const* rule;
        std::optional<Value> index, value;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({removeAt.rule.get(), Value(0), std::nullopt, "[2, 3]"});
    // A null index and a float index are both row errors, not out-of-range no-ops.
    cases.push_back({removeAt.rule.get(), Value(), std::nullopt, "`RemoveAt': index field `idx' must be an integer"});
    cases.push_back({removeAt.rule.get(), Value(1.0), std::nullopt, "`RemoveAt': index field `idx' must be an integer"});
    // An absent idx slot gives the "holds no value" message.
    cases.push_back({removeAt.rule.get(), std::nullopt, std::nullopt, "`RemoveAt': the index parameter `:idx' holds no value at this point in the chain, so the rule cannot read it"});
    // A null replacement value is stored as null.
    cases.push_back({replaceAt.rule.get(), Value(0), Value(), "[null, 2, 3]"});
    // Through a field the replacement may be an array, which a literal parameter may not be.
    cases.push_back({replaceAt.rule.get(), Value(2), array({9, 9}), "[1, 2, [9, 9]]"});
    cases.push_back({replaceAt.rule.get(), Value(0), std::nullopt, "`ReplaceAt': the value parameter `:v' holds no value at this point in the chain, so the rule cannot read it"});
    cases.push_back({replaceAt.rule.get(), std::nullopt, Value(1), "`ReplaceAt': the index parameter `:idx' holds no value at this point in the chain, so the rule cannot read it"});
    for (auto& c : cases) {
        RuleRow row;
        // Each case starts from [1, 2, 3] in a fresh row; idx and v get slots only when the case
        // provides them.
        row.add(arr, array({1, 2, 3}));
        if (c.index) row.add(idx, *c.index);
        if (c.value) row.add(v, *c.value);
        std::string const error = row.runError(*c.rule, {0});
        EXPECT_EQ(error != "<nothing thrown>" ? error : text(row.out), c.expected);
    }
    RuleRow row;
    row.add(arr, array({1}));
    row.add(idx, Value(0));
    // v gets a slot without a value, which is reported as unresolved rather than with the
    // missing-slot message above.
    row.addEmpty(v);
    EXPECT_EQ(row.runError(*replaceAt, {0}), "`ReplaceAt': value field `v' could not be resolved");
}

TEST_F(ArrayRules, ElementRuleRefusals) {
    FieldList f;
    auto const* arr = f.add("arr", ValueType::Array);
    FieldList s;
    s.add("s", ValueType::String);
    struct Case {
        std::string rule, params;
        std::string expected;
    };
    // At only takes a literal integer, refusing a field reference or a float; InsertAt's value
    // must be a scalar literal, not a field or an array.
    std::vector<Case> const cases = {
        {"At", R"([1, 2])", "`At' requires exactly one integer parameter: At(0)"},
        {"At", "[" + ref("i") + "]", "`At' parameter must be an integer index"},
        {"At", "[1.5]", "`At' parameter must be an integer index"},
        {"InsertAt", "[0]", "`InsertAt' requires two parameters: an integer index and a scalar value: InsertAt(0, \"prefix\")"},
        {"InsertAt", R"(["0", "p"])", "`InsertAt' first parameter must be an integer index"},
        {"InsertAt", "[0, " + ref("f") + "]",
         "`InsertAt' second parameter must be a scalar value (string, integer, float, boolean, or null)"},
        {"InsertAt", "[0, [1]]",
         "`InsertAt' second parameter must be a scalar value (string, integer, float, boolean, or null)"},
        {"Remove", "[]", "`Remove' requires exactly one scalar value parameter: Remove(\"val\")"},
        {"Remove", "[[1]]", "`Remove' parameter must be a scalar value (string, integer, float, boolean, or null)"},
        {"RemoveAt", "[1, 2]", "`RemoveAt' requires exactly one parameter: RemoveAt(2) or RemoveAt(:idx)"},
        {"RemoveAt", R"(["1"])",
         "`RemoveAt' parameter must be an integer index or field reference (e.g. RemoveAt(2) or RemoveAt(:idx))"},
        {"ReplaceAt", "[1]",
         "`ReplaceAt' requires exactly two parameters: an integer index and a replacement value (e.g. ReplaceAt(2, "
         "\"new\") or ReplaceAt(:idx, :val))"},
        {"ReplaceAt", R"([1.0, "z"])", "`ReplaceAt' first parameter must be an integer index or field reference"},
        {"ReplaceAt", "[1, [2]]", "`ReplaceAt' second parameter must be a scalar value or field reference"},
    };
    for (auto const& c : cases) EXPECT_EQ(refusal(c.rule, c.params, f.list, 1, &table), c.expected) << c.params;
    // Every element rule refuses old mode and a non-array input; all but ReplaceAt also refuse a
    // result size of 2.
    for (std::string name : {"At", "InsertAt", "Remove", "RemoveAt", "ReplaceAt"}) {
        EXPECT_EQ(refusal(name, "[]", f.list, 1, &oldModeTable), "`" + name + newModeTail);
        // InsertAt and ReplaceAt need an index and a value, so they get two parameters in order to
        // reach the input-type check.
        std::string const params = name == "InsertAt" || name == "ReplaceAt" ? R"([0, "x"])" : "[0]";
        EXPECT_EQ(refusal(name, params, s.list, 1, &table), "`" + name + "' input must be ARRAY-typed");
        if (name != "ReplaceAt") {
            EXPECT_EQ(refusal(name, "[]", f.list, 2, &table), "`" + name + "' does not support multi-sized results");
        }
    }
    // ReplaceAt accepts result size 2 without complaint.
    EXPECT_EQ(refusal("ReplaceAt", R"([0, "x"])", f.list, 2, &table), "<nothing thrown>");
    (void)arr;
}

TEST_F(ArrayRules, SizeCountsElements) {
    FieldList f;
    auto const* arr = f.add("arr", ValueType::Array);
    // Unlike the other array rules, Size is built against the old-mode table and succeeds.
    Built rule = build("Size", "[]", f.list, 1, &oldModeTable);
    EXPECT_TRUE(rule->consumesSingleArrayInput());
    EXPECT_EQ(rule.output()->getType(), ValueType::Integer);
    // After building, the rule's field list holds only the output, so the array input has been
    // replaced rather than kept alongside it.
    EXPECT_TRUE(rule.fields.size() == 1 && rule.fields[0] == rule.output()) << "the input is consumed";
    EXPECT_EQ(run(*rule, {array({})}, {arr}), "0");
    // Null elements count, so the result is 2.
    EXPECT_EQ(run(*rule, {array({Value(), Value()})}, {arr}), "2");
    EXPECT_EQ(run(*rule, {Value()}, {arr}), "`Size': input must be ARRAY-typed");
    // Size takes its one array only from the pipeline; even a reference to that same field is
    // refused.
    EXPECT_EQ(refusal("Size", "[" + ref("arr") + "]", f.list), "`Size' does not accept parameters; supply one ARRAY field as pipeline input");
    FieldList two;
    two.add("a", ValueType::Array);
    two.add("b", ValueType::Array);
    EXPECT_EQ(refusal("Size", "[]", two.list), "`Size' requires exactly one ARRAY input");
    FieldList str;
    str.add("s", ValueType::String);
    EXPECT_EQ(refusal("Size", "[]", str.list), "Size: input 's' must be ARRAY-typed");
    EXPECT_EQ(directRefusal("Size", "[1]", f.list, 2), "`Size' does not support multi-sized results");
}

TEST_F(ArrayRules, UniqueScalarMode) {
    FieldList f;
    auto const* a = f.add("a", ValueType::String);
    auto const* b = f.add("b", ValueType::String);
    auto const* c = f.add("c", ValueType::String);
    // Three string fields are referenced explicitly, with result size -1.
    Built rule = build("Unique", "[" + ref("a") + "," + ref("b") + "," + ref("c") + "]", f.list, -1);
    EXPECT_EQ(rule.output()->getType(), ValueType::String);
    // x appears twice but is produced once: the first x becomes the main output, then y an
    // additional one.
    EXPECT_EQ(run(*rule, {Value("x"), Value("y"), Value("x")}, {a, b, c}), R"("x" +"y")");

    FieldList ints;
    ints.add("i", ValueType::Integer);
    ints.add("j", ValueType::Integer);
    ints.add("k", ValueType::Integer);
    Built all = build("Unique", "[]", ints.list, -1);
    // Nulls are skipped and the repeated 1 is dropped, leaving a single result.
    EXPECT_EQ(run(*all, {1, Value(), 1}, ints.list), "1");
    // When no non-null value is left, the run fails instead of producing no outputs.
    EXPECT_EQ(run(*all, {Value(), Value(), Value()}, ints.list),
              "No unique values found - all input values are duplicates");
    {
        // The same rule in the same row produces each value once, whatever step number it runs
        // at; another rule (another field's chain) keeps its own set.
        Built other = build("Unique", "[]", ints.list, -1);
        RuleRow row;
        row.add(ints.list[0], Value(1));
        row.add(ints.list[1], Value(2));
        // The first run, at step 4, produces 1 and 2 and records them for this rule in this row.
        row.cache.stepIndex = 4;
        row.run(*all, {0, 1});
        TMRule::cleanMappedValue(row.out);
        // Running again in the same row finds both values already produced, so nothing is left to
        // emit.
        EXPECT_EQ(row.runError(*all, {0, 1}), "No unique values found - all input values are duplicates");
        row.cache.stepIndex = 5;
        EXPECT_EQ(row.runError(*all, {0, 1}), "No unique values found - all input values are duplicates");
        row.cache.stepIndex = 4;
        EXPECT_EQ(row.runError(*other, {0, 1}), "<nothing thrown>") << "another rule has its own set";
    }
    FieldList mixed;
    mixed.add("i", ValueType::Integer);
    mixed.add("s", ValueType::String);
    mixed.add("flag", ValueType::Boolean);
    mixed.add("arr", ValueType::Array);
    struct Case {
        std::string params;
        std::vector<AbstractField const*> fields;
        int size;
        CdmTableContext const* table;
        std::string expected;
    };
    // Result size 3 is allowed with three inputs but refused with two, since each input yields at
    // most one result; an array field in old mode reaches the type check as type unknown.
    std::vector<Case> const cases = {
        {"[" + ref("i") + "," + ref("s") + "]", mixed.list, 1, nullptr,
         "Unique requires all specified fields to have the same type. Field 's' has type varchar but expected integer. "
         "Usage: Unique(:field1, :field2, ...) where all :fields have the same data type."},
        {"[" + ref("flag") + "]", mixed.list, 1, nullptr,
         "Unique accepts date, float, integer, and string input only. Field 'flag' has unsupported type boolean. "
         "Usage: "
         "Unique(:field1, :field2, ...) where :fields are of type INT, FLOAT, DATE, or STRING."},
        {"[5]", mixed.list, 1, nullptr,
         "Unique only accepts field references as parameters. Usage: Unique() for all inputs or Unique(:field1, "
         ":field2, ...) for specific field references."},
        {"[" + ref("zz") + "]", mixed.list, 1, nullptr,
         "The field input to Unique: `:zz' doesn't reference a source field mapped to the CDM field. Usage: "
         "Unique(:field1, :field2, ...) where each :field is a valid input field reference."},
        {"[" + ref("arr") + "]", mixed.list, 1, &oldModeTable,
         "Unique with ARRAY inputs is only available in new mode. Field 'arr' has ARRAY type."},
        {"[" + ref("arr") + "," + ref("i") + "]", mixed.list, 1, &table, "Unique: cannot mix ARRAY and scalar inputs."},
        {"[" + ref("i") + "," + ref("arr") + "]", mixed.list, 1, &table, "Unique: cannot mix ARRAY and scalar inputs."},
        {"[]", ints.list, 3, nullptr, "<nothing thrown>"},
        {"[]",
         {ints.list[0], ints.list[1]},
         3,
         nullptr,
         "Unique() resultSize 3 exceeds maximum possible outputs 2. Usage: Unique() can produce 0 to 2 results."},
        {"[]",
         {mixed.list[3]},
         1,
         &oldModeTable,
         "Unique accepts date, float, integer, and string input only. Field 'arr' has unsupported type unknown. Usage: "
         "Unique() or Unique(:field1, :field2, ...) with fields of type INT, FLOAT, DATE, or STRING."},
        {"[]",
         {mixed.list[0], mixed.list[1]},
         1,
         nullptr,
         "Unique requires all input fields to have the same type. Field 's' has type varchar but expected integer. "
         "Usage: Unique() processes all inputs or Unique(:field1, :field2, ...) processes specific fields of the same "
         "type."},
        {"[]",
         {mixed.list[3], mixed.list[0]},
         1,
         &table,
         "Unique (array mode): all input fields must be ARRAY-typed. Field 'i' has type integer"},
        {"[]",
         {mixed.list[3]},
         2,
         &table,
         "Unique (array mode) does not support multi-sized results; it produces one ARRAY."},
    };
    for (auto const& cs : cases) EXPECT_EQ(refusal("Unique", cs.params, cs.fields, cs.size, cs.table), cs.expected) << cs.params;
    std::vector<AbstractField const*> none;
    // With no input fields at all, Unique() has nothing to process.
    EXPECT_EQ(directRefusal("Unique", "[]", none, 1),
              "Unique() requires input fields to process. Usage: Unique() uses all input fields, or Unique(:field1, "
              ":field2, ...) uses specific fields. Minimum output: 0, Maximum output: number of input fields.");
}

TEST_F(ArrayRules, UniqueArrayModeAndWithout) {
    FieldList f;
    auto const* s = f.add("s", ValueType::Array);
    auto const* x = f.add("x", ValueType::Array);
    // With array inputs and a new-mode table, Unique runs in array mode and yields one array.
    Built unique = build("Unique", "[]", f.list, 1, &table);
    EXPECT_EQ(unique.output()->getType(), ValueType::Array);
    // Elements of all inputs are merged in first-seen order with duplicates dropped: [1, 2, 2] and
    // [2, 3] give [1, 2, 3].
    EXPECT_EQ(run(*unique, {array({1, 2, 2}), array({2, 3})}, {s, x}), "[1, 2, 3]");
    // The integer 1 and the float 1.0 count as different values.
    EXPECT_EQ(run(*unique, {array({1, 1.0})}, {s}), "[1, 1E0]");
    // A null element does not count as a value, so an array holding only null plus an empty array
    // leave nothing.
    EXPECT_EQ(run(*unique, {array({Value()}), array({})}, {s, x}),
              "Unique (array mode): no unique values found in input arrays");
    EXPECT_EQ(run(*unique, {Value(1)}, {s}), "Unique (array mode): no unique values found in input arrays");

    Built without = build("Without", "[" + ref("s") + "," + ref("x") + "]", f.list, 1, &table);
    // The map lists each parameter's field index: s is 0 and x is 1.
    EXPECT_EQ(without->getRuntimeInputMapper()->getMap(), (std::vector<int>{0, 1}));
    Built reversed = build("Without", "[" + ref("x") + "," + ref("s") + "]", f.list, 1, &table);
    // Reversed, the first parameter x becomes the source, so its field index 1 comes first.
    EXPECT_EQ(reversed->getRuntimeInputMapper()->getMap(), (std::vector<int>{1, 0})) << "source first, whatever the chain order";
    struct Case {
        Value source, exclude;
        std::string expected;
    };
    std::vector<Case> cases;
    // Every copy of an excluded value goes: all the 2s are removed.
    cases.push_back({array({1, 2, 2, 3}), array({2}), "[1, 3]"});
    // Source duplicates that are not excluded are kept, so the result is not reduced to unique
    // values.
    cases.push_back({array({1, 1, 3}), array({3}), "[1, 1]"});
    // Null can be excluded like any other value.
    cases.push_back({array({1, Value(), 2}), array({Value()}), "[1, 2]"});
    // Matching is by type, so the float 1.0 does not exclude the integer 1.
    cases.push_back({array({1}), array({1.0}), "[1]"});
    cases.push_back({array({1}), Value(), "`Without': exclude input must be ARRAY-typed"});
    cases.push_back({Value("x"), array({}), "`Without': source input must be ARRAY-typed"});
    // Slot order here is the source first, then the exclude array.
    for (auto& c : cases) EXPECT_EQ(run(*without, {std::move(c.source), std::move(c.exclude)}, {s, x}), c.expected);
    // A single input is refused at run time.
    EXPECT_EQ(run(*without, {array({1})}, {s}), "`Without': requires two ARRAY inputs (source and exclude)");

    FieldList mixed;
    mixed.add("a", ValueType::Array);
    mixed.add("n", ValueType::Integer);
    struct Refusal {
        std::string params;
        std::vector<AbstractField const*> fields;
        CdmTableContext const* table;
        std::string expected;
    };
    // As in Append, "N" resolves to the field n, which is then refused for being an integer.
    std::vector<Refusal> const refusals = {
        {"[]", f.list, &oldModeTable, "`Without" + newModeTail},
        {"[" + ref("s") + "]", f.list, &table,
         "`Without' accepts either two field reference parameters Without(:source, :exclude) or no parameters with two "
         "pipeline inputs"},
        {"[]",
         {f.list[0]},
         &table,
         "`Without' with no parameters requires exactly two ARRAY pipeline inputs: :source, :exclude => Without() => "
         ":result"},
        {"[]", mixed.list, &table, "`Without': pipeline input 2 ('n') must be ARRAY-typed"},
        {"[" + ref("s") + ", 1]", f.list, &table,
         "`Without' parameters must be field references (`:source, :exclude'); parameter 2 is not a field reference"},
        {"[" + ref("s") + "," + ref("zz") + "]", f.list, &table, "`Without': field `:zz' not found in input set"},
        {"[" + ref("a") + "," + ref("N") + "]", mixed.list, &table, "`Without': field `n' must be ARRAY-typed"},
    };
    for (auto const& r : refusals) EXPECT_EQ(refusal("Without", r.params, r.fields, 1, r.table), r.expected) << r.params;
    EXPECT_EQ(directRefusal("Without", "[]", f.list, 2, &table),
              "`Without' does not support multi-sized results; it produces one ARRAY");
}

}  // namespace
