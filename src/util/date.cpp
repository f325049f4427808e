#include "util/date.h"
#include "util/date_orders.h"
#include "util/iso_date_text.h"

#include "app/etllog.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace Morvane {

namespace {

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Day number of a civil date on a March-based year, before the shift that makes 1970-01-01 day 0.
constexpr std::int64_t rawDayNumber(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    return 365 * y + floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400) + floorDiv(979 * m - 2919, 32) + (d - 1);
}

constexpr std::int64_t epochDayNumber = rawDayNumber(1970, 1, 1);
static_assert(epochDayNumber == 719468);
static_assert(kFirstHeldSecond == (rawDayNumber(kFirstYear, 1, 1) - epochDayNumber) * 86400);
static_assert(kLastHeldSecond == (rawDayNumber(kLastYear, 12, 31) - epochDayNumber) * 86400 + 86399);

// Writes v in decimal with at least `width` digits, '0' filled, after its sign: the year -44 is
// "-0044", as ISO 8601 writes a year before the common era.
char* writePadded(char* out, long v, int width) {
    char digits[24];
    unsigned long magnitude = static_cast<unsigned long>(v);
    if (v < 0) {
        *out++ = '-';
        magnitude = 0UL - magnitude;
    }
    auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
    int len = static_cast<int>(res.ptr - digits);
    for (int i = len; i < width; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(len));
    return out + len;
}

int currentUtcYear() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return dateFromSeconds(now.time_since_epoch().count()).year;
}

// --- warn once per (format, kind) -----------------------------------------------------------

std::mutex& warnMutex() {
    static std::mutex m;
    return m;
}

std::set<std::pair<std::string, int>>& warnedFormats() {
    static std::set<std::pair<std::string, int>> s;
    return s;
}

template <typename MakeMessage>
void warnOnce(char const* format, int kind, MakeMessage makeMessage) {
    bool isNew;
    {
        std::lock_guard<std::mutex> lock(warnMutex());
        isNew = warnedFormats().emplace(format, kind).second;
    }
    // Formatting only for a new pair gives the same lines as formatting every time.
    if (!isNew) return;
    std::string message = makeMessage();
    if (auto* logger = etllog::raw()) logger->warn("{}", message);
}

// --- strptime-style parsing -------------------------------------------------------------------

constexpr int unset = std::numeric_limits<int>::min();

// The text being parsed: a cursor that never reads past the terminating NUL.
struct Cursor {
    char const* p;

    bool isDigit() const { return *p >= '0' && *p <= '9'; }
    bool take(char c) {
        if (*p != c || c == '\0') return false;
        ++p;
        return true;
    }
    // At least `minDigits` and at most `maxDigits` decimal digits.
    bool readUnsigned(int minDigits, int maxDigits, int& out) {
        int value = 0, count = 0;
        while (count < maxDigits && isDigit()) {
            value = value * 10 + (*p++ - '0');
            ++count;
        }
        if (count < minDigits) return false;
        out = value;
        return true;
    }
    // An optional sign, then digits as readUnsigned.
    bool readSigned(int minDigits, int maxDigits, int& out) {
        bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (!readUnsigned(std::max(minDigits, 1), maxDigits, out)) return false;
        if (negative) out = -out;
        return true;
    }
};

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches `word` ignoring case; advances only on a match.
bool takeWord(Cursor& in, std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (in.p[i] == '\0' || lowerAscii(in.p[i]) != word[i]) return false;
    }
    in.p += word.size();
    return true;
}

constexpr std::string_view monthNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                             "july",    "august",   "september", "october", "november", "december"};

// The fields a format has read; a field read twice must read the same value both times.
struct Fields {
    int Y = unset, y = unset, m = unset, d = unset, j = unset;
    int H = unset, I = unset, M = unset, S = unset, p = unset;
    int offsetMinutes = unset;

    static bool set(int& field, int value) {
        if (field == unset) field = value;
        return field == value;
    }
};

