/*
 * Tests the Use rule, which copies chosen input slots into its output and, for multi-sized
 * results, into additional results. With TableField parameters it looks for each referenced slot
 * by the resolved field's name when the row runs. With no parameters it takes every chain input in
 * order. The refusal cases pin the set-up message for each shape of parameters and result size. A
 * further check covers the message given when the executor supplies no current slots.
 */
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

class UseRule : public RuleTest {};

TEST_F(UseRule, ByReferenceCopiesTheChosenSlotWhichStaysReadable) {
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    auto const* c = f.add("c");
    // The parameter names "B", yet it resolves to b at set-up; the output here is Integer.
    Built one = build("Use", R"([{"@type":"TableField","table":"","field":"B"}])", f.list, 1);
    EXPECT_EQ(one.output()->getType(), ValueType::Integer);
    {
        RuleRow row;
        row.add(a, Value(1));
        row.add(b, Value(2));
        // The empty slot list leaves the rule to find b among the row's slots by itself.
        row.run(*one, {});
        EXPECT_EQ(text(row.out), "2");
        // The field is read again later (a kept value, a later statement): it keeps its own value.
        EXPECT_TRUE(row.out.owned);
        EXPECT_TRUE(row.slots[1].owned);
        EXPECT_NE(row.out.value, row.slots[1].value);
        EXPECT_EQ(text(row.slots[1]), "2");
        EXPECT_EQ(row.out.field, one.output());
        // Frees the copy that the output owns.
        TMRule::cleanMappedValue(row.out);
    }
    {
        // The run-time search is by the resolved field's exact name; a slot named "B" is not b's.
        FieldList g;
        auto const* upper = g.make("B");
        RuleRow row;
        row.add(upper, Value(9));
        // The output starts with an owned 7 so the test can see it replaced.
        row.out = MappedValue(nullptr, true, new Value(7), true);
        row.run(*one, {});
        // A field that no statement on the row's path wrote gives NULL, not the output's old value.
        ASSERT_NE(row.out.value, nullptr);
        EXPECT_TRUE(row.out.value->isNull()) << text(row.out);
        EXPECT_FALSE(row.out.owned);
        EXPECT_EQ(row.out.field, one.output());
    }
    // There are three references for a result size of 3. c fills the output and a fills the one
    // additional result. b is skipped because the row has no slot for it.
    Built three = build("Use", R"([{"@type":"TableField","table":"","field":"c"},
                                   {"@type":"TableField","table":"","field":"a"},
                                   {"@type":"TableField","table":"","field":"b"}])",
                        f.list, 3);
    RuleRow row;
    row.add(a, Value(1));
    row.add(c, Value(3));
    row.run(*three, {});
    EXPECT_EQ(text(row.out), "3");
    ASSERT_EQ(row.additional.size(), 1u) << "b has no slot and gives no additional result";
    EXPECT_EQ(text(row.additional.front()), "1");
    EXPECT_EQ(row.additional.front().field, a) << "additional results keep their input's field";
    EXPECT_TRUE(row.additional.front().owned);
    // After the run, slot a no longer owns its value, while its additional result does.
    EXPECT_FALSE(row.slots[0].owned);
    TMRule::cleanMappedValue(row.out);
}

TEST_F(UseRule, AllInputsFormTakesEveryInputInOrder) {
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    auto const* c = f.add("c");
    // Empty parameters work both for an unlimited result size and for a size equal to the input
    // count.
    for (int size : {-1, 3}) {
        Built rule = build("Use", "[]", f.list, size);
        RuleRow row;
        row.add(a, Value(1));
        row.add(b, Value(2));
        row.add(c, Value(3));
        // Slot indices 0, 1 and 2 hand over the three inputs in order. The first becomes the
        // output under the rule's field, and the rest become additional results under their own
        // fields.
        row.run(*rule, {0, 1, 2});
        EXPECT_EQ(text(row.out), "1");
        EXPECT_EQ(row.out.field, rule.output());
        ASSERT_EQ(row.additional.size(), 2u);
        EXPECT_EQ(text(row.additional.front()), "2");
        EXPECT_EQ(text(row.additional.back()), "3");
        EXPECT_EQ(row.additional.back().field, c);
        // No slot keeps ownership after the run.
        for (auto const& slot : row.slots) EXPECT_FALSE(slot.owned);
        TMRule::cleanMappedValue(row.out);
    }
    // The first input is the output slot itself: it keeps its value, only the field changes.
    Built rule = build("Use", "[]", f.list, -1);
    RuleRow row;
    row.add(a, Value(1));
    row.add(b, Value(2));
    // Slot 0 is both input and output.
    row.run(*rule, {0, 1}, 0);
    EXPECT_EQ(text(row.slots[0]), "1");
    EXPECT_TRUE(row.slots[0].owned);
    EXPECT_EQ(row.slots[0].field, rule.output());
    // Only b is left to form an additional result.
    EXPECT_EQ(row.additional.size(), 1u);
}

