#include "util/date.h"

#include "app/etllog.h"
#include "support/free_form_dates.h"
#include "util/date_orders.h"
#include "util/iso_date_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <date/date.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Morvane::Date;

int localYear() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

int utcYear() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// The year a free-form two-digit year expands to in the current century.
int expandTwoDigits(int yy) {
    int now = localYear();
    return yy + 100 * (now / 100) - (yy > now % 100 ? 100 : 0);
}

std::string fields(Date const& d) {
    return std::to_string(d.year) + "/" + std::to_string(d.month) + "/" + std::to_string(d.day) + " " +
           std::to_string(d.hour) + ":" + std::to_string(d.minute) + ":" + std::to_string(d.second);
}

// ---- seconds, fields and text ----------------------------------------------------------------

TEST(DateSeconds, KnownInstants) {
    struct Case {
        Date date;
        std::int64_t seconds;
    };
    Case const cases[] = {
        {Date(1970, 1, 1, 0, 0, 0), 0},
        {Date(1970, 1, 2, 0, 0, 0), 86400},
        {Date(1969, 12, 31, 23, 59, 59), -1},
        {Date(2000, 2, 29, 12, 0, 0), 951825600},
        {Date(2038, 1, 19, 3, 14, 8), 2147483648LL},
        {Date(1900, 1, 1, 0, 0, 0), -2208988800LL},
        {Date(1, 1, 1, 0, 0, 0), -62135596800LL},
        // Out-of-range fields run on through the arithmetic.
        {Date(2020, 2, 30, 0, 0, 0), Date(2020, 3, 1, 0, 0, 0).getInt()},
        {Date(2020, 1, 0, 0, 0, 0), Date(2019, 12, 31, 0, 0, 0).getInt()},
        {Date(2020, 0, 1, 0, 0, 0), Date(2019, 12, 1, 0, 0, 0).getInt()},
        {Date(2020, 13, 1, 0, 0, 0), Date(2021, 1, 1, 0, 0, 0).getInt()},
        {Date(2020, 1, 15, 24, 0, 0), Date(2020, 1, 16, 0, 0, 0).getInt()},
        {Date(2020, 1, 15, -1, 0, 0), Date(2020, 1, 14, 23, 0, 0).getInt()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fields(c.date));
        EXPECT_EQ(c.date.getInt(), c.seconds);
    }
    EXPECT_TRUE(Date(2020, 2, 30, 0, 0, 0) == Date(2020, 3, 1, 0, 0, 0));
    EXPECT_TRUE(Date(2020, 1, 1, 0, 0, 0) < Date(2020, 1, 1, 0, 0, 1));
    EXPECT_FALSE(Date(2020, 1, 1, 0, 0, 1) < Date(2020, 1, 1, 0, 0, 1));
}

TEST(DateSeconds, AgreesWithTheCivilCalendarAcrossTheYearRange) {
    // Every 997th day from year -32767 to 32767, checked against an independent calendar.
    for (std::int64_t day = -12687000; day < 11248000; day += 997) {
        date::year_month_day ymd{date::sys_days{date::days{day}}};
        Date d(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               13, 45, 7);
        std::int64_t expected = day * 86400 + 13 * 3600 + 45 * 60 + 7;
        ASSERT_EQ(d.getInt(), expected) << fields(d);
        ASSERT_EQ(fields(Morvane::dateFromSeconds(expected)), fields(d));
    }
}

TEST(DateSeconds, RoundTripsAtTheExtremes) {
    Date const extremes[] = {
        Date(-32768, 1, 1, 0, 0, 0),  Date(-32768, 3, 1, 0, 0, 0),  Date(32767, 12, 31, 23, 59, 59),
        Date(1969, 12, 31, 23, 59, 59), Date(1970, 1, 1, 0, 0, 0), Date(0, 2, 29, 0, 0, 0),
        Date(-1, 12, 31, 23, 59, 59), Date(2000, 2, 29, 23, 59, 59), Date(1900, 2, 28, 0, 0, 0),
    };
    for (Date const& d : extremes) {
        SCOPED_TRACE(fields(d));
        Date back = Morvane::dateFromSeconds(d.getInt());
        EXPECT_EQ(fields(back), fields(d));
        Date viaTm(d.getTm());
        EXPECT_EQ(fields(viaTm), fields(d));
    }
    // Negative counts use floor division.
    EXPECT_EQ(Morvane::dateFromSeconds(-1).getString(), "1969-12-31 23:59:59");
    EXPECT_EQ(Morvane::dateFromSeconds(-86400).getString(), "1969-12-31 00:00:00");
    EXPECT_EQ(Morvane::dateFromSeconds(-86401).getString(), "1969-12-30 23:59:59");
    // The ends of the 64-bit count convert without overflow (the year keeps its low 24 bits).
    EXPECT_EQ(Morvane::dateFromSeconds(std::numeric_limits<std::int64_t>::min()).getString(),
              "-1142721-01-27 08:29:52");
    EXPECT_EQ(Morvane::dateFromSeconds(std::numeric_limits<std::int64_t>::max()).getString(),
              "1146660-12-04 15:30:07");
}

