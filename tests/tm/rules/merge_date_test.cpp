// MergeDate: the parameter forms it accepts and refuses, and dates assembled from the row's
// slots, with the default standing in for rows that cannot supply their components.
#include <gtest/gtest.h>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

// One-letter aliases for the types the chains below use.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType D = ValueType::Date;
constexpr ValueType S = ValueType::String;

// One component binding: the JSON array [reference to field, component word], as in ["y" ref,
// "year"].
json::value pair(std::string const& field, std::string const& word) { return json::array{ref(field), word}; }

// The single message every malformed parameter list gets, whatever the particular fault.
std::string const formError =
    "MergeDate accepts between one and six arrays of pairs holding the input field and which Date components will be "
    "used in the merge result";

TEST(MergeDateRule, SetUpRefusals) {
    // y and m are Integer and d and t are Date, so each case's refusal comes from its parameters
    // and not from the field types.
    std::vector<FieldSpec> const chain = {{"y", I}, {"m", I}, {"d", D}, {"t", D}};
    struct Case {
        std::string label;
        json::array params;
        std::string expected;
    };
    // "date" covers the day, so "date" with "day" counts as taking a component twice. Component
    // words are case-sensitive. A trailing null or date default must be last and may appear only
    // once. Eight pairs are more than the six allowed.
    for (auto const& c : std::vector<Case>{
             {"no parameter", {}, formError},
             {"eight parameters", json::array(8, pair("y", "year")), formError},
             {"day taken twice", {pair("d", "date"), pair("m", "day")}, formError},
             {"same word twice", {pair("y", "year"), pair("m", "year")}, formError},
             {"unknown word", {pair("y", "decade")}, formError},
             {"capitalised word", {pair("y", "Year")}, formError},
             {"reference to no input field", {pair("zz", "year")}, formError},
             {"scalar", {1}, formError},
             {"pair of the wrong shape", {json::array{ref("y")}}, formError},
             {"word not a string", {json::array{ref("y"), 1}}, formError},
             {"untyped object", {json::array{json::object{{"field", "y"}}, "year"}}, formError},
             {"default not last", {nullptr, pair("y", "year")}, formError},
             {"default of another kind", {pair("y", "year"), 5}, formError},
             {"two defaults", {nullptr, nullptr}, formError},
             {"typed object of another kind", {json::array{dateParam(2000, 1, 1), "year"}}, "<out_of_range>"},
         }) {
        std::string error = setupError("MergeDate", c.params, chain);
        // For this marker only the negative is asserted: the error must be neither formError nor
        // absent, since its text comes from the reference reader.
        if (c.expected == "<out_of_range>") {
            EXPECT_NE(error, formError) << c.label << ": the reference reader's error passes on";
            EXPECT_NE(error, "<nothing thrown>") << c.label;
        } else {
            EXPECT_EQ(error, c.expected) << c.label;
        }
    }
    // s is named in no pair, yet its String type is refused.
    EXPECT_EQ(setupError("MergeDate", {pair("y", "year")}, {{"y", I}, {"s", S}}),
              "MergeDate must have input which is either an integer or a date")
        << "every input field counts, named or not";
    // A requested size of -1 is reported as "unlimited".
    EXPECT_EQ(setupError("MergeDate", {pair("y", "year")}, {{"y", I}}, {}, {}, -1),
              "MergeDate does not allow multi-sized output, but the result size was expected to be unlimited");
    // A lone null default is accepted with no pairs; the next line shows that a date default after
    // a pair is accepted too.
    EXPECT_EQ(setupError("MergeDate", {nullptr}, {{"y", I}}), "<nothing thrown>");
    EXPECT_EQ(setupError("MergeDate", {pair("y", "year"), dateParam(2000, 1, 1)}, {{"y", I}}), "<nothing thrown>");
}

