/*
 * Reads one table's entry from the vocabulary zip in chunks and feeds that table's parsers. The
 * first line is parsed as the header into the shared VocabTableContext, and after that the reader
 * queues blocks that each hold only whole lines. Bytes after a chunk's last line feed are moved to
 * the front of the buffer and completed by the next read. A line that outgrows kLongestLine is
 * skipped to its line feed and refused through the context. Every way the reader ends, whole or
 * failed, goes through finish, which closes the queue and sets headerReady and readerFinished so
 * the parsers can drain and complete.
 */
#include "automation/vocab_zip_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "app/etllog.h"
#include "automation/cdm_table_adapter.h"
#include "drivers/database_table.h"
#include "util/exception_text.h"
#include "util/utf8_text.h"

namespace {

// An entry's name in a log line, quoted: it comes from outside the program.
std::string shownEntry(std::string const& name) { return Morvane::shownValue(name, "'", "'"); }

std::string trimmedName(char const* begin, char const* end) {
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    return std::string(begin, end);
}

}  // namespace

VocabZipReader::VocabZipReader(VocabTableContext* context, CDMTableAdapter* adapter, std::string const& zipPath,
                               std::string const& entryName)
    : context(context),
      adapter(adapter),
      zipPath(zipPath),
      entryName(entryName),
      buffer(kBuffer),
      name("VocabReader:" + context->tableName),
      startTime(std::chrono::steady_clock::now()) {
    auto* log = etllog::raw();
    // Each failure below closes what was opened and calls fail, so the table is marked failed, its
    // parsers still complete, and execute does nothing more since done is set.
    zipHandle = unzOpen(zipPath.c_str());
    if (zipHandle == nullptr) {
        if (log) log->error("VocabZipReader: Failed to open zip file for table '{}'", context->tableName);
        fail();
        return;
    }
    if (unzLocateFile(zipHandle, entryName.c_str(), 0) != UNZ_OK) {
        if (log) log->error("VocabZipReader: Entry {} not found in zip", shownEntry(entryName));
        closeZip();
        fail();
        return;
    }
    if (unzOpenCurrentFile(zipHandle) != UNZ_OK) {
        if (log) log->error("VocabZipReader: Failed to open entry {}", shownEntry(entryName));
        closeZip();
        fail();
        return;
    }
    entryOpen = true;
    if (log) log->debug("VocabZipReader: Initialized for table '{}'", context->tableName);
}

VocabZipReader::~VocabZipReader() { closeZip(); }

void VocabZipReader::closeZip() {
    // Does nothing once the handle is cleared, so the destructor after an earlier close has no
    // effect; entryOpen decides whether the entry is closed first.
    if (zipHandle == nullptr) return;
    if (entryOpen) unzCloseCurrentFile(zipHandle);
    entryOpen = false;
    unzClose(zipHandle);
    zipHandle = nullptr;
}

void VocabZipReader::push(std::string block) { context->lineQueue.push(std::move(block)); }

void VocabZipReader::beginSkippingLongLine() {
    skipping = true;
    // The bytes carried so far belong to the skipped line, so they count toward its length. Its
    // first field, which names it in the refusal, is taken before carried is cleared.
    skippedBytes = carried;
    skippedStart = vocabLineStart(buffer.data(), static_cast<std::size_t>(carried));
    carried = 0;
}

void VocabZipReader::refuseSkippedLine() {
    skipping = false;
    // Uses the same wording readVocabLine gives a line too long, so both paths refuse alike.
    context->refuseLine(fmt::format("a line of {} bytes, longer than the {} a vocabulary line may have, starting '{}'",
                                    skippedBytes, kLongestLine, skippedStart));
    skippedBytes = 0;
    skippedStart.clear();
}

void VocabTableContext::refuseLine(std::string const& reason) const {
    // Without a response the refusal is recorded nowhere.
    if (response == nullptr) return;
    std::size_t const n = orderedFields.size();
    // A refused line has no typed values, so a row of NULLs, none owned, carries the reason.
    std::vector<Value*> values(n, &Row::nullValue);
    std::unique_ptr<bool[]> owned(new bool[n]());
    Row row(headerMap, values.data(), owned.get(), false, false, Value::valueMemoryPool);
    response->insertRowFailed(row, reason);
}

std::string vocabLineStart(char const* line, std::size_t length) {
    std::size_t end = 0;
    while (end < length && line[end] != '\t' && line[end] != '\n' && line[end] != '\r') ++end;
    // Cut to 40 bytes. If byte 40 continues a character, end moves back to that character's lead
    // byte, so a three-byte character at bytes 39 to 41 gives end 39 and no half character is
    // shown.
    if (end > 40) {
        end = 40;
        // Back to the first byte of a character.
        while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    }
    return Morvane::shownText(std::string_view(line, end));
}

