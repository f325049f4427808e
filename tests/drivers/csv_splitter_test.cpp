/*
 * Tests the CSV splitting routines. CellSplitter cuts a record into raw cells, and decodeCell and
 * decodePlainCell turn those cells into text or NULL under the Source and Written dialects.
 * findSourceRecord and SourceScanner find where a source record ends across quoted line breaks,
 * and findRecordEnd, countLineFeeds and appendQuoted are checked as well. Each split case runs
 * through a one-argument reference walk and through the path the table takes, and both must agree.
 * Record-end cases allow a 64-byte span, and the scanner must end at the same byte whether it is
 * fed whole or in small pieces.
 */
#include "drivers/csv_splitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using Morvane::csv::CellSplitter;
using Morvane::csv::decodeCell;
using Morvane::csv::Dialect;
using Morvane::csv::findSourceRecord;
using Morvane::csv::SourceRecord;

namespace {

using Cells = std::vector<std::optional<std::string>>;
// Marks a NULL cell in the expected lists.
const std::nullopt_t NUL = std::nullopt;

// The reference walk sends every raw cell through the full decoder. One scratch string is reused
// for all cells, so each decoded text is copied out before the next cell is decoded.
Cells splitRecord(std::string_view record, Dialect d) {
    Cells out;
    CellSplitter s(record);
    std::string_view raw;
    std::string scratch;
    while (s.next(raw)) {
        auto c = decodeCell(raw, d, scratch);
        if (c.null) out.emplace_back(std::nullopt);
        else out.emplace_back(std::string(c.text));
    }
    return out;
}

// As the table reads a record: a record without a quote cut at every comma, a cell the splitter
// does not call quoted decoded by the plain decoder. The raw cells and the quote flags must agree
// with the one-argument walk.
Cells splitRecordAsTheTableDoes(std::string_view record, Dialect d) {
    Cells out;
    char const* begin = record.data();
    char const* end = begin + record.size();
    // A record with no quote at all uses the QuoteFree splitter; any quote in the record selects
    // the quote-aware one.
    CellSplitter s = record.find('"') == std::string_view::npos ? CellSplitter(begin, end, CellSplitter::QuoteFree{})
                                                                : CellSplitter(begin, end);
    CellSplitter plain(record);
    std::string_view raw;
    std::string_view plainRaw;
    bool quoted;
    std::string scratch;
    while (s.next(raw, quoted)) {
        // A one-argument splitter walks in step and must give the same raw cells, and the same
        // count, as checked again after the loop.
        EXPECT_TRUE(plain.next(plainRaw));
        EXPECT_EQ(raw, plainRaw);
        std::size_t const first = raw.find_first_not_of(" \t");
        // The quoted flag must be true exactly when the first character that is not a blank or tab
        // is a quote. For example, '  "x y" ' is quoted and 'ab"c' is not.
        EXPECT_EQ(quoted, first != std::string_view::npos && raw[first] == '"') << raw;
        // Unquoted cells go to decodePlainCell without a scratch buffer, so for them it must give
        // the same result as the full decoder.
        auto c = quoted ? decodeCell(raw, d, scratch) : Morvane::csv::decodePlainCell(raw, d);
        if (c.null) out.emplace_back(std::nullopt);
        else out.emplace_back(std::string(c.text));
    }
    EXPECT_FALSE(plain.next(plainRaw));
    return out;
}

struct SplitCase {
    const char* name;
    Dialect dialect;
    std::string record;
    Cells expected;
};

// Shows only the case name in gtest output for a failing parameter.
void PrintTo(SplitCase const& c, std::ostream* os) { *os << c.name; }

class CsvSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CsvSplitTest, Cells) {
    const auto& c = GetParam();
    EXPECT_EQ(splitRecord(c.record, c.dialect), c.expected) << c.name;
    EXPECT_EQ(splitRecordAsTheTableDoes(c.record, c.dialect), c.expected) << c.name;
}