TEST(MergeDateRule, AssemblesDates) {
    struct Case {
        std::string label;
        json::array params;
        std::vector<Cell> cells;  // y, m, d (integers), a, b (dates)
        std::optional<Value> expected;
        std::string error = "";
    };
    std::vector<FieldSpec> const chain = {{"y", I}, {"m", I}, {"d", I}, {"a", D}, {"b", D}};
    Value const noon = date(2001, 2, 3, 12, 30, 45);
    Value const evening = date(1999, 9, 9, 21, 5, 7);
    // Components no pair names start from 1 January, 00:00:00. An integer bound to "date" fills
    // year, month and day alike, so 5 gives 5-05-05. "year" taken from a Date reads its year: noon
    // gives 2001, then hour 7 gives 2001-01-01 07:00. A null bound value fails the row and names
    // the missing component; for "time" that is the first one, hour.
    for (auto const& c : std::vector<Case>{
             {"year, month, day", {pair("y", "year"), pair("m", "month"), pair("d", "day")},
              {Value(1984), Value(7), Value(15), noon, evening}, date(1984, 7, 15)},
             {"date of one field, time of another", {pair("a", "date"), pair("b", "time")},
              {Value(1), Value(1), Value(1), noon, evening}, date(2001, 2, 3, 21, 5, 7)},
             {"year only", {pair("y", "year")}, {Value(2020), absent(), absent(), absent(), absent()},
              date(2020, 1, 1)},
             {"integer for several components", {pair("y", "date")}, {Value(5), null(), null(), null(), null()},
              date(5, 5, 5)},
             {"year from a date, hour from an integer", {pair("a", "year"), pair("y", "hour")},
              {Value(7), null(), null(), noon, null()}, date(2001, 1, 1, 7)},
             {"a named field without value keeps the start", {pair("y", "year"), pair("m", "month")},
              {Value(1990), absent(), absent(), absent(), absent()}, date(1990, 1, 1)},
             {"a leap day", {pair("y", "year"), pair("m", "month"), pair("d", "day")},
              {Value(2020), Value(2), Value(29), null(), null()}, date(2020, 2, 29)},
             {"the last second of a year", {pair("y", "year"), pair("a", "time")},
              {Value(1999), null(), null(), date(2000, 1, 1, 23, 59, 59), null()}, date(1999, 1, 1, 23, 59, 59)},
             {"null value without default", {pair("y", "year"), pair("m", "month")},
              {Value(1990), null(), null(), null(), null()}, std::nullopt,
              "Could not find expected information for `month' component"},
             {"null value names the field's first component", {pair("a", "time"), pair("y", "year")},
              {Value(1990), null(), null(), null(), null()}, std::nullopt,
              "Could not find expected information for `hour' component"},
         }) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r("MergeDate", c.params, chain);
        // The slot starts as "old" so the failing cases can show the old value kept.
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        if (!c.expected) {
            EXPECT_EQ(o.error, c.error);
            EXPECT_TRUE(o.is(Value("old")));
            continue;
        }
        EXPECT_TRUE(o.is(*c.expected)) << o << " expected " << *c.expected;
        EXPECT_TRUE(o.owned && o.hasResult);
        EXPECT_EQ(o.field, r.outputField());
        // The output field is Date-typed for every successful case.
        EXPECT_EQ(r.outputField()->getType(), D);
    }
}

