// NumberOfResults, SaveToVirtualField, Spawn, Tuple and TupleGet.
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

// Builds the JSON of a TableField parameter with an empty table name. Tests below also pass
// upper-case names such as F and V, which resolve to the lower-case fields f and v.
std::string ref(std::string const& name) { return R"({"@type":"TableField","table":"","field":")" + name + R"("})"; }

class ShapeRules : public RuleTest {};

// A string field flagged virtual, the kind of target SaveToVirtualField accepts; person_id, made
// without the flag, is refused.
struct VirtualField : TMFieldImpl {
    VirtualField(std::string name) : TMFieldImpl(std::move(name), ValueType::String, nullptr) { virtual_ = true; }
};

TEST_F(ShapeRules, NumberOfResultsCountsAFieldsResults) {
    FieldList cdm;
    auto const* f = cdm.make("f");
    auto const* other = cdm.make("other");
    table.fields = {f, other};
    FieldList chain;
    chain.add("x");
    // F resolves to the table field f, which becomes the rule's only related-field dependency, and
    // the output is integer-typed.
    Built rule = build("NumberOfResults", "[" + ref("F") + "]", chain.list, 1, &table, {}, outputs({"n"}));
    EXPECT_EQ(rule->getRelatedFieldDependencies(), std::set<std::string>{"f"});
    EXPECT_EQ(rule.output()->getType(), ValueType::Integer);
    struct Case {
        std::string label;
        std::function<void(RuleRow&)> fill;
        long long expected;
    };
    // Traced counts: an ARRAY value of f counts its three elements. A NULL value of f with two
    // results of f in a block slot gives two. A row with no values or results gives zero.
    std::vector<Case> const cases = {
        {"array of three", [&](RuleRow& r) { r.mappedCdmFields.emplace_back(f, true, new Value(array({1, 2, 3})), true); }, 3},
        {"NULL value with two results",
         [&](RuleRow& r) {
             r.mappedCdmFields.emplace_back(f, true, new Value(), true);
             r.blockSlots.resize(1);
             r.blockSlots[0].emplace_back(f, true, new Value(1), true);
             r.blockSlots[0].emplace_back(f, true, new Value(2), true);
         },
         2},
        {"value and four results, one NULL, one skipped, one of another field",
         [&](RuleRow& r) {
             // A value of another field sits before f's value, and block 1 holds a skipped slot of
             // f and a slot of other. The expected count is 4.
             r.mappedCdmFields.emplace_back(other, true, new Value(9), true);
             r.mappedCdmFields.emplace_back(f, true, new Value(1), true);
             r.blockSlots.resize(2);
             for (int i = 0; i < 3; ++i) r.blockSlots[0].emplace_back(f, true, new Value(i), true);
             r.blockSlots[0].emplace_back(f, true, new Value(), true);
             r.blockSlots[1].emplace_back(f, true, new Value(5), true);
             r.blockSlots[1].back().skipped = true;
             r.blockSlots[1].emplace_back(other, true, new Value(5), true);
         },
         4},
        {"nothing", [](RuleRow&) {}, 0},
    };
    for (auto const& c : cases) {
        RuleRow row;
        c.fill(row);
        row.run(*rule, {});
        // Each case must give an owned output marked as a result, on the rule's own output field,
        // even when the count is zero.
        EXPECT_EQ(text(row.out), std::to_string(c.expected)) << c.label;
        EXPECT_TRUE(row.out.owned && row.out.hasResult);
        EXPECT_EQ(row.out.field, rule.output());
    }
    // With no parameter, the rule reports the result count held in the row's cache, here 7, rather
    // than counting a field.
    Built chainCount = build("NumberOfResults", "[]", chain.list, 1, &table, {}, outputs({"n"}));
    RuleRow row;
    row.cache.resultCount = 7;
    row.run(*chainCount, {});
    EXPECT_EQ(text(row.out), "7");

    std::string const usage = "NumberOfResults accepts either no parameters or a single field reference parameter";
    // A number and two references get the usage text. A date gets the same-table message instead.
    // An unknown name gets a message listing the table's fields with their types.
    EXPECT_EQ(refusal("NumberOfResults", "[5]", {}, 1, &table), usage);
    EXPECT_EQ(refusal("NumberOfResults", "[" + ref("f") + "," + ref("other") + "]", {}, 1, &table), usage);
    EXPECT_EQ(
        refusal("NumberOfResults", R"([{"@type":"Date","year":2000,"month":1,"day":1,"hour":0,"minute":0,"second":0}])",
                {}, 1, &table),
        "NumberOfResults requires a reference to a field in the same CDM table as the one the rule is executed "
        "from.");
    EXPECT_EQ(refusal("NumberOfResults", "[" + ref("zz") + "]", {}, 1, &table),
              "NumberOfResults: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is "
              "used. The available fields are: :f (integer), :other (integer)");
    // A result size of -1 is refused separately, before any parameter matters.
    EXPECT_EQ(directRefusal("NumberOfResults", "[]", chain.list, -1, &table),
              "`NumberOfResults' does not support multi-sized results");
}

