#include "drivers/csv_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "app/etllog.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "util/date.h"
#include "util/exit_guard.h"

namespace csv = Morvane::csv;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutBufferSize = 1048576;

// The longest leading base-10 number, after white space and a sign, as strtoll reads it.
bool parseInteger(std::string_view s, long long& out) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t digits = i;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == i) return false;
    unsigned long long magnitude;
    auto r = std::from_chars(s.data() + i, s.data() + digits, magnitude);
    if (r.ec != std::errc()) return false;
    if (negative) {
        if (magnitude > 9223372036854775808ull) return false;
        out = static_cast<long long>(0ull - magnitude);
    } else {
        if (magnitude > 9223372036854775807ull) return false;
        out = static_cast<long long>(magnitude);
    }
    return true;
}

// strtod on a copy that ends in NUL; trailing characters are ignored, no conversion or a value out
// of range fails.
bool parseDouble(std::string_view s, double& out) {
    char small[64];
    std::string big;
    char const* text;
    if (s.size() < sizeof small) {
        std::memcpy(small, s.data(), s.size());
        small[s.size()] = '\0';
        text = small;
    } else {
        big.assign(s);
        text = big.c_str();
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || errno == ERANGE) return false;
    out = v;
    return true;
}

bool needsQuoting(std::string_view name) {
    return name.find_first_of(",\"\r\n") != std::string_view::npos;
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

thread_local std::string lineBuffer;

}  // namespace

CSVTable::CSVTable(fs::path path_, std::vector<AbstractField const*> const& fields_, bool includeVirtual_,
                   csv::Dialect dialect_)
    : TableCollector(fields_), path(std::move(path_)), dialect(dialect_), includeVirtual(includeVirtual_) {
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
    dateWarned = std::make_unique<std::atomic<bool>[]>(fields.size());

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
        std::lock_guard<std::mutex> guard(writeMutex);
        loadWriteTable();
    }
}

CSVTable::~CSVTable() {
    Block block;
    std::string closeError;
    {
        std::lock_guard<std::mutex> guard(writeMutex);
        flushAndClose(block, closeError);
    }
    if (!block.lost.empty())
        etllog::log(spdlog::level::err, "CSVTable: {} - {} row(s) could not be written", block.error,
                    block.lost.size());
    if (!closeError.empty()) etllog::log(spdlog::level::err, "{}", closeError);
    report(block);
    std::uint64_t bad = unreadableDates.load();
    if (bad > 0)
        etllog::log(spdlog::level::warn, "CSVTable: {} date value(s) of `{}' could not be read and were set to NULL",
                    bad, path.string());
}

void CSVTable::loadReadTable() {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw "The csv input file `" + path.string() + "' does not exist";
    try {
        reader = Morvane::MappedFile(path);
    } catch (std::system_error const& e) {
        etllog::log(spdlog::level::trace, "{}", e.what());
        throw std::string(e.what());
    }
    reader.adviseSequential();
    char const* data = reader.data();
    std::size_t size = reader.size();
    auto* lf = static_cast<char const*>(std::memchr(data, '\n', size));
    std::size_t firstLineLength = lf ? static_cast<std::size_t>(lf - data) : size;
    if (firstLineLength > 0 && data[firstLineLength - 1] == '\r')
        throw "The csv input file `" + path.string() +
            "' seems to have DOS line termination. Please resolve this before using the file with the Morvane";

    columnOrder.clear();
    columnFields.clear();
    std::vector<bool> matched(fields.size(), false);
    if (lf && firstLineLength > 0) {
        csv::CellSplitter cells(data, lf);
        std::string_view raw;
        std::string headerScratch;
        std::vector<std::string> names;
        while (cells.next(raw)) {
            csv::Cell cell = csv::decodeCell(raw, dialect, headerScratch);
            names.emplace_back(cell.null ? (dialect == csv::Dialect::Written ? std::string(raw) : std::string())
                                         : std::string(cell.text));
        }
        columnOrder.assign(names.size(), -1);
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
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (matched[f] || (fields[f]->isVirtual() && !includeVirtual)) continue;
        std::string message =
            "The field '" + fields[f]->getName() + "' is missing in table '" + path.string() + "'";
        etllog::log(spdlog::level::trace, "{}", message);
        throw message;
    }
    readLoaded = true;
    rowCounter.store(csv::countLineFeeds(data, data + size));
    cursor = lf ? static_cast<std::size_t>(lf - data) + 1 : size + 1;
}

