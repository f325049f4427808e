#include "util/iso_date_text.h"

#include <cstdint>
#include <limits>

namespace Morvane {

std::optional<Date> IsoDateFields::date() const {
    if (!isHeldYear(year)) return std::nullopt;
    return Date(year, month, day, hour, minute, second);
}

namespace {

// A cursor over the text.
struct IsoCursor {
    char const* s;
    std::size_t n;
    std::size_t at = 0;

    bool more() const { return at < n; }
    bool isDigit() const { return at < n && s[at] >= '0' && s[at] <= '9'; }
    bool take(char c) {
        if (at >= n || s[at] != c) return false;
        ++at;
        return true;
    }
    // Exactly `count` decimal digits.
    bool digits(std::size_t count, int& value) {
        if (at + count > n) return false;
        int v = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            unsigned const d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
            if (d > 9) return false;
            v = v * 10 + static_cast<int>(d);
        }
        at += count;
        value = v;
        return true;
    }
    // The letters of `word` (lower case) in either case.
    bool takeWord(std::string_view word) {
        if (at + word.size() > n) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char const c = s[at + i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
        }
        at += word.size();
        return true;
    }
};

// The rest of ISO 8601 text after the date: [("T" | "t" | " ") hh:mm[:ss[("." | ",")digits]]]
// and then, perhaps after one blank, a zone designator, "Z", "UTC" (either case) or an offset
// +hh, +hhmm or +hh:mm (also -), which is ignored. A zone after a date alone is ignored too: the
// date at 00:00, never the offset read as its time.
bool readIsoTimeAndZone(IsoCursor& in, IsoDateFields& f) {
    if (in.at + 1 < in.n && (in.s[in.at] == ' ' || in.s[in.at] == 'T' || in.s[in.at] == 't') &&
        in.s[in.at + 1] >= '0' && in.s[in.at + 1] <= '9') {
        ++in.at;
        if (!in.digits(2, f.hour) || !in.take(':') || !in.digits(2, f.minute)) return false;
        if (in.take(':')) {
            if (!in.digits(2, f.second)) return false;
            // A fraction of a second, dropped; its mark may stand without digits ("10:30:00.Z").
            if (in.take('.') || in.take(',')) {
                while (in.isDigit()) ++in.at;
            }
        }
    }
    if (!in.more()) return true;
    in.take(' ');
    int ignored = 0;
    if (in.take('Z') || in.take('z') || in.takeWord("utc")) {
        // a zone without an offset
    } else if (in.take('+') || in.take('-')) {
        if (!in.digits(2, ignored)) return false;
        if (in.more()) {
            in.take(':');
            if (!in.digits(2, ignored)) return false;
        }
    } else {
        return false;
    }
    return !in.more();
}

// A server's text after the date: " hh:mm:ss", the seconds perhaps with a fraction, then perhaps
// an offset +hh, +hh:mm or +hh:mm:ss (also -), which is ignored.
bool readServerTime(IsoCursor& in, IsoDateFields& f) {
    if (!in.more()) return true;
    if (!in.take(' ') || !in.digits(2, f.hour) || !in.take(':') || !in.digits(2, f.minute) || !in.take(':') ||
        !in.digits(2, f.second))
        return false;
    if (in.take('.')) {
        std::size_t const fraction = in.at;
        while (in.isDigit()) ++in.at;
        if (in.at == fraction) return false;
    }
    int ignored = 0;
    if (in.take('+') || in.take('-')) {
        if (!in.digits(2, ignored)) return false;
        while (in.take(':'))
            if (!in.digits(2, ignored)) return false;
    }
    return !in.more();
}

}  // namespace

bool readIsoDateText(std::string_view text, IsoYear years, IsoDateFields& out) {
    IsoCursor in{text.data(), text.size()};
    bool const wide = years == IsoYear::Wide;
    std::size_t yearDigits = 4;
    if (wide) {
        yearDigits = 0;
        while (yearDigits < in.n && in.s[yearDigits] >= '0' && in.s[yearDigits] <= '9') ++yearDigits;
        // Seven digits hold every year PostgreSQL has.
        if (yearDigits < 4 || yearDigits > 7) return false;
    }
    IsoDateFields f;
    if (!in.digits(yearDigits, f.year)) return false;
    // A year alone is a server's text only.
    if (in.more() || !wide) {
        if (!in.take('-') || !in.digits(2, f.month) || !in.take('-') || !in.digits(2, f.day)) return false;
        if (!(wide ? readServerTime(in, f) : readIsoTimeAndZone(in, f))) return false;
    }
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) return false;
    if (wide && f.year == 0) return false;
    out = f;
    return true;
}

}  // namespace Morvane