TEST_F(ShapeRules, SaveToVirtualFieldConfiguresTheMapWhileBuilt) {
    VirtualField v("v");
    FieldList cdm;
    auto const* personId = cdm.make("person_id");
    table.fields = {personId, &v};
    FieldList chain;
    auto const* a = chain.add("a");
    // Both builds record a configuration on the table context, wiring the chain's single input a
    // to the virtual field v.
    Built plain = build("SaveToVirtualField", "[" + ref("V") + "]", chain.list, 1, &table);
    Built logic = build("SaveToVirtualField", "[" + ref("v") + R"j(, "Concat(\"x\")"])j", chain.list, 1, &table);
    ASSERT_EQ(table.configured.size(), 2u);
    EXPECT_EQ(table.configured[0].input, a);
    EXPECT_EQ(table.configured[0].target, &v);
    // Without a second parameter the logic is AsString(); with one, it is the given text
    // unchanged.
    EXPECT_EQ(table.configured[0].logic, "AsString()");
    EXPECT_EQ(table.configured[1].logic, "Concat(\"x\")");
    // The rule adds no output field to the chain.
    EXPECT_TRUE(plain->getOutputFields().empty());

    FieldList two;
    two.add("a");
    two.add("b");
    struct Case {
        std::string params;
        std::vector<AbstractField const*> inputs;
        std::string expected;
    };
    // Refusals: zero or three parameters, two chain inputs, a name not in the table, an integer as
    // the logic, and a table field that is not virtual. The unchanged count of configurations
    // afterwards shows that none of them recorded anything.
    std::vector<Case> const cases = {
        {"[]", chain.list,
         "SaveToVirtualField requires a single virtual field name in :-notation, an additional parameter can be given "
         "containing the code for the logic applied to the field"},
        {"[" + ref("v") + R"(, "a", "b"])", chain.list,
         "SaveToVirtualField requires a single virtual field name in :-notation, an additional parameter can be given "
         "containing the code for the logic applied to the field"},
        {"[" + ref("v") + "]", two.list, "SaveToVirtualField requires a single input of any type"},
        {"[" + ref("x") + "]", chain.list, "Field named as an input `x' doesn't exist. Was it defined on the table?"},
        {"[" + ref("v") + ", 5]", chain.list,
         "Second parameter added to SaveToVirtualField was intended to be a string, but different type was found "
         "(integer)"},
        {"[" + ref("person_id") + "]", chain.list,
         "Field person_id isn't a virtual field - configure this field using drag and drop in Rabbit in a Hat"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("SaveToVirtualField", c.params, c.inputs, 1, &table), c.expected) << c.params;
    EXPECT_EQ(table.configured.size(), 2u) << "refused calls configure nothing";
}

TEST_F(ShapeRules, SpawnMovesElementsIntoResults) {
    FieldList chain;
    auto const* codes = chain.add("codes", ValueType::Array);
    chain.add("name", ValueType::String);
    // The runtime input mapper selects chain index 0, the codes field, leaving the name field
    // unread.
    Built rule = build("Spawn", "[" + ref("codes") + "]", chain.list, 1, &table);
    ASSERT_NE(rule->getRuntimeInputMapper(), nullptr);
    EXPECT_EQ(rule->getRuntimeInputMapper()->getMap(), std::vector<int>{0});
    {
        RuleRow row;
        // Traced with {7, "x", NULL}: 7 becomes the output, taken out of the input array rather
        // than copied. "x" and NULL become two additional results on the same Spawn field, so a
        // NULL element still yields a row.
        row.add(codes, array({7, Value("x"), Value()}));
        Value const* element0 = (*row.slots[0].value->get_array())[0];
        row.run(*rule, {0});
        EXPECT_EQ(row.out.value, element0) << "moved, not copied";
        EXPECT_EQ(text(row.out), "7");
        EXPECT_EQ(row.out.field->getName(), "Spawn");
        ASSERT_EQ(row.additional.size(), 2u);
        EXPECT_EQ(text(row.additional.front()), R"("x")");
        EXPECT_EQ(text(row.additional.back()), "null");
        EXPECT_EQ(row.additional.back().field, row.out.field);
        EXPECT_EQ(row.slots[0].value->getType(), ValueType::Array);
        EXPECT_EQ(row.slots[0].value->get_array(), nullptr) << "the input no longer holds the elements";
    }
    {
        RuleRow row;
        row.add(codes, array({1}));
        // Run in place, the first element replaces the slot's array. A single element adds nothing
        // further.
        row.run(*rule, {0}, 0);
        EXPECT_EQ(text(row.slots[0]), "1") << "in place: the slot holds the first element";
        EXPECT_TRUE(row.additional.empty());
    }
    {
        // A borrowed array (a constant shared by rows) keeps its elements.
        Value shared = array({1, 2});
        RuleRow row;
        // The second argument false marks the slot as not owning the array. The rule still yields
        // 1 plus one additional result, and the shared array prints [1, 2] afterwards.
        row.slots.emplace_back(codes, false, &shared, true);
        row.run(*rule, {0});
        EXPECT_EQ(text(row.out), "1");
        EXPECT_EQ(row.additional.size(), 1u);
        EXPECT_EQ(text(&shared), "[1, 2]");
    }
    struct RowCase {
        std::function<void(RuleRow&)> fill;
        std::string expected;
    };
    // Row failures: an empty array, a non-array value, and a slot without a value. A skipped slot
    // gets the same message as a missing value.
    std::vector<RowCase> const rows = {
        {[&](RuleRow& r) { r.add(codes, array({})); }, "`Spawn': empty array - no rows to produce"},
        {[&](RuleRow& r) { r.add(codes, Value("x")); }, "`Spawn': input must be ARRAY-typed"},
        {[&](RuleRow& r) { r.addEmpty(codes); }, "`Spawn': no input value"},
        {[&](RuleRow& r) {
             r.add(codes, array({1}));
             r.slots[0].skipped = true;
         },
         "`Spawn': no input value"},
    };
    for (auto const& c : rows) {
        RuleRow row;
        c.fill(row);
        EXPECT_EQ(row.runError(*rule, {0}), c.expected);
    }
    std::string const usage = "`Spawn' requires exactly one :-parameter (the ARRAY variable to expand)";
    // Outside new mode, Spawn is refused whatever its parameter, even a constant that new mode
    // refuses differently.
    EXPECT_EQ(refusal("Spawn", "[" + ref("codes") + "]", chain.list, 1, &oldModeTable),
              "`Spawn' is only available in new mode (set `new mode : \"true\"' in etl.conf)");
    EXPECT_EQ(refusal("Spawn", R"(["x"])", chain.list, 1, &oldModeTable),
              "`Spawn' is only available in new mode (set `new mode : \"true\"' in etl.conf)");
    // In new mode: a non-array field, two references, a constant, and an unknown field are each
    // refused with their own text.
    EXPECT_EQ(refusal("Spawn", "[" + ref("name") + "]", chain.list, 1, &table),
              "Spawn: input `:name' must be of ARRAY type");
    EXPECT_EQ(refusal("Spawn", "[" + ref("codes") + "," + ref("name") + "]", chain.list, 1, &table), usage);
    EXPECT_EQ(refusal("Spawn", R"(["x"])", chain.list, 1, &table), usage);
    EXPECT_EQ(refusal("Spawn", "[" + ref("zz") + "]", chain.list, 1, &table),
              "Spawn: the field `:zz' doesn't exist in the input");
    // Result sizes 3 and -1 are both refused, because the array's length sets the number of
    // results.
    for (int size : {3, -1})
        EXPECT_EQ(directRefusal("Spawn", "[]", chain.list, size, &table),
                  "`Spawn' does not accept a result-size suffix; the array size determines the number of results");
}

TEST_F(ShapeRules, TuplePacksInputsInParameterOrder) {
    FieldList chain;
    auto const* a = chain.add("a", ValueType::Array);
    auto const* b = chain.add("b", ValueType::String);
    auto const* c = chain.add("c", ValueType::Array);
    Built rule = build("Tuple", "[" + ref("b") + "," + ref("a") + "," + ref("c") + "]", chain.list, 1, &table);
    // Parameters b, a, c map to chain indices 1, 0, 2, so tuple members follow parameter order,
    // not chain order.
    EXPECT_EQ(rule->getRuntimeInputMapper()->getMap(), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(rule.output()->getType(), ValueType::Tuple);
    auto run = [&](Value va, Value vb, Value vc) {
        RuleRow row;
        row.add(a, std::move(va));
        row.add(b, std::move(vb));
        row.add(c, std::move(vc));
        // The inputs are passed in the mapper's order, so the first slot given is b.
        std::string error = row.runError(*rule, {1, 0, 2});
        return error != "<nothing thrown>" ? error : text(row.out);
    };
    // Traced: b="x", a=[1,2], c=[5] gives one tuple per element of a, ("x", 1, [5]) and ("x", 2,
    // [5]), with c kept whole in each.
    EXPECT_EQ(run(array({1, 2}), Value("x"), array({5})), R"([("x", 1, [5]), ("x", 2, [5])])")
        << "only the first ARRAY is expanded";
    // With no ARRAY input a single tuple is produced; 2.5 prints in the value's exponent form.
    EXPECT_EQ(run(Value(1), Value("x"), Value(2.5)), R"(("x", 1, 2.5E0))");
    EXPECT_EQ(run(Value(), Value("x"), Value()), R"(("x", null, null))") << "NULL counts as present";
    // An empty first ARRAY fails the row instead of producing zero tuples.
    EXPECT_EQ(run(array({}), Value("x"), array({5})), "Tuple: empty ARRAY input, no tuples produced");
    {
        RuleRow row;
        row.add(a, Value(1));
        // b is added with the extra false argument, and the row fails with the no-value message
        // instead of building a tuple.
        row.add(b, Value("x"), false);
        EXPECT_EQ(row.runError(*rule, {1, 0}), "Tuple: input has no value (field mapping failed with no default)");
    }
    struct Case {
        std::string params;
        CdmTableContext const* table;
        std::string expected;
    };
    // Build refusals: a call outside new mode, a single reference, a non-reference second
    // parameter, and an unknown field. Multi-sized results are checked separately below.
    std::vector<Case> const cases = {
        {"[5]", &oldModeTable, "Tuple() is only available in new mode (new_mode = true in etl.conf)"},
        {"[" + ref("a") + "]", &table, "Tuple() requires at least two field parameters in :-notation"},
        {"[" + ref("a") + ", 5]", &table, "Tuple() parameters must be field references in :-notation"},
        {"[" + ref("a") + "," + ref("zz") + "]", &table, "Tuple(): field 'zz' not found in input"},
    };
    for (auto const& cs : cases) EXPECT_EQ(refusal("Tuple", cs.params, chain.list, 1, cs.table), cs.expected);
    EXPECT_EQ(directRefusal("Tuple", "[]", chain.list, -1, &table), "Tuple() does not support multi-sized results");
}

TEST_F(ShapeRules, TupleGetReadsOneMemberOfEachResult) {
    FieldList cdm;
    auto const* pair = cdm.make("pair");
    auto const* other = cdm.make("other");
    table.fields = {pair, other};
    FieldList chain;
    chain.add("x");
    // Index 1 reads the second member of each tuple of pair, and pair becomes the rule's only
    // related-field dependency.
    Built rule = build("TupleGet", "[" + ref("pair") + ", 1]", chain.list, 1, &table);
    EXPECT_EQ(rule->getRelatedFieldDependencies(), std::set<std::string>{"pair"});
    {
        // Another rule of the chain reads `other`: its values come before and after pair's.
        RuleRow row;
        row.mappedCdmFields.emplace_back(pair, true, new Value(tuple({10, 20})), true);
        row.mappedCdmFields.emplace_back(other, true, new Value(tuple({0, 0})), true);
        row.blockSlots.resize(2);
        row.blockSlots[0].emplace_back(other, true, new Value(tuple({0, 0})), true);
        row.blockSlots[1].emplace_back(pair, true, new Value(tuple({11, 21})), true);
        row.blockSlots[1].emplace_back(pair, true, new Value(tuple({12, 22})), true);
        // Traced: pair's value (10, 20) gives the output 20. The two results (11, 21) and (12, 22)
        // in block 1 give 21 and 22 as additional results on the rule's output field. other's
        // values are passed over.
        row.run(*rule, {});
        EXPECT_EQ(text(row.out), "20");
        EXPECT_TRUE(row.out.owned && row.out.hasResult);
        ASSERT_EQ(row.additional.size(), 2u);
        EXPECT_EQ(text(row.additional.front()), "21");
        EXPECT_EQ(text(row.additional.back()), "22");
        EXPECT_EQ(row.additional.back().field, rule.output());
    }
    Built two = build("TupleGet", "[" + ref("pair") + ", 2]", chain.list, 1, &table);
    struct RowCase {
        TMRule const* rule;
        std::function<void(RuleRow&)> fill;
        std::string expected;
    };
    // Index 2 on a two-member tuple is out of range. An ARRAY value of pair and a missing value
    // each fail. The last case fails on its non-tuple result even though pair's own value is a
    // valid tuple, and no result from before the failure is kept.
    std::vector<RowCase> const rows = {
        {two.rule.get(), [&](RuleRow& r) { r.mappedCdmFields.emplace_back(pair, true, new Value(tuple({1, 2})), true); },
         "TupleGet: index out of range"},
        {rule.rule.get(), [&](RuleRow& r) { r.mappedCdmFields.emplace_back(pair, true, new Value(array({1, 2})), true); },
         "TupleGet: dependency value is not a TUPLE"},
        {rule.rule.get(), [&](RuleRow&) {}, "TupleGet: no dependency value available"},
        {rule.rule.get(),
         [&](RuleRow& r) {
             r.mappedCdmFields.emplace_back(pair, true, new Value(tuple({1, 2})), true);
             r.blockSlots.resize(1);
             r.blockSlots[0].emplace_back(pair, true, new Value(5), true);
         },
         "TupleGet: dependency value is not a TUPLE"},
    };
    for (auto const& c : rows) {
        RuleRow row;
        c.fill(row);
        EXPECT_EQ(row.runError(*c.rule, {}), c.expected);
        EXPECT_TRUE(row.additional.empty()) << "a failed row adds no results";
    }
    struct Case {
        std::string params;
        CdmTableContext const* table;
        std::string expected;
    };
    // Build refusals: a call outside new mode, one parameter, and a constant or a date as the
    // first parameter. A negative index and 18446744073709551615, the largest unsigned 64-bit
    // number, both get the non-negative message. A string or a floating index gets the
    // integer-index message.
    std::vector<Case> const cases = {
        {"[5]", &oldModeTable, "TupleGet() is only available in new mode (new_mode = true in etl.conf)"},
        {"[" + ref("pair") + "]", &table,
         "TupleGet() requires exactly two parameters: a field reference (:var) and an integer index"},
        {R"([5, 1])", &table, "TupleGet() first parameter must be a field reference in :-notation"},
        {R"([{"@type":"Date","year":2000,"month":1,"day":1,"hour":0,"minute":0,"second":0}, 1])", &table,
         "TupleGet() first parameter must be a field reference in :-notation"},
        {"[" + ref("pair") + ", -1]", &table, "TupleGet() index must be non-negative"},
        {"[" + ref("pair") + ", 18446744073709551615]", &table, "TupleGet() index must be non-negative"},
        {"[" + ref("pair") + R"(, "1"])", &table, "TupleGet() second parameter must be a non-negative integer index"},
        {"[" + ref("pair") + ", 1.0]", &table, "TupleGet() second parameter must be a non-negative integer index"},
    };
    for (auto const& c : cases) EXPECT_EQ(refusal("TupleGet", c.params, chain.list, 1, c.table), c.expected) << c.params;
    // A result size of 3 is refused as well, with the multi-sized message, once the parameters
    // pass.
    EXPECT_EQ(refusal("TupleGet", "[" + ref("pair") + ", 1]", chain.list, 3, &table),
              "TupleGet() does not support multi-sized results");
}

}  // namespace
