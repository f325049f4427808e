#pragma once
// The rule interface of the rule core. For now it holds the static type helpers that the
// mapping-document model, the table readers and the database driver share.
#include "db/database.h"
#include "db/value.h"

#include <soci/soci-backend.h>

#include <string>

class TMRule {
public:
    // The type word of a value type: "varchar", "integer", "float", "date", "boolean",
    // "table/field", "null", and "unknown" for every other number.
    static std::string valueTypeAsString(ValueType type);

    // The value type a database column of the given SOCI data type holds: string 0, the integer
    // types 1, double 2, date 3, everything else (blob, XML) 9.
    static ValueType getDBType(soci::data_type type);

    // True when the field's value type is `type`.
    static bool hasFieldType(AbstractField const* field, ValueType type) { return field->getType() == type; }
};
