/*
 * Tests the Regex and Split rules through the harness. Each rule is built from JSON parameters
 * against a one-field list and run on a single row of slots. Each test then compares either the
 * slot the rule wrote or the message it threw. Regex cases check the matched text, the ownership
 * flag and the output field. Split cases check the pieces, the array sizing, the per-row failures
 * and the set-up refusals in the order their checks fire. Build refusals are read as text through
 * buildError, which gives "<nothing thrown>" when the build succeeds.
 */
#include <gtest/gtest.h>

#include "rule_harness_support.h"
#include "structural_rule_support.h"

using namespace rule_harness;

namespace {

// --- Regex ----------------------------------------------------------------------------------

TEST(RegexRule, KeepsTheFirstMatchOrTheSharedEmptyString) {
    // One pattern run on one text. When matches is false, expected is the empty text: the rule
    // still writes a value, but the slot does not own it. When matches is true, the slot owns the
    // matched text.
    struct Case {
        char const* pattern;
        char const* text;
        char const* expected;
        bool matches;
    };
    // Traced examples: "a|ab" on "abc" expects "a", the first alternative rather than the longest.
    // "(c)(d)?" expects the whole match "cd", not a group. "^b" finds nothing because b is not at
    // the start. "z*" matches the empty text at the start and so counts as an owned match.
    std::vector<Case> const cases = {
        {"[0-9]+", "ab12cd345", "12", true},
        {"x", "abc", "", false},
        {"^b", "abc", "", false},
        {"b", "abc", "b", true},
        {"a|ab", "abc", "a", true},
        {"(c)(d)?", "abcd", "cd", true},
        {"z*", "abc", "", true},  // an empty match is a match
        {"[a-z]+ [a-z]+", "a longer text beyond the inline size", "a longer", true},
    };
    for (Case const& c : cases) {
        FieldList f;
        f.add("text", ValueType::String);
        // The rule is rebuilt for each case because makeRule adds the rule's outputs to f.list.
        // The row then runs with slot 0 as both input and in-place target.
        auto rule = makeRule("Regex", {regexParam(c.pattern)}, f.list);
        // Two executions on fresh rows must give the same result, so a first run may leave nothing
        // in the rule that changes the second.
        for (int repeat = 0; repeat < 2; ++repeat) {
            RowRun row;
            row.add(f.list[0], Value(c.text));
            row.execute(*rule, {0}, 0);
            ASSERT_NE(row.slots[0].value, nullptr);
            EXPECT_EQ(row.slots[0].value->as_view(), c.expected) << c.pattern << " on " << c.text;
            EXPECT_EQ(row.slots[0].owned, c.matches) << c.pattern << ": only a match is owned";
            // Run in place, the slot is relabelled with the rule's last output field in place of
            // the input field it was added with.
            EXPECT_EQ(row.slots[0].field, rule->getOutputFields().back());
        }
    }
}

TEST(RegexRule, NoValueOrNoTextLeavesTheSlot) {
    FieldList f;
    f.add("text", ValueType::String);
    auto rule = makeRule("Regex", {regexParam("a")}, f.list);
    // Two inputs are tried: a slot with no value at all (std::nullopt) and a slot holding a
    // default Value, which the other tests read as NULL. For both, the slot must still point at
    // the same object after execution.
    for (std::optional<Value> input : {std::optional<Value>(), std::optional<Value>(Value())}) {
        RowRun row;
        row.add(f.list[0], input);
        Value const* before = row.slots[0].value;
        row.execute(*rule, {0}, 0);
        EXPECT_EQ(row.slots[0].value, before);
    }
}

TEST(RegexRule, SetUpRefusals) {
    FieldList strings;
    strings.add("text", ValueType::String);
    FieldList integers;
    integers.add("n", ValueType::Integer);
    std::string const usage = "Regex accepts a single regular expression in /.../-notation";
    // A result size of -1 requests multi-sized results, which Regex refuses with its own message.
    EXPECT_EQ(buildError("Regex", {regexParam("a")}, strings.list, -1), "`Regex' does not support multi-sized results");
    // Every malformed list gives the same usage text: no parameters, a plain string, two patterns,
    // an object without the "@type" tag, and a date.
    for (boost::json::array params : {boost::json::array{}, boost::json::array{"a"},
                                      boost::json::array{regexParam("a"), regexParam("b")},
                                      boost::json::array{boost::json::object{{"regex", "a"}}},
                                      boost::json::array{dateParam(2020, 1, 1)}})
        EXPECT_EQ(buildError("Regex", params, strings.list), usage) << params;
    EXPECT_EQ(buildError("Regex", {regexParam("a")}, integers.list), "Regex must have input which is a string");
    // An unbalanced pattern must throw at build time. Only the fact of a throw is checked, not the
    // regex library's wording.
    EXPECT_NE(buildError("Regex", {regexParam("(")}, strings.list), "<nothing thrown>");
}

// --- Split ----------------------------------------------------------------------------------

class SplitRule : public structural_test::RuleTest {
protected:
    // The pieces, or the row error.
    std::vector<std::string> split(std::string const& delimiter, std::optional<Value> input) {
        // Split is built with result size 1 and the fixture's new-mode table, then run in place on
        // slot 0.
        FieldList f;
        f.add("text", ValueType::String);
        auto rule = makeRule("Split", {delimiter}, f.list, 1, FieldInputMapper(), FieldOutputMapper(), &table);
        // The first entry of the field list was added as a string but reports ARRAY after the
        // build.
        EXPECT_EQ(f.list[0]->getType(), ValueType::Array);
        RowRun row;
        row.add(f.list[0], std::move(input));
        std::string const error = row.executeError(*rule, {0}, 0);
        // A thrown message is returned as a one-element vector, so callers compare errors and
        // pieces the same way.
        if (error != "<nothing thrown>") return {error};
        MappedValue const& slot = row.slots[0];
        EXPECT_TRUE(slot.owned);
        EXPECT_EQ(slot.field, rule->getOutputFields().front());
        EXPECT_EQ(slot.value->getType(), ValueType::Array);
        ValueArray const* block = slot.value->get_array();
        EXPECT_EQ(block->count, block->capacity) << "allocated once at its final size";
        std::vector<std::string> pieces;
        for (Value const* piece : *block) pieces.emplace_back(piece->as_view());
        return pieces;
    }
};

// Each delimiter occurrence ends a piece, so n occurrences give n+1 pieces, including empty pieces
// at the edges and between adjacent delimiters. For example, "aaaa" split on "aa" matches at 0 and
// 2 without overlap, giving three empty pieces. "x::y:z" keeps the lone colon inside "y:z", and an
// empty text yields one empty piece.
TEST_F(SplitRule, PiecesBetweenOccurrences) {
    using P = std::vector<std::string>;
    EXPECT_EQ(split(",", Value("a,b,,c")), (P{"a", "b", "", "c"}));
    EXPECT_EQ(split(",", Value(",a,")), (P{"", "a", ""}));
    EXPECT_EQ(split("::", Value("x::y:z")), (P{"x", "y:z"}));
    EXPECT_EQ(split("aa", Value("aaaa")), (P{"", "", ""}));
    EXPECT_EQ(split(",", Value("no delimiter in this long text")), (P{"no delimiter in this long text"}));
    EXPECT_EQ(split(",", Value("")), (P{""}));
}

TEST_F(SplitRule, RowFailures) {
    using P = std::vector<std::string>;
    // Each failure names the type seen: NULL for a default Value, integer, and unknown for a slot
    // without a value.
    EXPECT_EQ(split(",", Value()), (P{"`Split' expects varchar but got `null'"}));
    EXPECT_EQ(split(",", Value(3LL)), (P{"`Split' expects varchar but got `integer'"}));
    EXPECT_EQ(split(",", std::nullopt), (P{"`Split' expects varchar but got `unknown'"}));

    FieldList f;
    f.add("text", ValueType::String);
    auto rule = makeRule("Split", {","}, f.list, 1, FieldInputMapper(), FieldOutputMapper(), &table);
    RowRun row;
    row.add(f.list[0], Value("a,b"));
    // A skipped slot fails the row even though it holds a string, and the message then names
    // varchar, the type of the value.
    row.slots[0].skipped = true;
    EXPECT_EQ(row.executeError(*rule, {0}, 0), "`Split' expects varchar but got `varchar'");
    RowRun none;
    // With no input slots at all, the message reports unknown, the same as a slot without a value.
    EXPECT_EQ(none.executeError(*rule, {}), "`Split' expects varchar but got `unknown'");
}

// A cell may hold more pieces than an array may: the row fails, naming the rule and the size,
// rather than spawning a row per piece.
TEST_F(SplitRule, ACellOfMorePiecesThanAnArrayMayHoldFailsTheRow) {
    // 999,999 delimiters give 1,000,000 pieces, which is still allowed. One more delimiter gives
    // 1,000,001 pieces and fails the row, with both numbers in the message.
    std::vector<std::string> const atTheCap = split(";", Value(std::string(999'999, ';')));
    EXPECT_EQ(atTheCap.size(), 1'000'000u);
    EXPECT_EQ(split(";", Value(std::string(1'000'000, ';'))),
              (std::vector<std::string>{"`Split': the result would hold 1000001 elements, more than the 1000000 an "
                                        "array may hold in one row"}));
}

TEST_F(SplitRule, SetUpRefusalsInOrder) {
    FieldList strings;
    strings.add("text", ValueType::String);
    FieldList integers;
    integers.add("n", ValueType::Integer);
    std::string const newMode = "`Split' is only available in new mode (set `new mode : \"true\"' in etl.conf)";
    std::string const suffix = "`Split' does not take the [] / [N] suffix \xe2\x80\x94 it returns the whole ARRAY "
                               "directly; write `Split(\"<delim>\")'";
    std::string const delimiter = "`Split' requires exactly one non-empty string delimiter: Split(\"<delim>\")";
    struct Case {
        boost::json::array params;
        bool inNewMode;
        int resultSize;
        std::string message;
    };
    // In old mode every case fails with newMode, whatever the parameters or size. In new mode,
    // sizes -1 and 2 give the suffix message even with no parameters, so size is checked before
    // parameters. At size 1, no parameters, a number, two strings or an empty string give the
    // delimiter message. Size 0 with one delimiter builds.
    std::vector<Case> const cases = {
        {{}, false, -1, newMode},
        {{","}, false, 1, newMode},
        {{","}, true, -1, suffix},
        {{}, true, 2, suffix},
        {{}, true, 1, delimiter},
        {{1}, true, 1, delimiter},
        {{",", ";"}, true, 1, delimiter},
        {{""}, true, 1, delimiter},
        {{","}, true, 0, "<nothing thrown>"},
    };
    for (Case const& c : cases) {
        // oldModeTable is the fixture's context without new mode; a null context is checked
        // separately below.
        CdmTableContext const* context = c.inNewMode ? &table : &oldModeTable;
        EXPECT_EQ(buildError("Split", c.params, strings.list, c.resultSize, context), c.message) << c.params;
    }
    EXPECT_EQ(buildError("Split", {","}, strings.list, 1, nullptr), newMode) << "no table is no new mode";
    // Once new mode, size and delimiter pass, an integer input is refused with its own message.
    EXPECT_EQ(buildError("Split", {","}, integers.list, 1, &table), "`Split' must have an input which is a string");
}

}  // namespace
