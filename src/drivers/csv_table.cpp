#include "drivers/csv_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

#include "app/etllog.h"
#include "db/compact_row.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "util/boolean_text.h"
#include "util/date.h"
#include "util/leading_integer.h"
#include "util/shell_quote.h"
#include "util/utf8_text.h"
#include "util/exit_guard.h"
#include "util/exception_text.h"

namespace csv = Morvane::csv;
namespace fs = std::filesystem;

namespace {

// A block of lines goes to the file once it holds this much (a longer line goes alone).
constexpr std::size_t kBlockSize = 262144;
// Written blocks kept for reuse, beyond those being filled.
constexpr std::size_t kSpareBlocks = 16;
// The first size of the read buffer; it grows only for a record longer than it.
constexpr std::size_t kInBufferSize = 262144;


// `s` as a NUL-terminated text: in `small` when it fits, else in `big`.
char const* terminated(std::string_view s, char (&small)[64], std::string& big) {
    if (s.size() < sizeof small) {
        std::memcpy(small, s.data(), s.size());
        small[s.size()] = '\0';
        return small;
    }
    big.assign(s);
    return big.c_str();
}

// A plain decimal ("-12", "3.25"), short enough that it can neither overflow nor underflow: read
// here without a copy, to the same correctly rounded double strtod gives.
bool parsePlainDecimal(std::string_view s, double& out) {
    if (s.empty() || s.size() > 24) return false;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        i = 1;
    }
    std::size_t const first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return false;
    if (i < s.size()) {
        if (s[i] != '.') return false;
        std::size_t const fraction = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == fraction || i != s.size()) return false;
    }
    double v;
    auto r = std::from_chars(s.data() + first, s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    out = negative ? -v : v;
    return true;
}

// strtod on a copy that ends in NUL; trailing characters are ignored. No conversion, a value too
// large for a double, or one strtod reads as not a number or an infinity ("nan", "inf") fails; a
// value too small for a normal double is read as strtod rounds it (5e-324 is the smallest
// subnormal, not an error).
bool parseDouble(std::string_view s, double& out) {
    if (parsePlainDecimal(s, out)) return true;
    char small[64];
    std::string big;
    char const* text = terminated(s, small, big);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool holdsNulByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool needsQuoting(std::string_view name) {
    return name.find_first_of(",\"\r\n") != std::string_view::npos;
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string emptyFileText(fs::path const& path) {
    return "The csv input file `" + path.string() + "' is empty: it has no header line";
}

using Morvane::kByteOrderMark;

thread_local std::string lineBuffer;

std::atomic<std::uint64_t> nextTableId{1};

// Where the last whole record of a file of `size` bytes ends, read as the files this system writes
// are read back (an LF inside quotes does not end a record): `size` when the file ends with an LF,
// 0 when no record is whole, -1 when the file cannot be read. `lineFeeds` gets the number of LFs
// after that point.
off_t wholeRecordsEnd(fs::path const& path, off_t size, std::size_t& lineFeeds) {
    lineFeeds = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) != 1) return -1;
    if (last == '\n') return size;
    // A cut line: only the whole file tells whether its last LFs stand inside a quoted cell.
    std::size_t const chunk = 1u << 20;
    std::unique_ptr<char[]> buffer(new char[chunk]);
    bool quoted = false;
    off_t end = 0;
    for (off_t at = 0; at < size;) {
        ssize_t n = ::pread(fd, buffer.get(), chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[static_cast<std::size_t>(i)];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\n') {
                ++lineFeeds;
                if (!quoted) {
                    end = at + i + 1;
                    lineFeeds = 0;
                }
            }
        }
        at += n;
    }
    return end;
}

}  // namespace

CSVTable::CSVTable(fs::path path_, std::vector<AbstractField const*> const& fields_, bool includeVirtual_,
                   csv::Dialect dialect_, Lines lines_)
    : TableCollector(fields_),
      path(std::move(path_)),
      dialect(dialect_),
      lines(lines_),
      includeVirtual(includeVirtual_),
      tableId(nextTableId.fetch_add(1, std::memory_order_relaxed)) {
    if (fields.empty()) {
        etllog::log(spdlog::level::trace, "Requesting empty result set from table");
        throw std::string("CSVDriver: Requesting empty result set from table ") + path.string();
    }
    // Every requested field has a slot, so that a row's header covers all of them (a field no
    // column supplies reads as NULL); fields equal under af_less share the slot of the first.
    slotOf.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto [it, added] = rowHeader.emplace(fields[i], static_cast<int>(slotCount));
        if (added) ++slotCount;
        slotOf[i] = it->second;
    }
    unreadableCells = std::make_unique<std::atomic<std::uint64_t>[]>(fields.size());

    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    bool exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status))
        throw "CSVDriver: The path provided by the connection string and table name combined (" + path.string() +
            ") exists but isn't a file";
    if (exists) {
        std::lock_guard<std::mutex> guard(readMutex);
        loadReadTable();
    } else {
        std::lock_guard<std::mutex> guard(fileMutex);
        loadWriteTable();
    }
}

CSVTable::~CSVTable() {
    closeInput();
    std::vector<Written> written;
    std::size_t lost = 0;
    std::string lostError;
    std::string closeError;
    flushAndClose(written, lost, lostError, closeError);
    if (lost > 0) etllog::log(spdlog::level::err, "CSVTable: {} - {} row(s) could not be written", lostError, lost);
    if (!closeError.empty()) etllog::log(spdlog::level::err, "{}", closeError);
    report(written);
    // A table not read to its end still tells what it met.
    logReadSummary();
}

ReadProblems CSVTable::readProblems() const {
    return {linesLeftOut.total(), unreadableTotal.load(std::memory_order_relaxed)};
}

