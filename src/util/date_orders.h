#pragma once
// The orders free-form date text is written in: which part of the date each of its three numbers
// or its month name stands for, from the left. Every free-form text (readDateText, determineDate)
// is checked against each order; a text that exactly one order fits is the date that order reads,
// and a text that none fits, or two (15/01/24: day first or year first), is no date.
#include <array>
#include <cstdint>
#include <string_view>

namespace Morvane {

enum class DatePart : std::uint8_t {
    Day,        // a number of one or two digits, from 1 (or 13, see dayAbove12) to 31
    Month,      // a number of one or two digits, from 1 to 12
    Year,       // a number of four digits, or of one or two where the order takes a short year
    MonthName,  // an English month name
};

struct DateOrder {
    std::string_view name;
    std::array<DatePart, 3> parts;
    // A year of one or two digits fits (put into a century); otherwise only four digits do.
    bool shortYear;
    // The day is above 12: where a number of 12 or less stands in the day's place, another order
    // reads it.
    bool dayAbove12;
};

inline constexpr DateOrder freeFormDateOrders[] = {
    // Numbers alone. Month first is read only where the middle number is above 12 and so no month:
    // a middle number of 12 or less is day first's month (01/02/2020 is 1 February).
    {"day first", {DatePart::Day, DatePart::Month, DatePart::Year}, true, false},   // 15/01/2020, 15/01/99
    {"month first", {DatePart::Month, DatePart::Day, DatePart::Year}, true, true},  // 01/15/2020, 01/15/24
    {"year first", {DatePart::Year, DatePart::Month, DatePart::Day}, true, false},  // 2020/01/15, 32/01/15
    // A month name with numbers of one or two digits: the one before the name is the day and the one
    // after it the year; after a leading name, the day then the year.
    {"day, month name, year", {DatePart::Day, DatePart::MonthName, DatePart::Year}, true, false},  // 05-JAN-21
    {"month name, day, year", {DatePart::MonthName, DatePart::Day, DatePart::Year}, true, false},  // March 5, 20
    // A month name and a year of four digits: the other number is the day wherever they stand.
    {"year, month name, day", {DatePart::Year, DatePart::MonthName, DatePart::Day}, false, false},  // 2020 Jan 15
    {"day, year, month name", {DatePart::Day, DatePart::Year, DatePart::MonthName}, false, false},  // 15 2020 Jan
    {"month name, year, day", {DatePart::MonthName, DatePart::Year, DatePart::Day}, false, false},  // Jan 2020 15
    {"year, day, month name", {DatePart::Year, DatePart::Day, DatePart::MonthName}, false, false},  // 2020 15 Jan
};

}  // namespace Morvane
