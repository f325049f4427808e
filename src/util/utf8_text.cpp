#include "util/utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Morvane {

// Requires i < text.size().
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto const b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    // Lead bytes C0 and C1 are excluded because they could only begin overlong two-byte forms;
    // leads above F4 would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, min = 0x80, cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800, cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000, cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text fails.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto const b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    std::size_t const n = text.size();
    while (i < n) {
        // Runs of ASCII eight bytes at a time: most texts are nothing else.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            // The mask tests each byte's top bit, so any byte at or above 0x80 ends the fast path.
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i == n) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t const len = utf8SequenceLength(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string_view nulsStandedIn(std::string_view text, std::string& scratch) {
    // Without a NUL the input view comes back and `scratch` is untouched. Otherwise the returned
    // view points into `scratch` and lives only as long as it does.
    if (text.find('\0') == std::string_view::npos) return text;
    scratch.clear();
    scratch.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') scratch.append(kNulStandIn);
        else scratch.push_back(c);
    }
    return scratch;
}

bool holdsNul(std::string_view text) {
    // Both forms are looked for, so a text counts whether or not nulsStandedIn has run on it.
    return text.find('\0') != std::string_view::npos || text.find(kNulStandIn) != std::string_view::npos;
}

std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {

// C0 controls and DEL: a line feed or a carriage return would begin a line of a log's own, ESC or
// BEL would reach a terminal that shows the log.
bool isAsciiControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// A C1 control (U+0080 to U+009F) at text[i], in UTF-8 two bytes; NEL among them ends a line for
// some readers, CSI begins a terminal sequence.
bool isC1Control(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

void appendEscaped(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// Appends the shown form of the text's first `maxCharacters` characters; returns whether the text
// has more.
bool appendShown(std::string& out, std::string_view text, std::size_t maxCharacters, bool lineFeedsKept = false) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size(); ++shown) {
        if (shown == maxCharacters) return true;
        if (text[i] == '\0' || text.substr(i).starts_with(kNulStandIn)) {
            out += "\\x00";
            i += text[i] == '\0' ? 1 : kNulStandIn.size();
            continue;
        }
        auto const b = static_cast<unsigned char>(text[i]);
        if (isAsciiControl(b) && !(lineFeedsKept && b == '\n')) {
            appendEscaped(out, b);
            ++i;
            continue;
        }
        // A C1 control is valid UTF-8, so it has to be caught before the copy below; its two bytes
        // count as one character.
        if (isC1Control(text, i)) {
            appendEscaped(out, b);
            appendEscaped(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
            continue;
        }
        std::size_t const len = utf8SequenceLength(text, i);
        if (len > 0) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        // Any other byte that begins no valid character is escaped alone, and the scan resumes at
        // the next byte.
        appendEscaped(out, b);
        ++i;
    }
    return false;
}

}  // namespace

bool needsShowing(std::string_view text, bool lineFeedsKept) {
    std::size_t i = 0;
    std::size_t const n = text.size();
    while (i < n) {
        auto const b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (isAsciiControl(b) && !(lineFeedsKept && b == '\n')) return true;
            ++i;
            continue;
        }
        std::size_t const len = utf8SequenceLength(text, i);
        if (len == 0 || isC1Control(text, i)) return true;
        i += len;
    }
    return false;
}

std::string shownText(std::string_view text) {
    if (!needsShowing(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    // A limit equal to the byte count is never reached early, since each character takes at least
    // one byte, so nothing is cut.
    appendShown(out, text, text.size());
    return out;
}

std::string shownLogLine(std::string_view line) {
    if (!needsShowing(line, true)) return std::string(line);
    std::string out;
    out.reserve(line.size() + 16);
    appendShown(out, line, line.size(), true);
    return out;
}

std::string shownText(std::string_view text, std::size_t maxCharacters) {
    std::string out;
    // The reserve assumes at most four bytes per character; escapes can exceed it, so it is only a
    // hint.
    out.reserve(std::min(text.size(), maxCharacters * 4) + 16);
    if (appendShown(out, text, maxCharacters)) out += "...";
    return out;
}

std::string shownValue(std::string_view text, std::string_view open, std::string_view close) {
    std::string out(open);
    bool const cut = appendShown(out, text, kShownCharacters);
    if (cut) out += "...";
    out.append(close);
    // The length reported is characterCount of the whole original text, not of the part shown.
    if (cut) out += " (" + std::to_string(characterCount(text)) + " characters)";
    return out;
}

std::string shownOutsideMessage(std::string_view text) {
    std::size_t end = text.size();
    // Trailing line feeds, carriage returns, blanks and tabs are dropped rather than escaped;
    // inner line feeds are still escaped by shownValue.
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return shownValue(text.substr(0, end), "", "");
}

}  // namespace Morvane
