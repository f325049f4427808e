#pragma once
// Names from the mapping document or the configuration that become file or directory names.
#include <string_view>

namespace Morvane {

// One safe path component: not empty, not "." or "..", no '/' and no NUL. Only such a name may be
// joined to a directory, so that nothing is ever read, written or removed outside it.
inline bool isSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

}  // namespace Morvane