// The years a date holds, at both ends, through every maker of a date from numbers: the last
// moment held and the first, and one second or one year past them, which is no date rather than a
// date of a wrapped year.
TEST(HeldYears, EachMakerHoldsTheEndsAndNothingPast) {
    using Morvane::kFirstHeldSecond;
    using Morvane::kLastHeldSecond;
    EXPECT_EQ(Morvane::dateFromSeconds(kFirstHeldSecond).getString(), "-999999-01-01 00:00:00");
    EXPECT_EQ(Morvane::dateFromSeconds(kLastHeldSecond).getString(), "999999-12-31 23:59:59");
    EXPECT_EQ(Date(-999999, 1, 1, 0, 0, 0).getInt(), kFirstHeldSecond);
    EXPECT_EQ(Date(999999, 12, 31, 23, 59, 59).getInt(), kLastHeldSecond);

    struct Moment {
        char const* label;
        Date date;
        bool held;
    };
    Moment const moments[] = {
        {"the first moment", Date(-999999, 1, 1, 0, 0, 0), true},
        {"a second before it", Date(-1000000, 12, 31, 23, 59, 59), false},
        {"the last moment", Date(999999, 12, 31, 23, 59, 59), true},
        {"a second after it", Date(1000000, 1, 1, 0, 0, 0), false},
        {"a year the 16-bit year wrapped", Date(40000, 6, 1, 0, 0, 0), true},
        {"a year the 16-bit year wrapped, before the era", Date(-40000, 6, 1, 0, 0, 0), true},
        {"the last day by carried fields", Date(999999, 12, 32, 0, 0, 0), false},
    };
    for (Moment const& m : moments) {
        SCOPED_TRACE(m.label);
        std::int64_t const seconds = m.date.getInt();
        EXPECT_EQ(Morvane::secondsHoldADate(seconds), m.held);
        EXPECT_EQ(Morvane::isHeldDate(m.date), m.held);
        if (m.held) EXPECT_EQ(Morvane::dateFromSeconds(seconds).getInt(), seconds);
    }

    // Makers from a year as written: a server's calendar-time record, the JSON form, the fields of
    // ISO text and the calendar check of source cells. Before the common era only the JSON form
    // (the rule language's own date values) has a date.
    struct Maker {
        char const* label;
        std::function<bool(int)> makes;
        bool negativeYears;
    };
    auto tmOfYear = [](int year) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        return tm;
    };
    auto jsonOfYear = [](int year) {
        return boost::json::value{{"@type", "Date"}, {"year", year}, {"month", 12}, {"day", 31},
                                  {"hour", 0},       {"minute", 0},  {"second", 0}};
    };
    Maker const makers[] = {
        {"a database's calendar-time record",
         [&](int year) { return Morvane::calendarDateOf(tmOfYear(year)).has_value(); }, false},
        {"the JSON form",
         [&](int year) {
             try {
                 return boost::json::value_to<Date>(jsonOfYear(year)).year == year;
             } catch (std::out_of_range const&) {
                 return false;
             }
         },
         true},
        {"the fields of ISO text",
         [](int year) {
             Morvane::IsoDateFields f;
             f.year = year;
             f.month = 12;
             f.day = 31;
             return f.date().has_value();
         },
         true},
        {"a calendar date", [](int year) { return Morvane::isCalendarDate(Date(year, 12, 31, 0, 0, 0)); }, false},
    };
    struct Year {
        int year;
        bool held;
    };
    Year const years[] = {{999999, true}, {1000000, false}, {-999999, true}, {-1000000, false},
                          {9999, true},   {40000, true},    {8388607, false}, {-8388608, false}};
    for (Maker const& maker : makers) {
        for (Year const& y : years) {
            SCOPED_TRACE(std::string(maker.label) + ", the year " + std::to_string(y.year));
            EXPECT_EQ(maker.makes(y.year), y.held && (maker.negativeYears || y.year >= 0));
        }
    }
}

TEST(DateText, ZeroPaddedFields) {
    struct Case {
        Date date;
        char const* text;
    };
    Case const cases[] = {
        {Date(5, 1, 2, 3, 4, 5), "0005-01-02 03:04:05"},
        {Date(2020, 12, 31, 23, 59, 59), "2020-12-31 23:59:59"},
        {Date(0, 0, 0, 0, 0, 0), "0000-00-00 00:00:00"},
        {Date(12345, 1, 1, 0, 0, 0), "12345-01-01 00:00:00"},
        {Date(2020, 200, 1, 0, 0, 0), "2020-200-01 00:00:00"},
        // A year before the common era keeps its sign before four digits at least, as ISO 8601 writes it.
        {Date(-1, 1, 1, 0, 0, 0), "-0001-01-01 00:00:00"},
        {Date(-37980, 12, 31, 0, 0, 0), "-37980-12-31 00:00:00"},
        {Date(999999, 12, 31, 23, 59, 59), "999999-12-31 23:59:59"},
        {Date(-999999, 1, 1, 0, 0, 0), "-999999-01-01 00:00:00"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.date.getString(), c.text);
        char buf[Date::maxStringLength];
        EXPECT_EQ(std::string(buf, c.date.writeString(buf)), c.text);
    }
}

