// The ISO date-text reader shared by the plain forms of source cells and the dates servers give as
// text, and dates written with a sign (before the common era), which no reader takes as a date.
#include "util/iso_date_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Morvane::Date;
using Morvane::IsoDateFields;
using Morvane::IsoYear;

std::string fieldsText(IsoDateFields const& f) {
    return std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day) + " " +
           std::to_string(f.hour) + ":" + std::to_string(f.minute) + ":" + std::to_string(f.second);
}

// Each text under both forms: the fields it gives, or none.
TEST(IsoDateText, EachFormReadsItsTextsWholeOrNotAtAll) {
    struct Case {
        char const* text;
        char const* fourDigits;  // null: declined
        char const* wide;        // null: declined
    } const cases[] = {
        {"2020-01-15", "2020-1-15 0:0:0", "2020-1-15 0:0:0"},
        {"2020-01-15 10:30:45", "2020-1-15 10:30:45", "2020-1-15 10:30:45"},
        {"0000-06-15", "0-6-15 0:0:0", nullptr},  // no server has a year 0
        {"0001-01-01", "1-1-1 0:0:0", "1-1-1 0:0:0"},
        {"2023-02-30", "2023-2-30 0:0:0", "2023-2-30 0:0:0"},  // the calendar is the caller's
        {"2023-01-01 25:61:61", "2023-1-1 25:61:61", "2023-1-1 25:61:61"},
        {"2020-13-01", nullptr, nullptr},
        {"2020-00-10", nullptr, nullptr},
        {"2020-01-00", nullptr, nullptr},
        {"2020-01-32", nullptr, nullptr},
        // A server's forms only.
        {"2020", nullptr, "2020-1-1 0:0:0"},
        {"40000-01-01", nullptr, "40000-1-1 0:0:0"},
        {"1234567-01-01", nullptr, "1234567-1-1 0:0:0"},
        {"2023-01-15 10:30:45.123456", "2023-1-15 10:30:45", "2023-1-15 10:30:45"},
        {"2023-01-15 10:30:45+02", "2023-1-15 10:30:45", "2023-1-15 10:30:45"},
        {"2023-01-15 10:30:45.5-05:30", "2023-1-15 10:30:45", "2023-1-15 10:30:45"},
        {"2023-01-15 10:30:45+01:02:03", nullptr, "2023-1-15 10:30:45"},
        // Neither.
        {"12345678-01-01", nullptr, nullptr},
        {"202-01-15", nullptr, nullptr},
        {"infinity", nullptr, nullptr},
        {"-infinity", nullptr, nullptr},
        {"0044-03-15 BC", nullptr, nullptr},
        {"0044-03-15 12:00:00 BC", nullptr, nullptr},
        {"-0044-03-15", nullptr, nullptr},
        {"10:30:00", nullptr, nullptr},
        {"0000-00-00", nullptr, nullptr},
        {"0000-00-00 00:00:00", nullptr, nullptr},
        {"2023-01-15 10:30:45+2", nullptr, nullptr},
        // ISO 8601's other forms: text, not a server's.
        {"2023-01-15 10:30", "2023-1-15 10:30:0", nullptr},
        {"2023-01-15T10:30:45", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45Z", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45.250Z", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45+0200", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30-05:30", "2023-1-15 10:30:0", nullptr},
        {"2023-01-15T10:30Z", "2023-1-15 10:30:0", nullptr},
        {"2023-01-15T10", nullptr, nullptr},
        {"2023-01-15T10:30.5", nullptr, nullptr},
        // Its neighbours: a comma before the fraction, a fraction mark alone, lowercase t and z, a
        // blank before the zone, UTC.
        {"2023-01-15T10:30:45,5", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15 10:30:45.", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45.Z", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45 Z", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45z", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15t10:30:45", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15 10:30:45 UTC", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15T10:30:45utc", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15 10:30:45 +02:00", "2023-1-15 10:30:45", nullptr},
        {"2023-01-15 10:30 -0530", "2023-1-15 10:30:0", nullptr},
        // A zone after a date alone: the date at 00:00, the offset never read as the time.
        {"2020-01-05-05:00", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05+02:00", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05 +02:00", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05-0500", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05+02", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05Z", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05z", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05 UTC", "2020-1-5 0:0:0", nullptr},
        {"2020-01-05-05:00:00", nullptr, nullptr},
        {"2020-01-05 UT", nullptr, nullptr},
        {"2020-01-05 UTCX", nullptr, nullptr},
        {"2020-01-05  Z", nullptr, nullptr},
        {"2020-01-05 Z 10:30", nullptr, nullptr},
        {"2023-01-15T10:30:45 +2", nullptr, nullptr},
        {"2023-01-15T10:30:45Z ", nullptr, nullptr},
        {"2023-01-15T10:30:45+02:", nullptr, nullptr},
        {"2023-01-15T10:30:45+02:0", nullptr, nullptr},
        {"2023-01-15T10:30:45Z+02", nullptr, nullptr},
        {"2023-01-15T", nullptr, nullptr},
        {"2023-1-15", nullptr, nullptr},
        {" 2023-01-15", nullptr, nullptr},
        {"2023-01-15 ", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        for (IsoYear form : {IsoYear::FourDigits, IsoYear::Wide}) {
            char const* expected = form == IsoYear::FourDigits ? c.fourDigits : c.wide;
            IsoDateFields f;
            bool const read = Morvane::readIsoDateText(c.text, form, f);
            EXPECT_EQ(read, expected != nullptr) << (form == IsoYear::Wide ? "wide" : "four digits");
            if (read && expected) EXPECT_EQ(fieldsText(f), expected);
        }
    }
}

TEST(IsoDateText, TheDateOfFieldsWhoseYearTheDateHolds) {
    IsoDateFields f;
    f.month = 12;
    f.day = 31;
    struct Case {
        int year;
        char const* text;  // null: no date
    };
    for (Case const& c : {Case{32767, "32767-12-31 00:00:00"}, Case{40000, "40000-12-31 00:00:00"},
                          Case{999999, "999999-12-31 00:00:00"}, Case{1000000, nullptr}, Case{5874897, nullptr}}) {
        SCOPED_TRACE(c.year);
        f.year = c.year;
        ASSERT_EQ(f.date().has_value(), c.text != nullptr);
        if (c.text) EXPECT_EQ(f.date()->getString(), c.text);
    }
}

// A year with a minus sign is before the common era (ISO 8601: -0044 is 45 BC): free-form text
// reads it as the negative year, which is no calendar date for any reader, and a layout's %Y does
// not read it; the year is never read without its sign, nor put into a century.
TEST(SignedDates, ADateBeforeTheCommonEraIsNoDate) {
    for (char const* text : {"-0044-03-15", "  -0044-03-15", "-44-03-15", "-0044-03-15 10:30:00", "-2020-01-15"}) {
        SCOPED_TRACE(text);
        Date const d = determineDate(text);
        EXPECT_LT(d.year, 0);
        EXPECT_FALSE(Morvane::isCalendarDate(d));
        EXPECT_FALSE(Date::readWithFormat("%Y-%m-%d", text).has_value());
        Date shortcut;
        EXPECT_FALSE(determineIsoDate(text, shortcut));
    }
    EXPECT_EQ(determineDate("-0044-03-15").year, -44);
    EXPECT_EQ(determineDate("-44-03-15").year, -44);
    EXPECT_FALSE(Date::readWithFormat("%F", "-0044-03-15").has_value());
    EXPECT_FALSE(Morvane::isCalendarDate(Date(-1, 12, 31, 0, 0, 0)));
    // A minus sign elsewhere is a separator as before.
    EXPECT_EQ(determineDate("2020-01-15").getString(), "2020-01-15 00:00:00");
    EXPECT_EQ(determineDate("15-01-2020").getString(), "2020-01-15 00:00:00");
    EXPECT_TRUE(Morvane::isCalendarDate(determineDate("0000-06-15")));
    EXPECT_EQ(Date::readWithFormat("%Y-%m-%d", "0044-03-15")->getString(), "0044-03-15 00:00:00");
}

}  // namespace
