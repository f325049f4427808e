#pragma once
// Text that a message offers as a command to paste into a shell.
#include <string>
#include <string_view>

namespace Morvane {

// One shell word that stands for `text` whatever it holds: between single quotes, each quote of
// its own written as '\'' (close, an escaped quote, reopen).
inline std::string shellQuoted(std::string_view text) {
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') word += "'\\''";
        else word += c;
    }
    word += '\'';
    return word;
}

}  // namespace Morvane
