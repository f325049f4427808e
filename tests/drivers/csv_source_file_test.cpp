// Source CSV files as users give them: cells made only of quotes, a file cut inside its last quoted
// cell, a UTF-8 byte-order mark, an empty file, a header without a final line feed, a header line
// in CRLF. Each file is read whole by a table, as the reader tasks read it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "drivers/csv_splitter.h"
#include "drivers/csv_table.h"
#include "drivers_test_support.h"
#include "support/test_support.h"
#include "util/shell_quote.h"

using drivers_test::TestTable;
namespace fs = std::filesystem;

namespace {

// The value of one source cell: its text, or nullopt for NULL.
std::optional<std::string> sourceCell(std::string const& raw) {
    std::string scratch;
    Morvane::csv::Cell const cell = Morvane::csv::decodeCell(raw, Morvane::csv::Dialect::Source, scratch);
    if (cell.null) return std::nullopt;
    return std::string(cell.text);
}

// A quoted cell reads as RFC 4180 reads it, however many of its characters are quotes.
TEST(CsvSourceCells, QuotedCellsReadAsRfc4180ReadsThem) {
    struct Case {
        char const* raw;
        std::optional<std::string> value;
    } const cases[] = {
        {R"("")", ""},
        {R"("""")", "\""},
        {R"("""""")", "\"\""},
        {R"("""""""")", "\"\"\""},
        {R"(  """"  )", "\""},
        {R"("x""")", "x\""},
        {R"("""x")", "\"x"},
        {R"("""x""")", "\"x\""},
        {R"("he said ""hi""")", "he said \"hi\""},
        {R"("a""""b")", "a\"\"b"},
    };
    for (auto const& c : cases) EXPECT_EQ(sourceCell(c.raw), c.value) << c.raw;
}

struct FileCase {
    char const* name;
    std::string content;
    std::vector<std::vector<std::string>> rows;  // i:id, s:text or NULL
    std::uint64_t leftOut;
    char const* warning;  // a warning the reading gives, with `T' for the file; null: none
};

std::string show(Value const* v) {
    if (!v || v->isNull()) return "NULL";
    if (v->getType() == ValueType::Integer) return "i:" + std::to_string(v->as_int());
    return "s:" + std::string(v->as_view());
}

// Files of the table (id, name, note), read whole.
TEST(CsvSourceFile, EachFileGivesItsRowsAndLeavesOutWhatItCannotRead) {
    FileCase const cases[] = {
        {"quote-only cells", "id,name,note\n1,\"\"\"\",\"\"\"\"\"\"\n2,\"\",x\n",
         {{"i:1", "s:\"", "s:\"\""}, {"i:2", "s:", "s:x"}}, 0, nullptr},
        {"cut inside the last quoted cell, no final line feed", "id,name,note\n1,x,y\n2,x,\"partial note te",
         {{"i:1", "s:x", "s:y"}}, 1, "Line 3 of `T' opens a quoted value that is not closed before the end of the file"},
        {"cut inside the last quoted cell, a final line feed", "id,name,note\n1,x,y\n2,x,\"partial note te\n",
         {{"i:1", "s:x", "s:y"}}, 1, "Line 3 of `T' opens a quoted value that is not closed before the end of the file"},
        {"the last record whole without a final line feed", "id,name,note\n1,x,y\n2,x,\"whole\"",
         {{"i:1", "s:x", "s:y"}, {"i:2", "s:x", "s:whole"}}, 0, nullptr},
        {"a byte-order mark before the header", "\xEF\xBB\xBFid,name,note\n1,x,y\n", {{"i:1", "s:x", "s:y"}}, 0,
         nullptr},
        {"a byte-order mark before a quoted header cell", "\xEF\xBB\xBF\"id\",name,note\n1,x,y\n",
         {{"i:1", "s:x", "s:y"}}, 0, nullptr},
        {"a header alone without a final line feed", "id,name,note", {}, 0, nullptr},
        {"a header alone with a final line feed", "id,name,note\n", {}, 0, nullptr},
        {"a byte-order mark and a header alone", "\xEF\xBB\xBFid,name,note", {}, 0, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir / "t.csv", c.content);
        TestTable table("t.csv");
        table.addField("id", ValueType::Integer);
        table.addField("name", ValueType::String);
        table.addField("note", ValueType::String);
        auto fields = table.fieldList();
        dbtest::LogCapture logs;
        std::vector<std::vector<std::string>> rows;
        {
            CSVTable csv(dir / "t.csv", fields, false);
            for (;;) {
                std::unique_ptr<Row> row;
                try {
                    row.reset(csv.getRow());
                } catch (NoMoreRowsException const&) {
                    break;
                }
                std::vector<std::string> cells;
                for (auto const* f : fields) cells.push_back(show(row->getValue(f, false)));
                rows.push_back(cells);
            }
            EXPECT_EQ(csv.readProblems().linesLeftOut, c.leftOut);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(logs.count("- left out"), c.leftOut) << logs.all();
        if (c.warning != nullptr) {
            std::string warning = c.warning;
            warning.replace(warning.find("`T'"), 3, "`" + (dir / "t.csv").string() + "'");
            EXPECT_EQ(logs.count(warning + " - left out"), 1u) << logs.all();
        }
    }
}

// Files that cannot be read at all are refused at opening with the reason. The command the CRLF
// refusal offers works when pasted into a shell, whatever quotes the file's name holds.
TEST(CsvSourceFile, FilesWithoutAReadableHeaderAreRefusedWithTheReason) {
    std::string const crlf =
        "The csv input file `@P' seems to have DOS line termination. Please resolve this before using the file with "
        "the Morvane: its header line ends in CRLF. A source file's header line must end in LF alone (after it, LF "
        "or CRLF ends a line). Convert the file with: sed -i 's/\\r$//' @Q";
    struct Case {
        char const* name;
        char const* file;
        std::string content;
        std::string message;  // @P for the file's path, @Q for it as one shell word
    } const cases[] = {
        {"empty", "t.csv", "", "The csv input file `@P' is empty: it has no header line"},
        {"a byte-order mark alone", "t.csv", "\xEF\xBB\xBF", "The csv input file `@P' is empty: it has no header line"},
        {"a header line in CRLF", "t.csv", "id,name,note\r\n1,x,y\r\n", crlf},
        {"a byte-order mark and a header line in CRLF", "t.csv", "\xEF\xBB\xBFid,name,note\r\n", crlf},
        {"a header line in CRLF, in a file whose name holds quotes", "it's \"a\" 'file'.csv", "id,name\r\n1,x\r\n",
         crlf},
        {"an empty first line", "t.csv", "\nid,name,note\n", "The field 'id' is missing in table '@P'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_test::TempDir dir;
        fs::path const path = dir / c.file;
        morvane_test::writeFile(path, c.content);
        TestTable table("t.csv");
        table.addField("id", ValueType::Integer);
        std::string const quotedPath = Morvane::shellQuoted(path.string());
        std::string expected = c.message;
        for (std::size_t at; (at = expected.find("@P")) != std::string::npos;) expected.replace(at, 2, path.string());
        for (std::size_t at; (at = expected.find("@Q")) != std::string::npos;) expected.replace(at, 2, quotedPath);
        std::string message;
        try {
            CSVTable csv(path, table.fieldList(), false);
            ADD_FAILURE() << "opened";
        } catch (std::string const& e) {
            message = e;
        }
        EXPECT_EQ(message, expected);
        std::string const offered = "Convert the file with: ";
        if (auto const at = message.find(offered); at != std::string::npos) {
            ASSERT_EQ(std::system(message.substr(at + offered.size()).c_str()), 0) << message;
            std::string lf = c.content;
            for (std::size_t cr; (cr = lf.find("\r\n")) != std::string::npos;) lf.erase(cr, 1);
            EXPECT_EQ(morvane_test::readFile(path), lf);
        }
    }
}

}  // namespace
