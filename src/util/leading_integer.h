#pragma once
// Reading a cell as an integer the way strtoll does: the longest leading base-10 number after white
// space and a sign, without copying the text.
#include <cctype>
#include <charconv>
#include <string_view>

namespace Morvane {

// False when no digit follows or the number does not fit a long long.
inline bool parseLeadingInteger(std::string_view s, long long& out) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t digits = i;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == i) return false;
    unsigned long long magnitude;
    auto r = std::from_chars(s.data() + i, s.data() + digits, magnitude);
    if (r.ec != std::errc()) return false;
    if (negative) {
        if (magnitude > 9223372036854775808ull) return false;
        out = static_cast<long long>(0ull - magnitude);
    } else {
        if (magnitude > 9223372036854775807ull) return false;
        out = static_cast<long long>(magnitude);
    }
    return true;
}

}  // namespace Morvane
