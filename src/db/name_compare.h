#pragma once
// Comparing names and words without regard to case. Two rules on purpose: names (tables, fields,
// columns) fold as the C library does in the global locale, while the mapping document's fixed
// words fold ASCII letters only, so that a type word reads the same under any locale.
#include <string_view>

namespace Morvane {

// Names of tables, fields and columns: same length, and equal characters once both are upper-cased
// by the C library's toupper in the global locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Fixed words such as type words: same length, and equal bytes once ASCII letters are lower-cased;
// every other byte must match exactly, whatever the locale.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace Morvane