TEST_F(UseRule, RefusalsAndMissingSlots) {
    NamedTable source("src");
    FieldList f;
    // All three fields sit on table src, and b is a String among Integers, so the type checks have
    // something to refuse.
    f.add("a", ValueType::Integer, &source);
    f.add("b", ValueType::String, &source);
    f.add("c", ValueType::Integer, &source);
    std::string const single =
        "When having a single result Use must have a single input field in :-notation (or @:-notation for absolute "
        "fields on joined tables) that should be chosen as the input for the CDM field.";
    std::string const prefix =
        "When having a defined multi-sized result Use must have that exact number of input fields in :-notation (or "
        "@:-notation for absolute fields on joined tables) that should be chosen as the ";
    std::string const a = R"({"@type":"TableField","table":"","field":"a"})";
    std::string const b = R"({"@type":"TableField","table":"","field":"b"})";
    struct Case {
        std::string params;
        int size;
        std::string expected;
    };
    // Size 1 needs exactly one reference, -1 takes none, and a fixed size needs that many
    // references of one type. Table and field names match ignoring case, so SRC and A find a,
    // while table t finds nothing. With size -1 the type clash names the chain input b without a
    // colon.
    std::vector<Case> const cases = {
        {"[]", 1, single},
        {"[" + a + "," + b + "]", 1, single},
        {"[5]", 1, single},
        {"[" + a + "]", -1,
         "When having an undefined multi-sized result Use does not accept any input, all input fields will be "
         "converted to a result in the multi-sized result."},
        {"[" + a + "," + b + "]", 2,
         "Input fields to Use must have the same type. `:b' doesn't have the expected type `integer'. `varchar' was "
         "found."},
        {"[" + a + "," + b + "]", 3,
         prefix + "multi-sized input for the CDM field. I.e. you must have 3 parameters defined or 3 inputs to the Use "
                  "rule."},
        {"[]", 2, prefix + "multi-sized input for the CDM field. I.e. you must have 2 parameters defined or 2 inputs "
                           "to the Use rule."},
        {"[" + a + ", 5]", 2, prefix + "CDM field. 5 is not in :-notation"},
        {"[" + a + R"(, "x"])", 2, prefix + "CDM field. \"x\" is not in :-notation"},
        {R"([{"@type":"TableField","table":"","field":"x"}])", 1, "The field `:x' doesn't exist in the input"},
        {R"([{"@type":"TableField","table":"t","field":"a"}])", 1, "The field `@t:a' doesn't exist in the input"},
        {R"([{"@type":"TableField","table":"SRC","field":"A"}])", 1, "<nothing thrown>"},
        {"[]", -1,
         "Input fields to Use must have the same type. `b' doesn't have the expected type `integer'. `varchar' was "
         "found."},
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("Use", c.params, f.list, c.size), c.expected) << c.params << " size " << c.size;

    // Built with the default result size from one reference to a.
    Built rule = build("Use", "[" + a + "]", f.list);
    RuleRow row;
    row.add(f.list[0], Value(1));
    EXPECT_EQ(errorText([&] {
                  std::vector<MappedValue const*> none;
                  // Calling execute directly skips what row.run sets up, so the cache has no
                  // current slots and the rule refuses to run.
                  rule->execute({}, row.out, row.cache, row.additional, row.mappedCdmFields, row.blockSlots);
              }),
              "Use: slot-model executor must set contextCache.currentSlots");
}

}  // namespace