void CSVTable::leaveOut(std::string_view why) {
    Morvane::CappedLog::Turn const turn = linesLeftOut.next();
    if (turn == Morvane::CappedLog::Turn::Counted || quiet) return;
    std::string const lines = recordLastLine > recordLine
                                  ? "Lines " + std::to_string(recordLine) + "-" + std::to_string(recordLastLine)
                                  : "Line " + std::to_string(recordLine);
    etllog::log(spdlog::level::warn, "CSVTable: {} of `{}' {} - left out{}", lines, path.string(), why,
                turn == Morvane::CappedLog::Turn::LastLogged ? " (further lines left out are counted, not logged)"
                                                              : "");
}

void CSVTable::unreadableCell(int fieldIndex, std::string_view text, char const* asWhat) {
    unreadableTotal.fetch_add(1, std::memory_order_relaxed);
    if (unreadableCells[static_cast<std::size_t>(fieldIndex)].fetch_add(1, std::memory_order_relaxed) == 0 && !quiet)
        etllog::log(spdlog::level::warn,
                    "CSVTable: The value {} of field `{}' in `{}' (line {}) cannot be read as {} - set to NULL "
                    "(further such values of this field are counted, not logged)",
                    Morvane::shownValue(text, "'", "'"), fields[static_cast<std::size_t>(fieldIndex)]->getName(), path.string(),
                    recordLine, asWhat);
}

void CSVTable::logReadSummary() {
    if (readSummaryLogged || quiet) return;
    readSummaryLogged = true;
    std::uint64_t const leftOut = linesLeftOut.total();
    if (leftOut > 0)
        etllog::log(spdlog::level::warn, "CSVTable: {} line(s) of `{}' gave no row and were left out{}", leftOut,
                    path.string(),
                    leftOut > linesLeftOut.limit()
                        ? " (" + std::to_string(leftOut - linesLeftOut.limit()) + " of them not logged one by one)"
                        : std::string());
    for (std::size_t f = 0; f < fields.size(); ++f) {
        std::uint64_t const bad = unreadableCells[f].load();
        if (bad == 0) continue;
        etllog::log(spdlog::level::warn,
                    "CSVTable: {} value(s) of field `{}' in `{}' could not be read as its type ({}) and were set to NULL", bad,
                    fields[f]->getName(), path.string(), valueTypeWord(fields[f]->getType()));
    }
}

void CSVTable::openInput() {
    closeInput();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot stat " + path.string());
    }
    if (st.st_size <= 0) {
        ::close(fd);
        throw emptyFileText(path);
    }
    in = fd;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!inBuffer) {
        inCapacity = kInBufferSize;
        inBuffer.reset(new char[inCapacity]);
    }
    inBegin = inEnd = 0;
    inOffset = 0;
    inEof = false;
    rowsDone = false;
}

void CSVTable::closeInput() {
    if (in >= 0) ::close(in);
    in = -1;
}