// In Source, blanks and tabs around a cell are trimmed, and an empty or blank-only cell is NULL
// while the text null is literal. A quote opens a value only at the start of a cell. A cell with
// text after its closing quote, or one whose quote never closes, is kept raw with its quotes. A
// trailing CR stays in the text.
const SplitCase kSource[] = {
    {"plain", Dialect::Source, "a,b,c", {"a", "b", "c"}},
    {"empty cells are NULL", Dialect::Source, ",x,", {NUL, "x", NUL}},
    {"empty record is one NULL cell", Dialect::Source, "", {NUL}},
    {"blanks and tabs trimmed", Dialect::Source, " a \t,\tb", {"a", "b"}},
    {"blank-only cell is NULL", Dialect::Source, " \t ,x", {NUL, "x"}},
    {"quoted cell loses its quotes", Dialect::Source, "\"gender\",1", {"gender", "1"}},
    {"comma inside quotes does not cut", Dialect::Source, "\"a,b\",c", {"a,b", "c"}},
    {"doubled quote inside quotes", Dialect::Source, "\"a\"\"b\"", {"a\"b"}},
    {"two quotes are the empty string", Dialect::Source, "\"\",x", {"", "x"}},
    {"two quotes with blanks around", Dialect::Source, "  \"\"  ", {""}},
    {"four quotes are one quote", Dialect::Source, "\"\"\"\"", {"\""}},
    {"lone quote inside unquoted text kept", Dialect::Source, "ab\"c", {"ab\"c"}},
    {"a quote inside an unquoted cell does not protect commas", Dialect::Source, "a\"b,c", {"a\"b", "c"}},
    {"inch marks stay in their columns", Dialect::Source, "1,in\"ch,tail,5'10\",tail2",
     {"1", "in\"ch", "tail", "5'10\"", "tail2"}},
    {"a quote that ends an unquoted cell", Dialect::Source, "x\",y", {"x\"", "y"}},
    {"text after a closing quote stays in the cell", Dialect::Source, "\"a,b\"c,d", {"\"a,b\"c", "d"}},
    {"a quote after a closed value is literal", Dialect::Source, "\"a\"b\"c,d\"", {"\"a\"b\"c", "d\""}},
    {"unclosed quoted cell takes the rest", Dialect::Source, "1,\"a,b", {"1", "\"a,b"}},
    {"quoted blanks are kept", Dialect::Source, "\" a \"", {" a "}},
    {"quoted text with blanks outside", Dialect::Source, "  \"x y\" ,z", {"x y", "z"}},
    {"CR stays in the last cell", Dialect::Source, "a,b\r", {"a", "b\r"}},
    {"unquoted null is a text", Dialect::Source, "null", {"null"}},
    {"a quote pair inside unquoted text is literal", Dialect::Source, "x\"\"y", {"x\"\"y"}},
    {"plain cells around a quoted one", Dialect::Source, "x, \"q,r\" ,,y", {"x", "q,r", NUL, "y"}},
};
INSTANTIATE_TEST_SUITE_P(Source, CsvSplitTest, ::testing::ValuesIn(kSource));

// In Written, nothing is trimmed, and only an empty cell or the unquoted word null is NULL. Text
// after a closing quote is joined to the value ("a"b gives ab), and an unclosed quote takes the
// rest of the record.
const SplitCase kWritten[] = {
    {"plain", Dialect::Written, "1,\"x\",2.5", {"1", "x", "2.5"}},
    {"unquoted null is NULL", Dialect::Written, "null,\"null\"", {NUL, "null"}},
    {"empty quoted is the empty string", Dialect::Written, "\"\",", {"", NUL}},
    {"doubled quotes", Dialect::Written, "\"say \"\"hi\"\"\"", {"say \"hi\""}},
    {"comma and newline inside quotes", Dialect::Written, "\"a,b\nc\",d", {"a,b\nc", "d"}},
    {"only quotes", Dialect::Written, "\"\"\"\"", {"\""}},
    {"no trimming", Dialect::Written, " a ", {" a "}},
    {"text after the closing quote is kept", Dialect::Written, "\"a\"b", {"ab"}},
    {"unclosed quote takes the rest", Dialect::Written, "\"abc", {"abc"}},
    {"plain cells around a quoted one", Dialect::Written, "x,\"q,r\",,null", {"x", "q,r", NUL, NUL}},
    {"date and float unquoted", Dialect::Written, "1970-05-01 00:00:00,1.5E0", {"1970-05-01 00:00:00", "1.5E0"}},
};
INSTANTIATE_TEST_SUITE_P(Written, CsvSplitTest, ::testing::ValuesIn(kWritten));

