#pragma once
// Splitting comma-separated text into records and cells, in place, without allocating.
//
// Two dialects:
//  - Source: files that come from outside. A cell whose first character other than blanks and tabs
//    is a double quote is quoted: its value runs to the closing quote, a doubled quote standing
//    for one, and may hold commas and line breaks (RFC 4180); text after the closing quote belongs
//    to the cell. In a cell that does not begin with a quote, a quote is a literal character. A
//    record ends at the first LF outside a quoted value; a CR before that LF is part of the line
//    end. A quoted cell's value is its text trimmed of blanks and tabs, every pair of quotes
//    collapsed into one, and then, when it is two or more characters long and begins and ends with
//    a quote, without those two quotes; an unquoted cell's value is its trimmed text as it stands.
//    An empty value is NULL, except that a cell of exactly two quotes is the empty string. A cell
//    made only of quotes, an even number of them, holds half as many less one (`""""` is one
//    quote), as RFC 4180 reads it: collapsing pairs from its first quote would take its closing
//    quote into a pair.
//  - Written: files the system wrote itself (RFC 4180). A quoted cell may hold commas, line
//    breaks and doubled quotes, so a record ends at the first LF outside quotes. An unquoted
//    empty cell and an unquoted `null` are NULL; a quoted cell is always a string, "" included.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace Morvane::csv {

enum class Dialect : unsigned char { Source, Written };

// How long a source record whose quoted value holds a line break may be, in bytes: a quote that is
// closed far later, or never, would otherwise take the rest of the file into one value. Longer
// records are left out whole.
inline constexpr std::size_t kMaxQuotedRecordSpan = 1u << 20;

// The quote state of a source record read piece by piece, so that a record too long to hold can
// be scanned to its end as its bytes go by. It reads cells as CellSplitter does.
class SourceScanner {
public:
    enum Step : unsigned char {
        Ended,      // `p` stands on the LF that ends the record
        LineBreak,  // an LF inside a quoted value was passed; `p` is just after it
        More,       // the bytes before `p` are scanned; the rest are needed (`p` may stay on a quote
                    // whose meaning hangs on the byte after it)
    };

    Step scan(const char*& p, const char* end, bool atEof) {
        for (; p < end; ++p) {
            char const c = *p;
            if (inValue_) {
                if (c == '"') {
                    if (p + 1 == end && !atEof) return More;
                    if (p + 1 < end && p[1] == '"') {
                        ++p;
                        continue;
                    }
                    inValue_ = false;
                    afterSpan_ = spans_;
                } else if (c == '\n') {
                    ++lineBreaks_;
                    spans_ = true;
                    ++p;
                    return LineBreak;
                }
                continue;
            }
            if (c == '\n') return Ended;
            if (c == ',') {
                if (afterSpan_ && pendingCR_) malformed_ = true;
                cellStart_ = true;
                afterSpan_ = pendingCR_ = false;
                continue;
            }
            if (cellStart_) {
                if (c == ' ' || c == '\t') continue;
                cellStart_ = false;
                if (c == '"') {
                    inValue_ = true;
                    spans_ = false;
                }
                continue;
            }
            if (afterSpan_) {
                // After a value that ran over a line break only blanks (and the CR of a CRLF) may
                // stand before the comma or the line end.
                if (pendingCR_ || (c != ' ' && c != '\t' && c != '\r')) malformed_ = true;
                pendingCR_ = c == '\r';
            }
        }
        return More;
    }

    // A quoted value is open, and it holds a line break.
    bool openAcrossLines() const { return inValue_ && spans_; }
    // A quoted value is open.
    bool open() const { return inValue_; }
    // Text follows the closing quote of a value that holds a line break.
    bool malformed() const { return malformed_; }
    std::size_t lineBreaks() const { return lineBreaks_; }

private:
    std::size_t lineBreaks_ = 0;
    bool cellStart_ = true;
    bool inValue_ = false;
    bool spans_ = false;
    bool afterSpan_ = false;
    bool pendingCR_ = false;
    bool malformed_ = false;
};