void CSVTable::refill() {
    if (inBegin > 0) {
        std::memmove(inBuffer.get(), inBuffer.get() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
    }
    if (inEnd == inCapacity) {
        // One record longer than the buffer: the buffer grows to hold it whole.
        std::unique_ptr<char[]> bigger(new char[inCapacity * 2]);
        std::memcpy(bigger.get(), inBuffer.get(), inEnd);
        inBuffer = std::move(bigger);
        inCapacity *= 2;
    }
    ssize_t n;
    do {
        n = ::read(in, inBuffer.get() + inEnd, inCapacity - inEnd);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw "CSVTable: Failed to read `" + path.string() + "': " + errnoText(errno);
    if (n == 0) inEof = true;
    inEnd += static_cast<std::size_t>(n);
    inOffset += n;
}

bool CSVTable::nextRecord(char const*& begin, char const*& end, RecordKind& kind) {
    if (rowsDone) return false;
    kind = RecordKind::Data;
    for (;;) {
        char const* b = inBuffer.get() + inBegin;
        char const* e = inBuffer.get() + inEnd;
        char const* next;
        std::size_t lineBreaks = 0;
        if (dialect == csv::Dialect::Source) {
            csv::SourceRecord record = csv::findSourceRecord(b, e, inEof);
            if (record.status == csv::SourceRecord::NeedMore) {
                refill();
                continue;
            }
            if (record.status == csv::SourceRecord::TooLong) {
                kind = skipLongRecord();
                begin = end = inBuffer.get() + inBegin;
                return true;
            }
            end = record.end;
            next = record.next;
            lineBreaks = record.lineBreaks;
            if (record.status == csv::SourceRecord::Malformed) kind = RecordKind::Malformed;
            if (record.status == csv::SourceRecord::Unclosed) kind = RecordKind::Unclosed;
        } else {
            char const* lf = csv::findRecordEnd(b, e, dialect);
            if (lf == e && !inEof) {
                // The record may go on past the bytes read so far, past an LF inside quotes too:
                // read more and look again from its start.
                refill();
                continue;
            }
            lineBreaks = csv::countLineFeeds(b, lf);
            end = lf;
            next = lf == e ? e : lf + 1;
        }
        begin = b;
        // Only at the end of the file does a record stop at the end of the bytes without an LF.
        if (next == e && (b == e || e[-1] != '\n')) {
            inBegin = inEnd;
            rowsDone = true;
            closeInput();
            if (b == e) return false;  // the bytes after the last LF are no line when there are none
        } else {
            inBegin = static_cast<std::size_t>(next - inBuffer.get());
        }
        recordLine = nextLine;
        recordLastLine = recordLine + lineBreaks;
        nextLine = recordLastLine + 1;
        return true;
    }
}

CSVTable::RecordKind CSVTable::skipLongRecord() {
    // Its value is taken to end at its closing quote however far that is, as a reader that held it
    // would find it; the bytes are dropped as they are scanned, so it never sits in memory whole.
    csv::SourceScanner scanner;
    off_t firstBreak = -1;
    recordLine = nextLine;
    for (;;) {
        char* buffer = inBuffer.get();
        char const* q = buffer + inBegin;
        csv::SourceScanner::Step const step = scanner.scan(q, buffer + inEnd, inEof);
        inBegin = static_cast<std::size_t>(q - buffer);
        if (step == csv::SourceScanner::LineBreak) {
            if (firstBreak < 0) firstBreak = offsetOf(inBegin - 1);
            continue;
        }
        if (step == csv::SourceScanner::Ended) {
            ++inBegin;
            break;
        }
        if (!inEof) {
            refill();
            continue;
        }
        if (scanner.openAcrossLines()) {
            // Open to the end of the file: no value ends it, so its lines are read one by one after
            // its first, which is left out.
            if (::lseek(in, firstBreak + 1, SEEK_SET) < 0)
                throw "CSVTable: Failed to read `" + path.string() + "': " + errnoText(errno);
            inBegin = inEnd = 0;
            inOffset = firstBreak + 1;
            inEof = false;
            recordLastLine = recordLine;
            nextLine = recordLine + 1;
            return RecordKind::Unclosed;
        }
        break;
    }
    recordLastLine = recordLine + scanner.lineBreaks();
    nextLine = recordLastLine + 1;
    if (inBegin == inEnd && inEof) {
        rowsDone = true;
        closeInput();
    }
    return RecordKind::TooLong;
}

void CSVTable::loadReadTable() {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw "The csv input file `" + path.string() + "' does not exist";
    try {
        openInput();
    } catch (std::system_error const& e) {
        etllog::log(spdlog::level::trace, "{}", Morvane::errorText(e));
        throw std::string(e.what());
    }
    // The first line, read whole however long it is.
    char const* lf = nullptr;
    for (;;) {
        char const* data = inBuffer.get();
        lf = static_cast<char const*>(std::memchr(data, '\n', inEnd));
        if (lf || inEof) break;
        refill();
    }
    char const* data = inBuffer.get();
    std::size_t const firstLineLength = lf ? static_cast<std::size_t>(lf - data) : inEnd;
    bool const hasLineFeed = lf != nullptr;
    // The header starts after a byte-order mark; a file of nothing else is as empty as one without.
    std::size_t const mark = std::string_view(data, firstLineLength).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    if (mark > 0 && !hasLineFeed && firstLineLength == mark) {
        closeInput();
        throw emptyFileText(path);
    }
    if (firstLineLength > mark && data[firstLineLength - 1] == '\r')
        throw "The csv input file `" + path.string() +
            "' seems to have DOS line termination. Please resolve this before using the file with the Morvane: its "
            "header line ends in CRLF. A source file's header line must end in LF alone (after it, LF or CRLF "
            "ends a line). Convert the file with: sed -i 's/\\r$//' " +
            Morvane::shellQuoted(path.string());

    columnOrder.clear();
    columnFields.clear();
    std::vector<bool> matched(fields.size(), false);
    // The header is the first line; in a file of a header alone, without a final LF, the whole text.
    if (firstLineLength > mark) {
        csv::CellSplitter cells(data + mark, data + firstLineLength);
        std::string_view raw;
        std::string headerScratch;
        std::vector<std::string> names;
        while (cells.next(raw)) {
            csv::Cell cell = csv::decodeCell(raw, dialect, headerScratch);
            names.emplace_back(cell.null ? (dialect == csv::Dialect::Written ? std::string(raw) : std::string())
                                         : std::string(cell.text));
        }
        columnOrder.assign(names.size(), -1);
        columnNames = names;
        // Each field takes the first column of its name; of two fields on one column the later holds it.
        for (std::size_t f = 0; f < fields.size(); ++f) {
            for (std::size_t j = 0; j < names.size(); ++j) {
                if (!Morvane::equalsIgnoreCase(fields[f]->getName(), names[j])) continue;
                columnFields[static_cast<int>(j)] = static_cast<int>(f);
                columnOrder[j] = static_cast<int32_t>(f);
                matched[f] = true;
                break;
            }
        }
    }
    markRequiredColumns();
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (matched[f] || (fields[f]->isVirtual() && !includeVirtual)) continue;
        std::string message =
            "The field '" + fields[f]->getName() + "' is missing in table '" + path.string() + "'";
        etllog::log(spdlog::level::trace, "{}", message);
        throw message;
    }

    // The row count is the number of LFs in the whole file: one pass over it ahead of the rows,
    // through the buffer's spare room so that the first line stays where it is (the buffer may move).
    std::size_t lineFeeds = lines == Lines::Counted ? csv::countLineFeeds(data, data + inEnd) : 0;
    if (!inEof && lines == Lines::Counted) {
        if (inCapacity - inEnd < kInBufferSize / 2) {
            std::unique_ptr<char[]> bigger(new char[inEnd + kInBufferSize]);
            std::memcpy(bigger.get(), inBuffer.get(), inEnd);
            inBuffer = std::move(bigger);
            inCapacity = inEnd + kInBufferSize;
        }
        char* spare = inBuffer.get() + inEnd;
        std::size_t room = inCapacity - inEnd;
        auto offset = static_cast<off_t>(inEnd);
        for (;;) {
            ssize_t n = ::pread(in, spare, room, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw "CSVTable: Failed to read `" + path.string() + "': " + errnoText(errno);
            if (n == 0) break;
            lineFeeds += csv::countLineFeeds(spare, spare + n);
            offset += n;
        }
    }
    readLoaded = true;
    nextLine = 2;
    rowCounter.store(lineFeeds);
    if (hasLineFeed) {
        inBegin = firstLineLength + 1;
    } else {
        // One line and no LF: no rows.
        rowsDone = true;
        closeInput();
    }
}

bool CSVTable::nextDataRecord() {
    if (!readLoaded) loadReadTable();
    spdlog::logger* logger = etllog::raw();
    bool const tracing = logger && logger->should_log(spdlog::level::trace);
    bool const source = dialect == csv::Dialect::Source;
    std::size_t const columns = columnOrder.size();
    for (;;) {
        char const* begin;
        char const* end;
        RecordKind kind;
        if (!nextRecord(begin, end, kind)) {
            logReadSummary();
            etllog::log(spdlog::level::trace, "No more rows");
            throw NoMoreRowsException();
        }
        // Source files only: a record that cannot be read into its columns is left out whole, never
        // cut into rows of its own.
        switch (kind) {
            case RecordKind::Data:
                break;
            case RecordKind::Malformed:
                leaveOut("hold one record, with text after the closing quote of its value that runs over lines");
                continue;
            case RecordKind::TooLong:
                leaveOut("hold one record, whose quoted value runs over lines and takes " +
                         std::to_string(csv::kMaxQuotedRecordSpan >> 20) + " MiB or more");
                continue;
            case RecordKind::Unclosed:
                // A file cut inside its last value has no lines after it.
                leaveOut(rowsDone || (inEof && inBegin == inEnd) ? "opens a quoted value that is not closed before the end of the file"
                                  : "opens a quoted value that is not closed before the end of the file; the lines "
                                    "after it are read one by one");
                continue;
        }
        std::size_t const length = static_cast<std::size_t>(end - begin);
        if (length < fields.size()) {
            // Too short to hold a cell for each field it is read for (the table's rule for what is
            // read); counted and warned about, so that no line is lost unseen.
            if (tracing) etllog::log(spdlog::level::trace, "CSVTable: has bad row");
            if (!source) continue;  // files this system wrote have none
            if (length == 0) leaveOut("is empty");
            else
                leaveOut("has " + std::to_string(length) + " character(s), fewer than the " +
                         std::to_string(fields.size()) + " field(s) read from it");
            continue;
        }
        // Most lines hold no quote: one search tells, and their cells are then cut by a search for
        // commas alone.
        csv::CellSplitter splitter = std::memchr(begin, '"', length) == nullptr
                                         ? csv::CellSplitter(begin, end, csv::CellSplitter::QuoteFree{})
                                         : csv::CellSplitter(begin, end);
        cells.clear();
        std::size_t count = 0;
        RawCell cell;
        while (splitter.next(cell.raw, cell.quoted)) {
            if (count++ < columns) cells.push_back(cell);
            else if (!source) break;  // cells beyond the header are ignored
        }
        if (source && count != columns) {
            // Its values would sit in other columns than their header's, or some be missing.
            leaveOut("has " + std::to_string(count) + " cell(s), not the " + std::to_string(columns) +
                     " of the header");
            continue;
        }
        return tracing;
    }
}

void CSVTable::fillRow(Value** values, Value* inPlace, bool* owned, bool tracing) {
    std::size_t const n = slotCount;
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = &Row::nullValue;
        owned[i] = false;
    }
    if (tracing) etllog::log(spdlog::level::trace, "Allocated columns with length: {}", fields.size());
    std::size_t const count = cells.size();
    try {
        for (std::size_t c = 0; c < count; ++c) {
            int32_t fi = columnOrder[c];
            if (fi < 0) continue;
            std::size_t slot = static_cast<std::size_t>(slotOf[static_cast<std::size_t>(fi)]);
            if (owned[slot]) {
                delete values[slot];
                values[slot] = &Row::nullValue;
                owned[slot] = false;
            }
            bool own = false;
            RawCell const& raw = cells[c];
            csv::Cell const cell =
                raw.quoted ? csv::decodeCell(raw.raw, dialect, scratch) : csv::decodePlainCell(raw.raw, dialect);
            Value* v = convert(fi, cell, inPlace + slot, own, tracing);
            values[slot] = v ? v : &Row::nullValue;
            owned[slot] = own;
        }
    } catch (...) {
        for (std::size_t i = 0; i < n; ++i)
            if (owned[i]) delete values[i];
        throw;
    }
    if (tracing) {
        for (std::size_t c = count; c < columnOrder.size(); ++c) {
            if (columnOrder[c] < 0) continue;
            AbstractField const* field = fields[static_cast<std::size_t>(columnOrder[c])];
            etllog::log(spdlog::level::trace, "CSVTable: Input missing for field {}:{} - Setting to NULL",
                        field->getAbstractTable() ? field->getAbstractTable()->getName() : path.filename().string(),
                        field->getName());
        }
    }
}

Row* CSVTable::getRow() {
    std::lock_guard<std::mutex> guard(readMutex);
    bool const tracing = nextDataRecord();
    RowBlock block(slotCount);
    try {
        fillRow(block.values, block.inPlace, block.owned, tracing);
    } catch (...) {
        delete[] block.values;
        throw;
    }
    try {
        return new Row(rowHeader, block.values, block.owned, true, false, Value::valueMemoryPool);
    } catch (...) {
        for (std::size_t i = 0; i < slotCount; ++i)
            if (block.owned[i]) delete block.values[i];
        delete[] block.values;
        throw;
    }
}

Row* CSVTable::getRowInto(RowRoom const& room) {
    if (room.columns != slotCount) throw std::logic_error("CSVTable: room for a row of another width");
    std::lock_guard<std::mutex> guard(readMutex);
    bool const tracing = nextDataRecord();
    fillRow(room.values, room.inPlace, room.owned, tracing);
    return new (room.row) Row(rowHeader, room.values, room.owned, false, false, Value::valueMemoryPool);
}

Value* CSVTable::convert(int fieldIndex, csv::Cell const& cell, Value* slot, bool& owned, bool tracing) {
    AbstractField const* field = fields[static_cast<std::size_t>(fieldIndex)];
    switch (field->getType()) {
        case ValueType::String:
            if (tracing) etllog::log(spdlog::level::trace, "Getting VARCHAR for position {}", fieldIndex);
            if (cell.null) return nullptr;
            {
                // A NUL byte would end the value's text there: it travels as its stand-in, which
                // every target refuses, so the cell is neither cut nor stored in part.
                std::string_view const text = Morvane::nulsStandedIn(cell.text, nulScratch);
                if (text.size() <= Value::maxInlineLength) return new (slot) Value(text);
                owned = true;
                return new Value(text);
            }
        case ValueType::Integer: {
            if (tracing) etllog::log(spdlog::level::trace, "Getting INT for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            long long v;
            // A NUL byte leaves no number: "12<NUL>34" is not 12.
            if (holdsNulByte(cell.text) || !Morvane::parseLeadingInteger(cell.text, v)) {
                // No digits, or out of the 64-bit range: the value is unknown, not 0 or a clamp.
                if (tracing)
                    etllog::log(spdlog::level::trace, "Couldn't parse {} as integer - sets null",
                                Morvane::shownValue(cell.text, "'", "'"));
                unreadableCell(fieldIndex, cell.text, "an integer");
                return nullptr;
            }
            return new (slot) Value(v);
        }
        case ValueType::Float: {
            if (tracing) etllog::log(spdlog::level::trace, "Getting REAL for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            double v;
            if (holdsNulByte(cell.text) || !parseDouble(cell.text, v)) {
                if (tracing)
                    etllog::log(spdlog::level::trace, "Couldn't parse {} as double - sets null",
                                Morvane::shownValue(cell.text, "'", "'"));
                unreadableCell(fieldIndex, cell.text, "a float");
                return nullptr;
            }
            return new (slot) Value(v);
        }
        case ValueType::Date: {
            if (tracing) etllog::log(spdlog::level::trace, "Getting DATE for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            Morvane::Date d;
            if (holdsNulByte(cell.text)) {
                // No date: the readers below would stop at the NUL.
            } else if (knownDateFormat) {
                char small[64];
                std::string big;
                // Text off the layout stays no date (NULL below), never the parser's 1970.
                d = Morvane::Date::readWithFormat(knownDateFormat, terminated(cell.text, small, big))
                        .value_or(Morvane::Date());
            } else {
                d = Morvane::readDateText(cell.text).value_or(Morvane::Date());
            }
            if (!Morvane::isCalendarDate(d)) {
                // Not a date, or no day of the calendar (2023-02-30, 25:61): NULL rather than a
                // date the fields would be carried into.
                unreadableDates.fetch_add(1, std::memory_order_relaxed);
                unreadableCell(fieldIndex, cell.text, "a date");
                return nullptr;
            }
            return new (slot) Value(d);
        }
        case ValueType::Boolean: {
            if (tracing) etllog::log(spdlog::level::trace, "Getting BOOLEAN for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            std::optional<bool> const b = Morvane::readBooleanText(cell.text);
            if (!b) {
                unreadableCell(fieldIndex, cell.text, "a boolean");
                return nullptr;
            }
            return new (slot) Value(*b);
        }
        case ValueType::Empty:
            if (tracing) etllog::log(spdlog::level::trace, "Getting EMPTY for position {}", fieldIndex);
            return nullptr;
        default:
            etllog::log(spdlog::level::warn, "CSVTable: Got unhandled type: `{}' with value: {} - setting to null",
                        valueTypeWord(field->getType()),
                        Morvane::shownValue(cell.null ? std::string_view() : cell.text, "", ""));
            etllog::log(spdlog::level::trace, "Getting NULL for position {}", fieldIndex);
            return nullptr;
    }
}

void CSVTable::loadWriteTable() {
    bool const newFile = !readLoaded && !headerWritten;
    if (newFile) {
        columnOrder.clear();
        columnNames.clear();
        columnFields.clear();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i]->isVirtual() && !includeVirtual) continue;
            columnFields[static_cast<int>(i)] = static_cast<int>(i);
        }
    }
    // A file that refused its rows is not opened again: they would not fit on whole lines.
    if (!writeError.empty()) throw writeError;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw "CSVTable: Cannot open `" + path.string() + "' for writing: " + errnoText(errno);
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        std::string message = "CSVTable: Cannot open `" + path.string() + "' for writing: " + errnoText(errno);
        ::close(fd);
        throw message;
    }
    out = fd;
    fileSize = size;
    if (!newFile && size > 0) endWithWholeLine();
    if (newFile) {
        std::string header;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i]->isVirtual() && !includeVirtual) continue;
            if (!columnOrder.empty()) header += ',';
            if (needsQuoting(fields[i]->getName())) csv::appendQuoted(header, fields[i]->getName());
            else header += fields[i]->getName();
            columnOrder.push_back(static_cast<int32_t>(i));
            columnNames.push_back(fields[i]->getName());
        }
        header += '\n';
        std::size_t written = 0;
        if (!writeAll(header.data(), header.size(), written)) throw writeError;
        fileSize += static_cast<off_t>(written);
        headerWritten = true;
    }
    writeLoaded.store(true, std::memory_order_release);
}

