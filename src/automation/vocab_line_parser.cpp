/*
 * Turns the blocks of whole lines that a VocabZipReader queued for one table into rows for that
 * table's writer. As a Consumer task, execute waits until the reader has published the header and
 * then pops one block without waiting. parseBlock cuts the block at line feeds, found 16 bytes at
 * a time with SSE2, and types each line through readVocabLine. Each typed cell becomes a Value
 * placed in the slot the header gave its column. A refused line goes to the response's
 * insertRowFailed and a read one to the writer, while the reader's readerFinished flag and the
 * queue's count drive hasWork and isComplete.
 */
#include "automation/vocab_line_parser.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/etllog.h"
#include "automation/cdm_table_adapter.h"
#include "db/database.h"
#include "db/row.h"
#include "util/date.h"
#include "util/exception_text.h"

namespace {

char const* findLineFeed(char const* from, char const* end) {
    // _mm_cmpeq_epi8 sets 0xFF in each byte equal to '\n', and movemask gathers one bit per byte,
    // so the lowest set bit marks the first line feed. A mask of 0x0024 gives from + 2.
    __m128i const wanted = _mm_set1_epi8('\n');
    while (end - from >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted));
        if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
        from += 16;
    }
    while (from < end && *from != '\n') ++from;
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

char const* VocabLineParser::findNewline(char const* from, char const* end) { return findLineFeed(from, end); }

Value* VocabLineParser::valueOf(VocabCell const& cell) {
    switch (cell.kind) {
        // Each non-NULL cell takes a new value from this parser's pool. NULL shares the single
        // Row::nullValue, which parseLineIntoArrays marks as not owned.
        case VocabCell::Integer: return valuePool.newElement(cell.integer);
        case VocabCell::Number: return valuePool.newElement(cell.number);
        case VocabCell::Date: return valuePool.newElement(cell.date);
        case VocabCell::Text: return valuePool.newElement(cell.text);
        default: return &Row::nullValue;
    }
}

bool VocabLineParser::parseLineIntoArrays(char const* line, std::size_t length,
                                          std::vector<CDM_Field const*> const& columns,
                                          std::vector<int> const& columnSlots, std::size_t fieldCount, Value** values,
                                          bool* owned, std::vector<VocabCell>& cells, std::string& refusal) {
    if (!readVocabLine(std::string_view(line, length), columns, fieldCount, cells, refusal)) return false;
    // Bounded by both sizes, because a header ending in a TAB has one more field than names, so
    // cells can outnumber columnSlots.
    for (std::size_t column = 0; column < columnSlots.size() && column < cells.size(); ++column) {
        int const slot = columnSlots[column];
        if (slot < 0) continue;
        Value* v = valueOf(cells[column]);
        values[slot] = v;
        // owned is false only for the shared NULL value, so the row is told that value is not its
        // own.
        owned[slot] = v != &Row::nullValue;
    }
    return true;
}

bool VocabLineParser::hasWork() const {
    // A parser has work while blocks wait or while the reader may still push some. An empty queue
    // after the reader finished ends it.
    return count() != 0 || !context->readerFinished.load(std::memory_order_acquire);
}

TaskPriority VocabLineParser::getPriority() const {
    // Set by the number of queued blocks: more than 80 gives Normal, 51 to 80 gives Low, and 50 or
    // fewer gives Idle.
    std::size_t n = count();
    if (n > 80) return TaskPriority::Normal;
    if (n > 50) return TaskPriority::Low;
    return TaskPriority::Idle;
}

bool VocabLineParser::isComplete() const {
    return context->readerFinished.load(std::memory_order_acquire) && count() == 0;
}

void VocabLineParser::execute() {
    // Until the header sets orderedFields, headerMap and columnSlots, no block can be typed. The
    // reader's finish sets headerReady too, so a reader that failed before any header still lets
    // this drain.
    if (!context->headerReady.load(std::memory_order_acquire)) return;
    std::string block;
    try {
        block = context->lineQueue.nw_pop();
    } catch (NoElement const&) {
        return;
    } catch (QueueClosed const&) {
        return;
    }
    // With no ordered fields, the header named no column of the table, and the block's lines are
    // dropped.
    if (block.empty() || context->orderedFields.empty()) return;
    try {
        parseBlock(block);
    } catch (std::exception const& e) {
        // The block's remaining lines are lost; the table still completes, as a failed one.
        context->entryFailed.store(true, std::memory_order_release);
        if (auto* log = etllog::raw())
            log->error("VocabLineParser: Failed to parse a block of table '{}': {}", context->tableName,
                       Morvane::errorText(e));
    }
}

void VocabLineParser::parseBlock(std::string const& block) {
    std::size_t const n = context->orderedFields.size();
    // The column each field of a line is read by: the table's column of its header name, if it
    // has a slot (every field of the table adapter is a CDMFieldAdapter).
    std::vector<CDM_Field const*> columns(context->columnSlots.size(), nullptr);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        int const slot = context->columnSlots[i];
        if (slot >= 0 && static_cast<std::size_t>(slot) < n)
            columns[i] = static_cast<CDMFieldAdapter const*>(context->orderedFields[static_cast<std::size_t>(slot)])
                             ->getDefinition();
    }
    std::vector<VocabCell> cells;
    std::string refusal;
    char const* at = block.data();
    char const* const end = at + block.size();
    // The reader pushes whole lines and ends the last block with a line feed, so the last step
    // sets at to end. If the block had no final line feed, feed would be end and at end + 1, which
    // also ends the loop.
    while (at < end) {
        char const* feed = findNewline(at, end);
        std::size_t length = static_cast<std::size_t>(feed - at);
        char const* line = at;
        at = feed + 1;
        // For CRLF files the CR is dropped before typing, so the last field holds no '\r'. Empty
        // lines give neither a row nor a refusal.
        if (length > 0 && line[length - 1] == '\r') --length;
        if (length == 0) continue;
        // Each row gets arrays of its own and goes to the writer whole: the writer keeps it as it
        // is, where a borrowed row would be copied value by value and then freed here.
        std::unique_ptr<Value*[]> values(new Value*[n]);
        std::unique_ptr<bool[]> owned(new bool[n]);
        // Every slot starts as NULL and not owned, so a column whose field is missing or has no
        // slot stays NULL.
        for (std::size_t s = 0; s < n; ++s) {
            values[s] = &Row::nullValue;
            owned[s] = false;
        }
        std::unique_ptr<Row> row(new Row(context->headerMap, values.get(), owned.get(), true, true, valuePool));
        // From here the row holds the arrays, so the unique_ptrs let go of them.
        Value** slots = values.release();
        bool* flags = owned.release();
        if (!parseLineIntoArrays(line, length, columns, context->columnSlots, context->headerFieldCount, slots, flags,
                                 cells, refusal)) {
            // The refused row goes to the response with its reason and is freed when this
            // iteration ends.
            if (context->response != nullptr) context->response->insertRowFailed(*row, refusal);
            continue;
        }
        // The writer takes the row. rowsParsed and the shared progress counter count only rows
        // handed over, not refused lines.
        context->writer->insertRow(context->response, row.release(), nullptr, Value::valueMemoryPool, true);
        context->rowsParsed.fetch_add(1, std::memory_order_relaxed);
        if (context->progress != nullptr) context->progress->fetch_add(1, std::memory_order_relaxed);
    }
}