// Where a source record ends.
struct SourceRecord {
    enum Status : unsigned char {
        Whole,      // the record is [start, end)
        NeedMore,   // the bytes end inside it: read more and look again from its start
        Malformed,  // [start, end) is one record, but text follows the closing quote of a value
                    // that runs over a line break: it cannot be read into its columns
        TooLong,    // a value holds a line break and the record reaches maxSpan bytes: scan it to
                    // its end with SourceScanner, without holding it
        Unclosed,   // a quoted value is still open at the end of the file: the record is taken
                    // to be its first line alone, [start, end); the lines after it are records of
                    // their own (a file cut inside its last value has none)
    };
    const char* end;   // the record's end, the LF and a CR before it excluded
    const char* next;  // where the following record starts
    std::size_t lineBreaks;  // LFs inside quoted values
    Status status;
};

// The end of a line that stops at `lf`: a CR before the LF belongs to the line end.
inline const char* lineContentEnd(const char* begin, const char* lf) {
    return lf > begin && lf[-1] == '\r' ? lf - 1 : lf;
}

// The source record that starts at `p`; `atEof` says that nothing follows `end`. A line without a
// quote is cut at its LF by memchr alone; only lines with a quote are walked byte by byte.
inline SourceRecord findSourceRecord(const char* p, const char* end, bool atEof,
                                     std::size_t maxSpan = kMaxQuotedRecordSpan) {
    auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = lf ? lf : end;
    if (!std::memchr(p, '"', static_cast<std::size_t>(lineEnd - p))) {
        if (!lf && !atEof) return {end, end, 0, SourceRecord::NeedMore};
        if (!lf) return {end, end, 0, SourceRecord::Whole};
        return {lineContentEnd(p, lf), lf + 1, 0, SourceRecord::Whole};
    }
    SourceScanner scanner;
    const char* firstBreak = nullptr;
    const char* q = p;
    auto tooLong = [&](const char* at) {
        return scanner.lineBreaks() > 0 && static_cast<std::size_t>(at - p) >= maxSpan;
    };
    for (;;) {
        SourceScanner::Step const step = scanner.scan(q, end, atEof);
        if (step == SourceScanner::LineBreak) {
            if (firstBreak == nullptr) firstBreak = q - 1;
            if (tooLong(q)) return {end, end, 0, SourceRecord::TooLong};
            continue;
        }
        if (tooLong(q)) return {end, end, 0, SourceRecord::TooLong};
        SourceRecord::Status const whole = scanner.malformed() ? SourceRecord::Malformed : SourceRecord::Whole;
        if (step == SourceScanner::Ended) return {lineContentEnd(p, q), q + 1, scanner.lineBreaks(), whole};
        if (!atEof) return {end, end, 0, SourceRecord::NeedMore};
        if (scanner.openAcrossLines()) return {lineContentEnd(p, firstBreak), firstBreak + 1, 0, SourceRecord::Unclosed};
        // The file ends inside a value on the record's own line: cut short, not a value of its own.
        if (scanner.open()) return {end, end, 0, SourceRecord::Unclosed};
        return {end, end, scanner.lineBreaks(), whole};
    }
}

// Where the record that starts at `p` ends: the LF that closes it, or `end` when none does. All of
// the bytes up to `end` are taken to be there; a source record with an unclosed quoted value ends
// at its first LF, and one too long at `end`.
inline const char* findRecordEnd(const char* p, const char* end, Dialect dialect) {
    if (dialect == Dialect::Source) {
        SourceRecord const r = findSourceRecord(p, end, true);
        return r.next == end ? end : r.next - 1;
    }
    bool quoted = false;
    for (; p < end; ++p) {
        char c = *p;
        if (c == '"') quoted = !quoted;
        else if (c == '\n' && !quoted) return p;
    }
    return end;
}

// Number of LF bytes in a buffer.
inline std::size_t countLineFeeds(const char* p, const char* end) {
    std::size_t n = 0;
    while (p < end) {
        auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lf) break;
        ++n;
        p = lf + 1;
    }
    return n;
}

// Walks the raw cells of one record (its line end excluded). A cell that begins with a quote, after
// blanks and tabs, runs to its closing quote and then to the next comma; in any other cell a quote
// is a character like any other. The raw text keeps its quotes. A record of n commas outside
// quoted values has n + 1 cells, so an empty record has one empty cell.
class CellSplitter {
public:
    CellSplitter(const char* begin, const char* end) : p_(begin), end_(end) {}
    // A record known to hold no double quote: cells are cut at every comma.
    struct QuoteFree {};
    CellSplitter(const char* begin, const char* end, QuoteFree) : p_(begin), end_(end), quoteFree_(true) {}
    explicit CellSplitter(std::string_view record) : CellSplitter(record.data(), record.data() + record.size()) {}

