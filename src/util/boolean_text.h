#pragma once
// The text of a boolean cell, as sources write it: true/false, t/f (PostgreSQL's own text) and
// 1/0, in any case. Anything else, blanks included, is no boolean.
#include <optional>
#include <string_view>

namespace Morvane {

inline std::optional<bool> readBooleanText(std::string_view text) {
    auto is = [text](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (is("true") || is("t") || is("1")) return true;
    if (is("false") || is("f") || is("0")) return false;
    return std::nullopt;
}

}  // namespace Morvane
