/*
 * Reloads a stored table's data file into the table's row cache, using one reader task and any
 * number of parser tasks that share an IndexDataContext. The reader opens the file on its first
 * run and parses the header once, mapping each CSV column to a field position. It then reads
 * fixed-size chunks, keeps an unfinished trailing record in `pending`, and pushes whole records
 * onto the shared queue in blocks, pausing while the queue holds more than highWaterMark blocks.
 * Parsers wait until headerParsed is published, pop blocks without waiting, and turn each record
 * into a Row for the table, skipping records that lack a column for some field. At end of file, or
 * when the file cannot be opened, the reader sets readerDone and closes the queue; a parser ends
 * once the queue is empty after that.
 */
#include "index/index_load_tasks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "app/etllog.h"
#include "db/database.h"
#include "db/value.h"
#include "drivers/csv_splitter.h"
#include "tm/tm_table.h"
#include "util/date.h"
#include "util/utf8_text.h"

namespace csv = Morvane::csv;

namespace {

// Upper-cases byte by byte; the unsigned char cast keeps bytes above 127 from reaching
// std::toupper as negative values, which it does not accept.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Only spaces and tabs are trimmed, not line ends: "  12\t" gives "12".
std::string_view trimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string_view dropCarriageReturn(std::string_view record) {
    // One trailing carriage return is removed, so CRLF records read like LF ones.
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    return record;
}

// Calls `visit` with each non-empty record of the text (quote-aware, carriage returns dropped);
// returns where the unfinished last record starts (text.size() when there is none).
template <typename Visit>
std::size_t forEachRecord(std::string_view text, bool takeUnfinished, Visit&& visit) {
    char const* p = text.data();
    char const* end = p + text.size();
    while (p < end) {
        char const* lf = csv::findRecordEnd(p, end, csv::Dialect::Written);
        // Without takeUnfinished, text after the last line feed is left to the caller: for "a\nb"
        // the visitor sees "a" and the function returns 2, the offset of "b".
        if (lf == end && !takeUnfinished) return static_cast<std::size_t>(p - text.data());
        std::string_view record = dropCarriageReturn(std::string_view(p, static_cast<std::size_t>(lf - p)));
        if (!record.empty()) visit(record);
        // Steps past the line feed; blank records are skipped above, so "a\n\nb\n" visits two
        // records.
        p = lf == end ? end : lf + 1;
    }
    return text.size();
}

// Accepts an optional minus and decimal digits, failing on no digits or on overflow; it stops at
// the first non-digit and still succeeds, so "12abc" gives 12 and "1.5" gives 1.
bool parseWholeInteger(std::string_view text, long long& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::size_t digitsStart = i;
    unsigned long long magnitude = 0;
    // The negative limit is one larger so that the minimum, -9223372036854775808, still fits.
    unsigned long long const limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ull
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Checked before multiplying: magnitude*10+digit exceeds limit exactly when magnitude >
        // (limit-digit)/10 in integer division, so the unsigned value never wraps.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (i == digitsStart) return false;
    // The negation is done in unsigned arithmetic because the minimum's magnitude, 2^63, has no
    // positive long long; the conversion then yields the negative value.
    out = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
    return true;
}

// strtod needs a terminated string, hence the copy; the result counts when some prefix was
// consumed and it neither overflowed nor underflowed to zero.
bool parseFloat(std::string_view text, double& out) {
    std::string copy(text);
    char* stop = nullptr;
    errno = 0;
    out = std::strtod(copy.c_str(), &stop);
    // A subnormal result is flagged out of range too, but is the value written.
    return stop != copy.c_str() && (errno != ERANGE || (out != 0.0 && !std::isinf(out)));
}

}  // namespace

// --- Reader ---------------------------------------------------------------------------------------

IndexFileReader::IndexFileReader(IndexDataContext* context, std::filesystem::path const& path,
                                 std::vector<AbstractField const*> const& fields)
    : context(context),
      path(path),
      fields(fields),
      name("IndexReader:" + context->tableName),
      start(std::chrono::steady_clock::now()) {}

IndexFileReader::~IndexFileReader() = default;

// Sets both flags before closing the queue; finish is also the path for a missing or unopenable
// file, so parsers end instead of waiting for data that never comes.
void IndexFileReader::finish() {
    finished.store(true, std::memory_order_release);
    context->readerDone.store(true, std::memory_order_release);
    context->queue.close();
}