    // Puts the next cell into `raw` and returns true, or returns false after the last cell.
    bool next(std::string_view& raw) {
        bool quoted;
        return next(raw, quoted);
    }
    // The same, telling whether the cell is quoted (one that is not decodes with decodePlainCell).
    bool next(std::string_view& raw, bool& quoted) {
        if (done_) return false;
        const char* start = p_;
        const char* p = p_;
        quoted = false;
        if (!quoteFree_) {
            while (p < end_ && (*p == ' ' || *p == '\t')) ++p;
            if (p < end_ && *p == '"') {
                quoted = true;
                // To the closing quote: a quote followed by another is one quote of the value.
                for (++p;;) {
                    auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end_ - p)));
                    if (q == nullptr) {
                        p = end_;
                        break;
                    }
                    p = q + 1;
                    if (p < end_ && *p == '"') {
                        ++p;
                        continue;
                    }
                    break;
                }
            }
        }
        auto* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end_ - p)));
        p = comma ? comma : end_;
        raw = std::string_view(start, static_cast<std::size_t>(p - start));
        if (p < end_) p_ = p + 1;
        else done_ = true;
        return true;
    }

private:
    const char* p_;
    const char* end_;
    bool done_ = false;
    bool quoteFree_ = false;
};

// A decoded cell: NULL, or a text that points into the record or into the caller's scratch string.
struct Cell {
    bool null = true;
    std::string_view text;
};

inline std::string_view trimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Decodes one raw cell that is not quoted, as decodeCell would.
inline Cell decodePlainCell(std::string_view raw, Dialect dialect) {
    if (dialect == Dialect::Source) {
        std::string_view t = trimBlanks(raw);
        if (t.empty()) return {};
        return {false, t};
    }
    if (raw.empty() || raw == "null") return {};
    return {false, raw};
}

// Decodes one raw cell by the dialect. `scratch` is only written when quotes must be removed, and
// the returned text may point into it; it stays valid until the next call with the same scratch.
inline Cell decodeCell(std::string_view raw, Dialect dialect, std::string& scratch) {
    if (dialect == Dialect::Source) {
        std::string_view t = trimBlanks(raw);
        if (t.empty()) return {};
        if (t[0] != '"') return {false, t};  // a quote inside an unquoted cell is literal
        if (t.size() == 2 && t[1] == '"') return {false, std::string_view("", 0)};
        if (t.size() % 2 == 0 && t.find_first_not_of('"') == std::string_view::npos) {
            // The opening and closing quotes around doubled quotes: one quote for each pair.
            scratch.assign((t.size() - 2) / 2, '"');
            return {false, std::string_view(scratch)};
        }
        scratch.clear();
        for (std::size_t i = 0; i < t.size(); ++i) {
            scratch.push_back(t[i]);
            if (t[i] == '"' && i + 1 < t.size() && t[i + 1] == '"') ++i;
        }
        std::string_view v(scratch);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.empty()) return {};
        return {false, v};
    }
    if (raw.empty() || raw[0] != '"') {
        if (raw.empty() || raw == "null") return {};
        return {false, raw};
    }
    // Quoted: the text up to the closing quote, "" standing for one quote; anything after the
    // closing quote is kept as it is.
    std::size_t i = 1;
    std::size_t close = raw.find('"', i);
    if (close == std::string_view::npos) return {false, raw.substr(1)};
    if (close + 1 == raw.size()) return {false, raw.substr(1, close - 1)};
    scratch.clear();
    while (i < raw.size()) {
        char c = raw[i];
        if (c == '"') {
            if (i + 1 < raw.size() && raw[i + 1] == '"') {
                scratch.push_back('"');
                i += 2;
                continue;
            }
            scratch.append(raw.substr(i + 1));  // after the closing quote
            break;
        }
        scratch.push_back(c);
        ++i;
    }
    return {false, std::string_view(scratch)};
}

// Appends `text` as one RFC 4180 cell: between double quotes, each quote doubled.
inline void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t start = 0;
    for (;;) {
        std::size_t q = text.find('"', start);
        if (q == std::string_view::npos) {
            out.append(text.substr(start));
            break;
        }
        out.append(text.substr(start, q + 1 - start));
        out.push_back('"');
        start = q + 1;
    }
    out.push_back('"');
}

}  // namespace Morvane::csv
