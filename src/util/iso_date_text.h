#pragma once
// The one reader of ISO 8601 date texts ("YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DDThh:mmZ"
// ...): the ISO forms of date text wherever the program reads it (determineDate, source cells, the
// text a target's date column takes), and the dates a database server gives as text.
#include <optional>
#include <string_view>

#include "util/date.h"

namespace Morvane {

// The fields of an ISO date text, the year as wide as it is written.
struct IsoDateFields {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    // The date, when its year is held (isHeldYear; a server's year of seven digits may not be). The
    // calendar is not checked.
    std::optional<Date> date() const;
};

enum class IsoYear : unsigned char {
    // ISO 8601 text, the year of four digits: "YYYY-MM-DD", perhaps followed by "T", "t" or a blank
    // and "hh:mm", then ":ss" and a fraction of a second after "." or "," (dropped), and then,
    // perhaps after a blank, a zone: "Z", "z", "UTC" (any case) or a UTC offset (+hh, +hhmm or
    // +hh:mm, also -) that is ignored, the time being read as written, as a server's offset is. A
    // zone after a date alone is ignored as well: "2020-01-05-05:00" is 2020-01-05 00:00:00.
    FourDigits,
    // As a server writes dates read as text (PostgreSQL's ISO style): a year of 4 to 7 digits, alone
    // or followed by "-MM-DD" and then " hh:mm:ss", the seconds perhaps with a fraction and then a
    // UTC offset (+hh, +hh:mm or +hh:mm:ss) that is ignored, the time being read as written. The
    // year 0 is none.
    Wide,
};

// Reads the whole text: false for any other text (PostgreSQL's 'infinity', "... BC" and a time of
// day alone, MariaDB's zero dates) and for a month outside 1-12 or a day outside 1-31. The rest of
// the calendar (30 February, hour 25) is the caller's to check.
bool readIsoDateText(std::string_view text, IsoYear years, IsoDateFields& out);

}  // namespace Morvane