constexpr bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr int daysInMonth(int y, int m) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool parseSpecifier(char spec, Cursor& in, Fields& f) {
    int v = 0, v2 = 0, v3 = 0;
    switch (spec) {
        case 'Y': return in.readSigned(1, 4, v) && Fields::set(f.Y, v);
        case 'y': return in.readUnsigned(1, 2, v) && Fields::set(f.y, v);
        case 'm': return in.readUnsigned(1, 2, v) && Fields::set(f.m, v);
        case 'd': return in.readUnsigned(1, 2, v) && Fields::set(f.d, v);
        case 'j': return in.readUnsigned(1, 3, v) && Fields::set(f.j, v);
        case 'H': return in.readUnsigned(1, 2, v) && Fields::set(f.H, v);
        case 'I': return in.readUnsigned(1, 2, v) && Fields::set(f.I, v);
        case 'M': return in.readUnsigned(1, 2, v) && Fields::set(f.M, v);
        case 'S': return in.readUnsigned(1, 2, v) && Fields::set(f.S, v);
        case '%': return in.take('%');
        case 'F':
            return in.readSigned(1, 4, v) && in.take('-') && in.readUnsigned(1, 2, v2) && in.take('-') &&
                   in.readUnsigned(1, 2, v3) && Fields::set(f.Y, v) && Fields::set(f.m, v2) && Fields::set(f.d, v3);
        case 'T':
            return in.readUnsigned(1, 2, v) && in.take(':') && in.readUnsigned(1, 2, v2) && in.take(':') &&
                   in.readUnsigned(1, 2, v3) && Fields::set(f.H, v) && Fields::set(f.M, v2) && Fields::set(f.S, v3);
        case 'R':
            return in.readUnsigned(1, 2, v) && in.take(':') && in.readUnsigned(1, 2, v2) && Fields::set(f.H, v) &&
                   Fields::set(f.M, v2);
        case 'D':
            return in.readUnsigned(1, 2, v) && in.take('/') && in.readUnsigned(1, 2, v2) && in.take('/') &&
                   in.readUnsigned(1, 2, v3) && Fields::set(f.m, v) && Fields::set(f.d, v2) && Fields::set(f.y, v3);
        case 'b':
        case 'B':
        case 'h':
            // Full or abbreviated English month name, any case.
            for (int i = 0; i < 12; ++i) {
                if (takeWord(in, monthNames[i]) || takeWord(in, monthNames[i].substr(0, 3))) {
                    return Fields::set(f.m, i + 1);
                }
            }
            return false;
        case 'p':
            if (takeWord(in, "am")) return Fields::set(f.p, 0);
            if (takeWord(in, "pm")) return Fields::set(f.p, 1);
            return false;
        case 'z': {
            // +hh or +hhmm (also -); the offset is subtracted from the result.
            bool negative = *in.p == '-';
            if (!in.readSigned(2, 2, v)) return false;
            int minutes = std::abs(v) * 60;
            if (in.isDigit()) {
                if (!in.readUnsigned(2, 2, v2)) return false;
                minutes += v2;
            }
            return Fields::set(f.offsetMinutes, negative ? -minutes : minutes);
        }
        default:
            return false;  // not a specifier these dates use
    }
}

