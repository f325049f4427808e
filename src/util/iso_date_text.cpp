#include "util/iso_date_text.h"

#include <cstdint>
#include <limits>

namespace Morvane {

std::optional<Date> IsoDateFields::date() const {
    if (year < std::numeric_limits<std::int16_t>::min() || year > std::numeric_limits<std::int16_t>::max())
        return std::nullopt;
    return Date(year, month, day, hour, minute, second);
}

bool readIsoDateText(std::string_view text, IsoYear years, IsoDateFields& out) {
    char const* const s = text.data();
    std::size_t const n = text.size();
    bool const wide = years == IsoYear::Wide;
    std::size_t yearDigits = 4;
    if (wide) {
        yearDigits = 0;
        while (yearDigits < n && s[yearDigits] >= '0' && s[yearDigits] <= '9') ++yearDigits;
        // Seven digits hold every year PostgreSQL has.
        if (yearDigits < 4 || yearDigits > 7) return false;
    } else if (n < 10) {
        return false;
    }
    std::size_t at = 0;
    auto digits = [&](std::size_t count, int& value) {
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
    };
    auto take = [&](char c) {
        if (at >= n || s[at] != c) return false;
        ++at;
        return true;
    };
    IsoDateFields f;
    if (!digits(yearDigits, f.year)) return false;
    // A year alone is a server's text only.
    if (at < n || !wide) {
        if (!take('-') || !digits(2, f.month) || !take('-') || !digits(2, f.day)) return false;
        if (at < n) {
            if (!(take(' ') || (!wide && take('T'))) || !digits(2, f.hour) || !take(':') || !digits(2, f.minute))
                return false;
            // A server always gives the seconds; ISO 8601 text may leave them out.
            bool const seconds = take(':');
            if ((seconds || wide) && (!seconds || !digits(2, f.second))) return false;
            if (seconds && take('.')) {
                std::size_t const fraction = at;
                while (at < n && s[at] >= '0' && s[at] <= '9') ++at;
                if (at == fraction) return false;
            }
            int ignored = 0;
            if (wide) {
                if (take('+') || take('-')) {
                    if (!digits(2, ignored)) return false;
                    while (take(':'))
                        if (!digits(2, ignored)) return false;
                }
            } else if (!take('Z') && (take('+') || take('-'))) {
                // +hh, +hhmm or +hh:mm
                if (!digits(2, ignored)) return false;
                if (at < n) {
                    take(':');
                    if (!digits(2, ignored)) return false;
                }
            }
            if (at != n) return false;
        }
    }
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) return false;
    if (wide && f.year == 0) return false;
    out = f;
    return true;
}

}  // namespace Morvane
