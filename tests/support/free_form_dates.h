#pragma once
// Free-form date texts and their one fate, shared by every path that reads text free-form into a
// date: the date-text reader itself, a source cell typed DATE and AsDate() in a run, a date literal
// of the rule language, and the cells a derived table reads from a CDM CSV file.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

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

// A number before a month name is the day and the one after it the year; after a leading month
// name, day then year; numbers alone whose middle one is above 12, month then day then year; an
// order still open, or a day the month lacks, is no date.
inline const std::vector<FreeFormDate>& freeFormDates() {
    static const std::vector<FreeFormDate> cases = {
        // The layout of common database exports, DD-MON-YY, whatever the size of the numbers.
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
        // After a leading month name: day, then year.
        {"March 5, 20", 20, 3, 5, 0, 0, true},
        {"Mar 20, 05", 5, 3, 20, 0, 0, true},
        {"JAN-05-21", 21, 1, 5, 0, 0, true},
        {"Jan 15 99", 99, 1, 15, 0, 0, true},
        // A year of four digits stands as written.
        {"05-JAN-2021", 2021, 1, 5},
        {"Jan 5 2020", 2020, 1, 5},
        {"2020 Jan 15", 2020, 1, 15},
        // Numbers alone with a year of one or two digits: a middle number above 12 is no month, so
        // neither day first nor year first fits and the text is month, day, year.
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
        // The same numbers in the other orders: one reading, or none where two orders fit (day first
        // or year first, month first or day first), none fits, or the month lacks the day.
        {"15/01/99", 99, 1, 15, 0, 0, true},
        {"99/01/15", 99, 1, 15, 0, 0, true},
        {"15/01/24"},
        {"24/01/15"},
        {"01/02/24"},
        {"15/01/12"},
        {"15/25/24"},
        {"00/15/24"},
        {"13/15/24"},
        {"02/30/24"},
        {"01/15/24/5"},
        // No date: a day the month lacks, a day of more than 31, two numbers before the month name,
        // a number left over, no year.
        {"31-FEB-21"},
        {"99 Jan 5"},
        {"32-JAN-21"},
        {"05 21 JAN"},
        {"20 5 Jan"},
        {"5 Jan 20 21"},
        {"Jan 15"},
        {"15 Jan"},
    };
    return cases;
}

}  // namespace morvane_test