void CSVTable::endWithWholeLine() {
    // A file whose last line was cut (a kill, a full disk) would have the next row glued onto it.
    std::size_t lineFeeds = 0;
    off_t const whole = wholeRecordsEnd(path, fileSize, lineFeeds);
    if (whole < 0 || whole == fileSize) return;
    if (whole == 0) {
        // Not one whole line to go back to: the partial one is closed instead, so no row joins it.
        std::size_t written = 0;
        if (!writeAll("\n", 1, written)) {
            std::string ignored;
            closeFile(ignored);
            throw writeError;
        }
        fileSize += 1;
        rowCounter.fetch_add(1, std::memory_order_relaxed);
        etllog::log(spdlog::level::warn, "CSVTable: `{}' holds no whole line; a line feed was added before appending",
                    path.string());
        return;
    }
    if (::ftruncate(out, whole) != 0) {
        // Every later row fails with this too, rather than being glued on.
        writeError = "CSVTable: Cannot cut `" + path.string() + "' back to its last whole line: " + errnoText(errno);
        writeFailed.store(true, std::memory_order_release);
        std::string ignored;
        closeFile(ignored);
        throw writeError;
    }
    etllog::log(spdlog::level::warn, "CSVTable: `{}' ended in a cut line: {} byte(s) removed before appending",
                path.string(), fileSize - whole);
    fileSize = whole;
    rowCounter.fetch_sub(std::min<std::uint64_t>(lineFeeds, rowCounter.load()), std::memory_order_relaxed);
}

