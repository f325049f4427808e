#include "drivers/column_hold.h"

#include <charconv>
#include <cmath>

#include "cdm/cdm_connection.h"
#include "util/date.h"
#include "util/iso_date_text.h"
#include "util/leading_integer.h"

namespace columnhold {

Hold holdOf(CDM_TYPE type) {
    switch (type) {
        case CDM_INTEGER:
            return {Kind::Integer, 0};
        case CDM_BIGINT:
            return {Kind::BigInt, 0};
        case CDM_NUMERIC:
            return {Kind::Numeric, 0};
        case CDM_DATE:
            return {Kind::Date, 0};
        case CDM_TIMESTAMP:
            return {Kind::Timestamp, 0};
        default:
            return {Kind::Text, cdmddl::varcharLength(type)};
    }
}

Hold holdOf(ValueType type) {
    switch (type) {
        case ValueType::Integer:
            return {Kind::BigInt, 0};
        case ValueType::Float:
            return {Kind::Numeric, 0};
        case ValueType::Date:
            return {Kind::Timestamp, 0};
        case ValueType::String:
            return {Kind::Text, 0};
        default:
            return {};
    }
}

std::vector<ColumnRule> columnRules(CDM_Table const& table) {
    std::vector<ColumnRule> rules;
    rules.reserve(table.fields.size());
    for (CDM_Field const& column : table.fields) {
        Hold const hold = holdOf(column.type);
        rules.push_back(ColumnRule{column.name, hold.kind, !column.nullable, hold.maxLength});
    }
    return rules;
}

Hold onTarget(Hold schema, TargetColumn const& column) {
    std::string type;
    for (char c : column.dataType) type += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    Hold hold = schema;
    if (schema.kind == Kind::Text) {
        // A VARCHAR's length is the catalogue's; a text type (and SQL Server's VARCHAR(MAX), -1) has none.
        if (type.find("char") != std::string::npos && column.length > 0 && column.length <= 0x7fffffff)
            hold.maxLength = static_cast<int>(column.length);
        else if (type.find("text") != std::string::npos || (type.find("char") != std::string::npos && column.length < 0))
            hold.maxLength = 0;
        hold.onTarget = hold.maxLength != schema.maxLength;
    } else if (schema.kind == Kind::Numeric && (type == "decimal" || type == "numeric") && column.precision > 0 &&
               column.precision <= 1000 && column.scale >= 0 && column.scale <= column.precision) {
        hold.precision = static_cast<int>(column.precision);
        hold.scale = static_cast<int>(column.scale);
        hold.onTarget = true;
    }
    return hold;
}

namespace {

bool blank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// An integer as a database's integer input reads text: blanks around it, a sign, decimal digits
// and nothing else. False for anything else and for a number beyond 64 bits.
bool readsAsInteger(std::string_view s, long long& out) {
    s = trimmed(s);
    std::size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
    if (i == s.size()) return false;
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return false;
    return Morvane::parseLeadingInteger(s, out);
}

// The text of a decimal number as a database's numeric input reads it: blanks around it, a sign,
// digits with at most one decimal point and at least one digit, an exponent. Not NaN or Infinity.
// Returns the text without its blanks, or empty.
std::string_view readsAsNumber(std::string_view s) {
    s = trimmed(s);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return {};
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t const from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == from) return {};
    }
    return i == s.size() ? s : std::string_view{};
}

// A date column takes text only in an ISO 8601 form, read as the program reads date text, and only
// a day of the calendar: another form is read by no two readers alike (05/01/2020 by a server's
// DateStyle, 'today' as the day of the run).
bool readsAsDate(std::string_view text, Value& out) {
    Morvane::Date date;
    if (!determineIsoDate(text, date) || !Morvane::isCalendarDate(date)) return false;
    out = Value(date);
    return heldDate(out);
}