// Parses `text` against `format` into seconds since 1970-01-01 00:00:00 UTC; false when the text
// does not match or the fields do not settle a complete, valid date and time.
bool parseWithFormat(char const* format, char const* text, std::int64_t& seconds) {
    Cursor in{text};
    Fields f;
    for (char const* fmt = format; *fmt != '\0'; ++fmt) {
        if (*fmt == '%') {
            ++fmt;
            if (*fmt == '\0') return in.take('%');  // a lone trailing % is a literal
            if (!parseSpecifier(*fmt, in, f)) return false;
        } else if (isBlank(*fmt)) {
            while (isBlank(*in.p)) ++in.p;  // zero or more blanks
        } else if (!in.take(*fmt)) {
            return false;
        }
    }
    // Text left over is ignored.

    if (f.y != unset) {
        int century = f.Y == unset ? (f.y >= 69 ? 19 : 20) : (f.Y >= 0 ? f.Y : f.Y - 100) / 100;
        int year = century >= 0 ? 100 * century + f.y : 100 * (century + 1) - (f.y == 0 ? 100 : f.y);
        if (!Fields::set(f.Y, year)) return false;
    }
    // A year with a minus sign (ISO 8601's -0044 for 45 BC) is before the common era: no date the
    // system holds, as a PostgreSQL date BC is none (its text form has no place for the sign).
    if (f.Y == unset || f.Y < 0 || f.Y > kLastYear) return false;
    if (f.j != unset) {
        if (f.j < 1 || f.j > (isLeap(f.Y) ? 366 : 365)) return false;
        int month = 1, day = f.j;
        while (day > daysInMonth(f.Y, month)) day -= daysInMonth(f.Y, month++);
        if (!Fields::set(f.m, month) || !Fields::set(f.d, day)) return false;
    }
    if (f.m == unset || f.d == unset) return false;
    if (f.m < 1 || f.m > 12 || f.d < 1 || f.d > daysInMonth(f.Y, f.m)) return false;

    if (f.I != unset) {
        if (f.I < 1 || f.I > 12) return false;
        if (f.p != unset) {
            int hour = f.I % 12 + 12 * f.p;  // 12 AM is 0, 12 PM is 12
            if (!Fields::set(f.H, hour)) return false;
        } else if (f.H == unset) {
            return false;  // an hour of 1-12 without AM/PM is ambiguous
        } else if (f.I == 12 ? (f.H != 0 && f.H != 12) : (f.H != f.I && f.H != f.I + 12)) {
            return false;
        }
    }
    int hour = f.H == unset ? 0 : f.H;
    int minute = f.M == unset ? 0 : f.M;
    int second = f.S == unset ? 0 : f.S;
    if (hour > 23 || minute > 59 || second > 59) return false;

    // The day number straight from the fields: a date made here and read back at once would wait on
    // the stores into the word its year shares with its month.
    seconds = (rawDayNumber(f.Y, f.m, f.d) - epochDayNumber) * 86400 + hour * 3600 + minute * 60 + second;
    if (f.offsetMinutes != unset) seconds -= std::int64_t{f.offsetMinutes} * 60;
    return true;
}

// %y puts 00-68 into 2000-2068; a date thus in the future was meant in the previous century.
Date inFormatsCentury(char const* format, Date date) {
    if (std::strstr(format, "%y") != nullptr && date.year > currentUtcYear())
        date.year = date.year - 100;
    return date;
}

}  // namespace

Date::Date(int y, int mo, int d, int h, int mi, int s)
    : year(y),
      month(static_cast<std::uint8_t>(mo)),
      day(static_cast<std::uint8_t>(d)),
      hour(static_cast<std::int8_t>(h)),
      minute(static_cast<std::int8_t>(mi)),
      second(static_cast<std::int8_t>(s)) {}

Date::Date(std::tm const& tm) : Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) {}

std::tm Date::getTm() const {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_wday = -1;
    tm.tm_yday = -1;
    tm.tm_isdst = -1;
    tm.tm_gmtoff = 0;
    tm.tm_zone = nullptr;
    return tm;
}

bool isCalendarDate(Date const& date) {
    static constexpr std::uint8_t monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (date.year < 0 || date.year > kLastYear || date.month < 1 || date.month > 12 || date.day < 1) return false;
    int const year = date.year;
    bool const leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int const days = monthDays[date.month - 1] + (date.month == 2 && leap ? 1 : 0);
    return date.day <= days && date.hour >= 0 && date.hour <= 23 && date.minute >= 0 && date.minute <= 59 &&
           date.second >= 0 && date.second <= 59;
}

std::optional<Date> calendarDateOf(std::tm const& tm) {
    if (!isHeldYear(static_cast<long long>(tm.tm_year) + 1900)) return std::nullopt;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
        tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59)
        return std::nullopt;
    Date const date(tm);
    if (!isCalendarDate(date)) return std::nullopt;
    return date;
}

std::int64_t Date::getInt() const {
    std::int64_t days = rawDayNumber(year, month, day) - epochDayNumber;
    return days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + std::int64_t{second};
}

std::size_t Date::writeString(char* buf) const {
    char* p = writePadded(buf, year, 4);
    *p++ = '-';
    p = writePadded(p, month, 2);
    *p++ = '-';
    p = writePadded(p, day, 2);
    *p++ = ' ';
    p = writePadded(p, hour, 2);
    *p++ = ':';
    p = writePadded(p, minute, 2);
    *p++ = ':';
    p = writePadded(p, second, 2);
    return static_cast<std::size_t>(p - buf);
}

std::string Date::getString() const {
    char buf[maxStringLength];
    return std::string(buf, writeString(buf));
}