// The first source record of a text: its bytes, its line breaks inside quoted values and its status.
struct SourceRecordCase {
    const char* name;
    std::string text;
    bool atEof;
    std::string record;  // up to the returned end
    // Line breaks inside quoted values; compared only for Whole and Malformed.
    std::size_t lineBreaks;
    SourceRecord::Status status;
};

void PrintTo(SourceRecordCase const& c, std::ostream* os) { *os << c.name; }

class SourceRecordTest : public ::testing::TestWithParam<SourceRecordCase> {};

TEST_P(SourceRecordTest, Ends) {
    const auto& c = GetParam();
    const char* p = c.text.data();
    // The 64 is the span, the number of bytes a record with a quoted line break may cover before
    // the answer is TooLong.
    SourceRecord r = findSourceRecord(p, p + c.text.size(), c.atEof, 64);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (r.status == SourceRecord::TooLong) return;  // the record is scanned on by the reader
    EXPECT_EQ(std::string(p, r.end), c.record) << c.name;
    // lineBreaks is compared only when the record was scanned to its end.
    if (r.status == SourceRecord::Whole || r.status == SourceRecord::Malformed)
        EXPECT_EQ(r.lineBreaks, c.lineBreaks) << c.name;
    if (r.status == SourceRecord::Whole || r.status == SourceRecord::Unclosed || r.status == SourceRecord::Malformed) {
        // The next record starts after the line end, or at the end of the bytes.
        std::size_t const next = static_cast<std::size_t>(r.next - p);
        // next must lie just after a line feed or at the end, so a CRLF's CR is never left for the
        // next record. For "a,b\r\nc", next is 5, right after the LF.
        EXPECT_TRUE(next == c.text.size() || c.text[next - 1] == '\n') << c.name;
    }
}

