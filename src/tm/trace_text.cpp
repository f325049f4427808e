/*
 * Builds the text that trace lines show for a value: NULL, TRUE or FALSE, strings between quotes,
 * and any other type printed by its stream operator, all through Morvane::shownValue.
 */
#include "tm/trace_text.h"

#include <sstream>

#include "db/value.h"
#include "util/utf8_text.h"

std::string shownPrintedValue(Value const* value) {
    if (value == nullptr) return "NULL";
    std::ostringstream out;
    out << *value;
    return Morvane::shownValue(out.str(), "", "");
}

std::string traceText(Value const* value) {
    if (value == nullptr || value->isNull()) return "NULL";
    switch (value->getType()) {
        case ValueType::Boolean: return value->as_bool() ? "TRUE" : "FALSE";
        case ValueType::String: return Morvane::shownValue(value->as_view(), "\"", "\"");
        // Every other type goes through the stream operator and shows unquoted.
        default: return shownPrintedValue(value);
    }
}