Date dateFromSeconds(std::int64_t seconds) {
    std::int64_t days = floorDiv(seconds, 86400);
    // The remainder directly: days * 86400 overflows near the lower end of the range.
    std::int64_t rest = seconds % 86400;
    if (rest < 0) rest += 86400;
    // Civil date of a day number (March-based eras of 400 years).
    std::int64_t z = days + epochDayNumber;
    std::int64_t era = floorDiv(z, 146097);
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return Date(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                static_cast<int>(rest / 3600), static_cast<int>((rest % 3600) / 60), static_cast<int>(rest % 60));
}

Date dateFromTimepoint(std::chrono::sys_time<std::chrono::nanoseconds> timePoint) {
    return dateFromSeconds(std::chrono::floor<std::chrono::seconds>(timePoint).time_since_epoch().count());
}

Date Date::dateFromFormat(char const* format, char const* text) {
    if (format == nullptr) format = "";
    if (text == nullptr) text = "";

    if (std::strchr(format, '%') == nullptr) {
        warnOnce(format, 0, [&] {
            return fmt::format(
                "Date format `{}' contains no strftime field specifiers (%Y, %m, %d, ...), so it matches only the "
                "literal text `{}'. Every value parsed with it will fall back to 1970-01-01. Did you mean a %-style "
                "format such as `%Y-%m-%d'?",
                format, format);
        });
    }

    std::int64_t seconds = 0;
    if (!parseWithFormat(format, text, seconds)) {
        seconds = 0;
        warnOnce(format, 1, [&] {
            return fmt::format(
                "Failed to parse a date with format `{}' (first offending value: `{}'). chrono requires enough "
                "specifiers to build a complete date \u2014 a year alone is not enough. Affected values fall back to "
                "1970-01-01.",
                format, text);
        });
    }

    return inFormatsCentury(format, dateFromSeconds(seconds));
}

std::optional<Date> Date::readWithFormat(char const* format, char const* text) {
    std::int64_t seconds = 0;
    if (format == nullptr || text == nullptr || !parseWithFormat(format, text, seconds)) return std::nullopt;
    return inFormatsCentury(format, dateFromSeconds(seconds));
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& jv, Date const& date) {
    boost::json::object& o = jv.emplace_object();
    o["@type"] = "Date";
    o["year"] = static_cast<std::int64_t>(date.year);
    o["month"] = static_cast<std::int64_t>(date.month);
    o["day"] = static_cast<std::int64_t>(date.day);
    o["hour"] = static_cast<std::int64_t>(date.hour);
    o["minute"] = static_cast<std::int64_t>(date.minute);
    o["second"] = static_cast<std::int64_t>(date.second);
}

Date tag_invoke(boost::json::value_to_tag<Date> const&, boost::json::value const& jv) {
    boost::json::object const& o = jv.as_object();
    boost::json::value const& type = o.at("@type");
    if (!type.is_string() || type.get_string() != "Date") {
        std::string given = type.is_string() ? std::string(type.get_string()) : boost::json::serialize(type);
        throw std::out_of_range("Object is `" + given + "' expected `Date'");
    }
    auto field = [&](char const* key) { return static_cast<int>(o.at(key).as_int64()); };
    std::int64_t const year = o.at("year").as_int64();
    if (!isHeldYear(year))
        throw std::out_of_range("The year " + std::to_string(year) + " is outside the years a date holds (" +
                                heldYearsText + ")");
    return Date(static_cast<int>(year), field("month"), field("day"), field("hour"), field("minute"), field("second"));
}

}  // namespace Morvane

// --- free-form dates --------------------------------------------------------------------------

namespace {

enum class TokenKind : std::uint8_t { Number, Word, Separator };

struct Token {
    char const* text;
    std::uint32_t length;
    TokenKind kind;
};

// The letters of the month names and of AM/PM, in either case.
constexpr std::array<bool, 256> makeWordLetters() {
    std::array<bool, 256> t{};
    for (char c : std::string_view("abcdefgjlmnoprstuvy")) {
        t[static_cast<unsigned char>(c)] = true;
        t[static_cast<unsigned char>(c - 'a' + 'A')] = true;
    }
    return t;
}
constexpr std::array<bool, 256> wordLetters = makeWordLetters();

bool parseInt32(Token const& t, int& out) {
    if (t.kind != TokenKind::Number) return false;
    long long v = 0;
    for (std::uint32_t i = 0; i < t.length; ++i) {
        v = v * 10 + (t.text[i] - '0');
        if (v > 2147483647LL) return false;
    }
    out = static_cast<int>(v);
    return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isMarker(Token const& t, char first) {
    if (t.kind != TokenKind::Word) return false;
    if (t.length == 1) return lower(t.text[0]) == first;
    return t.length == 2 && lower(t.text[0]) == first && lower(t.text[1]) == 'm';
}

int monthOfName(Token const& t) {
    static constexpr char const* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int m = 0; m < 12; ++m) {
        if (lower(t.text[0]) == names[m][0] && lower(t.text[1]) == names[m][1] && lower(t.text[2]) == names[m][2]) {
            return m + 1;
        }
    }
    return 0;
}

// The local calendar year, read at most once per second and thread.
int currentLocalYear() {
    thread_local std::time_t cachedAt = -1;
    thread_local int cachedYear = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm local{};
        localtime_r(&now, &local);
        cachedYear = local.tm_year + 1900;
        cachedAt = now;
    }
    return cachedYear;
}

}  // namespace

