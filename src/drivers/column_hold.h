#pragma once
// Whether a column of a CDM table can hold a value, and as what: the one decision every target
// (a CSV file, a database) takes before it writes a value, so that one value meets one fate
// wherever it goes.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cdm/cdm_tables.h"
#include "db/value.h"
#include "util/utf8_text.h"

namespace columnhold {

// What a column holds, by its SQL type. Any takes every value as it is (a table outside the CDM).
enum class Kind : unsigned char { Any, Integer, BigInt, Numeric, Date, Timestamp, Text };

struct Hold {
    Kind kind = Kind::Any;
    int maxLength = 0;  // characters of a VARCHAR(n) column; 0 for no limit
    // Digits of a DECIMAL(precision, scale) column in all and after the point; 0 for a column that
    // holds every number a double holds (NUMERIC without digits, a float).
    int precision = 0;
    int scale = 0;
    // The length or the digits are the target's own, not the CDM schema's: a column widened by
    // `guarantee_length' or by hand, MariaDB's DECIMAL.
    bool onTarget = false;
};

Hold holdOf(CDM_TYPE type);
// For a column outside the CDM: what a field of the value type holds (no length limit).
Hold holdOf(ValueType type);

// A column as a database's catalogue describes it. Numbers it does not give are -1.
struct TargetColumn {
    std::string name;
    std::string dataType;
    long long length = -1;  // character_maximum_length
    long long precision = -1;
    long long scale = -1;
};
// What a column of the CDM schema holds on a database, where its catalogue says so: the length of
// its VARCHAR (widened or narrowed, none for a text type), the digits of its DECIMAL. Otherwise the
// schema's hold.
Hold onTarget(Hold schema, TargetColumn const& column);

// A column's name with its hold, and whether it is NOT NULL.
struct ColumnRule {
    std::string name;
    Kind type = Kind::Any;
    bool required = false;
    int maxLength = 0;
    bool widened = false;  // maxLength is a guaranteed length beyond the schema's
    Hold hold() const { return Hold{type, maxLength, 0, 0, widened}; }
};
std::vector<ColumnRule> columnRules(CDM_Table const& table);

enum class Fit : unsigned char {
    AsItIs,     // the column holds the value in the text its kind writes
    Converted,  // the column holds the value given back instead (same meaning, the column's kind)
    Refused,    // the column cannot hold it
};

// Decides for a value that is not NULL:
// - integer columns: integers in range, text that reads as one (blanks, a sign, digits), a float
//   without a fraction as that integer; never a float with a fraction;
// - NUMERIC: finite numbers, text of a decimal number within the range of a double (given back
//   without its blanks); a DECIMAL(p, s) column only those it holds unchanged: at most p - s digits
//   before the point and s after (a float by its shortest text that reads back as the double);
// - DATE and TIMESTAMP: dates of the years 1 to 9999 (an ISO date's four year digits), text in an
//   ISO 8601 form (isoDateText) that names such a date, given back as that date;
// - text: every value as its text (a boolean True or False, a float the shortest text that reads
//   back as the same double, a date "YYYY-MM-DD hh:mm:ss"), no longer than the column's length in
//   characters (UTF-8), and only a text that heldText() takes.
// Any other value is refused, and so is a float that is not finite anywhere. A column outside the
// CDM (Any) takes every value as it is, except a text that heldText() does not take.
Fit decide(Hold hold, Value const& value, Value& converted);

// Whether a text column can hold the text at all: well-formed UTF-8 (no stray or overlong bytes, no
// encoded surrogate, nothing past U+10FFFF) without a NUL byte, which a source's NUL stands in as
// (PostgreSQL cannot store one; the other targets would cut the text there or store it otherwise).
inline bool heldText(std::string_view text) { return Morvane::isUtf8(text); }

// A date of the years 1 to 9999, the years a date column holds on every target: an ISO date has
// four year digits, and MariaDB holds no later year.
inline bool heldDate(Value const& value) {
    constexpr long long kYearOne = -62135596800LL;    // 0001-01-01 00:00:00
    constexpr long long kYear10000 = 253402300800LL;  // 10000-01-01 00:00:00
    long long const seconds = value.as_int();         // a date's payload: its seconds
    return seconds >= kYearOne && seconds < kYear10000;
}

// Whether decide() would keep the value as it is, told with a few comparisons: the writers ask this
// for most cells and decide() only for the others.
inline bool plainlyHeld(Hold hold, Value const& value) {
    if (hold.kind == Kind::Any) return value.getType() != ValueType::String || heldText(value.as_view());
    switch (value.getType()) {
        case ValueType::Integer:
            if (hold.kind == Kind::Integer) return value.as_int() >= -2147483648LL && value.as_int() <= 2147483647LL;
            return hold.kind == Kind::BigInt || (hold.kind == Kind::Numeric && hold.precision == 0);
        case ValueType::Date:
            return (hold.kind == Kind::Date || hold.kind == Kind::Timestamp) && heldDate(value);
        case ValueType::Float:
            return hold.kind == Kind::Numeric && hold.precision == 0 && std::isfinite(value.as_double());
        case ValueType::String:
            // A text no longer in bytes than the column in characters is no longer in characters.
            return hold.kind == Kind::Text &&
                   (hold.maxLength == 0 || value.as_view().size() <= static_cast<std::size_t>(hold.maxLength)) &&
                   heldText(value.as_view());
        default:
            return false;
    }
}

// The refusal of `value` by `column` of `table`: what the column holds, its SQL type, and the
// value with its kind ("the text \"x\"", "the boolean True", ...).
std::string refusal(Hold hold, Value const& value, std::string_view column, std::string_view table);

}  // namespace columnhold
