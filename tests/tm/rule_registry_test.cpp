#include <gtest/gtest.h>

#include <set>

#include "tm/tm_rule_creator.h"

namespace {

// Every rule name of the rule language: value, structural and lookup rules.
const std::set<std::string> kAllRuleNames = {
    // value rules
    "Add", "And", "AsDate", "AsDays", "AsFloat", "AsHours", "AsInt", "AsMinutes", "AsMonths", "AsSeconds", "AsString",
    "AsYears", "Avg", "Concat", "Count", "DayFromDate", "Days", "Divide", "Equal", "GreaterThan", "GreaterThanOrEqual",
    "HighInt", "HourFromDate", "Hours", "InsertStringAt", "LessThan", "LessThanOrEqual", "Max", "MergeDate", "Min",
    "MinuteFromDate", "Minutes", "MonthFromDate", "Months", "Multiply", "Not", "NotEqual", "Or", "PostPad", "PrePad",
    "Regex", "SecondFromDate", "Seconds", "Split", "SubString", "Subtract", "Sum", "Trim", "Truncate", "YearFromDate",
    "Years",
    // structural rules
    "Append", "Assert", "AssertNot", "At", "AutoGenId", "Break", "CartesianOf", "Fill", "IgnoreValue", "InsertAt",
    "JumpIf", "JumpIfNot", "JumpTo", "Mark", "NumberOfResults", "Remove", "RemoveAt", "ReplaceAt", "SaveToVirtualField",
    "Selector", "SetValue", "Size", "Spawn", "Tuple", "TupleGet", "Unique", "Use", "Without",
    // lookup rules
    "AssertVocabDomain", "CSVMap", "GetCDMFieldValue", "GetCDMTableId", "GetCDMValue", "GetCDMVisitId",
    "GetEnvironmentValue", "Map", "UsagiMap", "ValueMap", "VocabMap", "VocabSourceId"};

TEST(RuleRegistry, TheRuleLibraryHasNinetyOneNames) { EXPECT_EQ(kAllRuleNames.size(), 91u); }

TEST(RuleRegistry, OnlyRuleLanguageNamesAreRegisteredAtStart) {
    // The rule files register themselves from static initialisers as they are linked in; none may
    // register a name outside the language.
    for (auto const& [name, creator] : TMRuleCreator::ruleCreators()) {
        EXPECT_TRUE(kAllRuleNames.count(name)) << "unexpected rule name " << name;
        EXPECT_NE(creator, nullptr);
        EXPECT_EQ(creator->name, name);
    }
}

TEST(RuleRegistry, CreatorsRegisterReplaceAndDeregister) {
    const std::string name = "TestOnlyRule";
    {
        TMRuleCreator first(name, true, true, false, true, false);
        EXPECT_EQ(TMRuleCreator::ruleCreators().at(name), &first);
        EXPECT_TRUE(TMRuleCreator::isConditionalChainable(name));
        EXPECT_FALSE(TMRuleCreator::isNoInput(name));
        EXPECT_FALSE(TMRuleCreator::isAggregating(name));
        {
            TMRuleCreator second(name, false, true, true, false, true);
            EXPECT_EQ(TMRuleCreator::ruleCreators().at(name), &second) << "a later creator replaces the earlier";
            EXPECT_TRUE(TMRuleCreator::isNoInput(name));
            EXPECT_FALSE(TMRuleCreator::isConditionalChainable(name));
        }
        // The destructor removes the name, whichever creator it points to.
        EXPECT_EQ(TMRuleCreator::ruleCreators().count(name), 0u);
    }
    for (const char* unknown : {"TestOnlyRule", "add", ""}) {
        EXPECT_FALSE(TMRuleCreator::isConditionalChainable(unknown));
        EXPECT_FALSE(TMRuleCreator::isAggregating(unknown));
        EXPECT_FALSE(TMRuleCreator::isNoInput(unknown));
    }
}

}  // namespace