// The ISO 8601 forms of Morvane::IsoYear::FourDigits: also "T" for the blank, a time without
// seconds, a fraction of a second (dropped) and a zone or offset (ignored, the time as written;
// after a date alone, the date at 00:00).
bool determineIsoDate(std::string_view text, Morvane::Date& out) {
    Morvane::IsoDateFields fields;
    if (!Morvane::readIsoDateText(text, Morvane::IsoYear::FourDigits, fields)) return false;
    // Four digits always fit the year. Outside a month of 1-12 and a day of 1-31 the text is left
    // to the free-form reading, in which it fits no order (2023-13-01 is no date).
    out = Morvane::Date(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second);
    return true;
}

namespace {

// --- the parts a free-form text may hold --------------------------------------------------------

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What a run of letters is to the free-form reading.
enum class Letters : std::uint8_t { Month, TimeMark, DayHalf, Unknown };

Letters lettersOf(std::string_view run) {
    static constexpr std::string_view months[] = {"january",  "february", "march",  "april",     "may",
                                                  "june",     "july",     "august", "september", "october",
                                                  "november", "december", "sept"};
    if (run.size() > 9) return Letters::Unknown;
    char lowered[9];
    for (std::size_t i = 0; i < run.size(); ++i) lowered[i] = lower(run[i]);
    std::string_view const word(lowered, run.size());
    for (std::string_view month : months)
        if (word == month || (word.size() == 3 && month.substr(0, 3) == word)) return Letters::Month;
    if (word == "t") return Letters::TimeMark;
    if (word == "a" || word == "p" || word == "am" || word == "pm") return Letters::DayHalf;
    return Letters::Unknown;
}

// The run of letters a word token lies in, and whether the token begins it.
struct LetterRun {
    Letters kind;
    bool head;
};

LetterRun runOf(std::string_view text, Token const& t) {
    char const* from = t.text;
    char const* to = t.text + t.length;
    while (from > text.data() && isAsciiLetter(from[-1])) --from;
    while (to < text.data() + text.size() && isAsciiLetter(*to)) ++to;
    return LetterRun{lettersOf(std::string_view(from, static_cast<std::size_t>(to - from))), from == t.text};
}

// Whether each byte is one the free-form reading can place: a digit, a separator, a blank or a
// ".", or a letter of a month name, a "T" or an AM/PM. Anything else (a zone's "+", a week date's
// "W", a word, a byte of another script) is something the text says that no date part holds.
bool knownBytes(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (isAsciiLetter(c)) {
            std::size_t end = i;
            while (end < text.size() && isAsciiLetter(text[end])) ++end;
            if (lettersOf(text.substr(i, end - i)) == Letters::Unknown) return false;
            i = end;
            continue;
        }
        if (!((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '/' || c == ':' || c == ' ' || c == '\t' ||
              c == '.'))
            return false;
        ++i;
    }
    return true;
}

// --- the free-form reading, step by step ---------------------------------------------------------

// Where the colons of a text stand among its tokens.
struct Colons {
    std::size_t count = 0;
    std::size_t first = 0;
    std::size_t last = 0;
};

// 1. Tokens: runs of digits, runs of the letters of month names and AM/PM, and each of the
// separators , - / : on its own. Any other byte (a blank, a ".", another letter) ends a token.
Colons tokenize(std::string_view text, std::vector<Token>& tokens) {
    Colons colons;
    char const* s = text.data();
    std::size_t const n = text.size();
    std::size_t start = 0;
    TokenKind current = TokenKind::Separator;  // Separator here: no token in progress
    auto endToken = [&](std::size_t i) {
        if (current != TokenKind::Separator) {
            tokens.push_back(Token{s + start, static_cast<std::uint32_t>(i - start), current});
            current = TokenKind::Separator;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= '0' && c <= '9') {
            if (current != TokenKind::Number) {
                endToken(i);
                current = TokenKind::Number;
                start = i;
            }
        } else if (wordLetters[c]) {
            if (current != TokenKind::Word) {
                endToken(i);
                current = TokenKind::Word;
                start = i;
            }
        } else if (c == ',' || c == '-' || c == '/' || c == ':') {
            endToken(i);
            if (c == ':') {
                if (colons.count == 0) colons.first = tokens.size();
                colons.last = tokens.size();
                ++colons.count;
            }
            tokens.push_back(Token{s + i, 1, TokenKind::Separator});
        } else {
            endToken(i);
        }
    }
    endToken(n);
    return colons;
}

// A text's tokens as the steps below read them. Checked (readDateText), each step marks the tokens
// that took a place in the date, and a token left unmarked makes the text no date; unchecked
// (determineDate), a word or a time no step places is passed over.
struct FreeFormText {
    std::string_view text;
    std::vector<Token> const& tokens;
    // Per token, whether it took a place in the date; null when the text is not checked.
    std::vector<unsigned char>* used;