namespace {

// Where the written columns sit in the rows one thread last formatted: header maps are looked up
// once per map, not once per cell. The map's entries are kept to tell a changed or a new map at
// the same address.
struct ColumnCache {
    std::uint64_t table = 0;
    HeaderMap const* headers = nullptr;
    std::vector<std::pair<AbstractField const*, int>> entries;
    std::vector<int32_t> order;
    // Per written column: the row's column of its field, or -1 when the map lacks it.
    std::vector<int> columns;

    bool holds(std::uint64_t id, HeaderMap const& map, std::vector<int32_t> const& columnOrder) const {
        if (id != table || &map != headers || map.size() != entries.size() || order != columnOrder) return false;
        auto e = entries.begin();
        for (auto const& entry : map) {
            if (entry.first != e->first || entry.second != e->second) return false;
            ++e;
        }
        return true;
    }
};

thread_local ColumnCache columnCache;

}  // namespace

void CSVTable::setColumnRules(std::vector<ColumnRule> const& rules) {
    columnRules = rules;
    markRequiredColumns();
}

void CSVTable::markRequiredColumns() {
    columnRequired.assign(columnOrder.size(), 0);
    columnHolds.assign(columnOrder.size(), columnhold::Hold{});
    for (std::size_t c = 0; c < columnOrder.size() && c < columnNames.size(); ++c) {
        int32_t const fi = columnOrder[c];
        // A virtual field is never written, so its column is not held to a value here.
        if (fi >= 0 && fields[static_cast<std::size_t>(fi)]->isVirtual()) continue;
        for (ColumnRule const& rule : columnRules) {
            if (!Morvane::equalsIgnoreCase(rule.name, columnNames[c])) continue;
            if (rule.required) columnRequired[c] = 1;
            columnHolds[c] = rule.hold();
        }
    }
}