void IndexFileReader::execute() {
    // Calls after finish do nothing.
    if (finished.load(std::memory_order_acquire)) return;
    if (!opened) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            etllog::log(spdlog::level::err, "IndexFileReader '{}': File does not exist: {}", name, path.string());
            finish();
            return;
        }
        file.open(path, std::ios::binary);
        if (!file.is_open()) {
            etllog::log(spdlog::level::err, "IndexFileReader '{}': Failed to open file: {}", name, path.string());
            finish();
            return;
        }
        opened = true;
        etllog::log(spdlog::level::debug, "IndexFileReader '{}': Opened file: {}", name, path.string());
    }
    // The header is read straight from the stream before any chunk, so it never enters `pending`
    // and is never queued as a row.
    if (!headerParsed) parseHeader();
    std::size_t queued = context->queue.size();
    // Above highWaterMark this call reads nothing and returns; a later call retries.
    if (queued > highWaterMark) {
        etllog::log(spdlog::level::trace, "IndexFileReader '{}': Backpressure, queue size={}", name, queued);
        return;
    }
    char buffer[readSize];
    file.read(buffer, static_cast<std::streamsize>(readSize));
    std::size_t got = static_cast<std::size_t>(file.gcount());
    // A short final read sets eof but has got > 0; those bytes are appended below, and only the
    // next call, which reads zero bytes, flushes the last record and finishes.
    if (got == 0 && file.eof()) {
        // The last record may lack its line feed; it is queued as it is.
        cutRecords(true);
        endOfFile.store(true, std::memory_order_release);
        finish();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        etllog::log(spdlog::level::debug, "IndexFileReader '{}': Finished reading {} lines in {}ms", name, linesRead(),
                    ms.count());
        return;
    }
    pending.append(buffer, got);
    cutRecords(false);
}

void IndexFileReader::cutRecords(bool atEnd) {
    std::string block;
    block.reserve(readSize);
    std::size_t rest = forEachRecord(pending, atEnd, [&](std::string_view record) {
        block.append(record);
        block.push_back('\n');
        lineCount.fetch_add(1, std::memory_order_relaxed);
        // A block is pushed once it passes blockThreshold, so blocks hold whole records and all
        // but the last block of a call exceed 4096 bytes; one 10000-byte record forms a block by
        // itself.
        if (block.size() > blockThreshold) {
            context->queue.push(std::move(block));
            block = std::string();
            block.reserve(readSize);
        }
    });
    if (!block.empty()) context->queue.push(std::move(block));
    // Only the consumed prefix is dropped and the unfinished record stays for the next read; at
    // the end, rest is the full size, which empties pending.
    pending.erase(0, rest);
}

void IndexFileReader::parseHeader() {
    std::string line;
    if (std::getline(file, line)) {
        std::string_view record = dropCarriageReturn(line);
        std::vector<std::string> names;
        csv::CellSplitter splitter(record);
        std::string scratch;
        for (std::string_view raw; splitter.next(raw);) {
            csv::Cell cell = csv::decodeCell(raw, csv::Dialect::Written, scratch);
            names.emplace_back(cell.null ? std::string_view() : cell.text);
        }
        // The lock guards these writes only; parsers read the fields unlocked once headerParsed is
        // released below.
        std::lock_guard<std::mutex> lock(context->mutex);
        context->fields = fields;
        // headerMap gives each field its position in the field list, which is the layout of every
        // Row's value array.
        for (std::size_t i = 0; i < fields.size(); ++i) context->headerMap[fields[i]] = static_cast<int>(i);
        // -1 marks a column that no field wants; parsers skip it.
        context->columnMap.assign(names.size(), -1);
        std::vector<std::string> upperFields;
        for (AbstractField const* field : fields) upperFields.push_back(upper(field->getName()));
        // Names match case-insensitively and the first equal field wins: header "id,NAME,x" with
        // fields Name, Id maps the columns to 1, 0, -1.
        for (std::size_t c = 0; c < names.size(); ++c) {
            std::string wanted = upper(names[c]);
            for (std::size_t f = 0; f < upperFields.size(); ++f) {
                if (upperFields[f] == wanted) {
                    context->columnMap[c] = static_cast<int>(f);
                    break;
                }
            }
        }
        context->headerParsed.store(true, std::memory_order_release);
        etllog::log(spdlog::level::debug, "IndexFileReader '{}': Header parsed, {} fields, {} CSV columns", name,
                    fields.size(), names.size());
    } else {
        // An empty file: no parser ever starts; the reader still runs to the end of the file.
        file.clear();
    }
    // Set on both paths, so the header is tried only once.
    headerParsed = true;
}

bool IndexFileReader::hasWork() const {
    if (finished.load(std::memory_order_acquire)) {
        etllog::log(spdlog::level::trace, "IndexFileReader '{}': hasWork=false (finished)", name);
        return false;
    }
    std::size_t size = context->queue.size();
    // While the queue spills over or holds more than highWaterMark blocks, the reader reports no
    // work, matching the early return in execute.
    if (!context->queue.isSpillingOver() && size <= highWaterMark) {
        bool exhausted = endOfFile.load(std::memory_order_acquire);
        etllog::log(spdlog::level::trace, "IndexFileReader '{}': hasWork={} (fileExhausted={})", name, !exhausted,
                    exhausted);
        // Until the zero-byte read sets endOfFile there is work left.
        return !exhausted;
    }
    etllog::log(spdlog::level::trace, "IndexFileReader '{}': hasWork=false (backpressure, qSize={})", name, size);
    return false;
}

