#pragma once
// The producer half of one vocabulary table's load: it decompresses the table's TAB-separated entry
// of the vocabulary zip in 256 KiB chunks, parses the header line, and hands blocks of whole lines
// to the line parser through the shared table context.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unzip.h>

#include "cdm/cdm_tables.h"
#include "db/row.h"
#include "drivers/table_collector.h"
#include "threads/task.h"
#include "threads/thread_safe_queue.h"

class CDMTableAdapter;

// What the reader and the parser of one table share. Built and owned by the loader.
struct VocabTableContext {
    std::string tableName;
    CDM_Table const* definition = nullptr;
    // The table's writer; set before any task runs.
    TableCollector* writer = nullptr;
    ThreadSafeQueue<std::string, 100> lineQueue;
    // Published by the reader once the header is parsed (or once it finishes without one); the
    // fields below are written before and only read after.
    std::atomic<bool> headerReady{false};
    // The matched columns, each once, in the order of their value slots.
    std::vector<AbstractField const*> orderedFields;
    // Slot of each field in the rows the parser builds.
    HeaderMap headerMap;
    // For each column of the file: the slot its values go to, or -1 when the header name matches no
    // column of the table (or names a column again that a later header name also names).
    std::vector<int> columnSlots;
    std::mutex headerMutex;
    std::atomic<long> rowsParsed{0};
    std::atomic<long>* progress = nullptr;
    std::atomic<bool> readerFinished{false};
    // Set when the entry could not be read whole (not opened, read short, a damaged checksum), when
    // a header name matches no column, or when a block could not be parsed: the table then failed,
    // whatever rows reached it.
    std::atomic<bool> entryFailed{false};
    InsertResponse const* response = nullptr;
    // Fields of the header line (TABs plus one): every line must have as many.
    std::size_t headerFieldCount = 0;

    // Reports one line of the entry that gives no row as a refused row of the table.
    void refuseLine(std::string const& reason) const;
};

// The start of a line for a message: its first field, cut to at most 40 bytes on a character
// boundary, shown as Morvane::shownText shows a text (controls and bytes that are not UTF-8
// escaped).
std::string vocabLineStart(char const* line, std::size_t length);

// The column names of the header line at the start of `text` (up to its first line feed, or the
// whole text): a byte-order mark and a carriage return at the end left out, split at TABs, white
// space around each name trimmed (consecutive TABs give empty names; a TAB at the very end gives
// none). `fieldCount`, when given, receives the fields a line of the entry must have: TABs plus one,
// 0 for an empty header line.
std::vector<std::string> vocabHeaderNames(std::string_view text, std::size_t* fieldCount = nullptr);

class VocabZipReader : public Producer {
public:
    static constexpr int kChunk = 262144;
    static constexpr int kBuffer = 2 * kChunk;
    // The longest line, line feed not counted, that the buffer holds whole: a longer one is
    // refused as one row.
    static constexpr std::size_t kLongestLine = kChunk - 1;

    // Opens the zip with a handle of its own and the entry by its exact name. A failure is logged
    // and finishes the reader at once (the table then gets no rows).
    VocabZipReader(VocabTableContext* context, CDMTableAdapter* adapter, std::string const& zipPath,
                   std::string const& entryName);
    ~VocabZipReader() override;

    // Parses the header line at the start of `text` and publishes the column order.
    void parseHeader(char const* text, int length);

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    const char* getName() const override { return name.c_str(); }
    bool isComplete() const override { return done.load(std::memory_order_acquire); }
    void cleanup() override {}
    int32_t getMaxThreads() const override { return 1; }
    std::size_t getQueueSize() const override { return context->lineQueue.size(); }
    bool isQueueEmpty() const override { return context->lineQueue.empty(); }
    bool isQueueFull() const override { return context->lineQueue.size() > 99; }
    float getQueuePressure() const override { return static_cast<float>(context->lineQueue.size()) / 100.0f; }
    std::size_t getOutputQueueSize() const override { return context->lineQueue.size(); }
    std::size_t getHighWaterMark() const override { return 100; }
    std::size_t getLowWaterMark() const override { return 50; }
    int32_t getCurrentMode() const override { return 0; }

    long getBytesRead() const { return bytesRead.load(); }

private:
    void step();
    void finish();
    void fail();
    void closeZip();
    void push(std::string block);
    // Takes the carried text as the start of a line too long to hold, and drops the rest of it.
    void beginSkippingLongLine();
    // The refusal of the skipped line, once its end is reached.
    void refuseSkippedLine();

    VocabTableContext* context;
    CDMTableAdapter* adapter;
    std::string zipPath;
    std::string entryName;
    unzFile zipHandle = nullptr;
    bool entryOpen = false;
    std::vector<char> buffer;
    int carried = 0;
    std::atomic<bool> done{false};
    bool headerParsed = false;
    // Inside a line too long to hold: its bytes so far, and its first field.
    bool skipping = false;
    long skippedBytes = 0;
    std::string skippedStart;
    std::string name;
    std::chrono::steady_clock::time_point startTime;
    std::atomic<long> bytesRead{0};
};