namespace {

// A value in the text its kind writes: dates "YYYY-MM-DD hh:mm:ss", text quoted, floats as the
// shortest text that reads back as the same double.
void appendValueText(std::string& line, Value const& v, char* buf) {
    switch (v.getType()) {
        case ValueType::Date:
            line.append(buf, v.as_date().writeString(buf));
            break;
        case ValueType::String:
            csv::appendQuoted(line, v.as_view());
            break;
        case ValueType::Integer:
            line.append(buf, std::to_chars(buf, buf + 40, v.as_int()).ptr);
            break;
        case ValueType::Float: {
            // The shortest text that reads back as the same double (the value printer's 15
            // digits would turn 0.30000000000000004 into 3E-1, and the largest double into
            // one that overflows); NAN and INF keep the printer's words.
            double const d = v.as_double();
            if (std::isfinite(d)) {
                line.append(buf, std::to_chars(buf, buf + 40, d).ptr);
            } else {
                line.append(buf, formatFloatText(d, buf));
            }
            break;
        }
        case ValueType::Boolean:
            line += v.as_bool() ? "True" : "False";
            break;
        case ValueType::Null:
            line += "null";
            break;
        case ValueType::Array:
        case ValueType::Tuple:
            // Their text form holds commas and quotes: one quoted cell keeps the line intact.
            csv::appendQuoted(line, v.as_string());
            break;
        default:
            break;
    }
}

}  // namespace

void CSVTable::appendHeld(std::string& line, Value const& value, std::size_t c, char* buf) const {
    Value converted;
    switch (columnhold::decide(columnHolds[c], value, converted)) {
        case columnhold::Fit::AsItIs:
            appendValueText(line, value, buf);
            return;
        case columnhold::Fit::Converted:
            // The text of a number, a boolean or a date has no comma or quote to keep apart.
            if (converted.getType() == ValueType::String && value.getType() != ValueType::Array &&
                value.getType() != ValueType::Tuple)
                line.append(converted.as_view());
            else
                appendValueText(line, converted, buf);
            return;
        case columnhold::Fit::Refused:
            break;
    }
    throw columnhold::refusal(columnHolds[c], value, columnNames[c], path.filename().string());
}

void CSVTable::formatLine(Row const& row, std::string& line) const {
    line.clear();
    HeaderMap const& map = row.getHeaders();
    ColumnCache& cache = columnCache;
    if (!cache.holds(tableId, map, columnOrder)) {
        cache.table = tableId;
        cache.headers = &map;
        cache.entries.assign(map.begin(), map.end());
        cache.order = columnOrder;
        cache.columns.clear();
        for (int32_t fi : columnOrder) {
            if (fi < 0) {
                cache.columns.push_back(-1);
                continue;
            }
            auto it = map.find(fields[static_cast<std::size_t>(fi)]);
            cache.columns.push_back(it == map.end() ? -1 : it->second);
        }
    }
    char buf[Morvane::Date::maxStringLength > 40 ? Morvane::Date::maxStringLength : 40];
    std::size_t const count = row.getCount();
    for (std::size_t c = 0; c < columnOrder.size(); ++c) {
        if (c > 0) line += ',';
        int32_t fi = columnOrder[c];
        bool const required = c < columnRequired.size() && columnRequired[c] != 0;
        if (fi < 0) {
            // A column of the file that no field fills (the file holds every CDM column) is empty
            // in every row: a NOT NULL one refuses the row, as the database would.
            if (required)
                throw "The column `" + columnNames[c] + "' of table `" + path.filename().string() +
                    "' requires a value (NOT NULL in the CDM schema) and the mapping fills none";
            continue;
        }
        int column = cache.columns[c];
        Value const* v = column >= 0 && static_cast<std::size_t>(column) < count
                             ? row.getValue(column)
                             : row.getValue(fields[static_cast<std::size_t>(fi)], false);  // "Missing header"
        if (!v || v->getType() == ValueType::Null) {
            if (required)
                throw "The column `" + fields[static_cast<std::size_t>(fi)]->getName() + "' of table `" +
                    path.filename().string() + "' requires a value (NOT NULL in the CDM schema) and the row has none";
            line += "null";
            continue;
        }
        if (c < columnHolds.size() && !columnhold::plainlyHeld(columnHolds[c], *v)) {
            appendHeld(line, *v, c, buf);
            continue;
        }
        appendValueText(line, *v, buf);
    }
    line += '\n';
}