// The digits of a decimal number's text (readsAsNumber's form) before the point and after it,
// without the zeros that lead or trail. False for an exponent beyond any number's.
bool decimalDigits(std::string_view s, long long& before, long long& after) {
    std::size_t const e = s.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t j = e + 1;
        bool const negative = j < s.size() && s[j] == '-';
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        for (; j < s.size(); ++j) {
            exponent = exponent * 10 + (s[j] - '0');
            if (exponent > 1000000000LL) return false;
        }
        if (negative) exponent = -exponent;
    }
    // The digits, the place of the point among them, and the first and last that are not zero.
    long long digits = 0, point = -1, first = -1, last = -1;
    for (char c : s.substr(0, e)) {
        if (c == '.') {
            point = digits;
        } else if (c >= '0' && c <= '9') {
            if (c != '0') {
                if (first < 0) first = digits;
                last = digits;
            }
            ++digits;
        }
    }
    if (first < 0) {
        before = after = 0;  // zero
        return true;
    }
    // The digits from the first that is not zero up to the point, and all from it to the last.
    long long const whole = (point < 0 ? digits : point) + exponent - first;
    long long const significant = last - first + 1;
    before = whole > 0 ? whole : 0;
    after = significant > whole ? significant - whole : 0;
    return true;
}

// Whether a DECIMAL(precision, scale) column holds the number of a decimal text unchanged.
bool holdsDigits(Hold hold, std::string_view number) {
    if (hold.precision == 0) return true;
    long long before = 0, after = 0;
    return decimalDigits(number, before, after) && before <= hold.precision - hold.scale && after <= hold.scale;
}

// Numeric text within the range of a double: a number no larger than the largest double, and none
// so small that a double reads it as zero.
bool withinDoubleRange(std::string_view number) {
    if (!number.empty() && number[0] == '+') number.remove_prefix(1);
    double d = 0;
    auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), d);
    return error == std::errc() && end == number.data() + number.size() && std::isfinite(d);
}

bool fits(Hold hold, std::string_view text) {
    return hold.maxLength == 0 || text.size() <= static_cast<std::size_t>(hold.maxLength) ||
           Morvane::characterCount(text) <= static_cast<std::size_t>(hold.maxLength);
}

char const* typeWord(Kind kind) {
    switch (kind) {
        case Kind::Integer:
            return "INTEGER";
        case Kind::BigInt:
            return "BIGINT";
        case Kind::Numeric:
            return "NUMERIC";
        case Kind::Date:
            return "DATE";
        case Kind::Timestamp:
            return "TIMESTAMP";
        default:
            return "TEXT";
    }
}

std::string heldPhrase(Hold hold) {
    switch (hold.kind) {
        case Kind::Integer:
            return "integers from -2147483648 to 2147483647";
        case Kind::BigInt:
            return "integers from -9223372036854775808 to 9223372036854775807";
        case Kind::Numeric:
            if (hold.precision > 0)
                return "numbers of up to " + std::to_string(hold.precision - hold.scale) +
                       " digits before the decimal point and " + std::to_string(hold.scale) + " after";
            return "finite numbers within the range of a double";
        case Kind::Date:
        case Kind::Timestamp:
            return "dates from the year 1 to 9999";
        default:
            return hold.maxLength > 0 ? "texts of up to " + std::to_string(hold.maxLength) + " characters" : "texts";
    }
}

}  // namespace