void VocabZipReader::fail() {
    context->entryFailed.store(true, std::memory_order_release);
    finish();
}

void VocabZipReader::finish() {
    // The queue is closed before readerFinished is published, and every push came before both. A
    // parser that sees readerFinished and an empty queue therefore has had every block.
    context->lineQueue.close();
    {
        // A table whose entry never yielded a header still lets its parser drain and complete.
        std::lock_guard<std::mutex> lock(context->headerMutex);
        context->headerReady.store(true, std::memory_order_release);
    }
    context->readerFinished.store(true, std::memory_order_release);
    done.store(true, std::memory_order_release);
}

bool VocabZipReader::hasWork() const {
    if (done.load(std::memory_order_acquire)) return false;
    // The reader yields while its line queue, or the writer's queue when the writer is a
    // DatabaseTable, spills over, and resumes once they drain.
    if (context->lineQueue.isSpillingOver()) return false;
    if (auto const* table = dynamic_cast<DatabaseTable const*>(context->writer))
        if (table->isWriteQueueSpillingOver()) return false;
    return true;
}

TaskPriority VocabZipReader::getPriority() const {
    // Below 20000 queued blocks the reader runs at Low, and beyond that at Idle, so parsers catch
    // up.
    return context->lineQueue.size() < 20000 ? TaskPriority::Low : TaskPriority::Idle;
}

void VocabZipReader::execute() {
    if (done.load(std::memory_order_acquire)) return;
    try {
        step();
    } catch (std::exception const& e) {
        // A reader that stops early must still close the queue, or its parser would wait forever.
        if (auto* log = etllog::raw())
            log->error("VocabZipReader: Reading table '{}' failed: {}", context->tableName, Morvane::errorText(e));
        closeZip();
        fail();
    }
}

void VocabZipReader::step() {
    auto* log = etllog::raw();
    // Appends up to kChunk bytes after the carried partial line, so a line cut across two reads is
    // whole again in the buffer.
    int n = unzReadCurrentFile(zipHandle, buffer.data() + carried, kChunk);
    if (n > 0) {
        bytesRead.fetch_add(n);
        char* data = buffer.data();
        int total = carried + n;
        if (skipping) {
            // The rest of a line too long to hold is dropped up to its line feed.
            auto const* feed = static_cast<char const*>(std::memchr(data, '\n', static_cast<std::size_t>(total)));
            // No line feed is in the whole chunk, so all of it belongs to the long line.
            if (feed == nullptr) {
                skippedBytes += total;
                carried = 0;
                return;
            }
            int const used = static_cast<int>(feed - data) + 1;
            // used includes the line feed, which the skipped length does not count.
            skippedBytes += used - 1;
            refuseSkippedLine();
            total -= used;
            std::memmove(data, data + used, static_cast<std::size_t>(total));
        }
        char const* lastFeed =
            total > 0 ? static_cast<char const*>(memrchr(data, '\n', static_cast<std::size_t>(total))) : nullptr;
        if (lastFeed != nullptr) {
            int last = static_cast<int>(lastFeed - data);
            int start = 0;
            if (!headerParsed) {
                // The header is parsed before any block is queued, so the slots exist when parsers
                // read lines. When its line feed is the chunk's only one, the block pushed below
                // is empty and the parser drops it.
                char const* firstFeed = static_cast<char const*>(std::memchr(data, '\n', static_cast<std::size_t>(total)));
                int headerLength = static_cast<int>(firstFeed - data) + 1;
                parseHeader(data, headerLength);
                headerParsed = true;
                start = headerLength;
            }
            // Each block ends on a line feed and holds only whole lines, so a parser can cut it
            // without the blocks around it.
            push(std::string(data + start, data + last + 1));
            int rest = total - (last + 1);
            std::memmove(data, data + last + 1, static_cast<std::size_t>(rest));
            carried = rest;
        } else {
            carried = total;
        }
        // The unfinished line already fills a chunk: the next read could not follow it.
        if (static_cast<std::size_t>(carried) > kLongestLine) {
            // A header beyond kLongestLine cannot be parsed at all, so the whole entry fails; a
            // data line of that length is only skipped.
            if (!headerParsed) {
                if (log)
                    log->error("VocabZipReader: The header line of entry {} is longer than {} bytes", shownEntry(entryName),
                               kLongestLine);
                closeZip();
                fail();
                return;
            }
            beginSkippingLongLine();
        }
        return;
    }
    if (n < 0) {
        // A damaged entry: what was read is not the table, and the rest cannot be had.
        if (log)
            log->error("VocabZipReader: Entry {} of table '{}' cannot be read to its end (zip error {} after {} "
                       "bytes)",
                       shownEntry(entryName), context->tableName, n, bytesRead.load());
        closeZip();
        fail();
        return;
    }
    // The end of the entry. The zip library checks the entry's checksum when it is closed.
    entryOpen = false;
    // A checksum mismatch marks the table failed, but the blocks already queued and the rest below
    // still reach the parsers.
    if (unzCloseCurrentFile(zipHandle) == UNZ_CRCERROR) {
        if (log)
            log->error("VocabZipReader: Entry {} of table '{}' is damaged: its checksum does not match",
                       shownEntry(entryName),
                       context->tableName);
        context->entryFailed.store(true, std::memory_order_release);
    }
    // A long line that runs to the end of the entry without a line feed is refused here, with its
    // last bytes counted.
    if (skipping) {
        skippedBytes += carried;
        carried = 0;
        refuseSkippedLine();
    }
    if (carried > 0) {
        if (!headerParsed) {
            // The entry's only line, without a line feed: it is the header.
            buffer[static_cast<std::size_t>(carried)] = '\n';
            parseHeader(buffer.data(), carried + 1);
            headerParsed = true;
        } else {
            std::string block(buffer.data(), static_cast<std::size_t>(carried));
            // The last line may lack its line feed; one is added so this block ends as every other
            // does.
            if (block.back() != '\n') block.push_back('\n');
            push(std::move(block));
        }
        carried = 0;
    }
    closeZip();
    finish();
    if (log) {
        // The bytes are those of the uncompressed entry, shown in units of 1048576. A run shorter
        // than a millisecond shows 0 MB/s instead of dividing by zero.
        double mb = static_cast<double>(bytesRead.load()) / 1048576.0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime);
        double seconds = static_cast<double>(ms.count()) / 1000.0;
        log->info("VocabZipReader {} finished: {:.1f} MB in {:.2f}s ({:.1f} MB/s)", context->tableName, mb, seconds,
                  seconds > 0 ? mb / seconds : 0.0);
    }
}