const std::string kLong(80, 'x');  // beyond the span of 64 bytes the cases allow
// With atEof false, a record reaching the end of the bytes answers NeedMore, as does a closing
// quote that is the last byte, since the next byte could double it. An unclosed quote ends the
// record at its own line with Unclosed. After a value spanning lines closes, only blanks, tabs and
// a line end may follow, else the result is Malformed. A value closed on its own line lets later
// quotes count as plain text.
const SourceRecordCase kSourceRecords[] = {
    {"plain line", "a,b\nc", true, "a,b", 0, SourceRecord::Whole},
    {"last line without LF", "a,b", true, "a,b", 0, SourceRecord::Whole},
    {"last line not all read yet", "a,b", false, "a,b", 0, SourceRecord::NeedMore},
    {"CRLF ends a line", "a,b\r\nc", true, "a,b", 0, SourceRecord::Whole},
    {"CRLF ends a line with a quote", "\"a\",b\r\nc", true, "\"a\",b", 0, SourceRecord::Whole},
    {"a CR alone is no line end", "a\rb\nc", true, "a\rb", 0, SourceRecord::Whole},
    {"quoted line break is part of the value", "1,\"line1\nline2\"\n2", true, "1,\"line1\nline2\"", 1,
     SourceRecord::Whole},
    {"quoted CRLF is part of the value", "a,\"b\r\nc\"\r\nd", true, "a,\"b\r\nc\"", 1, SourceRecord::Whole},
    {"several line breaks, doubled quotes and blanks", "\"a\n\"\"b\"\"\n\" ,c\nd", true,
     "\"a\n\"\"b\"\"\n\" ,c", 2, SourceRecord::Whole},
    {"quoted value after blanks", "x,  \"a\nb\"\ny", true, "x,  \"a\nb\"", 1, SourceRecord::Whole},
    {"a quote inside an unquoted cell opens nothing", "in\"ch,tail\nnext", true, "in\"ch,tail", 0,
     SourceRecord::Whole},
    {"a stray quote does not stop a later quoted value", "5\" tall,\"x\ny\"\n", true, "5\" tall,\"x\ny\"", 1,
     SourceRecord::Whole},
    {"a value closed on its line, then text and a quote", "\"a\"b\"c\nd\"", true, "\"a\"b\"c", 0,
     SourceRecord::Whole},
    {"unclosed at the end of the file", "1,\"abc\n2,3\n4,5", true, "1,\"abc", 0, SourceRecord::Unclosed},
    {"unclosed on a CRLF line at the end of the file", "1,\"abc\r\n2,3", true, "1,\"abc", 0, SourceRecord::Unclosed},
    {"unclosed on the last line alone: a file cut short", "1,\"abc", true, "1,\"abc", 0, SourceRecord::Unclosed},
    {"text after the closing quote of a value over lines", "1,\"abc\n2,\"def\"\n3", true, "1,\"abc\n2,\"def\"", 1,
     SourceRecord::Malformed},
    {"text after such a value at the end of the file", "1,\"a\nb\"x", true, "1,\"a\nb\"x", 1,
     SourceRecord::Malformed},
    {"a CR not before the LF after such a value", "1,\"a\nb\"\r,c\n", true, "1,\"a\nb\"\r,c", 1,
     SourceRecord::Malformed},
    {"blanks and a CRLF after such a value", "1,\"a\nb\" \t\r\n2", true, "1,\"a\nb\" \t", 1, SourceRecord::Whole},
    {"line break value running past the span", "1,\"a\n" + kLong + "\"\n", true, "", 0, SourceRecord::TooLong},
    {"line break value not all read yet", "1,\"a\nb", false, "1,\"a\nb", 0, SourceRecord::NeedMore},
    {"closing quote at the end of the bytes read", "1,\"a\nb\"", false, "1,\"a\nb\"", 0, SourceRecord::NeedMore},
    {"read past the span waiting for more", "1,\"a\n" + kLong, false, "", 0, SourceRecord::TooLong},
    {"long line without a quote is no span", kLong + "\nz", true, kLong, 0, SourceRecord::Whole},
    {"long quoted value on one line is no span", "\"" + kLong + "\"\nz", true, "\"" + kLong + "\"", 0,
     SourceRecord::Whole},
};
INSTANTIATE_TEST_SUITE_P(Source, SourceRecordTest, ::testing::ValuesIn(kSourceRecords));

// A record scanned piece by piece, as a reader does with one too long to hold, ends where it ends
// when scanned whole, whatever the size of the pieces: a quote at the end of a piece waits for the
// byte after it.
TEST(SourceScanner, PiecesEndWhereTheWholeEnds) {
    const std::string texts[] = {
        "1,\"a\nb\"\"\"\nc\",d\nnext",  // a doubled quote, then the closing one
        "1,\"a\r\nb\"\r\nnext",       // CRLF inside and after the value
        "1,\"a\nb\"x,y\nnext",          // text after the closing quote
        "\"\"\"\"\n\"a\n\"\"\"\n",         // quotes only
        "1,\"a\nb",                     // open at the end
    };
    for (std::string const& text : texts) {
        // The reference is one scanner given all bytes with eof true. It is called again each time
        // it answers LineBreak, which yields the final step and the byte where it stopped.
        Morvane::csv::SourceScanner whole;
        const char* p = text.data();
        const char* end = p + text.size();
        Morvane::csv::SourceScanner::Step step;
        while ((step = whole.scan(p, end, true)) == Morvane::csv::SourceScanner::LineBreak) {}
        std::size_t const at = static_cast<std::size_t>(p - text.data());
        // Piece sizes run from 1 to 4 bytes. The available end moves forward one piece each time
        // the scanner answers More, and eof is set only once every byte is available.
        for (std::size_t piece = 1; piece <= 4; ++piece) {
            SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
            Morvane::csv::SourceScanner scanner;
            const char* q = text.data();
            std::size_t available = 0;
            Morvane::csv::SourceScanner::Step s = Morvane::csv::SourceScanner::More;
            while (available <= text.size()) {
                bool const eof = available == text.size();
                // q advances across calls. A LineBreak answer leads to another call with the same
                // bytes available.
                s = scanner.scan(q, text.data() + available, eof);
                if (s == Morvane::csv::SourceScanner::Ended) break;
                if (s == Morvane::csv::SourceScanner::More) {
                    // More with every byte already given leaves the loop, and the comparisons
                    // below decide the outcome.
                    if (eof) break;
                    available = std::min(text.size(), available + piece);
                }
            }
            // The piecewise scan must end with the same step, at the same byte, and with the same
            // line-break count and flags as the whole scan.
            EXPECT_EQ(s, step);
            EXPECT_EQ(static_cast<std::size_t>(q - text.data()), at);
            EXPECT_EQ(scanner.lineBreaks(), whole.lineBreaks());
            EXPECT_EQ(scanner.malformed(), whole.malformed());
            EXPECT_EQ(scanner.openAcrossLines(), whole.openAcrossLines());
        }
    }
}