Fit decide(Hold hold, Value const& value, Value& converted) {
    char buf[Morvane::Date::maxStringLength > 40 ? Morvane::Date::maxStringLength : 40];
    bool const integral = hold.kind == Kind::Integer || hold.kind == Kind::BigInt;
    auto integer = [&](long long n) {
        if (hold.kind == Kind::Integer && (n < -2147483648LL || n > 2147483647LL)) return Fit::Refused;
        converted = Value(n);
        return Fit::Converted;
    };
    auto text = [&](std::string_view t) {
        if (!heldText(t) || !fits(hold, t)) return Fit::Refused;
        converted = Value(t);
        return Fit::Converted;
    };
    if (hold.kind == Kind::Any)
        return value.getType() != ValueType::String || heldText(value.as_view()) ? Fit::AsItIs : Fit::Refused;
    switch (value.getType()) {
        case ValueType::Integer:
            if (hold.kind == Kind::Text) return text(std::string_view(buf, std::to_chars(buf, buf + 40, value.as_int()).ptr));
            if (integral) return integer(value.as_int()) == Fit::Refused ? Fit::Refused : Fit::AsItIs;
            if (hold.kind != Kind::Numeric) return Fit::Refused;
            return holdsDigits(hold, std::string_view(buf, std::to_chars(buf, buf + 40, value.as_int()).ptr))
                       ? Fit::AsItIs
                       : Fit::Refused;
        case ValueType::Float: {
            double const d = value.as_double();
            if (!std::isfinite(d)) return Fit::Refused;
            // A float is the number of its shortest text that reads back as the same double.
            if (hold.kind == Kind::Numeric)
                return holdsDigits(hold, std::string_view(buf, std::to_chars(buf, buf + 40, d).ptr)) ? Fit::AsItIs
                                                                                                      : Fit::Refused;
            if (hold.kind == Kind::Text) return text(std::string_view(buf, std::to_chars(buf, buf + 40, d).ptr));
            // A float with a whole value is that integer; one with a fraction is refused rather than
            // rounded into another number.
            if (integral && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                return integer(static_cast<long long>(d));
            return Fit::Refused;
        }
        case ValueType::String: {
            std::string_view const t = value.as_view();
            if (integral) {
                long long n = 0;
                return readsAsInteger(t, n) ? integer(n) : Fit::Refused;
            }
            if (hold.kind == Kind::Numeric) {
                std::string_view const n = readsAsNumber(t);
                if (n.empty() || !withinDoubleRange(n) || !holdsDigits(hold, n)) return Fit::Refused;
                // Given back as the number's text alone, which a CSV cell writes unquoted.
                converted = Value(n);
                return Fit::Converted;
            }
            if (hold.kind == Kind::Text) return heldText(t) && fits(hold, t) ? Fit::AsItIs : Fit::Refused;
            return readsAsDate(t, converted) ? Fit::Converted : Fit::Refused;
        }
        case ValueType::Date:
            if (hold.kind == Kind::Date || hold.kind == Kind::Timestamp) return heldDate(value) ? Fit::AsItIs : Fit::Refused;
            if (hold.kind == Kind::Text) return text(std::string_view(buf, value.as_date().writeString(buf)));
            return Fit::Refused;
        case ValueType::Boolean:
            return hold.kind == Kind::Text ? text(value.as_bool() ? "True" : "False") : Fit::Refused;
        case ValueType::Array:
        case ValueType::Tuple:
            return hold.kind == Kind::Text ? text(value.as_string()) : Fit::Refused;
        default:
            return Fit::Refused;
    }
}

std::string refusal(Hold hold, Value const& value, std::string_view column, std::string_view table) {
    char buf[Morvane::Date::maxStringLength > 40 ? Morvane::Date::maxStringLength : 40];
    bool const textual = hold.kind == Kind::Text || hold.kind == Kind::Any;
    std::string shown;
    switch (value.getType()) {
        case ValueType::String: {
            std::string_view const text = value.as_view();
            // A text column's refusal names the length anyway; elsewhere a long text says it too.
            if (hold.kind == Kind::Text && heldText(text))
                shown = "the text \"" + Morvane::shownText(text, Morvane::kShownCharacters) + "\" of " +
                        std::to_string(Morvane::characterCount(text)) + " characters";
            else
                shown = "the text " + Morvane::shownValue(text, "\"", "\"");
            if (textual && !heldText(text))
                shown += Morvane::holdsNul(text) ? ", which holds a NUL byte" : ", which is not UTF-8";
            break;
        }
        case ValueType::Integer:
            shown = "the integer " + std::to_string(value.as_int());
            break;
        case ValueType::Float: {
            double const d = value.as_double();
            shown = "the float " + (std::isfinite(d) ? std::string(buf, std::to_chars(buf, buf + 40, d).ptr)
                                                     : std::string(buf, formatFloatText(d, buf)));
            break;
        }
        case ValueType::Date:
            shown = "the date " + std::string(buf, value.as_date().writeString(buf));
            break;
        case ValueType::Boolean:
            shown = value.as_bool() ? "the boolean True" : "the boolean False";
            break;
        case ValueType::Array:
            shown = "the array " + Morvane::shownValue(value.as_string(), "", "");
            break;
        case ValueType::Tuple:
            shown = "the tuple " + Morvane::shownValue(value.as_string(), "", "");
            break;
        default:
            shown = "a value of another kind";
            break;
    }
    std::string type = typeWord(hold.kind);
    if (hold.kind == Kind::Text && hold.maxLength > 0) type = "VARCHAR(" + std::to_string(hold.maxLength) + ")";
    if (hold.kind == Kind::Numeric && hold.precision > 0)
        type = "DECIMAL(" + std::to_string(hold.precision) + "," + std::to_string(hold.scale) + ")";
    return "The column `" + std::string(column) + "' of table `" + std::string(table) + "' holds " + heldPhrase(hold) +
           " (" + type + (hold.onTarget ? " on the target" : " in the CDM schema") + ") and the row has " + shown;
}

}  // namespace columnhold
