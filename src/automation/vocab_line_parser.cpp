#include "automation/vocab_line_parser.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/etllog.h"
#include "db/database.h"
#include "db/row.h"
#include "util/date.h"
#include "util/utf8_text.h"

namespace {

template <char C>
char const* findByte(char const* from, char const* end) {
    __m128i const wanted = _mm_set1_epi8(C);
    while (end - from >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted));
        if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
        from += 16;
    }
    while (from < end && *from != C) ++from;
    return from;
}

}  // namespace

VocabLineParser::VocabLineParser(VocabTableContext* context, int index)
    : context(context), name("VocabParser:" + context->tableName + ":" + std::to_string(index)) {
    if (auto* log = etllog::raw()) log->debug("VocabLineParser: Created parser {} for table '{}'", index, context->tableName);
}

VocabLineParser::~VocabLineParser() {
    if (auto* log = etllog::raw()) log->debug("VocabLineParser: Destroyed parser for table '{}'", context->tableName);
}

char const* VocabLineParser::findNewline(char const* from, char const* end) { return findByte<'\n'>(from, end); }
char const* VocabLineParser::findTab(char const* from, char const* end) { return findByte<'\t'>(from, end); }

Value* VocabLineParser::parseValue(char const* text, std::size_t length, ValueType type) {
    if (length == 0) return &Row::nullValue;
    switch (type) {
        case ValueType::Float: {
            char copy[64];
            std::size_t n = length < 63 ? length : 63;
            std::memcpy(copy, text, n);
            copy[n] = '\0';
            char* after = nullptr;
            double d = std::strtod(copy, &after);
            if (after == copy) return &Row::nullValue;
            return valuePool.newElement(d);
        }
        case ValueType::Date: {
            if (length != 8) return &Row::nullValue;
            // Eight digits that name a day of the calendar, or no date: 20241301 and 20240231 are
            // refused (the one would be no value, the other 2 March), and so is 2024011: (20 January).
            bool digits = std::all_of(text, text + 8, [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) return nullptr;
            auto digit = [&](std::size_t i) { return text[i] - '0'; };
            int year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
            int month = digit(4) * 10 + digit(5);
            int day = digit(6) * 10 + digit(7);
            Morvane::Date date(year, month, day, 0, 0, 0);
            if (year <= 0 || !Morvane::isCalendarDate(date)) return nullptr;
            return valuePool.newElement(date);
        }
        case ValueType::Integer: {
            std::size_t i = 0;
            bool negative = text[0] == '-';
            if (negative) i = 1;
            std::uint64_t accumulated = 0;  // wraps like the signed sum would, without its undefined overflow
            for (; i < length; ++i) {
                char c = text[i];
                if (c < '0' || c > '9') return &Row::nullValue;
                accumulated = accumulated * 10 + static_cast<std::uint64_t>(c - '0');
            }
            long long v = static_cast<long long>(accumulated);
            return valuePool.newElement(negative ? static_cast<long long>(0ULL - accumulated) : v);
        }
        default:
            return valuePool.newElement(std::string_view(text, length));
    }
}

bool VocabLineParser::parseLineIntoArrays(char const* line, std::size_t length,
                                          std::vector<AbstractField const*> const& fields,
                                          std::vector<int> const& columnSlots, std::size_t fieldCount, Value** values,
                                          bool* owned, std::string& refusal) {
    std::size_t const slots = fields.size();
    for (std::size_t s = 0; s < slots; ++s) {
        values[s] = &Row::nullValue;
        owned[s] = false;
    }
    if (length > VocabZipReader::kLongestLine) {
        refusal = fmt::format("a line of {} bytes, longer than the {} a vocabulary line may have, starting '{}'",
                              length, VocabZipReader::kLongestLine, vocabLineStart(line, length));
        return false;
    }
    // A missing or an extra TAB would move every later value into its neighbour's column.
    std::size_t const found = static_cast<std::size_t>(std::count(line, line + length, '\t')) + 1;
    if (found != fieldCount) {
        refusal = fmt::format("a line of {} fields where the header has {}, starting '{}'", found, fieldCount,
                              vocabLineStart(line, length));
        return false;
    }
    char const* end = line + length;
    char const* from = line;
    for (std::size_t column = 0; column < columnSlots.size() && from <= end; ++column) {
        char const* tab = findTab(from, end);
        int slot = columnSlots[column];
        if (slot >= 0 && static_cast<std::size_t>(slot) < slots) {
            std::size_t const size = static_cast<std::size_t>(tab - from);
            Value* v = parseValue(from, size, fields[slot]->getType());
            if (v == nullptr) {
                refusal = fmt::format(
                    "{} {} is not a date of the calendar, in the line starting '{}'", fields[slot]->getName(),
                    Morvane::shownValue(std::string_view(from, size), "'", "'"), vocabLineStart(line, length));
                return false;
            }
            values[slot] = v;
            owned[slot] = v != &Row::nullValue;
        }
        from = tab + 1;
    }
    return true;
}

bool VocabLineParser::hasWork() const {
    return count() != 0 || !context->readerFinished.load(std::memory_order_acquire);
}

TaskPriority VocabLineParser::getPriority() const {
    std::size_t n = count();
    if (n > 80) return TaskPriority::Normal;
    if (n > 50) return TaskPriority::Low;
    return TaskPriority::Idle;
}

bool VocabLineParser::isComplete() const {
    return context->readerFinished.load(std::memory_order_acquire) && count() == 0;
}

void VocabLineParser::execute() {
    if (!context->headerReady.load(std::memory_order_acquire)) return;
    std::string block;
    try {
        block = context->lineQueue.nw_pop();
    } catch (NoElement const&) {
        return;
    } catch (QueueClosed const&) {
        return;
    }
    if (block.empty() || context->orderedFields.empty()) return;
    try {
        parseBlock(block);
    } catch (std::exception const& e) {
        // The block's remaining lines are lost; the table still completes, as a failed one.
        context->entryFailed.store(true, std::memory_order_release);
        if (auto* log = etllog::raw())
            log->error("VocabLineParser: Failed to parse a block of table '{}': {}", context->tableName, e.what());
    }
}

void VocabLineParser::parseBlock(std::string const& block) {
    std::size_t const n = context->orderedFields.size();
    char const* at = block.data();
    char const* const end = at + block.size();
    while (at < end) {
        char const* feed = findNewline(at, end);
        std::size_t length = static_cast<std::size_t>(feed - at);
        char const* line = at;
        at = feed + 1;
        if (length > 0 && line[length - 1] == '\r') --length;
        if (length == 0) continue;
        // Each row gets arrays of its own and goes to the writer whole: the writer keeps it as it
        // is, where a borrowed row would be copied value by value and then freed here.
        std::unique_ptr<Value*[]> values(new Value*[n]);
        std::unique_ptr<bool[]> owned(new bool[n]);
        for (std::size_t s = 0; s < n; ++s) {
            values[s] = &Row::nullValue;
            owned[s] = false;
        }
        std::unique_ptr<Row> row(new Row(context->headerMap, values.get(), owned.get(), true, true, valuePool));
        Value** slots = values.release();
        bool* flags = owned.release();
        std::string refusal;
        if (!parseLineIntoArrays(line, length, context->orderedFields, context->columnSlots, context->headerFieldCount,
                                 slots, flags, refusal)) {
            if (context->response != nullptr) context->response->insertRowFailed(*row, refusal);
            continue;
        }
        context->writer->insertRow(context->response, row.release(), nullptr, Value::valueMemoryPool, true);
        context->rowsParsed.fetch_add(1, std::memory_order_relaxed);
        if (context->progress != nullptr) context->progress->fetch_add(1, std::memory_order_relaxed);
    }
}