std::vector<std::string> vocabHeaderNames(std::string_view text, std::size_t* fieldCount) {
    // A byte-order mark before the first name is no part of it.
    text = Morvane::withoutByteOrderMark(text);
    // Only the first line is read, and a CR before its line feed is dropped.
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    if (end > 0 && text[end - 1] == '\r') --end;
    std::string_view const line = text.substr(0, end);

    std::vector<std::string> names;
    // A TAB at the end gives no name, but the lines that end in one too have that empty field.
    if (fieldCount != nullptr)
        *fieldCount = line.empty() ? 0 : static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
    std::size_t from = 0;
    while (from < line.size()) {
        std::size_t tab = line.find('\t', from);
        if (tab == std::string_view::npos) tab = line.size();
        names.push_back(trimmedName(line.data() + from, line.data() + tab));
        // Consecutive TABs give empty names; the TAB at the very end gives none.
        from = tab + 1;
    }
    return names;
}

void VocabZipReader::parseHeader(char const* text, int length) {
    std::size_t fieldCount = 0;
    std::vector<std::string> const names =
        vocabHeaderNames(std::string_view(text, static_cast<std::size_t>(length)), &fieldCount);
    // A column the table lacks (or a file that is not TAB-separated) loses that column's values.
    if (!adapter->setFieldOrder(names)) {
        if (auto* log = etllog::raw())
            log->error("VocabZipReader: The header of entry {} names columns that table {} lacks", shownEntry(entryName),
                       context->tableName);
        context->entryFailed.store(true, std::memory_order_release);
    }

    // The winning column of each field: a name that occurs twice takes the later column.
    std::vector<AbstractField const*> columns;
    std::map<AbstractField const*, std::size_t> lastColumn;
    // With the header "x\ty\tx", field x maps first to 0 and then to 2, so column 0 gets no slot
    // and its values are dropped.
    for (std::size_t i = 0; i < names.size(); ++i) {
        AbstractField const* field = adapter->findField(names[i]);
        columns.push_back(field);
        if (field != nullptr) lastColumn[field] = i;
    }
    {
        std::lock_guard<std::mutex> lock(context->headerMutex);
        context->orderedFields.clear();
        context->headerMap.clear();
        // There is one entry per name, -1 for a name with no column or one that a later duplicate
        // wins. Slots count up in file order, so orderedFields, headerMap and columnSlots agree.
        context->columnSlots.assign(names.size(), -1);
        context->headerFieldCount = fieldCount;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            AbstractField const* field = columns[i];
            if (field == nullptr || lastColumn[field] != i) continue;
            int slot = static_cast<int>(context->orderedFields.size());
            context->orderedFields.push_back(field);
            context->headerMap[field] = slot;
            context->columnSlots[i] = slot;
        }
        // Set under headerMutex after every field is in place, so a parser that sees headerReady
        // reads a whole header.
        context->headerReady.store(true, std::memory_order_release);
    }
    if (auto* log = etllog::raw())
        log->debug("VocabZipReader: Parsed {} header fields for table '{}'", names.size(), context->tableName);
}