    bool checking() const { return used != nullptr; }
    void use(std::size_t p) {
        if (used != nullptr) (*used)[p] = 1;
    }
};

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0;
    // The tokens before this one are the date's.
    std::size_t dateEnd = 0;
    // False: a checked text holds a time that cannot be placed.
    bool placed = true;
};

// 2. The time of day: the text's one or two colons, the hour before the first and the minute after
// it, the seconds after the second, and perhaps AM or PM after them.
TimeOfDay readTimeOfDay(FreeFormText& f, Colons const& colons) {
    std::vector<Token> const& tokens = f.tokens;
    TimeOfDay time;
    time.dateEnd = tokens.size();
    auto unplaced = [&] {
        time.placed = false;
        return time;
    };
    if (f.checking() && colons.count > 2) return unplaced();
    if (colons.count != 1 && colons.count != 2) return time;
    // A number of one or two digits: an hour, a minute or a second.
    auto timePart = [&](std::size_t p) { return tokens[p].kind == TokenKind::Number && tokens[p].length <= 2; };
    std::size_t const firstColon = colons.first;
    std::size_t const lastColon = colons.last;
    bool hourOk = false, minuteOk = false;
    if (firstColon > 0) {
        hourOk = parseInt32(tokens[firstColon - 1], time.hour);
        if (hourOk && firstColon + 1 < tokens.size()) minuteOk = parseInt32(tokens[firstColon + 1], time.minute);
    }
    if (hourOk && minuteOk) time.dateEnd = firstColon - 1;
    int const clockHour = time.hour;
    bool halfOfDay = false;
    if (lastColon + 2 < tokens.size()) {
        Token const& marker = tokens[lastColon + 2];
        // 12 PM is noon and 12 AM midnight; other hours are already on the 24-hour clock.
        halfOfDay = isMarker(marker, 'p') || isMarker(marker, 'a');
        if (isMarker(marker, 'p') && time.hour >= 1 && time.hour <= 11) time.hour += 12;
        else if (isMarker(marker, 'a') && time.hour == 12) time.hour = 0;
    }
    if (colons.count == 2 && lastColon + 1 < tokens.size()) parseInt32(tokens[lastColon + 1], time.second);
    if (!f.checking()) return time;
    // hh:mm or hh:mm:ss, perhaps with a fraction of a second, written after the date, a blank, a
    // "T" or a ","; never after a "-" or a "/", where it is an offset or no time.
    if (!hourOk || !minuteOk || !timePart(firstColon - 1) || !timePart(firstColon + 1)) return unplaced();
    f.use(firstColon - 1);
    f.use(firstColon + 1);
    std::size_t last = firstColon + 1;
    if (colons.count == 2) {
        if (lastColon != firstColon + 2 || lastColon + 1 >= tokens.size() || !timePart(lastColon + 1))
            return unplaced();
        f.use(lastColon + 1);
        last = lastColon + 1;
        Token const& seconds = tokens[last];
        char const* const after = seconds.text + seconds.length;
        if (last + 1 < tokens.size() && tokens[last + 1].kind == TokenKind::Number && *after == '.' &&
            tokens[last + 1].text == after + 1)
            f.use(++last);
    }
    if (firstColon >= 2) {
        Token const& before = tokens[firstColon - 2];
        if (before.kind == TokenKind::Separator && before.text[0] != ',') return unplaced();
        if (before.kind == TokenKind::Word && runOf(f.text, before).kind == Letters::TimeMark) f.use(firstColon - 2);
    }
    // AM and PM count the hours 1 to 12.
    if (halfOfDay && last == lastColon + 1) {
        if (runOf(f.text, tokens[lastColon + 2]).kind != Letters::DayHalf || clockHour < 1 || clockHour > 12)
            return unplaced();
        f.use(lastColon + 2);
    }
    return time;
}

