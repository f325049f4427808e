// Masks passwords in connection strings before they reach an error message.
#include <cctype>
#include <string>
#include <string_view>

#include "app/conf/confparse.h"

namespace confparse {

namespace {

bool startsWithNoCase(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isSeparator(char c) { return isSpace(c) || c == ';' || c == '&'; }

// True when the text at `i` starts the next "key=" of a connection string.
bool startsKey(std::string_view text, size_t i) {
    const size_t n = text.size();
    size_t j = i;
    while (j < n && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '-' ||
                     text[j] == '.'))
        ++j;
    if (j == i) return false;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    return j < n && text[j] == '=';
}

// End of a key's value starting at `i`: ODBC braces ("}}" inside stands for '}'), single quotes
// (libpq's backslash escapes, MariaDB's doubled quote), or a plain run. A plain password may
// hold what another string style takes as a separator (';' in libpq, a blank in ODBC), so the run
// ends only at a separator that the next "key=", a line end or the end of the text follows.
size_t valueEnd(std::string_view text, size_t i) {
    const size_t n = text.size();
    if (i < n && text[i] == '{') {
        size_t j = i + 1;
        while (j < n) {
            if (text[j] == '}') {
                if (j + 1 < n && text[j + 1] == '}') {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        return n;
    }
    if (i < n && text[i] == '\'') {
        size_t j = i + 1;
        while (j < n) {
            if (text[j] == '\\') {
                j += 2;
                continue;
            }
            if (text[j] == '\'') {
                if (j + 1 < n && text[j + 1] == '\'') {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        return n;
    }
    size_t j = i;
    for (;;) {
        while (j < n && !isSeparator(text[j])) ++j;
        if (j >= n || text[j] == '\n') return j;
        size_t k = j;
        while (k < n && isSeparator(text[k]) && text[k] != '\n') ++k;
        if (k >= n || text[k] == '\n' || startsKey(text, k)) return j;
        j = k;
    }
}

}  // namespace

std::string maskSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // password=..., pass=... (MariaDB) and pwd=... in any case, with optional blanks around '='.
        size_t keyLength = startsWithNoCase(text, i, "password") ? 8
                           : startsWithNoCase(text, i, "pass")   ? 4
                           : startsWithNoCase(text, i, "pwd")    ? 3
                                                                 : 0;
        if (keyLength) {
            size_t j = i + keyLength;
            while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
            if (j < n && text[j] == '=') {
                ++j;
                while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
                out.append(text.substr(i, j - i));
                out += "***";
                i = valueEnd(text, j);
                continue;
            }
        }
        // scheme://user:password@host: the password part of the user information.
        if (text.substr(i, 3) == "://") {
            size_t start = i + 3;
            size_t end = start;
            while (end < n && text[end] != '/' && text[end] != '?' && text[end] != '#' && !isSpace(text[end])) ++end;
            std::string_view authority = text.substr(start, end - start);
            size_t at = authority.rfind('@');
            out += "://";
            if (at != std::string_view::npos) {
                std::string_view userInfo = authority.substr(0, at);
                size_t colon = userInfo.find(':');
                if (colon != std::string_view::npos) {
                    out.append(userInfo.substr(0, colon));
                    out += ":***";
                } else {
                    out.append(userInfo);
                }
                out.append(authority.substr(at));
            } else {
                out.append(authority);
            }
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace confparse
