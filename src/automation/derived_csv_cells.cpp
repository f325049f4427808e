#include "automation/derived_csv_cells.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "app/etllog.h"
#include "automation/derived_csv_support.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "drivers/csv_splitter.h"
#include "drivers/csv_table.h"
#include "drivers/table_collector.h"
#include "util/date.h"
#include "util/exception_text.h"
#include "util/leading_integer.h"
#include "util/mapped_file.h"
#include "util/utf8_text.h"

namespace derivedcsv {

namespace {

// The cells of one column that cannot be read by its type: counted, the first warned about, in the
// table reader's words.
class UnreadableCells {
public:
    UnreadableCells(AbstractField const* field, std::filesystem::path const& path) : field(field), path(&path) {}

    void note(std::string_view text, std::uint64_t line, char const* asWhat) {
        if (unreadable++ == 0)
            etllog::log(spdlog::level::warn,
                        "CSVTable: The value {} of field `{}' in `{}' (line {}) cannot be read as {} - set to NULL "
                        "(further such values of this field are counted, not logged)",
                        Morvane::shownValue(text, "'", "'"), field->getName(), path->string(), line, asWhat);
    }
    void logTotal() const {
        if (unreadable > 0)
            etllog::log(spdlog::level::warn,
                        "CSVTable: {} value(s) of field `{}' in `{}' could not be read as its type ({}) and were set "
                        "to NULL",
                        unreadable, field->getName(), path->string(), valueTypeWord(field->getType()));
    }

private:
    AbstractField const* field;
    std::filesystem::path const* path;
    long long unreadable = 0;
};

// One column of the direct read: reads a cell as its field's type (an integer, or a date's
// seconds); false for a NULL, and for a text that is no value of the type, which is counted and
// warned about once.
class Column {
public:
    Column(AbstractField const* field, std::filesystem::path const& path)
        : cells(field, path), date(field->getType() == ValueType::Date) {}

    bool read(Morvane::csv::Cell const& cell, std::uint64_t line, long long& out) {
        if (cell.null || cell.text.empty()) return false;
        if (!date) {
            if (Morvane::parseLeadingInteger(cell.text, out)) return true;
            cells.note(cell.text, line, "an integer");
            return false;
        }
        std::optional<Morvane::Date> const d = Morvane::readDateText(cell.text);
        if (!d) {
            cells.note(cell.text, line, "a date");
            return false;
        }
        out = d->getInt();
        return true;
    }
    UnreadableCells const& unreadable() const { return cells; }

private:
    UnreadableCells cells;
    bool date;
};

// A file read front to back through one buffer with read(): on this kind of machine a pass over a
// mapping costs several times a read into a reused buffer, and the mapped pages would count as the
// process's memory. `data()`..`data() + size()` holds the bytes from the current record on; more()
// appends the next piece of the file.
class FileStream {
public:
    explicit FileStream(std::filesystem::path const& path) : path(path), buffer(kChunk) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw "cannot open " + path.string() + ": " + std::strerror(errno);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileStream() { ::close(fd); }
    FileStream(FileStream const&) = delete;
    FileStream& operator=(FileStream const&) = delete;