Row* CSVTable::getRow() {
    std::lock_guard<std::mutex> guard(readMutex);
    if (!readLoaded) loadReadTable();
    char const* data = reader.data();
    std::size_t const size = reader.size();
    for (;;) {
        if (cursor > size) {
            etllog::log(spdlog::level::trace, "No more rows");
            throw NoMoreRowsException();
        }
        char const* begin = data + cursor;
        char const* end = csv::findRecordEnd(begin, data + size, dialect);
        cursor = static_cast<std::size_t>(end - data) + 1;
        if (static_cast<std::size_t>(end - begin) < fields.size()) {
            etllog::log(spdlog::level::trace, "CSVTable: has bad row");
            continue;
        }

        Value** values = new Value*[slotCount];
        bool* owned = new bool[slotCount];
        for (std::size_t i = 0; i < slotCount; ++i) {
            values[i] = &Row::nullValue;
            owned[i] = false;
        }
        etllog::log(spdlog::level::trace, "Allocated columns with length: {}", fields.size());
        std::size_t column = 0;
        try {
            csv::CellSplitter cells(begin, end);
            std::string_view raw;
            while (cells.next(raw)) {
                std::size_t c = column++;
                if (c >= columnOrder.size()) break;  // cells beyond the header are ignored
                int32_t fi = columnOrder[c];
                if (fi < 0) continue;
                Value* v = convert(fi, csv::decodeCell(raw, dialect, scratch));
                std::size_t slot = static_cast<std::size_t>(slotOf[static_cast<std::size_t>(fi)]);
                if (owned[slot]) delete values[slot];
                values[slot] = v ? v : &Row::nullValue;
                owned[slot] = v != nullptr;
            }
        } catch (...) {
            for (std::size_t i = 0; i < slotCount; ++i)
                if (owned[i]) delete values[i];
            delete[] values;
            delete[] owned;
            throw;
        }
        for (std::size_t c = column; c < columnOrder.size(); ++c) {
            if (columnOrder[c] < 0) continue;
            AbstractField const* field = fields[static_cast<std::size_t>(columnOrder[c])];
            etllog::log(spdlog::level::trace, "CSVTable: Input missing for field {}:{} - Setting to NULL",
                        field->getAbstractTable() ? field->getAbstractTable()->getName() : path.filename().string(),
                        field->getName());
        }
        return new Row(rowHeader, values, owned, true, true, Value::valueMemoryPool);
    }
}

