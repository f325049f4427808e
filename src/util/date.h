#pragma once
// The calendar date-time of the system: six fields, no time zone, convertible to and from
// seconds since 1970-01-01 00:00:00 (the fields read as UTC).
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane {

// The years a date holds. Wide enough that arithmetic on real data never runs out of them short of
// a mistake (a date typed as a count of days gives a year near 57000), and the dates of these
// years fit the 24-bit year and stay far from the 64-bit range of their seconds. A date made
// outside them is no date: every way a date is made gives nothing for it, never a wrapped year.
inline constexpr int kFirstYear = -999999;
inline constexpr int kLastYear = 999999;
// The range as messages name it.
inline constexpr char const* heldYearsText = "-999999 to 999999";
// Seconds since 1970-01-01 00:00:00 of the first moment held (-999999-01-01 00:00:00) and of the
// last (999999-12-31 23:59:59).
inline constexpr std::int64_t kFirstHeldSecond = -31619087596800LL;
inline constexpr std::int64_t kLastHeldSecond = 31494784780799LL;

inline constexpr bool isHeldYear(long long year) { return year >= kFirstYear && year <= kLastYear; }
// Whether these seconds since 1970-01-01 name a moment of the years held.
inline constexpr bool secondsHoldADate(std::int64_t seconds) {
    return seconds >= kFirstHeldSecond && seconds <= kLastHeldSecond;
}

class Date {
public:
    // No field is range-checked: each constructor stores its arguments truncated to the field
    // widths (the year to 24 bits), and getInt() carries out-of-range fields through its
    // arithmetic.
    Date() = default;
    Date(int year, int month, int day, int hour, int minute, int second);
    explicit Date(std::tm const& tm);

    // Calendar-time record: tm_wday, tm_yday and tm_isdst are -1, no UTC offset, no zone name.
    std::tm getTm() const;

    // Seconds since 1970-01-01 00:00:00, proleptic Gregorian.
    std::int64_t getInt() const;

    // Dates naming the same instant are equal even when their fields differ (2020-02-30 and
    // 2020-03-01).
    bool operator<(Date const& other) const { return getInt() < other.getInt(); }
    bool operator==(Date const& other) const { return getInt() == other.getInt(); }

    // "YYYY-MM-DD hh:mm:ss", zero-padded; a wider value prints in full.
    std::string getString() const;
    // The same text written into buf, which must hold maxStringLength bytes; returns the length.
    static constexpr std::size_t maxStringLength = 32;
    std::size_t writeString(char* buf) const;

    // Parses `text` against a strptime-style %-format. Never fails: an unparsable value gives
    // 1970-01-01 00:00:00, and each bad format is warned about once per process.
    static Date dateFromFormat(char const* format, char const* text);
    // The same reading without a stand-in: no value when the text does not fit the format or names
    // no date, and nothing is logged.
    static std::optional<Date> readWithFormat(char const* format, char const* text);

    // Month and day are unsigned, the others signed, as the seconds arithmetic reads them. The
    // year shares a 32-bit word with the month so that a date stays 8 bytes wide (the readers of
    // date cells copy many of them).
    std::int32_t year : 24 = 0;
    std::uint32_t month : 8 = 0;
    std::uint8_t day = 0;
    std::int8_t hour = 0;
    std::int8_t minute = 0;
    std::int8_t second = 0;
};
static_assert(sizeof(Date) == 8);

// Whether the date, its fields carried as getInt() carries them, is a moment of the years held.
inline bool isHeldDate(Date const& date) { return secondsHoldADate(date.getInt()); }

// The fields name a moment of the calendar as they stand: a year from 0 to kLastYear (a negative
// year, before the common era, has no text form), a month from 1 to 12, a day the month has (29 February in leap
// years only), an hour from 0 to 23, a minute and a second from 0 to 59.
// Readers of source cells take any other date as unreadable, where getInt() would carry it into
// another date (2023-02-30 into 2023-03-02).
bool isCalendarDate(Date const& date);

// The date of a calendar-time record read from a database, when it is one the date can hold: a
// year held (isHeldYear) and a calendar date (isCalendarDate). Otherwise nothing.
std::optional<Date> calendarDateOf(std::tm const& tm);

// Seconds since 1970-01-01 00:00:00 (negative before) to a date. Outside the years held the year is
// cut to its 24 bits: callers that may meet such seconds check secondsHoldADate first.
Date dateFromSeconds(std::int64_t seconds);

// A system-clock time point to a date, cut to whole seconds (floor, also before 1970).
Date dateFromTimepoint(std::chrono::sys_time<std::chrono::nanoseconds> timePoint);

// JSON form: {"@type": "Date", "year": .., "month": .., "day": .., "hour": .., "minute": ..,
// "second": ..}. Reading any other "@type", or a year that is not held, throws std::out_of_range; a
// missing key or a value that is not a signed integer throws the JSON library's error.
// Use through boost::json::value_from / value_to (include their headers).
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& jv, Date const& date);
Date tag_invoke(boost::json::value_to_tag<Date> const&, boost::json::value const& jv);

}  // namespace Morvane

// Reads a date from free-form text ("2020-01-15", "15 January 2020 10:30 PM", "01/15/99", ...),
// its numbers and month name placed by the one order of Morvane::freeFormDateOrders
// (util/date_orders.h) they fit. Never fails: a text that fits no order, or two (15/01/24), leaves
// the year, the month and the day 0 (2023-13-01 and 01/32/24 alike); a word that names no month is
// passed over. Only a year of one or two digits is put into a century; 0001-01-01 is the year 1. A
// minus sign before the leading year (-0044-03-15, ISO 8601 for 45 BC) gives the negative year,
// which isCalendarDate refuses.
Morvane::Date determineDate(std::string_view text);

// determineDate's own reading of ISO 8601 text (Morvane::IsoYear::FourDigits: "YYYY-MM-DD",
// "YYYY-MM-DD hh:mm:ss", a "T" for the blank, a fraction of a second dropped, a zone or an offset
// ignored) with a month from 1 to 12 and a day from 1 to 31, without its general tokenizer (bulk
// readers meet these forms on almost every cell). It is also the only reading of date text that a
// date column takes, so that each of these forms is read alike on every path. False for any other
// text, which the caller then gives to determineDate. The calendar is the caller's to check
// (isCalendarDate).
bool determineIsoDate(std::string_view text, Morvane::Date& out);

namespace Morvane {

// Date text as a value: what a source cell typed as a date, AsDate() without a layout and a date
// literal of the rule language read. (Not the dates of the index data files: the program writes
// them itself and reads them back in its fixed layout, Date::readWithFormat.) An ISO 8601 form
// (determineIsoDate), or else free-form text of which determineDate places every part: numbers it
// reads as the year, the month and the day in the one order of Morvane::freeFormDateOrders they
// fit, the hour, the minute and the second (perhaps with a fraction after "."), an English month
// name (in full, its first three letters, or "Sept"), a "T" before the time, an AM or PM (A, P)
// after a time with an hour of 1 to 12, separators (",", "-", "/", ":" within the time) and blanks
// or ".". A text with anything else (another word, a zone or an offset after free-form text, an ISO
// week date, a number left over), a text that no order fits or two fit (two years, two months or
// two days, no year, a middle number above 31), and a date that is no day of the calendar give
// nothing, never a date the text does not say.
std::optional<Date> readDateText(std::string_view text);

}  // namespace Morvane