// Components that name no day of the calendar give no date: never the day the numbers happen to
// reach (31 February as 2 March), nor a component cut to the date's 24 or 8 bits.
TEST(MergeDateRule, ImpossibleComponentsGiveNoDate) {
    // Each case gives components that name no real date or time, including values whose low bits
    // alone would look valid, such as 257 for the month.
    std::vector<FieldSpec> const chain = {{"y", I}, {"m", I}, {"d", I}, {"a", D}};
    json::array const ymd = {pair("y", "year"), pair("m", "month"), pair("d", "day")};
    struct Case {
        char const* label;
        json::array params;
        std::vector<Cell> cells;  // y, m, d (integers), a (a date)
    };
    // Day 31 taken from this date, paired with month 2, asks for 31 February.
    Value const noon = date(2001, 1, 31, 12, 0, 0);
    for (auto const& c : std::vector<Case>{
             {"31 February", ymd, {Value(1980), Value(2), Value(31), null()}},
             {"month 13, day 40", ymd, {Value(1980), Value(13), Value(40), null()}},
             {"month 0, day 0", ymd, {Value(1980), Value(0), Value(0), null()}},
             {"29 February of a common year", ymd, {Value(2021), Value(2), Value(29), null()}},
             {"31 April", ymd, {Value(2021), Value(4), Value(31), null()}},
             {"a month whose low 8 bits are 1", ymd, {Value(2000), Value(257), Value(1), null()}},
             {"a year beyond the years a date holds", ymd, {Value(1000000), Value(1), Value(1), null()}},
             {"a year whose low 24 bits are 2000", ymd, {Value((1 << 24) + 2000), Value(1), Value(1), null()}},
             {"a negative day", ymd, {Value(2000), Value(1), Value(-1), null()}},
             {"hour 24", {pair("y", "year"), pair("m", "hour")}, {Value(2000), Value(24), null(), null()}},
             {"minute 60", {pair("y", "year"), pair("m", "minute")}, {Value(2000), Value(60), null(), null()}},
             {"second 60", {pair("y", "year"), pair("m", "second")}, {Value(2000), Value(60), null(), null()}},
             {"the day of a date in another month", {pair("y", "year"), pair("m", "month"), pair("a", "day")},
              {Value(2001), Value(2), null(), noon}},
         }) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r("MergeDate", c.params, chain);
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        EXPECT_FALSE(o.threw) << o;
        // The row neither throws nor writes: the slot keeps no value, not even "old".
        EXPECT_FALSE(o.written) << "no date, and not the old value either: " << o;
        EXPECT_FALSE(o.hasResult) << o;
        EXPECT_EQ(o.field, r.outputField());

        // With a default, the row takes it.
        json::array withDefault = c.params;
        // The same parameters with a Date default appended; each impossible row now yields
        // 1900-01-01 instead.
        withDefault.push_back(dateParam(1900, 1, 1));
        RuleUnderTest d("MergeDate", withDefault, chain);
        Outcome fallback = d.run(c.cells);
        EXPECT_TRUE(fallback.is(date(1900, 1, 1))) << fallback;
        EXPECT_TRUE(fallback.hasResult);
    }
}

TEST(MergeDateRule, DefaultStandsInForFailedRows) {
    std::vector<FieldSpec> const chain = {{"y", I}, {"m", I}};
    // A null default: the row with a null month takes the default, a null Value.
    RuleUnderTest withNull("MergeDate", {pair("y", "year"), pair("m", "month"), nullptr}, chain);
    Outcome o = withNull.run({Value(1990), null()}, {.previousOutput = Value("old")});
    EXPECT_TRUE(o.is(Value()));
    // The slot points at the rule's stored default rather than owning a copy, though the result
    // flag is still set.
    EXPECT_FALSE(o.owned) << "the slot refers to the rule's default";
    EXPECT_TRUE(o.hasResult);
    EXPECT_TRUE(withNull.run({Value(1990), Value(3)}).is(date(1990, 3, 1)));
    // Without the current slots in the context, the row fails with an error and never takes the
    // default.
    EXPECT_EQ(withNull.run({Value(1990), Value(3)}, {.withoutCurrentSlots = true}).error,
              "MergeDate: slot-model executor must set contextCache.currentSlots")
        << "the missing context is never replaced by the default";

    RuleUnderTest withDate("MergeDate", {pair("y", "year"), dateParam(2000, 6, 1)}, chain);
    // The null y cannot supply the year, so the date default 2000-06-01 stands in.
    EXPECT_TRUE(withDate.run({null(), Value(1)}).is(date(2000, 6, 1)));

    RuleUnderTest onlyDefault("MergeDate", {nullptr}, chain);
    // With no pairs at all every component keeps its start, which gives year 0, 1 January.
    EXPECT_TRUE(onlyDefault.run({Value(1), Value(2)}).is(date(0, 1, 1)));
}

}  // namespace
