#pragma once
// Free-form date texts and their one fate, shared by every path that reads text free-form into a
// date: the date-text reader itself, a source cell typed DATE and AsDate() in a run, a date literal
// of the rule language, and the cells a derived table reads from a CDM CSV file.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "util/date_orders.h"

namespace morvane_test {

struct FreeFormDate {
    std::string text;
    // The date and time the text says; a year of one or two digits (shortYear) is put into the
    // century that keeps it from lying in the future. Year 0 with shortYear false: no date.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    bool shortYear = false;

    bool isDate() const { return shortYear || year != 0; }
    // "YYYY-MM-DD hh:mm:ss", as Morvane::Date::getString() writes it; empty for no date.
    std::string read() const {
        if (!isDate()) return "";
        int y = year;
        if (shortYear) {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            int const current = local.tm_year + 1900;
            y = year + 100 * (current / 100) - (year > current % 100 ? 100 : 0);
        }
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:00", y, month, day, hour, minute);
        return text;
    }
};

// The rows of one of the orders the reading knows (Morvane::freeFormDateOrders, by name), each the
// date its order reads; or, with no name, texts that no order fits, that two fit, or whose one order
// gives a day the month lacks, each no date.
struct FreeFormDateGroup {
    std::string_view order;
    std::vector<FreeFormDate> rows;
};

// A number before a month name is the day and the one after it the year; after a leading month
// name, day then year; numbers alone whose middle one is above 12, month then day then year; a
// middle number above 31 is no part of any order; an order still open, or a day the month lacks, is
// no date.
inline const std::vector<FreeFormDateGroup>& freeFormDateGroups() {
    static const std::vector<FreeFormDateGroup> groups = {
        // Numbers alone, the middle one a month: day first where the last number cannot be a day
        // (above 31, or 0).
        {"day first",
         {
             {"15/01/99", 99, 1, 15, 0, 0, true},
             {"20/01/45", 45, 1, 20, 0, 0, true},
             {"15.01.70", 70, 1, 15, 0, 0, true},
             {"15/01/00", 0, 1, 15, 0, 0, true},
             {"15/01/2020", 2020, 1, 15},
             {"01/02/2020", 2020, 2, 1},
             {"31.12.2019 10:15", 2019, 12, 31, 10, 15},
         }},
        // Numbers alone with a middle number above 12: no month, so neither day first nor year
        // first fits and the text is month, day, year.
        {"month first",
         {
             {"01/15/24", 24, 1, 15, 0, 0, true},
             {"12/25/20", 20, 12, 25, 0, 0, true},
             {"05/15/24", 24, 5, 15, 0, 0, true},
             {"01/15/12", 12, 1, 15, 0, 0, true},
             {"12/31/30", 30, 12, 31, 0, 0, true},
             {"1/15/24", 24, 1, 15, 0, 0, true},
             {"01-15-24", 24, 1, 15, 0, 0, true},
             {"01/15/00", 0, 1, 15, 0, 0, true},
             {"1/15/5", 5, 1, 15, 0, 0, true},
             {"01/15/32", 32, 1, 15, 0, 0, true},
             {"12/25/69", 69, 12, 25, 0, 0, true},
             {"01/15/99", 99, 1, 15, 0, 0, true},
             {"01/15/24 10:30", 24, 1, 15, 10, 30, true},
             {"01/15/2024", 2024, 1, 15},
         }},
        // Numbers alone, the middle one a month: year first where the first number cannot be a day
        // (above 31, or 0), or has four digits.
        {"year first",
         {
             {"99/01/15", 99, 1, 15, 0, 0, true},
             {"32/01/15", 32, 1, 15, 0, 0, true},
             {"45/12/31", 45, 12, 31, 0, 0, true},
             {"00/01/15", 0, 1, 15, 0, 0, true},
             {"2020/01/15", 2020, 1, 15},
             {"2020-1-5 10:15", 2020, 1, 5, 10, 15},
         }},
        // The layout of common database exports, DD-MON-YY, whatever the size of the numbers.
        {"day, month name, year",
         {
             {"05-JAN-21", 21, 1, 5, 0, 0, true},
             {"15-MAR-24", 24, 3, 15, 0, 0, true},
             {"01-FEB-13", 13, 2, 1, 0, 0, true},
             {"31-DEC-30", 30, 12, 31, 0, 0, true},
             {"05-JAN-99", 99, 1, 5, 0, 0, true},
             {"05-JAN-00", 0, 1, 5, 0, 0, true},
             {"5 Jan 13", 13, 1, 5, 0, 0, true},
             {"15 Jan 20", 20, 1, 15, 0, 0, true},
             {"5 Jan 3", 3, 1, 5, 0, 0, true},
             {"05-jan-21 10:30", 21, 1, 5, 10, 30, true},
             {"05-JAN-2021", 2021, 1, 5},
         }},
        // After a leading month name: day, then year.
        {"month name, day, year",
         {
             {"March 5, 20", 20, 3, 5, 0, 0, true},
             {"Mar 20, 05", 5, 3, 20, 0, 0, true},
             {"JAN-05-21", 21, 1, 5, 0, 0, true},
             {"Jan 15 99", 99, 1, 15, 0, 0, true},
             {"Jan 5 2020", 2020, 1, 5},
         }},
        // A month name and a year of four digits: the other number is the day wherever they stand.
        {"year, month name, day", {{"2020 Jan 15", 2020, 1, 15}}},
        {"day, year, month name", {{"15 2020 Jan", 2020, 1, 15}}},
        {"month name, year, day", {{"Jan 2020 5", 2020, 1, 5}}},
        {"year, day, month name", {{"2020 15 Jan", 2020, 1, 15}}},
        // No date: two orders fit (day first or year first), none fits, or the month lacks the day.
        {"",
         {
             {"15/01/24"},
             {"24/01/15"},
             {"01/02/24"},
             {"15/01/12"},
             {"15/25/24"},
             {"15/15/24"},
             {"00/15/24"},
             {"13/15/24"},
             {"02/30/24"},
             {"01/15/24/5"},
             // A middle number above 31, which no order has there, whether the text has a year of
             // one or two digits or not; a year of four digits in the middle alike.
             {"01/32/24"},
             {"03/41/22"},
             {"12/99/31"},
             {"20/45/01"},
             {"31/99/12"},
             {"12/32/24"},
             {"1/45/20"},
             {"13/45/01"},
             {"03.41.22"},
             {"03-41-22"},
             {"03/41/22 10:15"},
             {"01/2020/15"},
             {"15/2020/01"},
             // A day the month lacks, a day of more than 31, two numbers before the month name, a
             // number left over, no year.
             {"31-FEB-21"},
             {"99 Jan 5"},
             {"32-JAN-21"},
             {"05 21 JAN"},
             {"20 5 Jan"},
             {"5 Jan 20 21"},
             {"Jan 15"},
             {"15 Jan"},
         }},
    };
    return groups;
}

// Every row of every group.
inline const std::vector<FreeFormDate>& freeFormDates() {
    static const std::vector<FreeFormDate> cases = [] {
        std::vector<FreeFormDate> all;
        for (const FreeFormDateGroup& group : freeFormDateGroups())
            all.insert(all.end(), group.rows.begin(), group.rows.end());
        return all;
    }();
    return cases;
}

}  // namespace morvane_test