// Cut into records by findRecordEnd and then into cells, as a reader does.
TEST(CsvRecords, SourceRecordsSplitIntoTheirCells) {
    std::string text = "1,\"line1\nline2\",x\n2,\"say \"\"hi\"\"\nthere\"\n3,\"open\n4,b";
    std::vector<Cells> records;
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        const char* e = Morvane::csv::findRecordEnd(p, end, Dialect::Source);
        records.push_back(splitRecord(std::string_view(p, static_cast<std::size_t>(e - p)), Dialect::Source));
        if (e == end) break;
        // e points at the line feed, so the next record starts one byte after it.
        p = e + 1;
    }
    std::vector<Cells> expected = {{"1", "line1\nline2", "x"}, {"2", "say \"hi\"\nthere"}, {"3", "\"open"}, {"4", "b"}};
    EXPECT_EQ(records, expected);
}

TEST(CsvRecords, WrittenRecordsKeepQuotedLineFeeds) {
    // In Written, a line feed inside quotes, even right after a doubled quote, does not end the
    // record. The first record ends at the LF before d, and the second runs to the end of the
    // text.
    std::string text = "a,\"b\nc\"\"\n\"\nd";
    const char* p = text.data();
    const char* end = p + text.size();
    const char* e = Morvane::csv::findRecordEnd(p, end, Dialect::Written);
    EXPECT_EQ(std::string(p, e), "a,\"b\nc\"\"\n\"");
    const char* e2 = Morvane::csv::findRecordEnd(e + 1, end, Dialect::Written);
    EXPECT_EQ(e2, end);
}

TEST(CsvRecords, CountLineFeeds) {
    struct {
        std::string text;
        std::size_t n;
    } cases[] = {{"", 0}, {"a", 0}, {"\n", 1}, {"a\nb\n", 2}, {"\n\n\nx", 3}};
    for (auto& c : cases)
        EXPECT_EQ(Morvane::csv::countLineFeeds(c.text.data(), c.text.data() + c.text.size()), c.n) << c.text;
}

TEST(CsvQuoting, AppendQuotedRoundTripsThroughTheWrittenDialect) {
    // Includes the empty string, lone and paired quotes, the word null, surrounding blanks and
    // CRLF. Each must come back as exactly the same non-NULL text.
    const std::string texts[] = {"", "plain", "a,b", "say \"hi\"", "\"", "\"\"", "line1\nline2", "null", " x ", "\r\n"};
    for (const auto& t : texts) {
        std::string cell;
        Morvane::csv::appendQuoted(cell, t);
        std::string scratch;
        auto c = decodeCell(cell, Dialect::Written, scratch);
        // The Written dialect reads an empty cell and an unquoted null as NULL, so appendQuoted
        // must protect the empty string and the word null.
        ASSERT_FALSE(c.null) << t;
        EXPECT_EQ(std::string(c.text), t);
        // The cell stays one record and one cell.
        EXPECT_EQ(Morvane::csv::findRecordEnd(cell.data(), cell.data() + cell.size(), Dialect::Written),
                  cell.data() + cell.size());
        // Commas and line breaks inside the text stay protected, so the result is one record
        // holding one cell.
        EXPECT_EQ(splitRecord(cell, Dialect::Written).size(), 1u);
    }
}

}  // namespace
