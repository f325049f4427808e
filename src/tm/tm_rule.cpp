#include "tm/tm_rule.h"

std::string TMRule::valueTypeAsString(ValueType type) {
    switch (type) {
        case ValueType::String: return "varchar";
        case ValueType::Integer: return "integer";
        case ValueType::Float: return "float";
        case ValueType::Date: return "date";
        case ValueType::Boolean: return "boolean";
        case ValueType::TableField: return "table/field";
        case ValueType::Null: return "null";
        default: return "unknown";
    }
}

ValueType TMRule::getDBType(soci::data_type type) {
    switch (type) {
        case soci::dt_string: return ValueType::String;
        case soci::dt_integer:
        case soci::dt_long_long:
        case soci::dt_unsigned_long_long: return ValueType::Integer;
        case soci::dt_double: return ValueType::Float;
        case soci::dt_date: return ValueType::Date;
        default: return ValueType::Unknown;  // blob, XML
    }
}
