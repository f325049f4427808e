#include "tm/tm_rule.h"

#include <gtest/gtest.h>

namespace {

TEST(TMRuleTypes, TypeWordOfEveryNumber) {
    char const* const expected[] = {"varchar", "integer", "float",   "date",    "boolean", "table/field", "unknown",
                                    "null",    "unknown", "unknown", "unknown", "unknown", "unknown"};
    for (int n = 0; n < 13; ++n) {
        EXPECT_EQ(TMRule::valueTypeAsString(static_cast<ValueType>(n)), expected[n]) << n;
    }
    EXPECT_EQ(TMRule::valueTypeAsString(static_cast<ValueType>(255)), "unknown");
}

TEST(TMRuleTypes, ValueTypeOfDatabaseColumns) {
    struct Case {
        soci::data_type type;
        ValueType expected;
    };
    Case const cases[] = {
        {soci::dt_string, ValueType::String},         {soci::dt_integer, ValueType::Integer},
        {soci::dt_long_long, ValueType::Integer},     {soci::dt_unsigned_long_long, ValueType::Integer},
        {soci::dt_double, ValueType::Float},          {soci::dt_date, ValueType::Date},
        {soci::dt_blob, ValueType::Unknown},          {soci::dt_xml, ValueType::Unknown},
    };
    for (auto const& c : cases) EXPECT_EQ(TMRule::getDBType(c.type), c.expected) << static_cast<int>(c.type);
}

}  // namespace