TEST(DateConstruction, FieldsAreTruncatedNotChecked) {
    static_assert(sizeof(Date) == 8, "a date stays as small as before its year was widened");
    Date d(9000000, 257, 300, 200, 61, 99);
    EXPECT_EQ(d.year, 9000000 - (1 << 24));  // 24 bits
    EXPECT_EQ(Date(-999999, 1, 1, 0, 0, 0).year, -999999);
    EXPECT_EQ(Date(70000, 1, 1, 0, 0, 0).year, 70000);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 44);
    EXPECT_EQ(d.hour, static_cast<std::int8_t>(200));
    EXPECT_EQ(d.minute, 61);
    EXPECT_EQ(d.second, 99);
}

TEST(DateConstruction, CalendarTimeRecord) {
    std::tm tm{};
    tm.tm_year = 120;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    Date d(tm);
    EXPECT_EQ(d.getString(), "2020-01-15 10:30:05");
    std::tm back = d.getTm();
    EXPECT_EQ(back.tm_year, 120);
    EXPECT_EQ(back.tm_mon, 0);
    EXPECT_EQ(back.tm_mday, 15);
    EXPECT_EQ(back.tm_hour, 10);
    EXPECT_EQ(back.tm_min, 30);
    EXPECT_EQ(back.tm_sec, 5);
    EXPECT_EQ(back.tm_wday, -1);
    EXPECT_EQ(back.tm_yday, -1);
    EXPECT_EQ(back.tm_isdst, -1);
    EXPECT_EQ(back.tm_gmtoff, 0);
    EXPECT_EQ(back.tm_zone, nullptr);
}