// The fuller the queue, the lower the reader's priority: Normal up to 40 blocks, Low up to 60,
// Idle above; the parsers use the reverse scale.
TaskPriority IndexFileReader::getPriority() const {
    std::size_t size = context->queue.size();
    if (size <= 40) return TaskPriority::Normal;
    if (size <= 60) return TaskPriority::Low;
    return TaskPriority::Idle;
}

void IndexFileReader::cleanup() {
    if (file.is_open()) file.close();
}

std::size_t IndexFileReader::getQueueSize() const { return context->queue.size(); }
bool IndexFileReader::isQueueEmpty() const { return context->queue.empty(); }
bool IndexFileReader::isQueueFull() const { return context->queue.isSpillingOver(); }
// 100 queued blocks read as pressure 1.0; 50 give 0.5.
float IndexFileReader::getQueuePressure() const { return static_cast<float>(context->queue.size()) / 100.0f; }

// --- Parser ---------------------------------------------------------------------------------------

IndexDataParser::IndexDataParser(IndexDataContext* context, int number)
    : context(context), number(number), name("IndexParser:" + context->tableName + ":" + std::to_string(number)) {}

void IndexDataParser::execute() {
    // Nothing runs until the header is published, since fields and columnMap are read unlocked
    // below.
    if (done.load(std::memory_order_acquire) || !context->headerParsed.load(std::memory_order_acquire)) return;
    std::string block;
    try {
        block = context->queue.nw_pop();
    } catch (NoElement const&) {
        // done is set only when the reader has finished and nothing is left; an empty queue alone
        // just means the reader is behind.
        if (context->readerDone.load(std::memory_order_acquire) && context->queue.empty())
            done.store(true, std::memory_order_release);
        return;
    } catch (QueueClosed const&) {
        if (context->queue.empty()) done.store(true, std::memory_order_release);
        return;
    }
    std::vector<AbstractField const*> const& fields = context->fields;
    // With no fields no record can form a row, so the popped block is discarded.
    if (fields.empty()) return;

    std::int64_t added = 0;
    // true also takes a final record that has no line feed, though the reader ends each record
    // with one.
    forEachRecord(block, true, [&](std::string_view record) {
        auto values = std::make_unique<Value*[]>(fields.size());
        auto owned = std::make_unique<bool[]>(fields.size());
        // A rejected record frees only the values it allocated; the shared null value is never
        // deleted.
        if (!parseLineIntoArrays(record, fields, values.get(), owned.get())) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (owned[i]) delete values[i];
            return;
        }
        // Both arrays are released so their unique_ptrs here no longer free them once the Row
        // holds them.
        auto row = std::make_unique<Row>(context->headerMap, values.release(), owned.release(), true, true,
                                         Value::valueMemoryPool);
        if (context->bulkInsert)
            context->table->addRowToCacheBulk(row.get());
        else
            context->table->addRowToCache(row.get());
        ++added;
    });
    // Totals are added once per block rather than per row.
    context->rowsLoaded.fetch_add(added, std::memory_order_relaxed);
    if (context->progressCounter != nullptr) context->progressCounter->fetch_add(added, std::memory_order_relaxed);
}

bool IndexDataParser::parseLineIntoArrays(std::string_view line, std::vector<AbstractField const*> const& fields,
                                          Value** values, bool* owned) const {
    // Every slot starts as the shared null value and not owned, so a field whose column is absent
    // stays NULL and is never freed.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        values[i] = &Row::nullValue;
        owned[i] = false;
    }
    std::vector<int> const& columnMap = context->columnMap;
    std::size_t matched = 0;
    std::size_t column = 0;
    std::string scratch;
    csv::CellSplitter splitter(line);
    // Cells beyond the header's column count are ignored.
    for (std::string_view raw; column < columnMap.size() && splitter.next(raw); ++column) {
        int target = columnMap[column];
        if (target < 0 || static_cast<std::size_t>(target) >= fields.size()) continue;
        csv::Cell cell = csv::decodeCell(raw, csv::Dialect::Written, scratch);
        auto slot = static_cast<std::size_t>(target);
        if (owned[slot]) {
            // Two header columns named the same field: the later one wins.
            delete values[slot];
        } else {
            ++matched;
        }
        AbstractField const* field = fields[slot];
        values[slot] = parseValue(cell.text, cell.null, field->getType(), field);
        owned[slot] = values[slot] != &Row::nullValue;
    }
    // The record is accepted only when matched reaches the field count: with 3 fields and only 2
    // mapped cells this returns false.
    return matched == fields.size();
}