void CSVTable::Block::clear() {
    number = 0;
    text.clear();
    rows.clear();
    values.clear();
    absent.clear();
    // A line far longer than a block leaves no lasting buffer behind it.
    if (text.capacity() > 4 * kBlockSize) std::string().swap(text);
}

namespace {

// The slots this thread writes through, by table. Table ids are never reused, so the entry of a
// table that is gone is never matched; the list is dropped when it grows long (the table then
// finds the thread's slot again by the thread's id).
struct SlotEntry {
    std::uint64_t table;
    void* slot;
};
thread_local std::vector<SlotEntry> slotsOfThisThread;

}  // namespace

CSVTable::Slot& CSVTable::ownSlot() {
    for (auto it = slotsOfThisThread.rbegin(); it != slotsOfThisThread.rend(); ++it)
        if (it->table == tableId) return *static_cast<Slot*>(it->slot);
    std::thread::id const self = std::this_thread::get_id();
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> guard(slotsMutex);
        for (auto const& s : threadSlots)
            if (s->owner == self) slot = s.get();
        if (slot == nullptr) {
            threadSlots.push_back(std::make_unique<Slot>());
            slot = threadSlots.back().get();
            slot->owner = self;
        }
    }
    if (slotsOfThisThread.size() >= 64) slotsOfThisThread.clear();
    slotsOfThisThread.push_back(SlotEntry{tableId, slot});
    return *slot;
}