    char const* data() const { return buffer.data() + begin; }
    std::size_t size() const { return end - begin; }
    // Drops the first n bytes of the window.
    void consume(std::size_t n) { begin += n; }
    // Reads more of the file behind the window; false at the end of the file.
    bool more() {
        if (ended) return false;
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (buffer.size() - end < kChunk / 2) buffer.resize(buffer.size() * 2);
        for (;;) {
            ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw "cannot read " + path.string() + ": " + std::strerror(errno);
            if (got == 0) ended = true;
            end += static_cast<std::size_t>(got);
            return got > 0;
        }
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    std::filesystem::path const& path;
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    int fd = -1;
    bool ended = false;
};

void readDirectly(std::filesystem::path const& path, std::vector<AbstractField const*> const& fields,
                  std::function<void(RecordCells const&)> const& visit, long long& rowsRead) {
    namespace csv = Morvane::csv;
    constexpr csv::Dialect dialect = csv::Dialect::Written;
    // Opened and mapped as the table reader does first, so that a file it cannot take (an empty
    // one included) fails in the same words.
    try {
        Morvane::MappedFile(path).release();
    } catch (std::system_error const& e) {
        throw std::string(e.what());
    }
    FileStream in(path);

    // The header is the first line, cut at its first line feed whatever the quotes.
    char const* lf = nullptr;
    for (std::size_t searched = 0;;) {
        lf = static_cast<char const*>(std::memchr(in.data() + searched, '\n', in.size() - searched));
        if (lf != nullptr) break;
        searched = in.size();
        if (!in.more()) break;
    }
    std::size_t firstLineLength = lf ? static_cast<std::size_t>(lf - in.data()) : in.size();
    if (firstLineLength > 0 && in.data()[firstLineLength - 1] == '\r')
        throw "The csv input file `" + path.string() +
            "' seems to have DOS line termination. Please resolve this before using the file with the Morvane";

    // The column of each field: the first of its name; of two fields on one column the later holds it.
    std::vector<int> columnField;
    std::vector<bool> matched(fields.size(), false);
    std::string scratch;
    if (lf && firstLineLength > 0) {
        csv::CellSplitter cells(in.data(), lf);
        std::string_view raw;
        std::vector<std::string> names;
        while (cells.next(raw)) {
            csv::Cell cell = csv::decodeCell(raw, dialect, scratch);
            names.emplace_back(cell.null ? std::string(raw) : std::string(cell.text));
        }
        columnField.assign(names.size(), -1);
        for (std::size_t f = 0; f < fields.size(); ++f)
            for (std::size_t j = 0; j < names.size(); ++j) {
                if (!Morvane::equalsIgnoreCase(fields[f]->getName(), names[j])) continue;
                columnField[j] = static_cast<int>(f);
                matched[f] = true;
                break;
            }
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (!matched[f]) throw "The field '" + fields[f]->getName() + "' is missing in table '" + path.string() + "'";
    in.consume(firstLineLength + 1);
    // Cells past the last column that holds a field change nothing.
    std::size_t usedColumns = 0;
    for (std::size_t j = 0; j < columnField.size(); ++j)
        if (columnField[j] >= 0) usedColumns = j + 1;

    std::vector<Column> columns;
    columns.reserve(fields.size());
    for (AbstractField const* field : fields) columns.emplace_back(field, path);
    std::uint64_t line = 2;  // of the record, as the table reader numbers them
    for (;;) {
        char const* begin = in.data();
        char const* limit = begin + in.size();
        auto const* end = static_cast<char const*>(std::memchr(begin, '\n', in.size()));
        // A quote may hide a line feed: only then is the record's end searched quote by quote.
        bool const quoted = std::memchr(begin, '"', static_cast<std::size_t>((end ? end : limit) - begin)) != nullptr;
        if (quoted) {
            end = csv::findRecordEnd(begin, limit, dialect);
            if (end == limit) end = nullptr;
        }
        // A record runs on past the window: read more, or it is the last one of the file.
        if (end == nullptr && in.more()) continue;
        bool last = end == nullptr;
        if (last) end = begin + in.size();

        if (static_cast<std::size_t>(end - begin) >= fields.size()) {  // the table reader skips shorter ones
            ++rowsRead;
            RecordCells record;
            csv::CellSplitter cells(begin, end);
            std::string_view raw;
            for (std::size_t c = 0; c < usedColumns && cells.next(raw); ++c) {
                int f = columnField[c];
                if (f < 0) continue;
                auto const i = static_cast<std::size_t>(f);
                record.has[i] = columns[i].read(csv::decodeCell(raw, dialect, scratch), line, record.value[i]);
            }
            visit(record);
        }
        if (last) break;
        line += 1 + (quoted ? csv::countLineFeeds(begin, end) : 0);
        in.consume(static_cast<std::size_t>(end - begin) + 1);
    }
    for (Column const& column : columns) column.unreadable().logTotal();
}

// A row of the table reader as the cells of a record.
RecordCells cellsOf(Row const& row, std::vector<AbstractField const*> const& fields) {
    RecordCells record;
    std::size_t const n = std::min(fields.size(), RecordCells::maxFields);
    for (std::size_t i = 0; i < n; ++i) {
        Value const* v = row.getValue(fields[i], true);
        if (v == nullptr || v->isNull()) continue;
        switch (v->getType()) {
            case ValueType::Integer: record.value[i] = v->as_int(); break;
            case ValueType::Date: record.value[i] = v->as_date().getInt(); break;
            case ValueType::Float: record.value[i] = static_cast<long long>(v->as_double()); break;
            default: continue;
        }
        record.has[i] = true;
    }
    return record;
}

}  // namespace

bool readsDirectly(std::vector<AbstractField const*> const& fields) {
    if (spdlog::logger* logger = etllog::raw(); logger != nullptr && logger->should_log(spdlog::level::trace))
        return false;
    if (fields.empty() || fields.size() > RecordCells::maxFields) return false;
    for (AbstractField const* field : fields) {
        if (field->isVirtual()) return false;
        if (field->getType() != ValueType::Integer && field->getType() != ValueType::Date) return false;
    }
    return true;
}

long long readCells(std::filesystem::path const& file, std::vector<AbstractField const*> const& fields,
                    const char* label, std::string const& table,
                    std::function<void(RecordCells const&)> const& visit) {
    long long rowsRead = 0;
    if (!readsDirectly(fields)) {
        readRows(file, fields, label, table, [&](Row const& row) {
            ++rowsRead;
            visit(cellsOf(row, fields));
        });
        return rowsRead;
    }
    try {
        readDirectly(file, fields, visit, rowsRead);
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "{}: error reading {}: {}", label, table, text);
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "{}: error reading {}: {}", label, table, Morvane::errorText(e));
    }
    return rowsRead;
}

}  // namespace derivedcsv