Value* CSVTable::convert(int fieldIndex, csv::Cell const& cell) {
    AbstractField const* field = fields[static_cast<std::size_t>(fieldIndex)];
    switch (field->getType()) {
        case ValueType::String:
            etllog::log(spdlog::level::trace, "Getting VARCHAR for position {}", fieldIndex);
            if (cell.null) return nullptr;
            return new Value(cell.text);
        case ValueType::Integer: {
            etllog::log(spdlog::level::trace, "Getting INT for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            long long v;
            if (!parseInteger(cell.text, v)) {
                etllog::log(spdlog::level::trace, "Couldn't parse '{}' as integer - sets null", cell.text);
                return nullptr;
            }
            return new Value(v);
        }
        case ValueType::Float: {
            etllog::log(spdlog::level::trace, "Getting REAL for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            double v;
            if (!parseDouble(cell.text, v)) {
                etllog::log(spdlog::level::trace, "Couldn't parse '{}' as double - sets null", cell.text);
                return nullptr;
            }
            return new Value(v);
        }
        case ValueType::Date: {
            etllog::log(spdlog::level::trace, "Getting DATE for position {}", fieldIndex);
            if (cell.null || cell.text.empty()) return nullptr;
            std::string text(cell.text);
            Morvane::Date d = knownDateFormat ? Morvane::Date::dateFromFormat(knownDateFormat, text.c_str())
                                              : determineDate(text);
            if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) {
                // Not a date: NULL rather than an invented date, warned about once per field.
                unreadableDates.fetch_add(1, std::memory_order_relaxed);
                if (!dateWarned[static_cast<std::size_t>(fieldIndex)].exchange(true))
                    etllog::log(spdlog::level::warn,
                                "CSVTable: The value '{}' of field `{}' in `{}' cannot be read as a date - set to NULL "
                                "(further such values of this field are counted, not logged)",
                                text, field->getName(), path.string());
                return nullptr;
            }
            return new Value(d);
        }
        case ValueType::Empty:
            etllog::log(spdlog::level::trace, "Getting EMPTY for position {}", fieldIndex);
            return nullptr;
        default:
            etllog::log(spdlog::level::warn, "CSVTable: Got unhandled type: `{}' with value: {} - setting to null",
                        valueTypeWord(field->getType()), cell.null ? std::string_view() : cell.text);
            etllog::log(spdlog::level::trace, "Getting NULL for position {}", fieldIndex);
            return nullptr;
    }
}

void CSVTable::loadWriteTable() {
    bool const newFile = !readLoaded && !headerWritten;
    if (newFile) {
        columnOrder.clear();
        columnFields.clear();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i]->isVirtual() && !includeVirtual) continue;
            columnFields[static_cast<int>(i)] = static_cast<int>(i);
        }
    }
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
    if (!outBuffer) outBuffer.reset(new char[kOutBufferSize]);
    outUsed = 0;
    if (newFile) {
        std::string header;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i]->isVirtual() && !includeVirtual) continue;
            if (!columnOrder.empty()) header += ',';
            if (needsQuoting(fields[i]->getName())) csv::appendQuoted(header, fields[i]->getName());
            else header += fields[i]->getName();
            columnOrder.push_back(static_cast<int32_t>(i));
        }
        header += '\n';
        std::size_t written = 0;
        if (!writeAll(header.data(), header.size(), written)) throw writeError;
        fileSize += static_cast<off_t>(written);
        headerWritten = true;
    }
    writeLoaded = true;
}

void CSVTable::formatLine(Row const& row, std::string& line) const {
    line.clear();
    char buf[Morvane::Date::maxStringLength > 40 ? Morvane::Date::maxStringLength : 40];
    bool first = true;
    for (int32_t fi : columnOrder) {
        if (!first) line += ',';
        first = false;
        if (fi < 0) continue;
        Value const* v = row.getValue(fields[static_cast<std::size_t>(fi)], false);
        if (!v) {
            line += "null";
            continue;
        }
        switch (v->getType()) {
            case ValueType::Date:
                line.append(buf, v->as_date().writeString(buf));
                break;
            case ValueType::String:
                csv::appendQuoted(line, v->as_view());
                break;
            case ValueType::Integer: {
                auto r = std::to_chars(buf, buf + sizeof buf, v->as_int());
                line.append(buf, r.ptr);
                break;
            }
            case ValueType::Float:
                line.append(buf, formatFloatText(v->as_double(), buf));
                break;
            case ValueType::Boolean:
                line += v->as_bool() ? "True" : "False";
                break;
            case ValueType::Null:
                line += "null";
                break;
            case ValueType::Array:
            case ValueType::Tuple:
                // Their text form holds commas and quotes: one quoted cell keeps the line intact.
                csv::appendQuoted(line, v->as_string());
                break;
            default:
                break;
        }
    }
    line += '\n';
}

