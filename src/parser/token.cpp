/*
 * Gives token kinds their display text and source positions their "line:column" form.
 */
#include "parser/token.h"

#include <array>

namespace etl_parser {

std::string tokenTypeName(TokenType type) {
    // Indexed by the TokenType value, so the entries follow the enum's order; Or and DoublePipe
    // both show as "||".
    static const std::array<const char*, 45> names = {
        "INTEGER", "FLOAT",  "STRING",   "DATE",  "REGEX", "TRUE",    "FALSE",      "NULL",
        "DURATION", "TABLE", "FIELD",    "TABLE_FIELD", "If", "Else", "Switch",     "Case",
        "Default", "+",      "-",        "*",     "/",     "=",       "<>",         "<",
        ">",       "<=",     ">=",       "&&",    "||",    "!",       "++",         "(",
        ")",       "[",      "]",        "{",     "}",     ",",       "=>",         "||",
        "|",       ":",      "IDENTIFIER", "END_OF_INPUT", "ERROR"};
    // A value cast from outside 0..44 falls back to "UNKNOWN" instead of reading past the table.
    auto index = static_cast<int32_t>(type);
    if (index < 0 || index >= static_cast<int32_t>(names.size())) return "UNKNOWN";
    return names[static_cast<size_t>(index)];
}

std::string SourceLocation::toString() const {
    return std::to_string(line) + ":" + std::to_string(column);
}

}  // namespace etl_parser