std::unique_ptr<CSVTable::Block> CSVTable::startBlock() {
    std::unique_ptr<Block> block;
    {
        std::lock_guard<std::mutex> guard(spareMutex);
        if (!spareBlocks.empty()) {
            block = std::move(spareBlocks.back());
            spareBlocks.pop_back();
        }
    }
    if (!block) block = std::make_unique<Block>();
    block->number = nextBlockNumber.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void CSVTable::append(Block& block, InsertResponse const* response, Row const* row, void const* context,
                      bool ownershipPassed) {
    std::size_t const mark = block.text.size();
    std::size_t const first = block.values.size();
    try {
        block.text.append(lineBuffer);
        if (!ownershipPassed) {
            // The caller's row goes when this returns: its values stay with the line, for the outcome.
            HeaderMap const& headers = row->getHeaders();
            std::size_t const n = headers.size();
            std::size_t const count = row->getCount();
            for (std::size_t c = 0; c < n; ++c) {
                Value const* v = c < count ? row->getValue(static_cast<int>(c)) : &Row::nullValue;
                if (v != nullptr) block.values.emplace_back(*v);
                else block.values.emplace_back();
                block.absent.push_back(v == nullptr ? 1 : 0);
            }
        }
        block.rows.push_back(Pending{response, context, ownershipPassed ? row : nullptr, &row->getHeaders(),
                                     block.text.size(), first});
    } catch (...) {
        block.text.resize(mark);
        block.values.erase(block.values.begin() + static_cast<std::ptrdiff_t>(first), block.values.end());
        block.absent.resize(first);
        throw;
    }
}

std::string CSVTable::writable() {
    if (writeLoaded.load(std::memory_order_acquire) && !writeFailed.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> fileGuard(fileMutex);
    if (!writeError.empty()) return writeError;
    if (!writeLoaded.load(std::memory_order_relaxed)) {
        try {
            loadWriteTable();
        } catch (std::string const& message) {
            return message;
        }
    }
    return {};
}

bool CSVTable::writeAll(char const* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (size > 0) {
        ssize_t n = ::write(out, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeError = "CSVTable: Failed to write to `" + path.string() + "': " + errnoText(errno);
            writeFailed.store(true, std::memory_order_release);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
    }
    return true;
}

CSVTable::Written CSVTable::writeBlock(std::unique_ptr<Block> block) {
    std::string error;
    if (!writeLoaded.load(std::memory_order_relaxed)) {
        // Rows buffered while the file was being finished: it opens again.
        try {
            loadWriteTable();
        } catch (std::string const& message) {
            error = message;
        }
    }
    std::size_t rows = 0;
    {
        // Held while bytes go out and are counted, so that an exit on a signal never leaves a
        // block half-written and finds the count of rows equal to the file's.
        std::shared_lock<std::shared_mutex> gate(Morvane::exitguard::writeGate());
        if (error.empty()) error = writeError;
        std::size_t written = 0;
        bool const ok = error.empty() && writeAll(block->text.data(), block->text.size(), written);
        std::size_t whole = 0;  // bytes of the block that end with a whole row
        if (ok) {
            rows = block->rows.size();
            whole = written;
        } else {
            if (error.empty()) error = writeError;
            while (rows < block->rows.size() && block->rows[rows].end <= written) whole = block->rows[rows++].end;
            // A cut line would be read back as a row: the file ends with the last whole one.
            if (written > whole && ::ftruncate(out, fileSize + static_cast<off_t>(whole)) != 0)
                etllog::log(spdlog::level::err, "CSVTable: Cannot cut `{}' back to its last whole line: {}",
                            path.string(), errnoText(errno));
        }
        fileSize += static_cast<off_t>(whole);
        rowCounter.fetch_add(rows, std::memory_order_relaxed);
    }
    if (rows == block->rows.size()) error.clear();
    return Written{std::move(block), rows, std::move(error)};
}

void CSVTable::report(std::vector<Written>& blocks) {
    std::vector<Value*> pointers;
    std::unique_ptr<bool[]> borrowed;
    std::size_t width = 0;
    for (Written& w : blocks) {
        Block& block = *w.block;
        for (std::size_t i = 0; i < block.rows.size(); ++i) {
            Pending const& p = block.rows[i];
            std::unique_ptr<Row const> kept(p.kept);
            std::optional<Row> view;
            Row const* row = p.kept;
            if (row == nullptr) {
                // A row over the values kept in the block, which it borrows.
                std::size_t const n = p.headers->size();
                if (n > width) {
                    width = n;
                    borrowed.reset(new bool[n]());
                    pointers.resize(n);
                }
                for (std::size_t c = 0; c < n; ++c)
                    pointers[c] = block.absent[p.first + c] != 0 ? nullptr : &block.values[p.first + c];
                row = &view.emplace(*p.headers, pointers.data(), borrowed.get(), false, false, Value::valueMemoryPool);
            }
            if (i < w.rows) p.response->insertRowSucceeded(*row);
            else p.response->insertRowFailed(*row, w.error);
            p.response->insertRowDone(p.context);
        }
    }
    {
        std::lock_guard<std::mutex> guard(spareMutex);
        for (Written& w : blocks) {
            if (spareBlocks.size() >= kSpareBlocks) break;
            w.block->clear();
            spareBlocks.push_back(std::move(w.block));
        }
    }
    blocks.clear();
}

void CSVTable::takeOff() {
    std::lock_guard<std::mutex> guard(flightMutex);
    ++inFlight;
}

void CSVTable::land(std::size_t blocks) {
    std::lock_guard<std::mutex> guard(flightMutex);
    inFlight -= blocks;
    if (inFlight == 0) landed.notify_all();
}

void CSVTable::waitForLanding() {
    std::unique_lock<std::mutex> guard(flightMutex);
    landed.wait(guard, [this] { return inFlight == 0; });
}

void CSVTable::flushAndClose(std::vector<Written>& written, std::size_t& lost, std::string& lostError,
                             std::string& closeError) {
    // Blocks other threads took out go first: they were filled before those still in the slots.
    waitForLanding();
    std::vector<std::unique_ptr<Block>> blocks;
    {
        std::lock_guard<std::mutex> guard(slotsMutex);
        auto take = [&blocks](Slot& slot) {
            std::lock_guard<std::mutex> slotGuard(slot.mutex);
            if (slot.block && !slot.block->rows.empty()) blocks.push_back(std::move(slot.block));
        };
        take(sharedSlot);
        for (auto const& slot : threadSlots) take(*slot);
    }
    std::sort(blocks.begin(), blocks.end(), [](auto const& a, auto const& b) { return a->number < b->number; });
    std::lock_guard<std::mutex> fileGuard(fileMutex);
    for (auto& block : blocks) {
        written.push_back(writeBlock(std::move(block)));
        Written const& w = written.back();
        if (w.rows < w.block->rows.size()) {
            lost += w.block->rows.size() - w.rows;
            if (lostError.empty()) lostError = w.error;
        }
    }
    closeFile(closeError);
}

void CSVTable::closeFile(std::string& error) {
    if (out < 0) return;
    if (::close(out) != 0) error = "CSVTable: Failed to close `" + path.string() + "': " + errnoText(errno);
    out = -1;
    writeLoaded.store(false, std::memory_order_release);
}

void CSVTable::insertRow(InsertResponse const* response, Row const* row, void const* context,
                         MemoryPool<Value, 32768>&, bool ownershipPassed) {
    if (!row) {
        response->insertRowDone(context);
        return;
    }
    std::string failure;
    try {
        formatLine(*row, lineBuffer);
    } catch (std::string const& message) {
        failure = message;  // the row lacks a written field ("Missing header") or a required value
    }
    if (failure.empty()) failure = writable();
    if (!failure.empty()) {
        response->insertRowFailed(*row, failure);
        response->insertRowDone(context);
        if (ownershipPassed) delete row;
        return;
    }
    Slot& slot = callOrder.load(std::memory_order_relaxed) ? sharedSlot : ownSlot();
    std::unique_lock<std::mutex> slotLock(slot.mutex);
    if (!slot.block) slot.block = startBlock();
    append(*slot.block, response, row, context, ownershipPassed);
    if (slot.block->text.size() < kBlockSize) return;
    std::unique_ptr<Block> full = std::move(slot.block);
    takeOff();
    std::vector<Written> written;
    {
        // Taken before the slot is let go: the slot's next block cannot reach the file before this one.
        std::lock_guard<std::mutex> fileGuard(fileMutex);
        slotLock.unlock();
        written.push_back(writeBlock(std::move(full)));
    }
    Written const& w = written.back();
    if (w.rows < w.block->rows.size())
        etllog::log(spdlog::level::err, "{} - {} row(s) could not be written", w.error, w.block->rows.size() - w.rows);
    struct Landing {
        CSVTable* table;
        ~Landing() { table->land(1); }
    } landing{this};
    report(written);
}

void CSVTable::finishWriting() {
    std::vector<Written> written;
    std::size_t lost = 0;
    std::string lostError;
    std::string closeError;
    flushAndClose(written, lost, lostError, closeError);
    report(written);
    // Blocks another thread took out meanwhile are reported before this returns.
    waitForLanding();
    // Rows refused earlier were reported one by one; the caller still learns the file is not whole.
    std::lock_guard<std::mutex> fileGuard(fileMutex);
    if (lost > 0) throw lostError + " - " + std::to_string(lost) + " row(s) could not be written";
    if (!writeError.empty()) throw writeError;
    if (!closeError.empty()) throw closeError;
}
