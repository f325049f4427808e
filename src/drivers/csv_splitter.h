#pragma once
// Splitting comma-separated text into records and cells, in place, without allocating.
//
// Two dialects:
//  - Source: files that come from outside. A record ends at the next LF, unless the LF lies inside
//    a cell that begins with a quote and whose closing quote is still to come (RFC 4180): then the
//    line break is part of the value (see findSourceRecord). Cells are cut at commas outside
//    double quotes (each quote toggles). A cell's value is its text trimmed of blanks and tabs,
//    every pair of quotes collapsed into one, and then, when it is two or more characters long and
//    begins and ends with a quote, without those two quotes. An empty value is NULL, except that a
//    cell of exactly two quotes is the empty string.
//  - Written: files the system wrote itself (RFC 4180). A quoted cell may hold commas, line
//    breaks and doubled quotes, so a record ends at the first LF outside quotes. An unquoted
//    empty cell and an unquoted `null` are NULL; a quoted cell is always a string, "" included.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace Morvane::csv {

enum class Dialect : unsigned char { Source, Written };

// How far from its record's start the closing quote of a value that runs over line breaks may
// lie, in bytes: a quote that is never closed would otherwise take the rest of the file into one
// value.
inline constexpr std::size_t kMaxQuotedRecordSpan = 1u << 20;

// Where a source record ends.
struct SourceRecord {
    enum Status : unsigned char {
        Whole,     // it ends at `end`: its LF, or the end of the bytes at the end of the file
        NeedMore,  // the bytes end inside it: read more and look again from its start
        Unclosed,  // a quoted value holds a line break but is not closed as a value: no closing
                   // quote before the end of the file or within kMaxQuotedRecordSpan, or one
                   // followed by more than blanks before the comma or line end. The record is
                   // then its first line alone, up to `end`, for the caller to refuse.
    };
    const char* end;
    std::size_t lineBreaks;  // LFs inside quoted values, a Whole record only
    Status status;
};

// The source record that starts at `p`; `atEof` says that nothing follows `end`. A line without a
// quote is cut at its LF by memchr alone; only lines with a quote are walked byte by byte. The
// walk toggles on quotes as CellSplitter does, so both see the same cells.
inline SourceRecord findSourceRecord(const char* p, const char* end, bool atEof,
                                     std::size_t maxSpan = kMaxQuotedRecordSpan) {
    auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = lf ? lf : end;
    if (!std::memchr(p, '"', static_cast<std::size_t>(lineEnd - p))) {
        if (!lf && !atEof) return {end, 0, SourceRecord::NeedMore};
        return {lineEnd, 0, SourceRecord::Whole};
    }
    const char* firstBreak = nullptr;
    std::size_t breaks = 0;
    bool quoted = false;      // the cell splitter's quote state
    bool cellStart = true;    // nothing but blanks seen of the cell yet
    bool valueOpen = false;   // the cell began with a quote that has not been closed
    bool valueSpans = false;  // ... and a line break lies inside that value
    auto unclosed = [&] { return SourceRecord{firstBreak, 0, SourceRecord::Unclosed}; };
    // A spanning value's closing quote at `at` or later is out of reach.
    auto beyondSpan = [&](const char* at) {
        return valueOpen && valueSpans && static_cast<std::size_t>(at - p) >= maxSpan;
    };
    // The bytes end inside the record, the closing quote no earlier than `at`.
    auto needMore = [&](const char* at) {
        return beyondSpan(at) ? unclosed() : SourceRecord{end, 0, SourceRecord::NeedMore};
    };
    for (const char* q = p; q < end; ++q) {
        char c = *q;
        if (cellStart) {
            if (c == ' ' || c == '\t') continue;
            cellStart = false;
            if (c == '"') {
                valueOpen = true;
                valueSpans = false;
                quoted = !quoted;
                continue;
            }
        }
        if (c == '"') {
            if (!valueOpen) {
                quoted = !quoted;
                continue;
            }
            // Inside the value a doubled quote stands for one quote; a single one closes it.
            if (q + 1 == end && !atEof) return needMore(q);
            if (q + 1 < end && q[1] == '"') {
                ++q;
                continue;
            }
            if (beyondSpan(q)) return unclosed();
            bool const spanned = valueSpans;
            valueOpen = false;
            quoted = !quoted;
            if (spanned) {
                // A value that runs over a line break must end as a value: only blanks may stand
                // between its closing quote and the comma or the line end.
                const char* r = q + 1;
                while (r < end && (*r == ' ' || *r == '\t')) ++r;
                if (r == end && !atEof) return needMore(r);
                if (r < end && *r != ',' && *r != '\n') return unclosed();
            }
        } else if (c == ',') {
            if (!quoted) cellStart = true;
        } else if (c == '\n') {
            // Outside a value opened by a quote a line feed always ends the record.
            if (!valueOpen) return {q, breaks, SourceRecord::Whole};
            if (firstBreak == nullptr) firstBreak = q;
            ++breaks;
            valueSpans = true;
            if (beyondSpan(q)) return unclosed();
        }
    }
    if (!atEof) return needMore(end);
    if (valueOpen && valueSpans) return unclosed();
    return {end, breaks, SourceRecord::Whole};
}

// Where the record that starts at `p` ends: the LF that closes it, or `end` when none does. All of
// the bytes up to `end` are taken to be there; a source record with an unclosed quoted value ends
// at its first LF.
inline const char* findRecordEnd(const char* p, const char* end, Dialect dialect) {
    if (dialect == Dialect::Source) return findSourceRecord(p, end, true).end;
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

// Walks the raw cells of one record (the text between two LFs, the LF excluded). Commas inside
// double quotes do not cut; the raw text keeps its quotes. A record of n commas has n + 1 cells,
// so an empty record has one empty cell.
class CellSplitter {
public:
    CellSplitter(const char* begin, const char* end) : p_(begin), end_(end) {}
    // A record known to hold no double quote: cells are cut at every comma.
    struct QuoteFree {};
    CellSplitter(const char* begin, const char* end, QuoteFree) : p_(begin), end_(end), quoteFree_(true) {}
    explicit CellSplitter(std::string_view record) : CellSplitter(record.data(), record.data() + record.size()) {}

    // Puts the next cell into `raw` and returns true, or returns false after the last cell.
    bool next(std::string_view& raw) {
        bool hasQuote;
        return next(raw, hasQuote);
    }
    // The same, telling whether the raw cell holds a double quote (without one it decodes with
    // decodePlainCell).
    bool next(std::string_view& raw, bool& hasQuote) {
        if (done_) return false;
        const char* start = p_;
        const char* p = p_;
        if (quoteFree_) {
            auto* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end_ - p)));
            p = comma ? comma : end_;
        }
        // Up to the first quote no comma is quoted: a byte loop that only looks for the two.
        while (p < end_ && *p != ',' && *p != '"') ++p;
        hasQuote = p < end_ && *p == '"';
        if (hasQuote) {
            bool quoted = false;
            for (; p < end_; ++p) {
                char c = *p;
                if (c == '"') quoted = !quoted;
                else if (c == ',' && !quoted) break;
            }
        }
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

// Decodes one raw cell that holds no double quote, as decodeCell would.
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
        if (t.size() == 2 && t[0] == '"' && t[1] == '"') return {false, std::string_view("", 0)};
        if (t.find('"') == std::string_view::npos) return {false, t};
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