// A number or a month name of the date, which an order places.
struct Item {
    int value;             // the number (0 when it is too long for any part), or the month named
    std::uint32_t digits;  // 0 for a month name
    std::size_t position;  // of its token
};

// The date's items: how many there are, and the first three (no order has more).
struct Items {
    Item first[3];
    std::size_t count = 0;

    void add(Item const& item) {
        if (count < 3) first[count] = item;
        ++count;
    }
};

// 3. The date's items, from the left: every number before the time, and every word of three
// letters or more that a month's name begins.
void readItems(FreeFormText& f, std::size_t dateEnd, Items& items) {
    for (std::size_t p = 0; p < dateEnd; ++p) {
        Token const& t = f.tokens[p];
        if (t.kind == TokenKind::Number) {
            int value = 0;
            parseInt32(t, value);  // one too long for an int is too long for any part
            items.add(Item{value, t.length, p});
            f.use(p);
        } else if (t.kind == TokenKind::Word) {
            int const month = t.length >= 3 ? monthOfName(t) : 0;
            if (month != 0) items.add(Item{month, 0, p});
            if (f.checking()) {
                // A month name takes its place whole: its head and the rest the word letters cut off
                // ("l" of "April").
                LetterRun const run = runOf(f.text, t);
                if (run.kind == Letters::Month && (month != 0 || !run.head)) f.use(p);
            }
        }
    }
}

// The parts an item can stand for, a bit each.
enum ItemFits : std::uint8_t {
    FitsDayTo12 = 1,
    FitsDayAbove12 = 2,
    FitsMonth = 4,
    FitsShortYear = 8,
    FitsFourDigitYear = 16,
    FitsMonthName = 32,
};

std::uint8_t fitsOf(Item const& item) {
    if (item.digits == 0) return FitsMonthName;
    if (item.digits == 4) return FitsFourDigitYear;
    if (item.digits > 2) return 0;
    std::uint8_t fits = FitsShortYear;
    if (item.value >= 1 && item.value <= 12) fits |= FitsDayTo12 | FitsMonth;
    if (item.value >= 13 && item.value <= 31) fits |= FitsDayAbove12;
    return fits;
}

// Per order and place, the items that can stand there.
using OrderTakes = std::array<std::array<std::uint8_t, 3>, std::size(Morvane::freeFormDateOrders)>;

constexpr OrderTakes makeOrderTakes() {
    OrderTakes takes{};
    for (std::size_t o = 0; o < takes.size(); ++o) {
        Morvane::DateOrder const& order = Morvane::freeFormDateOrders[o];
        for (std::size_t k = 0; k < 3; ++k) {
            switch (order.parts[k]) {
                case Morvane::DatePart::Day:
                    takes[o][k] = order.dayAbove12 ? FitsDayAbove12 : FitsDayTo12 | FitsDayAbove12;
                    break;
                case Morvane::DatePart::Month: takes[o][k] = FitsMonth; break;
                case Morvane::DatePart::Year:
                    takes[o][k] = order.shortYear ? FitsShortYear | FitsFourDigitYear : FitsFourDigitYear;
                    break;
                case Morvane::DatePart::MonthName: takes[o][k] = FitsMonthName; break;
            }
        }
    }
    return takes;
}
constexpr OrderTakes orderTakes = makeOrderTakes();

struct PlacedDate {
    int year = 0, month = 0, day = 0;
    Item yearItem{};
};

