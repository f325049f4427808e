/*
 * Types the cells of one TAB-separated vocabulary line by the table columns they fall in, and
 * builds the messages that refuse a cell, a line, a file or a header. readVocabLine checks the
 * line's length and cuts it at TABs. It then compares the field count with the header's and hands
 * each field that has a column to readVocabCell. readVocabCell picks a reading by the column's
 * type: readInteger for integer and bigint, isDecimalText with from_chars for numeric, an
 * eight-digit day for dates, and a NUL check for text. The cells keep views into the line, so they
 * are valid only while the line's text is.
 */
#include "automation/vocab_cell.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "automation/vocab_zip_reader.h"
#include "util/utf8_text.h"

namespace {

constexpr auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

// An optional '-' and digits only, within [low, high].
char const* readInteger(std::string_view text, long long low, long long high, long long& out) {
    // Gives one of three results: "" when the value is stored in `out`, nullptr when the digits
    // are well formed but lie outside [low, high] or beyond unsigned long long, and a message for
    // anything else. The caller tells them apart by the pointer and its first byte. `text` must
    // not be empty; readVocabCell turns an empty cell into NULL before calling this.
    bool const negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return "is not a whole number";
    unsigned long long magnitude = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The largest magnitude the sign allows, taken in unsigned arithmetic so that the lowest value
    // has one. For an integer column, "-2147483648" gives limit 0 - (unsigned)-2147483648 =
    // 2147483648 and is read. "2147483648" without '-' meets limit 2147483647 and is refused.
    unsigned long long const limit =
        negative ? 0ull - static_cast<unsigned long long>(low) : static_cast<unsigned long long>(high);
    if (error != std::errc() || end != digits.data() + digits.size() || magnitude > limit) return nullptr;
    // Negating in unsigned arithmetic and converting back keeps the lowest value. A magnitude of
    // 9223372036854775808 with '-' becomes the bigint minimum, which a signed negation of the
    // magnitude could not hold.
    out = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
    return "";
}

// Digits with an optional decimal point (at least one digit), then an optional exponent.
bool isDecimalText(std::string_view text) {
    // Every byte must be taken by the pattern. "+.5e-3", "12." and "-7" pass; ".", "1e", "1e+",
    // "inf", "0x1A" and any text with a blank fail.
    std::size_t i = 0;
    std::size_t const n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && isDigit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) ++i, ++digits;
    }
    // A lone sign or '.' has no digit.
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < n && isDigit(text[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == n;
}

// The line's refusal for one of its cells.
std::string cellRefusal(std::string_view line, std::string_view text, CDM_Field const& column, std::string const& why) {
    // Gives "<column> '<value>' <why>, in the line starting '<first field>'".
    return vocabCellRefusal(text, column, why) + ", in the line starting '" + vocabLineStart(line.data(), line.size()) +
           "'";
}

}  // namespace

bool readVocabCell(std::string_view text, CDM_Field const& column, VocabCell& cell, std::string& why) {
    // Only the kind's own member is set: the others are not read.
    cell.kind = VocabCell::Null;
    // The text is kept for every outcome, NULL included, so a refusal or a text cell can show it.
    cell.text = text;
    // Only number and date columns read "NULL" and "\N" as NULL. In a text or varchar column those
    // words are stored as the text they are.
    bool const textual = column.type != CDM_INTEGER && column.type != CDM_BIGINT && column.type != CDM_NUMERIC &&
                         column.type != CDM_DATE && column.type != CDM_TIMESTAMP;
    // An empty cell is NULL in a column of any type.
    if (text.empty() || (!textual && (text == "NULL" || text == "\\N"))) {
        if (column.nullable) return true;
        why = "is empty, where the column may not be";
        return false;
    }
    switch (column.type) {
        case CDM_INTEGER:
        case CDM_BIGINT: {
            bool const narrow = column.type == CDM_INTEGER;
            long long const low = narrow ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<long long>::min();
            long long const high = narrow ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<long long>::max();
            char const* problem = readInteger(text, low, high, cell.integer);
            // nullptr means the digits were well formed but out of range, so the message names the
            // bounds, e.g. "is beyond the range of its integer column (-2147483648 to
            // 2147483647)".
            if (problem == nullptr) {
                why = fmt::format("is beyond the range of its {} column ({} to {})", narrow ? "integer" : "bigint", low,
                                  high);
                return false;
            }
            // A non-empty message means the cell is not a whole number: "12.0", " 5" and "+5" all
            // land here, since only '-' and digits are taken.
            if (*problem != '\0') {
                why = problem;
                return false;
            }
            cell.kind = VocabCell::Integer;
            return true;
        }
        case CDM_NUMERIC: {
            if (!isDecimalText(text)) {
                why = "is not a number";
                return false;
            }
            // from_chars takes no '+'; it reads the rest as strtod would, to the nearest double.
            std::string_view const unsigned_ = text.front() == '+' ? text.substr(1) : text;
            // isDecimalText has already checked the form, so what from_chars reports here is a
            // value no double can hold, such as 1e999, for which it gives result_out_of_range.
            auto const [end, error] =
                std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), cell.number);
            if (error != std::errc() || end != unsigned_.data() + unsigned_.size()) {
                why = "is beyond the range of a number";
                return false;
            }
            cell.kind = VocabCell::Number;
            return true;
        }
        case CDM_DATE:
        case CDM_TIMESTAMP: {
            // Exactly eight digits, so "2024-01-31" and "2024131" are refused. A timestamp column
            // takes the day alone, at midnight.
            if (text.size() != 8 || !std::all_of(text.begin(), text.end(), isDigit)) {
                why = "is not a date written YYYYMMDD";
                return false;
            }
            auto digit = [&](std::size_t i) { return text[i] - '0'; };
            int const year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
            int const month = digit(4) * 10 + digit(5);
            int const day = digit(6) * 10 + digit(7);
            // 20241301 would be no value, 20240231 the 2nd of March.
            Morvane::Date const date(year, month, day, 0, 0, 0);
            // The year test refuses "00000101" before isCalendarDate is asked.
            if (year <= 0 || !Morvane::isCalendarDate(date)) {
                why = "is not a date of the calendar";
                return false;
            }
            cell.kind = VocabCell::Date;
            cell.date = date;
            return true;
        }
        default: {
            // Text of any length: its width is the server's to hold (a column may have been widened).
            // A NUL byte is not: a server would store the text cut at it, so the line would give
            // another code than the CSV look-ups read.
            if (text.find('\0') != std::string_view::npos) {
                why = "holds a NUL byte";
                return false;
            }
            cell.kind = VocabCell::Text;
            return true;
        }
    }
}