bool CSVTable::writeAll(char const* data, std::size_t size, std::size_t& written) {
    written = 0;
    // Held while bytes go out, so that an exit on a signal never leaves a block half-written.
    std::shared_lock<std::shared_mutex> gate(Morvane::exitguard::writeGate());
    while (size > 0) {
        ssize_t n = ::write(out, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeError = "CSVTable: Failed to write to `" + path.string() + "': " + errnoText(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool CSVTable::flushBuffer(Block& block) {
    std::size_t written = 0;
    bool ok = writeError.empty() && (outUsed == 0 || writeAll(outBuffer.get(), outUsed, written));
    std::size_t whole = 0;  // bytes of the buffer that end with a whole row
    for (Pending& p : pending) {
        if (ok || p.end <= written) {
            block.written.push_back(p);
            whole = p.end;
        } else {
            block.lost.push_back(p);
        }
    }
    pending.clear();
    outUsed = 0;
    if (!ok) {
        block.error = writeError;
        // A cut line would be read back as a row: the file ends with the last whole one.
        if (written > whole && ::ftruncate(out, fileSize + static_cast<off_t>(whole)) != 0)
            etllog::log(spdlog::level::err, "CSVTable: Cannot cut `{}' back to its last whole line: {}", path.string(),
                        errnoText(errno));
    }
    fileSize += static_cast<off_t>(ok ? written : whole);
    rowCounter.fetch_add(block.written.size(), std::memory_order_relaxed);
    return ok;
}

void CSVTable::report(Block& block) {
    for (Pending const& p : block.written) {
        p.response->insertRowSucceeded(*p.row);
        p.response->insertRowDone(p.context);
        delete p.row;
    }
    for (Pending const& p : block.lost) {
        p.response->insertRowFailed(*p.row, block.error);
        p.response->insertRowDone(p.context);
        delete p.row;
    }
    block.written.clear();
    block.lost.clear();
}

void CSVTable::flushAndClose(Block& block, std::string& closeError) {
    if (out < 0) return;
    flushBuffer(block);
    closeFile(closeError);
}

void CSVTable::closeFile(std::string& error) {
    if (out < 0) return;
    if (::close(out) != 0) error = "CSVTable: Failed to close `" + path.string() + "': " + errnoText(errno);
    out = -1;
    writeLoaded = false;
}

void CSVTable::insertRow(InsertResponse const* response, Row const* row, void const* context,
                         MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) {
    if (!row) {
        response->insertRowDone(context);
        return;
    }
    std::string failure;
    try {
        formatLine(*row, lineBuffer);
    } catch (std::string const& message) {
        failure = message;  // the row lacks a written field ("Missing header")
    }
    Block block;
    bool kept = false;
    if (failure.empty()) {
        std::unique_lock<std::mutex> guard(writeMutex);
        try {
            if (!writeLoaded) loadWriteTable();
        } catch (std::string const& message) {
            failure = message;
        }
        if (failure.empty() && !writeError.empty()) failure = writeError;
        std::string const& line = lineBuffer;
        if (failure.empty() && outUsed + line.size() > kOutBufferSize && !flushBuffer(block)) failure = writeError;
        if (failure.empty()) {
            if (line.size() > kOutBufferSize) {
                // Too long for the buffer (which is empty now): written at once, reported at once.
                std::size_t written = 0;
                if (writeAll(line.data(), line.size(), written)) {
                    fileSize += static_cast<off_t>(written);
                    rowCounter.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failure = writeError;
                    if (written > 0 && ::ftruncate(out, fileSize) != 0)
                        etllog::log(spdlog::level::err, "CSVTable: Cannot cut `{}' back to its last whole line: {}",
                                    path.string(), errnoText(errno));
                }
            } else {
                std::memcpy(outBuffer.get() + outUsed, line.data(), line.size());
                outUsed += line.size();
                Row const* own = ownershipPassed ? row : row->clone(valuePool);
                pending.push_back(Pending{response, own, context, outUsed});
                kept = true;
            }
        }
        if (!block.written.empty() || !block.lost.empty()) ++reporting;
    }
    if (!block.lost.empty())
        etllog::log(spdlog::level::err, "{} - {} row(s) could not be written", block.error, block.lost.size());
    if (!block.written.empty() || !block.lost.empty()) {
        report(block);
        std::lock_guard<std::mutex> guard(writeMutex);
        if (--reporting == 0) reported.notify_all();
    }
    if (kept) return;
    if (failure.empty()) response->insertRowSucceeded(*row);
    else response->insertRowFailed(*row, failure);
    response->insertRowDone(context);
    if (ownershipPassed) delete row;
}

void CSVTable::finishWriting() {
    Block block;
    std::string closeError;
    {
        std::unique_lock<std::mutex> guard(writeMutex);
        flushAndClose(block, closeError);
        // Blocks another thread flushed are reported before this returns.
        reported.wait(guard, [this] { return reporting == 0; });
    }
    std::size_t lost = block.lost.size();
    report(block);
    // Rows refused earlier were reported one by one; the caller still learns the file is not whole.
    std::lock_guard<std::mutex> guard(writeMutex);
    if (lost > 0) throw writeError + " - " + std::to_string(lost) + " row(s) could not be written";
    if (!writeError.empty()) throw writeError;
    if (!closeError.empty()) throw closeError;
}
