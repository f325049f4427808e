/*
 * Tests the Selector rule in its two modes. Boolean mode picks a then or else value from a
 * condition. Comparison mode first compares a field with an operand under one of six operators,
 * then picks. The fixture adds four typed fields to a chain, builds rules from JSON parameter
 * text, and runs each rule on a RuleRow filled per test. select renders the output as text and
 * marks results whose hasResult flag is clear. The last test checks build refusals by message
 * prefix, plus the full ending of the boolean-mode message.
 */
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

class SelectorRule : public RuleTest {
protected:
    void SetUp() override {
        RuleTest::SetUp();
        // The order flag, n, b2, s is the order in which the unknown-field refusal lists the
        // available fields with their types.
        flag = f.add("flag", ValueType::Boolean);
        n = f.add("n", ValueType::Integer);
        b2 = f.add("b2", ValueType::Boolean);
        s = f.add("s", ValueType::String);
    }
    // The text of the result for one row; "<unmarked>" prefix when hasResult is clear.
    std::string select(TMRule const& rule, std::vector<std::pair<AbstractField const*, Value const*>> row) {
        // A null pointer in the row adds the field as a slot without a value, so tests can tell a
        // missing value from a NULL one.
        RuleRow r;
        for (auto const& [field, value] : row) {
            if (value != nullptr)
                r.add(field, *value);
            else
                r.addEmpty(field);
        }
        r.run(rule, {});
        EXPECT_TRUE(r.out.owned);
        // The rule must own its output in every case. The "<unmarked>" prefix shows when the rule
        // left hasResult clear, as it does for a false row with a conditional rule and no else
        // value.
        return (r.out.hasResult ? "" : "<unmarked>") + text(r.out);
    }
    static std::string ref(std::string const& name) {
        // Builds the JSON of a TableField parameter with an empty table name, naming a chain field
        // such as flag; refusal messages print it as ":flag".
        return R"({"@type":"TableField","table":"","field":")" + name + R"("})";
    }
    FieldList f;
    AbstractField const* flag = nullptr;
    AbstractField const* n = nullptr;
    AbstractField const* b2 = nullptr;
    AbstractField const* s = nullptr;
};

TEST_F(SelectorRule, BooleanMode) {
    Built both = build("Selector", "[" + ref("flag") + R"(, "yes", "no"])", f.list);
    EXPECT_EQ(both.output()->getType(), ValueType::String);
    EXPECT_EQ(both->getUnconditionalFieldRefs(), std::vector<std::string>{"flag"});
    Value yes(true), no(false), null;
    EXPECT_EQ(select(*both, {{flag, &yes}}), R"("yes")");
    EXPECT_EQ(select(*both, {{flag, &no}}), R"("no")");
    // A NULL condition takes the else branch, like false.
    EXPECT_EQ(select(*both, {{flag, &null}}), R"("no")");
    EXPECT_EQ(select(*both, {{flag, nullptr}}), R"("no")") << "a slot without value reads as NULL";

    Built thenOnly = build("Selector", "[" + ref("flag") + R"(, "yes"])", f.list);
    // Without an else value, a false condition gives NULL.
    EXPECT_EQ(select(*thenOnly, {{flag, &no}}), "null");

    // Branch values may be field references. s is read only on the branch that uses it, so a slot
    // of s without a value fails only rows whose condition is true.
    Built fromField = build("Selector", "[" + ref("flag") + ", " + ref("s") + ", null]", f.list);
    Value text("abc");
    EXPECT_EQ(select(*fromField, {{flag, &yes}, {s, &text}}), R"("abc")") << "the then value is a deep copy";
    EXPECT_EQ(errorText([&] { select(*fromField, {{flag, &yes}}); }),
              "Selector: the parameter `:s' holds no value at this point in the chain, so the rule cannot read it");
    EXPECT_EQ(select(*fromField, {{flag, &no}}), "null") << "the else branch never reads s";

    // A NULL then value beside an integer else value passes the same-type check at build time.
    Built nullThen = build("Selector", "[" + ref("flag") + ", null, 5]", f.list);
    EXPECT_EQ(nullThen.output()->getType(), ValueType::Null) << "the then value's type";
}

// With no else value and a conditional rule set, a false row yields NULL with hasResult clear. The
// alternative's "other" does not appear in the output.
TEST_F(SelectorRule, ConditionalAlternativeRunsWhenNoElseWasGiven) {
    FieldList g;
    auto const* c = g.add("flag", ValueType::Boolean);
    Built rule = build("Selector", "[" + ref("flag") + R"(, "yes"])", g.list);
    Built alternative = build("Selector", "[" + ref("flag") + R"(, "alt", "other"])", g.list);
    // release() hands the raw pointer to setConditionalRule, so the Built wrapper no longer
    // deletes the alternative.
    rule.rule->setConditionalRule(alternative.rule.release());
    Value no(false), yes(true);
    EXPECT_EQ(select(*rule, {{c, &no}}), "<unmarked>null");
    EXPECT_EQ(select(*rule, {{c, &yes}}), R"("yes")");

    // When an else value is given, a conditional rule does not change the result of a false row.
    Built withElse = build("Selector", "[" + ref("flag") + R"(, "yes", "no"])", g.list);
    Built alt2 = build("Selector", "[" + ref("flag") + R"(, "alt"])", g.list);
    withElse.rule->setConditionalRule(alt2.rule.release());
    EXPECT_EQ(select(*withElse, {{c, &no}}), R"("no")") << "a given else value is a result";
}