// 4. The date of the one order the three items fit. Items that no order fits, or two (15/01/24, day
// first or year first), name no one date.
std::optional<PlacedDate> placeInOrder(Items const& items) {
    if (items.count != 3) return std::nullopt;
    std::uint8_t const fits[3] = {fitsOf(items.first[0]), fitsOf(items.first[1]), fitsOf(items.first[2])};
    Morvane::DateOrder const* found = nullptr;
    for (std::size_t o = 0; o < orderTakes.size(); ++o) {
        auto const& takes = orderTakes[o];
        if ((fits[0] & takes[0]) == 0 || (fits[1] & takes[1]) == 0 || (fits[2] & takes[2]) == 0) continue;
        if (found != nullptr) return std::nullopt;
        found = &Morvane::freeFormDateOrders[o];
    }
    if (found == nullptr) return std::nullopt;
    PlacedDate date;
    for (std::size_t k = 0; k < 3; ++k) {
        switch (found->parts[k]) {
            case Morvane::DatePart::Day: date.day = items.first[k].value; break;
            case Morvane::DatePart::Month:
            case Morvane::DatePart::MonthName: date.month = items.first[k].value; break;
            case Morvane::DatePart::Year:
                date.year = items.first[k].value;
                date.yearItem = items.first[k];
                break;
        }
    }
    return date;
}

// 5. A year of one or two digits, in the century that keeps it from lying in the future.
int inCurrentCentury(int twoDigits) {
    int const now = currentLocalYear();
    return twoDigits + 100 * (now / 100) - (twoDigits > now % 100 ? 100 : 0);
}

// determineDate's reading. With `placed`, it also tells whether every part of the text took a
// place in the date (see readDateText); it may then stop early, its date being of no use.
Morvane::Date readFreeForm(std::string_view text, bool* placed) {
    bool const checking = placed != nullptr;
    if (checking) {
        *placed = false;
        if (!knownBytes(text)) return Morvane::Date();
    }
    thread_local std::vector<Token> tokens;
    tokens.clear();
    Colons const colons = tokenize(text, tokens);
    FreeFormText f{text, tokens, nullptr};
    if (checking) {
        thread_local std::vector<unsigned char> used;
        // Separators stand anywhere; every other token must take a place.
        used.assign(tokens.size(), 0);
        for (std::size_t p = 0; p < tokens.size(); ++p)
            if (tokens[p].kind == TokenKind::Separator) used[p] = 1;
        f.used = &used;
    }
    TimeOfDay const time = readTimeOfDay(f, colons);
    if (!time.placed) return Morvane::Date();
    Items items;
    readItems(f, time.dateEnd, items);
    std::optional<PlacedDate> date = placeInOrder(items);
    if (checking) {
        if (!date) return Morvane::Date();
        for (unsigned char u : *f.used)
            if (u == 0) return Morvane::Date();
        *placed = true;
    }
    if (!date) return Morvane::Date(0, 0, 0, time.hour, time.minute, time.second);

    // A minus sign right before the year that begins the text: a year before the common era
    // (ISO 8601's -0044), read as its negative year (which no reader takes as a date), never as
    // the year without its sign.
    std::size_t const firstChar = text.find_first_not_of(" \t");
    bool const signedStart = firstChar != std::string_view::npos && firstChar + 1 < text.size() &&
                             text[firstChar] == '-' && text[firstChar + 1] >= '0' && text[firstChar + 1] <= '9';
    if (signedStart && date->yearItem.position == 1) {
        date->year = -date->year;
    } else if (date->yearItem.digits <= 2) {
        // A year written with four digits stands as written (0001 is not 2001).
        date->year = inCurrentCentury(date->year);
    }
    return Morvane::Date(date->year, date->month, date->day, time.hour, time.minute, time.second);
}

}  // namespace

Morvane::Date determineDate(std::string_view text) {
    // ISO 8601 text reads one way wherever date text is read.
    if (Morvane::Date iso; determineIsoDate(text, iso)) return iso;
    return readFreeForm(text, nullptr);
}

namespace Morvane {

std::optional<Date> readDateText(std::string_view text) {
    Date date;
    if (!determineIsoDate(text, date)) {
        bool placed = false;
        date = readFreeForm(text, &placed);
        if (!placed) return std::nullopt;
    }
    if (!isCalendarDate(date)) return std::nullopt;
    return date;
}

}  // namespace Morvane