Value* IndexDataParser::parseValue(std::string_view text, bool null, ValueType type,
                                   AbstractField const* field) const {
    // A NULL cell stays NULL for every type; string cells keep their blanks.
    if (null) return &Row::nullValue;
    switch (type) {
        case ValueType::String:
            return new Value(text);
        case ValueType::Integer: {
            std::string_view t = trimBlanks(text);
            // A blank integer cell is NULL rather than 0.
            if (t.empty()) return &Row::nullValue;
            long long whole;
            // The integer path comes first so large values keep every digit: 9007199254740993
            // stays exact, where a double would not.
            if (parseWholeInteger(t, whole)) return new Value(whole);
            double d;
            // Out of the 64-bit range the value is unknown: NULL.
            if (!parseFloat(t, d) || !std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                return &Row::nullValue;
            // Reached only for text with no leading digits, such as ".9" or "+7"; the cast
            // truncates toward zero, so these give 0 and 7.
            return new Value(static_cast<long long>(d));
        }
        case ValueType::Float: {
            std::string_view t = trimBlanks(text);
            double d;
            // Blank or unreadable text is NULL; "1.5kg" gives 1.5 because strtod takes the longest
            // numeric prefix.
            if (t.empty() || !parseFloat(t, d)) return &Row::nullValue;
            return new Value(d);
        }
        case ValueType::Date: {
            std::string t(trimBlanks(text));
            if (t.empty()) return &Row::nullValue;
            // Text off the layout is no date: NULL below, never the parser's 1970.
            Morvane::Date date =
                context->dateFormat != nullptr
                    ? Morvane::Date::readWithFormat(context->dateFormat, t.c_str()).value_or(Morvane::Date())
                    : Morvane::readDateText(t).value_or(Morvane::Date());
            if (!Morvane::isCalendarDate(date)) {
                context->unreadableDates.fetch_add(1, std::memory_order_relaxed);
                // Every unreadable value is counted, but only the first one per field is logged;
                // the lock covers the check and the insert together, so two parsers cannot both
                // log the same field.
                bool first = false;
                {
                    std::lock_guard<std::mutex> lock(context->warnedMutex);
                    if (std::find(context->dateWarned.begin(), context->dateWarned.end(), field) ==
                        context->dateWarned.end()) {
                        context->dateWarned.push_back(field);
                        first = true;
                    }
                }
                if (first)
                    etllog::log(
                        spdlog::level::warn,
                        "IndexDataParser '{}': The value {} of field `{}' cannot be read as a date - set to NULL "
                        "(further such values of this field are counted, not logged)",
                        name, Morvane::shownValue(t, "'", "'"), field != nullptr ? field->getName() : std::string());
                return &Row::nullValue;
            }
            return new Value(date);
        }
        // Other types keep the raw text as a value.
        default:
            return new Value(text);
    }
}

bool IndexDataParser::hasWork() const {
    if (!context->headerParsed.load(std::memory_order_acquire)) {
        etllog::log(spdlog::level::trace, "IndexDataParser '{}': hasWork=false (headers not parsed)", name);
        return false;
    }
    // A non-empty queue means there is work even after done was set.
    if (!context->queue.empty()) {
        etllog::log(spdlog::level::trace, "IndexDataParser '{}': hasWork=true (qSize={})", name, context->queue.size());
        return true;
    }
    if (done.load(std::memory_order_acquire)) {
        etllog::log(spdlog::level::trace, "IndexDataParser '{}': hasWork=false (finished)", name);
        return false;
    }
    bool readerDone = context->readerDone.load(std::memory_order_acquire);
    etllog::log(spdlog::level::trace, "IndexDataParser '{}': hasWork={} (queue empty, readerDone={})", name,
                !readerDone, readerDone);
    // With an empty queue, work remains only while the reader may still push.
    return !readerDone;
}

TaskPriority IndexDataParser::getPriority() const {
    std::size_t size = context->queue.size();
    // The fuller the queue, the more urgent the parsers: above 60 blocks Urgent, above 40 High,
    // above 20 Normal, otherwise Low.
    if (size > 60) return TaskPriority::Urgent;
    if (size > 40) return TaskPriority::High;
    if (size > 20) return TaskPriority::Normal;
    return TaskPriority::Low;
}

bool IndexDataParser::isComplete() const {
    // Ignores this parser's own done flag; a block that another parser popped and is still turning
    // into rows does not delay completion.
    return context->readerDone.load(std::memory_order_acquire) && context->queue.empty();
}

std::size_t IndexDataParser::getQueueSize() const { return context->queue.size(); }
bool IndexDataParser::isQueueEmpty() const { return context->queue.empty(); }
float IndexDataParser::getQueuePressure() const { return static_cast<float>(context->queue.size()) / 100.0f; }