TEST_F(SelectorRule, ComparisonMode) {
    Built rule = build("Selector", "[" + ref("n") + R"(, ">", 10, "big", "small"])", f.list);
    EXPECT_EQ(rule->getUnconditionalFieldRefs(), std::vector<std::string>{"n"});
    Value eleven(11), ten(10), null;
    // 11 > 10 picks "big"; 10 is not greater than 10, so "small".
    EXPECT_EQ(select(*rule, {{n, &eleven}}), R"("big")");
    EXPECT_EQ(select(*rule, {{n, &ten}}), R"("small")");

    // "=" against a null operand tests for NULL: a NULL n picks "missing", while 10 picks
    // "present".
    Built isNull = build("Selector", "[" + ref("n") + R"(, "=", null, "missing", "present"])", f.list);
    EXPECT_EQ(select(*isNull, {{n, &null}}), R"("missing")");
    EXPECT_EQ(select(*isNull, {{n, &ten}}), R"("present")");

    // "<" between two boolean fields builds. With both values present the row throws at run time.
    // With flag NULL the row yields NULL, the absent else value, instead of the error.
    Built booleans = build("Selector", "[" + ref("flag") + R"(, "<", )" + ref("b2") + ", 1]", f.list);
    EXPECT_EQ(booleans->getUnconditionalFieldRefs(), (std::vector<std::string>{"flag", "b2"}));
    Value t(true), fl(false);
    EXPECT_EQ(errorText([&] { select(*booleans, {{flag, &t}, {b2, &fl}}); }), "Input had unknown type");
    EXPECT_EQ(select(*booleans, {{flag, &null}, {b2, &fl}}), "null");

    // "<>" between two booleans runs, and true versus false holds, picking 1.
    Built booleanEqual = build("Selector", "[" + ref("flag") + R"(, "<>", )" + ref("b2") + ", 1, 2]", f.list);
    EXPECT_EQ(select(*booleanEqual, {{flag, &t}, {b2, &fl}}), "1");

    // With n equal to 10, each operator yields 1 when it holds and 2 otherwise: "=", "<=" and ">="
    // pick 1, while "<", ">" and "<>" pick 2.
    for (auto const& [op, expected] : std::vector<std::pair<std::string, std::string>>{
             {"<", "2"}, {"=", "1"}, {">", "2"}, {"<=", "1"}, {"<>", "2"}, {">=", "1"}}) {
        Built r = build("Selector", "[" + ref("n") + R"(, ")" + op + R"(", 10, 1, 2])", f.list);
        EXPECT_EQ(select(*r, {{n, &ten}}), expected) << op;
    }
}

TEST_F(SelectorRule, RefusalsInOrder) {
    std::string const bools =
        "Selector operates in one of two modes. You are in boolean mode which requires two argements";
    std::string const compares =
        "Selector operates in one of two modes. You are in comparison mode which requires four arguments";
    std::string const usage = "Selector operates in one of two modes. The first mode is boolean mode";
    struct Case {
        std::string params;
        std::string expectedPrefix;
    };
    // Messages are matched by prefix because several go on past the checked text. One or six
    // parameters give the usage text. In comparison mode, "=>", a numeric operator, or a string
    // operand give the comparison message. An unknown field yields a message listing every chain
    // field. A constant 5, a NULL, or an integer field as the condition of two parameters give the
    // boolean-mode message. Mixed then and else types are refused. Unknown references are refused
    // as then or else values too.
    std::vector<Case> const cases = {
        {R"(["a"])", usage},
        {R"([1, 2, 3, 4, 5, 6])", usage},
        {"[" + ref("n") + R"(, "=>", 10, "a"])", compares},
        {"[" + ref("n") + R"(, 1, 10, "a"])", compares},
        {"[" + ref("n") + R"(, "<", "10", "a"])", compares},
        {"[" + ref("zz") + R"(, "<", 10, "a"])",
         "Selector: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
         "available fields are: :flag (boolean), :n (integer), :b2 (boolean), :s (varchar)"},
        {R"([5, "a"])", bools},
        {R"([null, "a"])", bools},
        {"[" + ref("n") + R"(, "a"])", bools},
        {"[" + ref("flag") + R"(, 1, "x"])",
         "When two possible result values are provided to Selector, they must always have the same type, or one can "
         "be NULL. The types received are: integer and: varchar"},
        {"[" + ref("flag") + ", " + ref("other") + "]", "Selector: The referenced field `:other' of unknown type"},
        {"[" + ref("flag") + ", 1, " + ref("other") + "]", "Selector: The referenced field `:other' of unknown type"},
        {"[" + ref("n") + R"(, "=", null, "missing", "present"])", "<nothing thrown>"},
        {"[" + ref("flag") + ", null, 5]", "<nothing thrown>"},
    };
    for (auto const& c : cases) {
        std::string const message = refusal("Selector", c.params, f.list);
        EXPECT_EQ(message.substr(0, c.expectedPrefix.size()), c.expectedPrefix) << c.params;
    }
    // A constant true condition builds, unlike the constant 5 or NULL above.
    EXPECT_EQ(refusal("Selector", R"([true, "a"])", f.list), "<nothing thrown>") << "a constant condition";
    std::string const fullBool = refusal("Selector", R"([5, "a"])", f.list);
    EXPECT_EQ(fullBool.back(), ' ') << "the boolean-mode message ends in a blank";
    std::string const tail = "If the third argument is not defined null will be returned. ";
    // The boolean-mode message ends with this sentence, including its trailing blank.
    EXPECT_EQ(fullBool.substr(fullBool.size() - tail.size()), tail);
    // A result size of -1 requests multi-sized results and is refused even with an empty parameter
    // list.
    EXPECT_EQ(directRefusal("Selector", "[]", f.list, -1), "`Selector' does not support multi-sized results");
}

}  // namespace