std::string vocabCellRefusal(std::string_view text, CDM_Field const& column, std::string const& why) {
    // An empty cell has no value to show, so its message is "<column> <why>".
    if (text.empty()) return column.name + " " + why;
    return column.name + " " + Morvane::shownValue(text, "'", "'") + " " + why;
}

bool readVocabLine(std::string_view line, std::vector<CDM_Field const*> const& columns, std::size_t fieldCount,
                   std::vector<VocabCell>& cells, std::string& refusal) {
    // The length is checked before any cut, with the same wording as VocabZipReader uses for a
    // line it skips for its length.
    if (line.size() > VocabZipReader::kLongestLine) {
        refusal = fmt::format("a line of {} bytes, longer than the {} a vocabulary line may have, starting '{}'",
                              line.size(), VocabZipReader::kLongestLine, vocabLineStart(line.data(), line.size()));
        return false;
    }
    // The fields, cut at each TAB; past the header's count the rest are only counted.
    std::size_t found = 0;
    char const* from = line.data();
    char const* const end = from + line.size();
    for (;;) {
        // Once the header's count is reached, the rest is not cut: its TABs are only counted, so
        // cells never grows past fieldCount. With a header of 3 and the line "a\tb\tc\td", "d"
        // remains after c, found becomes 3 + 1 + 0 = 4, and the line is refused.
        if (found == fieldCount) {
            found += 1 + static_cast<std::size_t>(std::count(from, end, '\t'));
            break;
        }
        // With a header of 3, the line "a\tb\t" gives a third, empty cell: the last memchr
        // searches zero bytes and returns null, so stop is end.
        auto const* tab = static_cast<char const*>(std::memchr(from, '\t', static_cast<std::size_t>(end - from)));
        char const* const stop = tab != nullptr ? tab : end;
        // cells is reused from line to line. It grows only when this line reaches a field no
        // earlier line had; otherwise the old entries are overwritten.
        if (found == cells.size()) cells.emplace_back();
        cells[found++].text = std::string_view(from, static_cast<std::size_t>(stop - from));
        if (tab == nullptr) break;
        from = tab + 1;
    }
    // A missing or an extra TAB would move every later value into its neighbour's column.
    if (found != fieldCount) {
        refusal = fmt::format("a line of {} fields where the header has {}, starting '{}'", found, fieldCount,
                              vocabLineStart(line.data(), line.size()));
        return false;
    }
    // Trimmed to this line's count, so a shorter line keeps no cell from an earlier one.
    if (cells.size() != found) cells.resize(found);
    std::string why;
    for (std::size_t i = 0; i < found; ++i) {
        VocabCell& cell = cells[i];
        // A field past the end of columns, or one whose header name named no column, is not
        // checked. Its text is kept as it is, with empty meaning NULL.
        CDM_Field const* column = i < columns.size() ? columns[i] : nullptr;
        if (column == nullptr) {
            cell.kind = cell.text.empty() ? VocabCell::Null : VocabCell::Text;
        } else if (!readVocabCell(cell.text, *column, cell, why)) {
            // Only the first cell its column cannot hold is reported; the cells after it are not
            // read.
            refusal = cellRefusal(line, cell.text, *column, why);
            return false;
        }
    }
    return true;
}

std::string vocabLineRefused(std::string_view label, std::string const& file, long long line, std::string const& why) {
    return fmt::format("{}: {} line {} refused: {}", label, Morvane::shownValue(file, "", ""), line, why);
}

std::string vocabLinesRefused(std::string_view label, long long count, std::string const& path) {
    return fmt::format("{}: {} line(s) of {} refused (a field count other than the header's, or a value its column "
                       "cannot hold)",
                       label, count, Morvane::shownValue(path, "", ""));
}

std::string vocabHeaderRefused(std::string_view label, std::string const& file, std::string const& table,
                               std::string const& problem) {
    return fmt::format("{}: {} does not fit table {}: {}", label, Morvane::shownValue(file, "", ""), table, problem);
}
