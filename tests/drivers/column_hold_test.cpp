// What a database column holds where its catalogue says more than the CDM schema: a VARCHAR widened
// (by `guarantee_length' or by hand) or narrowed, a text type, and a DECIMAL of fixed digits such as
// MariaDB's NUMERIC, which holds a number only when it reads back equal; date text in a date column
// against the date a cell reads; and how a refusal shows the text it refused.
#include "drivers/column_hold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/date.h"
#include "util/utf8_text.h"

namespace {

using columnhold::Fit;
using columnhold::Hold;
using columnhold::Kind;
using columnhold::TargetColumn;

TEST(ColumnHold, TheTargetsCatalogueSaysWhatACdmColumnHolds) {
    Hold const varchar50{Kind::Text, 50};
    Hold const numeric{Kind::Numeric, 0};
    struct Case {
        char const* what;
        Hold schema;
        TargetColumn column;
        int maxLength;
        int precision;
        int scale;
        bool onTarget;
    } const cases[] = {
        {"a VARCHAR as the schema has it", varchar50, {"c", "character varying", 50}, 50, 0, 0, false},
        {"a VARCHAR widened", varchar50, {"c", "character varying", 100}, 100, 0, 0, true},
        {"a VARCHAR narrowed by hand", varchar50, {"c", "varchar", 20}, 20, 0, 0, true},
        {"SQL Server's NVARCHAR", varchar50, {"c", "nvarchar", 80}, 80, 0, 0, true},
        {"a text type", varchar50, {"c", "text", -1}, 0, 0, 0, true},
        {"MariaDB's TEXT, its length in bytes", varchar50, {"c", "TEXT", 65535}, 0, 0, 0, true},
        {"SQL Server's VARCHAR(MAX)", varchar50, {"c", "varchar", -1}, 0, 0, 0, true},
        {"a type of another kind keeps the schema's", varchar50, {"c", "integer", -1, 32, 0}, 50, 0, 0, false},
        {"PostgreSQL's NUMERIC without digits", numeric, {"c", "numeric", -1, -1, -1}, 0, 0, 0, false},
        {"MariaDB's NUMERIC", numeric, {"c", "decimal", -1, 50, 20}, 0, 50, 20, true},
        {"a DECIMAL a site made", numeric, {"c", "NUMERIC", -1, 10, 2}, 0, 10, 2, true},
        {"SQL Server's FLOAT", numeric, {"c", "float", -1, 53, -1}, 0, 0, 0, false},
        {"PostgreSQL's double precision", numeric, {"c", "double precision", -1, 53, -1}, 0, 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Hold const hold = columnhold::onTarget(c.schema, c.column);
        EXPECT_EQ(hold.kind, c.schema.kind);
        EXPECT_EQ(hold.maxLength, c.maxLength);
        EXPECT_EQ(hold.precision, c.precision);
        EXPECT_EQ(hold.scale, c.scale);
        EXPECT_EQ(hold.onTarget, c.onTarget);
    }
}

// MariaDB's NUMERIC, DECIMAL(50,20): 30 digits before the point and 20 after. A float counts by its
// shortest text that reads back as the same double, so 0.1 is held and 1e-25 is refused, never
// stored as 0.
TEST(ColumnHold, ADecimalColumnHoldsOnlyNumbersOfItsDigits) {
    Hold const decimal{Kind::Numeric, 0, 50, 20, true};
    struct Case {
        char const* what;
        Value value;
        bool held;
    } const cases[] = {
        {"a float of one digit after the point", Value(0.1), true},
        {"a float needing 17 digits", Value(0.1 + 0.2), true},
        {"a float of 20 digits after the point", Value(1e-20), true},
        {"a float of 21 digits after the point", Value(1.234567e-15), false},
        {"a float far below one", Value(1e-25), false},
        {"a float near the smallest double", Value(1.5e-300), false},
        {"a negative float of 30 digits", Value(-9.99e29), true},
        {"a float of 31 digits", Value(1e30), false},
        {"a float of 30 digits written with 17", Value(1.2345678901234568e29), true},
        {"a whole float", Value(42.0), true},
        {"BIGINT's largest", Value(9223372036854775807LL), true},
        {"text of 30 digits", Value("123456789012345678901234567890"), true},
        {"text of 31 digits", Value("1234567890123456789012345678901"), false},
        {"text of 31 digits, a leading zero", Value("0123456789012345678901234567890"), true},
        {"text of 20 digits after the point", Value("0.12345678901234567890"), true},
        {"text of 21 digits after the point", Value("0.123456789012345678901"), false},
        {"text whose trailing zeros need no place", Value(" -1.500000000000000000000000 "), true},
        {"text with an exponent", Value("12.5e-19"), true},
        {"text with an exponent, one digit too many", Value("12.5e-20"), false},
        {"text of zero", Value("0.000000000000000000000000000"), true},
        {"text beyond the range of a double", Value("1e131072"), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Value converted;
        EXPECT_EQ(columnhold::decide(decimal, c.value, converted) != Fit::Refused, c.held);
        // The quick test never keeps what the decision refuses.
        if (!c.held) {
            EXPECT_FALSE(columnhold::plainlyHeld(decimal, c.value));
        }
    }
    EXPECT_EQ(columnhold::refusal(decimal, Value(1e-25), "value_as_number", "observation"),
              "The column `value_as_number' of table `observation' holds numbers of up to 30 digits before the "
              "decimal point and 20 after (DECIMAL(50,20) on the target) and the row has the float 1e-25");
    EXPECT_EQ(columnhold::refusal(Hold{Kind::Text, 100, 0, 0, true}, Value("abc"), "c", "t"),
              "The column `c' of table `t' holds texts of up to 100 characters (VARCHAR(100) on the target) and the "
              "row has the text \"abc\" of 3 characters");
}

// Date text meets one fate wherever it is read: a date column (the text of a source field or of
// SetValue) takes it as the date that a date cell and AsDate() read from it, or refuses what they
// leave without a date. Free-form text that is no ISO 8601 form is read by a cell and AsDate()
// alone: a date column refuses it rather than guess what a server would make of it.
TEST(ColumnHold, DateTextReadsAsTheSameDateInAColumnAsInACellOrIsRefused) {
    struct Case {
        char const* text;
        char const* date;            // what every path reads; null: no date
        bool freeForm = false;       // read by a cell and AsDate() only
    } const cases[] = {
        {"2020-01-05", "2020-01-05 00:00:00"},
        {"2020-01-05 10:30:00", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00.250Z", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00+02:00", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00,5", "2020-01-05 10:30:00"},
        {"2020-01-05t10:30:00z", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00 UTC", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00.Z", "2020-01-05 10:30:00"},
        {"2020-01-05 10:30:00 -05:00", "2020-01-05 10:30:00"},
        {"2020-01-05Z", "2020-01-05 00:00:00"},
        {"2020-01-05-05:00", "2020-01-05 00:00:00"},
        {"2020-01-05+02:00", "2020-01-05 00:00:00"},
        {"2020-01-05 +02:00", "2020-01-05 00:00:00"},
        {"2020-01-05 UTC", "2020-01-05 00:00:00"},
        {"2023-02-30", nullptr},
        {"2020-01-05 24:00:00", nullptr},
        {"-0044-03-15", nullptr},
        {"10000-01-05", nullptr},
        {"garbage", nullptr},
        {"05/01/2020", "2020-01-05 00:00:00", true},
        {"Jan 5 2020", "2020-01-05 00:00:00", true},
        {"15 January 2020 10:30 PM", "2020-01-15 22:30:00", true},
        // More than a date and time the reading can place: no date on any path, never the
        // minutes read as the day, a word as the month or an offset as the time.
        {"2020-01-05T10:15:00-05:00 June", nullptr},
        {"2020-01-05T10:30:00+02:00junk", nullptr},
        {"2020-01-05T10:30:00+02:00 Dec", nullptr},
        {"2020-01-05 +02:00 CET", nullptr},
        {"2020-01-05+02:00 junk", nullptr},
        {"2020-01-05-05:00 x", nullptr},
        {"2020-01-05 junk", nullptr},
        // ISO week dates are read by no path.
        {"2021-W01-1", nullptr},
        {"2020-W10-1", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // A date cell and AsDate().
        std::optional<Morvane::Date> const cell = Morvane::readDateText(c.text);
        EXPECT_EQ(cell.has_value(), c.date != nullptr);
        if (cell && c.date != nullptr) EXPECT_EQ(cell->getString(), c.date);
        // A DATE and a TIMESTAMP column.
        for (Kind kind : {Kind::Date, Kind::Timestamp}) {
            Value converted;
            Fit const fit = columnhold::decide(Hold{kind, 0}, Value(c.text), converted);
            if (c.date == nullptr || c.freeForm) {
                EXPECT_EQ(fit, Fit::Refused);
            } else {
                ASSERT_EQ(fit, Fit::Converted);
                ASSERT_EQ(converted.getType(), ValueType::Date);
                EXPECT_EQ(converted.as_date().getString(), c.date);
            }
        }
    }
}

// A refused text is shown as UTF-8, its bytes in one escape form, and a long one cut, with its
// length, in every column's refusal.
TEST(ColumnHold, ARefusalShowsALongOrUnreadableTextCutAndEscaped) {
    std::string const longText(100000, 'z');
    std::string const start(Morvane::kShownCharacters, 'z');
    struct Case {
        char const* what;
        Hold hold;
        std::string text;
        std::string shown;
    } const cases[] = {
        {"into VARCHAR(50)", Hold{Kind::Text, 50}, longText, "the text \"" + start + "...\" of 100000 characters"},
        {"into DATE", Hold{Kind::Date, 0}, longText, "the text \"" + start + "...\" (100000 characters)"},
        {"into INTEGER", Hold{Kind::Integer, 0}, longText, "the text \"" + start + "...\" (100000 characters)"},
        {"not UTF-8", Hold{Kind::Text, 50}, "caf\xE9", "the text \"caf\\xE9\", which is not UTF-8"},
        {"a NUL's stand-in", Hold{Kind::Text, 50}, "12\xC0\x80" "34", "the text \"12\\x0034\", which holds a NUL byte"},
        {"long and not UTF-8", Hold{Kind::Text, 0}, longText + "\xE9",
         "the text \"" + start + "...\" (100001 characters), which is not UTF-8"},
    };
    for (Case const& c : cases) {
        std::string const refusal = columnhold::refusal(c.hold, Value(c.text), "c", "t");
        EXPECT_TRUE(refusal.ends_with(" and the row has " + c.shown)) << c.what << "\n" << refusal;
        EXPECT_TRUE(Morvane::isUtf8(refusal)) << c.what;
    }
}

}  // namespace
