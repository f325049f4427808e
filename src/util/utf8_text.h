#pragma once
// Texts as bytes of UTF-8: whether they are, how many characters they hold, how a NUL byte read
// from a source travels in a value that ends at its first NUL, how a text is shown in a message
// or a log line, and the byte-order mark some programs put before a file's first line.
#include <cstddef>
#include <string>
#include <string_view>

namespace Morvane {

// The UTF-8 byte-order mark ("CSV UTF-8" of spreadsheet programs, some vocabulary exports).
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text without a byte-order mark at its start.
inline std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// The length of the well-formed UTF-8 character at text[i], or 0 when the bytes there are not one
// (a stray continuation byte, a character cut short, an overlong form, an encoded surrogate, a code
// point past U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// Whether the whole text is well-formed UTF-8.
bool isUtf8(std::string_view text);

// A value's text ends at its first NUL byte, so a NUL read from a source stands in it as these two
// bytes (the overlong form of U+0000, which is not UTF-8): the text is then refused by every target,
// where it would otherwise arrive cut at the NUL.
inline constexpr std::string_view kNulStandIn = "\xC0\x80";

// `text` when it holds no NUL byte; else the text in `scratch` with each NUL as kNulStandIn.
std::string_view nulsStandedIn(std::string_view text, std::string& scratch);

// Whether the text holds a NUL byte or its stand-in.
bool holdsNul(std::string_view text);

// The number of characters of a UTF-8 text: the bytes that do not continue a character.
std::size_t characterCount(std::string_view text);

// The text as a log line or a message shows it, so that every log stays UTF-8 and no text from
// outside the program can begin a line of its own or send a terminal control: as it is when it is
// UTF-8 without control characters; else each NUL byte (or its stand-in), each other C0 control
// (a line feed "\x0A", ESC "\x1B") and DEL as "\xHH", each C1 control (U+0080 to U+009F) as its two
// bytes ("\xC2\x85"), and each byte that is not part of a UTF-8 character as "\xHH": one escape
// form for every byte.
std::string shownText(std::string_view text);

// The same for a whole log line as a log file writes it, whose line feeds are the program's own
// (a refused row's block of fields, each value in it shown by shownValue); every other control
// is shown as shownText shows it.
std::string shownLogLine(std::string_view line);

// Whether shownText or shownLogLine would change the text.
bool needsShowing(std::string_view text, bool lineFeedsKept = false);

// Characters of a value's text that a message shows: a longer text is shown cut, with its length,
// so that a refused 100,000-character text does not fill the log.
inline constexpr std::size_t kShownCharacters = 200;

// shownText of at most the first `maxCharacters` characters (an escaped byte counts as one),
// followed by "..." when the text is longer.
std::string shownText(std::string_view text, std::size_t maxCharacters);

// A value's text in a message, between `open` and `close`: shownText of its first
// kShownCharacters characters, and for a longer text "..." and then its length after the closing
// quote, as in `aaa...' (100000 characters).
std::string shownValue(std::string_view text, std::string_view open, std::string_view close);

// A message from outside the program that may quote values, such as a database server's refusal
// of a row (which may echo the row): shownValue of the text without the line breaks and blanks it
// ends in, so that it stays on its line and a long one is cut, with its length.
std::string shownOutsideMessage(std::string_view text);

}  // namespace Morvane