TEST(DateConstruction, FromTimepointFloorsToSeconds) {
    using namespace std::chrono;
    EXPECT_EQ(Morvane::dateFromTimepoint(sys_time<nanoseconds>(nanoseconds(1'500'000'000))).getString(),
              "1970-01-01 00:00:01");
    EXPECT_EQ(Morvane::dateFromTimepoint(sys_time<nanoseconds>(nanoseconds(-1))).getString(),
              "1969-12-31 23:59:59");
}

// ---- JSON ------------------------------------------------------------------------------------

TEST(DateJson, WritesTypedObjectInKeyOrderAndReadsItBack) {
    Date d(2020, 1, 15, 10, 30, 5);
    boost::json::value jv = boost::json::value_from(d);
    EXPECT_EQ(boost::json::serialize(jv),
              R"({"@type":"Date","year":2020,"month":1,"day":15,"hour":10,"minute":30,"second":5})");
    for (Date const& x : {d, Date(-32768, 12, 31, 23, 59, 59), Date(0, 0, 0, 0, 0, 0)}) {
        EXPECT_EQ(fields(boost::json::value_to<Date>(boost::json::value_from(x))), fields(x));
    }
}

TEST(DateJson, RejectsOtherTypesAndMalformedObjects) {
    boost::json::value wrongType = boost::json::parse(R"({"@type":"Regex","year":2020})");
    try {
        (void)boost::json::value_to<Date>(wrongType);
        FAIL() << "no error";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "Object is `Regex' expected `Date'");
    }
    char const* malformed[] = {
        R"({"year":2020,"month":1,"day":1,"hour":0,"minute":0,"second":0})",
        R"({"@type":"Date","month":1,"day":1,"hour":0,"minute":0,"second":0})",
        R"({"@type":"Date","year":"2020","month":1,"day":1,"hour":0,"minute":0,"second":0})",
        R"({"@type":"Date","year":2020.0,"month":1,"day":1,"hour":0,"minute":0,"second":0})",
        R"({"@type":"Date","year":2020,"month":1,"day":1,"hour":0,"minute":0})",
        R"([1,2])",
    };
    for (char const* json : malformed) {
        SCOPED_TRACE(json);
        EXPECT_ANY_THROW((void)boost::json::value_to<Date>(boost::json::parse(json)));
    }
}

// ---- free-form text --------------------------------------------------------------------------

TEST(DetermineDate, Table) {
    struct Case {
        char const* text;
        int year, month, day, hour, minute, second;
    };
    Case const cases[] = {
        {"2020-01-15", 2020, 1, 15, 0, 0, 0},
        {"15/01/2020", 2020, 1, 15, 0, 0, 0},
        {"01/02/2020", 2020, 2, 1, 0, 0, 0},
        {"2020/01/02", 2020, 1, 2, 0, 0, 0},
        {"Jan 15 2020", 2020, 1, 15, 0, 0, 0},
        {"March 5, 2020", 2020, 3, 5, 0, 0, 0},
        {"2020-01-15T10:30:00", 2020, 1, 15, 10, 30, 0},
        {"15 January 2020 10:30 PM", 2020, 1, 15, 22, 30, 0},
        {"15 Aug 2020", 2020, 8, 15, 0, 0, 0},
        {"01/15/99", 1999, 1, 15, 0, 0, 0},
        {"15/01/20", 0, 0, 0, 0, 0, 0},
        {"10:30", 0, 0, 0, 10, 30, 0},
        {"", 0, 0, 0, 0, 0, 0},
        {"2020-01-15 10:30:45", 2020, 1, 15, 10, 30, 45},
        {"2020-01-15 10:30:45.123", 2020, 1, 15, 10, 30, 45},
        {"Sept 3 2021", 2021, 9, 3, 0, 0, 0},
        {"DECADE 3 2021", 2021, 12, 3, 0, 0, 0},
        {"1 2 3 2020", 0, 0, 0, 0, 0, 0},
        {"2020-01-15 12:30 PM", 2020, 1, 15, 12, 30, 0},
        {"2020-01-15 12:30 AM", 2020, 1, 15, 0, 30, 0},
        {"2020-01-15 12:30:10 am", 2020, 1, 15, 0, 30, 10},
        {"2020-01-15 01:05 p", 2020, 1, 15, 13, 5, 0},
        {"2020-01-15 11:05 PM", 2020, 1, 15, 23, 5, 0},
        {"2020-01-15 13:05 PM", 2020, 1, 15, 13, 5, 0},
        {"2020-01-15 9:05 AM", 2020, 1, 15, 9, 5, 0},
        {"2020-01-15 1:2:3:4", 0, 0, 0, 0, 0, 0},
        {"2020-01-15 99999999999:30", 0, 0, 0, 0, 0, 0},
        {"2020\xc3\xa9" "01 15", 2020, 1, 15, 0, 0, 0},
        {"31.12.2019", 2019, 12, 31, 0, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fields(determineDate(c.text)), fields(Date(c.year, c.month, c.day, c.hour, c.minute, c.second)));
    }
}

TEST(DetermineDate, TwoDigitYearsFollowTheCurrentCentury) {
    struct Case {
        char const* text;
        int twoDigitYear, month, day;
    };
    Case const cases[] = {
        {"5 Mar 20", 20, 3, 5},
        {"01/15/99", 99, 1, 15},
        {"15.01.70", 70, 1, 15},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fields(determineDate(c.text)), fields(Date(expandTwoDigits(c.twoDigitYear), c.month, c.day, 0, 0, 0)));
    }
    // No date part at all, or no year: nothing is expanded.
    EXPECT_EQ(determineDate("10:30").year, 0);
    EXPECT_EQ(fields(determineDate("Jan 15")), fields(Date()));
}

// A text that starts with its year reads year, month, day. A day in the month's place fits no order
// and is no date (every date part 0, which readers of cells take as unreadable), never the day and
// month swapped; and a year written with four digits is the year written, however small.
TEST(DetermineDate, YearFirstTextsReadInThatOrderOrNotAtAll) {
    struct Case {
        char const* text;
        int year, month, day, hour;
        bool calendarDate;
    };
    Case const cases[] = {
        {"2023-01-15", 2023, 1, 15, 0, true},
        {"2023-13-01", 0, 0, 0, 0, false},
        {"2023/13/01", 0, 0, 0, 0, false},
        {"2023-13-01 10:00:00", 0, 0, 0, 10, false},
        {"2023-13-13", 0, 0, 0, 0, false},
        {"2023-02-30", 2023, 2, 30, 0, false},
        {"2024-02-29", 2024, 2, 29, 0, true},
        {"0001-01-01", 1, 1, 1, 0, true},
        {"0001-01-01 10:00:00", 1, 1, 1, 10, true},
        {"0099-12-31", 99, 12, 31, 0, true},
        {"0000-06-15", 0, 6, 15, 0, true},
        {"15/01/0001", 1, 1, 15, 0, true},
        // Not year-first: a day before the month is the usual order there.
        {"15/01/2023", 2023, 1, 15, 0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Date const d = determineDate(c.text);
        EXPECT_EQ(fields(d), fields(Date(c.year, c.month, c.day, c.hour, 0, 0)));
        EXPECT_EQ(Morvane::isCalendarDate(d), c.calendarDate);
    }
}

// The plain-form shortcut either reads a text exactly as determineDate does or declines it: over
// every field at and beyond its limits (four-digit years below 100, month 0 and 13, day 0, 32 and 99, times past 23:59:59) and near-miss shapes.
TEST(DetermineDate, IsoShortcutAgreesOrDeclines) {
    char const* years[] = {"0000", "0050", "0099", "0100", "1970", "2020", "9999"};
    char const* months[] = {"00", "01", "09", "12", "13", "31", "99"};
    char const* days[] = {"00", "01", "12", "13", "28", "31", "32", "99"};
    char const* times[] = {"", " 00:00:00", " 23:59:59", " 12:30:45", " 24:60:61", " 99:99:99"};
    int accepted = 0;
    for (char const* y : years)
        for (char const* m : months)
            for (char const* d : days)
                for (char const* t : times) {
                    std::string text = std::string(y) + "-" + m + "-" + d + t;
                    SCOPED_TRACE(text);
                    Date shortcut;
                    if (!determineIsoDate(text, shortcut)) continue;
                    ++accepted;
                    EXPECT_EQ(fields(shortcut), fields(determineDate(text)));
                    EXPECT_EQ(shortcut.getInt(), determineDate(text).getInt());
                }
    // Every year with a month of 1-12 and a day of 1-31 is taken.
    EXPECT_EQ(accepted, 7 * 3 * 5 * 6);
    char const* declined[] = {"2020/01/15", "2020-1-15", " 2020-01-15", "20200115", "2020-0a-15", "+020-01-15",
                              "2020-01-15x10:30:45", "2020-01-15T10:30:45+02:00:00"};
    for (char const* text : declined) {
        Date d;
        EXPECT_FALSE(determineIsoDate(text, d)) << text;
    }
}

// ISO 8601's other forms read alike wherever date text is read (a source cell, AsDate(), the text a
// target's date column takes): the T, a fraction of a second dropped, a Z or an offset ignored and
// the time taken as written, and a date with a zone but no time at 00:00.
TEST(DetermineDate, Iso8601FormsReadAsTheirDateAndTime) {
    struct Case {
        char const* text;
        char const* read;
    } const cases[] = {
        {"2020-01-15T10:30:45", "2020-01-15 10:30:45"},
        {"2020-01-15T10:30:45Z", "2020-01-15 10:30:45"},
        {"2020-01-15 10:30:45.250", "2020-01-15 10:30:45"},
        {"2020-01-15T10:30:45.999+02:00", "2020-01-15 10:30:45"},
        {"2020-01-15T10:30:45-0530", "2020-01-15 10:30:45"},
        {"2020-01-15T23:59+01", "2020-01-15 23:59:00"},
        {"2020-01-15 10:30", "2020-01-15 10:30:00"},
        {"2020-01-15T10:30:45,5", "2020-01-15 10:30:45"},
        {"2020-01-15t10:30:45z", "2020-01-15 10:30:45"},
        {"2020-01-15T10:30:45.Z", "2020-01-15 10:30:45"},
        {"2020-01-15 10:30:45 UTC", "2020-01-15 10:30:45"},
        {"2020-01-15 10:30:45 +02:00", "2020-01-15 10:30:45"},
        {"2020-01-15Z", "2020-01-15 00:00:00"},
        // An offset after a date alone is no time of day.
        {"2020-01-15-05:00", "2020-01-15 00:00:00"},
        {"2020-01-15+02:00", "2020-01-15 00:00:00"},
        {"2020-01-15 +02:00", "2020-01-15 00:00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Date shortcut;
        ASSERT_TRUE(determineIsoDate(c.text, shortcut));
        EXPECT_EQ(shortcut.getString(), c.read);
        EXPECT_EQ(determineDate(c.text).getString(), c.read);
        EXPECT_TRUE(Morvane::isCalendarDate(shortcut));
    }
}

// Date text as a value (a date cell, AsDate(), a date literal): the date the text
// says, or none. Free-form text reads as determineDate reads it only when every part of it takes a
// place in the date; anything more, a form the reading does not know, or a text without a year gives
// nothing, never a day or a time the text does not say.
TEST(ReadDateText, GivesTheDateTheTextSaysOrNone) {
    struct Case {
        std::string text;
        char const* read;  // null: no date
    } const cases[] = {
        // ISO 8601, as a date column reads it.
        {"2020-01-05", "2020-01-05 00:00:00"},
        {"2020-01-05T10:30:00.250+02:00", "2020-01-05 10:30:00"},
        {"2020-01-05 +02:00", "2020-01-05 00:00:00"},
        {"2020-01-05-05:00", "2020-01-05 00:00:00"},
        // Free-form texts that name one date and time.
        {"05/01/2020", "2020-01-05 00:00:00"},
        {"2020/01/02", "2020-01-02 00:00:00"},
        {"31.12.2019", "2019-12-31 00:00:00"},
        {"Jan 5 2020", "2020-01-05 00:00:00"},
        {"Jan. 5, 2020", "2020-01-05 00:00:00"},
        {"March 5, 2020", "2020-03-05 00:00:00"},
        {"5 April 2020", "2020-04-05 00:00:00"},
        {"Sept 3 2021", "2021-09-03 00:00:00"},
        {"5-JAN-2020", "2020-01-05 00:00:00"},
        {"15 January 2020 10:30 PM", "2020-01-15 22:30:00"},
        {"2020-1-5 12:30 AM", "2020-01-05 00:30:00"},
        {"2020-1-5 12:30:10 pm", "2020-01-05 12:30:10"},
        {"2020-1-5T10:30", "2020-01-05 10:30:00"},
        {"Jan 5 2020 10:30:45.123", "2020-01-05 10:30:45"},
        {"Jan 5, 2020, 10:30", "2020-01-05 10:30:00"},
        {"  2020-01-05 ", "2020-01-05 00:00:00"},
        {"01/15/99", "1999-01-15 00:00:00"},
        // A zone, an offset or a word after free-form text: the offset is no time, the word no month
        // (more in the table of every path, ColumnHold's).
        {"2020-1-5-05:00", nullptr},
        {"2020-1-5 10:30 CET", nullptr},
        {"Decade 3 2021", nullptr},
        {"Monday, January 6, 2020", nullptr},
        {"January 5th, 2020", nullptr},
        {"today", nullptr},
        // ISO week and ordinal dates are no form the reading knows.
        {"2021W011", nullptr},
        {"2020-060", nullptr},
        // Numbers left over, two of a part, no year, a time it cannot place.
        {"Jan 15 2020 5", nullptr},
        {"2020 2021 Jan 15", nullptr},
        {"Jan Feb 2020", nullptr},
        {"1 2 3 2020", nullptr},
        {"20200115", nullptr},
        {"Jan 15", nullptr},
        {"10:30", nullptr},
        {"Jan 5 2020 10:30 5", nullptr},
        {"Jan 5 2020 10:30:00:00", nullptr},
        {"Jan 5 2020 10:", nullptr},
        {"Jan 5 2020 T", nullptr},
        {"2020-1-5 13:05 PM", nullptr},
        {"2020-1-5 0:30 AM", nullptr},
        {"2020-1-5 PM", nullptr},
        // No day of the calendar, no year of the common era, another script.
        {"2023-02-30", nullptr},
        {"30/02/2023", nullptr},
        {"2023-13-01", nullptr},
        {"-0044-03-15", nullptr},
        {"2020\xc3\xa9" "01 15", nullptr},
        {std::string("2020-01-05\0", 11), nullptr},
        {"", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Date> const read = Morvane::readDateText(c.text);
        ASSERT_EQ(read.has_value(), c.read != nullptr);
        if (!read) continue;
        EXPECT_EQ(read->getString(), c.read);
        // A text it reads, it reads as determineDate does.
        EXPECT_EQ(fields(*read), fields(determineDate(c.text)));
    }
}

// Each text of the table is read in the one order it fits, or is no date (two orders fit, or none:
// a middle number above 31 stands in no order's place), by determineDate as by readDateText. (The
// same table runs through a run's date cells and AsDate(), a date literal and a derived table's
// cells.)
TEST(ReadDateText, EachTextIsReadInTheOneOrderItFitsOrIsNoDate) {
    for (morvane_test::FreeFormDate const& c : morvane_test::freeFormDates()) {
        SCOPED_TRACE(c.text);
        std::optional<Date> const read = Morvane::readDateText(c.text);
        ASSERT_EQ(read.has_value(), c.isDate());
        if (!read) {
            EXPECT_FALSE(Morvane::isCalendarDate(determineDate(c.text)));
            continue;
        }
        EXPECT_EQ(read->getString(), c.read());
        EXPECT_EQ(fields(*read), fields(determineDate(c.text)));
    }
}

// The table's groups are the reading's orders, each with rows, in the reading's list.
TEST(ReadDateText, TheDateTableHasRowsInEveryOrder) {
    std::vector<std::string_view> grouped;
    for (morvane_test::FreeFormDateGroup const& group : morvane_test::freeFormDateGroups()) {
        EXPECT_FALSE(group.rows.empty()) << group.order;
        if (!group.order.empty()) grouped.push_back(group.order);
    }
    std::vector<std::string_view> orders;
    for (Morvane::DateOrder const& order : Morvane::freeFormDateOrders) orders.push_back(order.name);
    EXPECT_EQ(grouped, orders);
}

// Three numbers of one or two digits, over every size each can have in each place and with each
// separator: read only in the order day, month, year; month, day, year with a day above 12; or
// year, month, day; read when exactly one of them fits and the date is a day of the calendar; no
// date when two fit, or none (a middle number above 31 in particular, whatever the others).
TEST(ReadDateText, NumbersAloneAreReadOnlyInTheOrdersOfTheText) {
    int const values[] = {0, 1, 2, 9, 10, 12, 13, 15, 24, 28, 29, 30, 31, 32, 41, 45, 59, 69, 70, 99};
    auto twoDigits = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    auto inRange = [](int v, int from, int to) { return v >= from && v <= to; };
    for (char const* separator : {"/", "-", ".", " "})
        for (int a : values)
            for (int b : values)
                for (int c : values) {
                    std::string const text = twoDigits(a) + separator + twoDigits(b) + separator + twoDigits(c);
                    SCOPED_TRACE(text);
                    bool const dayFirst = inRange(a, 1, 31) && inRange(b, 1, 12);
                    bool const monthFirst = inRange(a, 1, 12) && inRange(b, 13, 31);
                    bool const yearFirst = inRange(b, 1, 12) && inRange(c, 1, 31);
                    std::optional<Date> const read = Morvane::readDateText(text);
                    if (dayFirst + monthFirst + yearFirst != 1) {
                        EXPECT_FALSE(read.has_value());
                        EXPECT_FALSE(Morvane::isCalendarDate(determineDate(text)));
                        continue;
                    }
                    Date const want = dayFirst     ? Date(expandTwoDigits(c), b, a, 0, 0, 0)
                                      : monthFirst ? Date(expandTwoDigits(c), a, b, 0, 0, 0)
                                                   : Date(expandTwoDigits(a), b, c, 0, 0, 0);
                    ASSERT_EQ(read.has_value(), Morvane::isCalendarDate(want));
                    if (read) {
                        EXPECT_EQ(fields(*read), fields(want));
                    }
                }
}

// ---- explicit formats ------------------------------------------------------------------------

// Collects what the main logger writes while a test runs.
class LogCapture {
public:
    LogCapture() {
        logger_ = spdlog::get(etllog::kMainLoggerName);
        if (!logger_) {
            logger_ = std::make_shared<spdlog::logger>(etllog::kMainLoggerName);
            spdlog::register_logger(logger_);
            created_ = true;
        }
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        if (created_) {
            etllog::reset();
            spdlog::drop(etllog::kMainLoggerName);
        }
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    bool created_ = false;
};

TEST(DateFromFormat, Table) {
    struct Case {
        char const* format;
        char const* text;
        char const* expected;
    };
    Case const cases[] = {
        {"%Y-%m-%d", "2020-01-15", "2020-01-15 00:00:00"},
        {"%Y-%m-%d", "2020-01-15 10:00", "2020-01-15 00:00:00"},
        {"%Y-%m-%d", "2020-1-5", "2020-01-05 00:00:00"},
        {"%Y-%m-%d %H:%M:%S", "2020-01-15 10:30:59", "2020-01-15 10:30:59"},
        {"%Y-%m-%d %H:%M:%S", "2020-01-15 10:30:60", "1970-01-01 00:00:00"},
        {"%Y-%m-%d %H:%M", "2020-01-15 24:00", "1970-01-01 00:00:00"},
        {"%Y-%m-%d", "2020-02-30", "1970-01-01 00:00:00"},
        {"%Y-%m-%d", "2019-02-29", "1970-01-01 00:00:00"},
        {"%Y-%m-%d", " 2020-01-15", "1970-01-01 00:00:00"},
        {"%Y %m %d", "2020   01\t15", "2020-01-15 00:00:00"},
        {"%Y %m %d", "20200115", "2020-01-15 00:00:00"},
        {"%Y%m%d", "20200115", "2020-01-15 00:00:00"},
        {"%F %T", "2020-01-15 10:30:00", "2020-01-15 10:30:00"},
        {"%F %R", "1999-12-31 23:59", "1999-12-31 23:59:00"},
        {"%D", "01/15/20", "2020-01-15 00:00:00"},
        {"%Y-%j", "2020-060", "2020-02-29 00:00:00"},
        {"%Y-%j", "2019-366", "1970-01-01 00:00:00"},
        {"%d %b %Y", "15 aug 2020", "2020-08-15 00:00:00"},
        {"%d %B %Y", "15 AUGUST 2020", "2020-08-15 00:00:00"},
        {"%B %d, %Y", "September 3, 2021", "2021-09-03 00:00:00"},
        {"%Y-%m-%d %I:%M %p", "2020-01-15 12:30 PM", "2020-01-15 12:30:00"},
        {"%Y-%m-%d %I:%M %p", "2020-01-15 12:30 AM", "2020-01-15 00:30:00"},
        {"%Y-%m-%d %I:%M %p", "2020-01-15 01:15 pm", "2020-01-15 13:15:00"},
        {"%Y-%m-%d %I:%M", "2020-01-15 01:15", "1970-01-01 00:00:00"},
        {"%Y-%m-%d %I:%M %p", "2020-01-15 13:15 PM", "1970-01-01 00:00:00"},
        {"%Y-%m-%dT%H:%M:%S%z", "2020-01-15T10:30:00+0200", "2020-01-15 08:30:00"},
        {"%Y-%m-%dT%H:%M:%S%z", "2020-01-15T10:30:00-0130", "2020-01-15 12:00:00"},
        {"%Y-%m-%dT%H:%M:%S%z", "2020-01-15T00:30:00+01", "2020-01-14 23:30:00"},
        {"%Y%%%m%%%d", "2020%01%15", "2020-01-15 00:00:00"},
        {"%Y-%m-%d", "1969-12-31", "1969-12-31 00:00:00"},
        // Before the common era: no date the system holds.
        {"%Y-%m-%d", "-0044-03-15", "1970-01-01 00:00:00"},
        {"%Y-%m-%d %Y", "2020-01-15 2021", "1970-01-01 00:00:00"},
        {"%Y-%m-%d %Q", "2020-01-15 x", "1970-01-01 00:00:00"},
        {"%Y", "2020", "1970-01-01 00:00:00"},
        {"%Y-%m-%d", "", "1970-01-01 00:00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " on " + c.text);
        EXPECT_EQ(Date::dateFromFormat(c.format, c.text).getString(), c.expected);
    }
}

TEST(DateFromFormat, TwoDigitYearsAfterTheCurrentYearMoveBackACentury) {
    int now = utcYear();
    for (int yy : {0, 30, 68, 69, 99}) {
        int parsedYear = yy >= 69 ? 1900 + yy : 2000 + yy;
        int expected = parsedYear > now ? parsedYear - 100 : parsedYear;
        char text[16];
        std::snprintf(text, sizeof text, "01/02/%02d", yy);
        Date d = Date::dateFromFormat("%d/%m/%y", text);
        EXPECT_EQ(fields(d), fields(Date(expected, 2, 1, 0, 0, 0))) << text;
    }
    // Only the year moves; the rest of the date stays.
    Date leap = Date::dateFromFormat("%y-%m-%d %H:%M", "96-02-29 13:14");
    EXPECT_EQ(leap.getString(), "1996-02-29 13:14:00");
}

TEST(DateFromFormat, AgreesWithTheReferenceParserOnRandomTexts) {
    // The reference is the calendar library's parser, for formats without AM/PM (which it cannot
    // read with this standard library).
    char const* formats[] = {"%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%d/%m/%Y", "%m/%d/%y", "%Y%m%d%H%M%S",
                             "%F %T",    "%Y-%j",             "%D %R",    "%Y-%m-%dT%H:%M:%S%z", "%d.%m.%Y %H"};
    std::mt19937 rng(12345);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto number = [&](int lo, int hi, bool pad) {
        int v = pick(lo, hi);
        std::string s = std::to_string(v);
        if (pad && s.size() < 2) s = "0" + s;
        return s;
    };
    for (char const* format : formats) {
        for (int i = 0; i < 3000; ++i) {
            std::string text;
            bool signedYear = false;  // a year before the common era, which the system refuses
            for (char const* f = format; *f; ++f) {
                if (*f != '%') {
                    text += pick(0, 40) == 0 ? '#' : *f;
                    continue;
                }
                bool pad = pick(0, 1) == 1;
                switch (*++f) {
                    case 'Y': {
                        std::string const year = number(-50, 2999, false);
                        signedYear = signedYear || year[0] == '-';
                        text += year;
                        break;
                    }
                    case 'y': text += number(0, 99, pad); break;
                    case 'm': text += number(0, 13, pad); break;
                    case 'd': text += number(0, 32, pad); break;
                    case 'H': text += number(0, 24, pad); break;
                    case 'M': text += number(0, 60, pad); break;
                    case 'S': text += number(0, 61, pad); break;
                    case 'j': text += number(1, 365, false); break;
                    case 'F': text += number(1, 2999, false) + "-" + number(0, 13, pad) + "-" + number(0, 32, pad); break;
                    case 'T': text += number(0, 24, pad) + ":" + number(0, 60, pad) + ":" + number(0, 60, pad); break;
                    case 'R': text += number(0, 24, pad) + ":" + number(0, 60, pad); break;
                    case 'D': text += number(0, 13, pad) + "/" + number(0, 32, pad) + "/" + number(0, 99, true); break;
                    // Only "+": the reference negates an unset offset (undefined behaviour) on a failed "-".
                    case 'z': text += "+" + number(0, 14, true) + (pick(0, 1) ? number(0, 59, true) : ""); break;
                }
            }
            if (pick(0, 5) == 0) text.resize(static_cast<std::size_t>(pick(0, static_cast<int>(text.size()))));

            std::istringstream in(text);
            date::sys_seconds tp{};
            in >> date::parse(format, tp);
            std::int64_t reference = in.fail() || signedYear ? 0 : tp.time_since_epoch().count();
            Date expected = Morvane::dateFromSeconds(reference);
            if (std::string(format).find("%y") != std::string::npos && expected.year > utcYear()) {
                expected.year = static_cast<std::int16_t>(expected.year - 100);
            }
            ASSERT_EQ(Date::dateFromFormat(format, text.c_str()).getString(), expected.getString())
                << format << " on \"" << text << "\"";
        }
    }
}

TEST(DateFromFormat, WarnsOncePerFormatAndKind) {
    LogCapture capture;
    // Formats of their own: the warned set lives as long as the process.
    for (int i = 0; i < 50; ++i) Date::dateFromFormat("%Y|once", (std::to_string(2000 + i) + "|once").c_str());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Date::dateFromFormat("no specifiers", "whatever").getInt(), 0);
    // A good value with a format that already warned stays silent.
    Date::dateFromFormat("%Y|once", "1999|once");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "warning|Failed to parse a date with format `%Y|once' (first offending value: `2000|once'). chrono requires "
              "enough specifiers to build a complete date \u2014 a year alone is not enough. Affected values fall "
              "back to 1970-01-01.");
    EXPECT_EQ(lines[1],
              "warning|Date format `no specifiers' contains no strftime field specifiers (%Y, %m, %d, ...), so it "
              "matches only the literal text `no specifiers'. Every value parsed with it will fall back to "
              "1970-01-01. Did you mean a %-style format such as `%Y-%m-%d'?");
    EXPECT_EQ(lines[2],
              "warning|Failed to parse a date with format `no specifiers' (first offending value: `whatever'). "
              "chrono requires enough specifiers to build a complete date \u2014 a year alone is not enough. "
              "Affected values fall back to 1970-01-01.");
}

TEST(DateFromFormat, BracesInTextsAreLoggedLiterally) {
    LogCapture capture;
    Date::dateFromFormat("{}%Y {0}", "{not a date}");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("`{}%Y {0}' (first offending value: `{not a date}')"), std::string::npos) << lines[0];
}

TEST(DateFromFormat, NullArgumentsCountAsEmptyText) {
    EXPECT_EQ(Date::dateFromFormat("%Y-%m-%d", nullptr).getInt(), 0);
    EXPECT_EQ(Date::dateFromFormat(nullptr, "2020-01-01").getInt(), 0);
}

}  // namespace
