// Concat and InsertStringAt: parameter refusals and the texts they build.
#include <gtest/gtest.h>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

// Short aliases for the field types used in the chain specs below.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType S = ValueType::String;

TEST(ConcatRule, SetUpRefusals) {
    std::string const usage =
        "Concat must have one or more parameters, each must either be a string or a field reference in :-notation "
        "referencing a string, all in the order that they should be concatenated.";
    std::string const notString = "All parameters given to Concat must resolve to STRING.";
    struct Case {
        json::array params;
        std::string expected;
    };
    // The chain fields are s (String) and n (Integer). A reference to n, an integer constant and a
    // JSON null are all refused as not STRING. An unknown reference gets a message listing the
    // available fields, with String shown as varchar.
    for (auto const& c : std::vector<Case>{
             {{}, usage},
             {{ref("n")}, notString},
             {{"a", 1}, notString},
             {{"a", nullptr}, notString},
             {{ref("zz")},
              "Concat: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
              "available fields are: :s (varchar), :n (integer)"},
         }) {
        EXPECT_EQ(setupError("Concat", c.params, {{"s", S}, {"n", I}}), c.expected) << json::serialize(c.params);
    }
}

TEST(ConcatRule, Texts) {
    struct Case {
        std::string label;
        json::array params;
        Cell f;
        std::string expected;
    };
    // Each case runs one row with f as the only chain input. NULL and a slot without any value
    // both render as the text NULL, and the reference written as F still finds f.
    for (auto const& c : std::vector<Case>{
             {"constant, field, constant", {"a", ref("f"), "b"}, Value("x"), "axb"},
             {"null field", {"a", ref("f"), "b"}, null(), "aNULLb"},
             {"field without a value", {"a", ref("f"), "b"}, absent(), "aNULLb"},
             {"field twice", {ref("f"), ref("f")}, Value("yo"), "yoyo"},
             {"the chain inputs are not read", {"only"}, Value("x"), "only"},
             {"reference matched ignoring case", {ref("F")}, Value("x"), "x"},
         }) {
        RuleUnderTest r("Concat", c.params, {{"f", S}});
        // The output slot starts as 1, so a passing case proves the slot was overwritten with the
        // new text.
        Outcome o = r.run({c.f}, {.previousOutput = Value(1)});
        EXPECT_TRUE(o.is(Value(c.expected))) << c.label << ": " << o;
        // Concat owns the text it builds and marks the slot as holding a result.
        EXPECT_TRUE(o.owned && o.hasResult);
        EXPECT_EQ(o.field, r.outputField());
    }

    // A value that contradicts its field's type, and a missing context.
    RuleUnderTest r("Concat", {"a", ref("f")}, {{"f", S}});
    Outcome bad = r.run({Value(5)}, {.previousOutput = Value(1)});
    // An integer in a field declared String passes set-up and is caught per row.
    EXPECT_EQ(bad.error, "Concat only accepts STRING as input but received a integer");
    EXPECT_TRUE(bad.is(Value(1))) << "a failed row leaves the output slot alone";
    // Without the current slots in the context cache the rule cannot read its inputs, so it
    // reports that and does not run.
    EXPECT_EQ(r.run({Value("x")}, {.withoutCurrentSlots = true}).error,
              "Concat: slot-model executor must set contextCache.currentSlots");
}

TEST(ConcatRule, StandsWithoutChainInputs) {
    RuleUnderTest r("Concat", {"x"}, {});
    EXPECT_TRUE(r.run({}).is(Value("x")));
    // With no chain input the rule adds exactly one field, its String output.
    EXPECT_EQ(r.fieldsAfter().size(), 1u);
    EXPECT_EQ(r.outputField()->getType(), S);
}

TEST(InsertStringAtRule, SetUpRefusals) {
    std::string const usage =
        "InsertStringAt accepts two parameters - the first parameter must always be an integer pointing to the place "
        "in the input string where the second string parameter must be inserted";
    // Each list breaks the expected shape. The cases are too few or too many parameters, a
    // position given as text or as a float (even 2.0), an integer where the inserted text belongs,
    // and a reference as the position.
    for (auto const& params : std::vector<json::array>{{}, {2}, {2, "-", "x"}, {"2", "-"}, {2.0, "-"}, {2, 3},
                                                       {ref("s"), "-"}}) {
        EXPECT_EQ(setupError("InsertStringAt", params, {{"s", S}}), usage) << json::serialize(params);
    }
    // The parameters are well formed here, but the chain input is an Integer field.
    EXPECT_EQ(setupError("InsertStringAt", {1, "-"}, {{"n", I}}), "InsertStringAt must have input which is a string");
    // A negative position passes set-up; Texts shows that per row it leaves the text unchanged.
    EXPECT_EQ(setupError("InsertStringAt", {-1, "-"}, {{"s", S}}), "<nothing thrown>");
}

TEST(InsertStringAtRule, Texts) {
    struct Case {
        std::int64_t position;
        Cell input;
        // nullopt: nothing written.
        std::optional<std::string> expected;
        // NULL passes on: the output's earlier value is gone.
        bool cleared = false;
    };
    // Insertion happens only for a position from 0 up to one below the length. For "abcd", 3 gives
    // "abc-d", while 4, 5 and -1 give the text unchanged, and the empty text at 0 stays empty. The
    // position counts bytes, so 1 puts the dash right after the first byte of the escaped text.
    for (auto const& c : std::vector<Case>{
             {2, Value("abcd"), "ab-cd"},
             {0, Value("abcd"), "-abcd"},
             {3, Value("abcd"), "abc-d"},
             // At or past the end nothing is inserted: the output gets the text as it is.
             {4, Value("abcd"), "abcd"},
             {5, Value("abcd"), "abcd"},
             {-1, Value("abcd"), "abcd"},
             {0, Value(""), ""},
             {1, Value("\xC3\xA9t\xC3\xA9"), "\xC3-\xA9t\xC3\xA9"},
             {1, Value("a long text beyond the inline size"), "a- long text beyond the inline size"},
             {0, null(), std::nullopt, true},
             {0, absent(), std::nullopt},
             {0, Value(5), std::nullopt},
         }) {
        // The output starts as 1 so each case can tell an untouched slot from a written one.
        RuleUnderTest r("InsertStringAt", {c.position, "-"}, {{"s", S}});
        Outcome o = r.run({c.input}, {.previousOutput = Value(1)});
        if (c.cleared) {
            EXPECT_FALSE(o.written) << c.position << ": NULL passed on, got " << o;
            continue;
        }
        // A slot without a value and an integer input both leave the preset 1 in place.
        if (!c.expected) {
            EXPECT_TRUE(o.is(Value(1))) << c.position << ": nothing written, got " << o;
            continue;
        }
        EXPECT_TRUE(o.is(Value(*c.expected))) << c.position << ": " << o;
        EXPECT_TRUE(o.owned);
        // Unlike Concat, InsertStringAt writes its text without setting the result flag.
        EXPECT_FALSE(o.hasResult) << "the result flag is left alone";
        EXPECT_EQ(o.field, r.outputField());
    }
}

}  // namespace
