#pragma once
// The parallel reload of a stored table's data file: one reader task cuts the file into blocks of
// whole records, any number of parser tasks turn the records into rows of the table's cache.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/row.h"
#include "threads/task.h"
#include "threads/thread_safe_queue.h"

class AbstractField;
class TMTable;
class Value;

// Shared by one reader and its parsers.
struct IndexDataContext {
    IndexDataContext(std::string tableName, TMTable* table, std::atomic<long>* progress, bool bulkInsert)
        : tableName(std::move(tableName)), table(table), progressCounter(progress), bulkInsert(bulkInsert) {}

    std::string tableName;
    TMTable* table;  // not owned
    ThreadSafeQueue<std::string, 100> queue;
    // Set with release order once the three below are filled; parsers then read them unlocked.
    std::atomic<bool> headerParsed{false};
    std::vector<AbstractField const*> fields;
    HeaderMap headerMap;
    std::vector<int> columnMap;
    std::mutex mutex;
    std::atomic<std::int64_t> rowsLoaded{0};
    std::atomic<long>* progressCounter;
    std::atomic<bool> readerDone{false};
    // The layout the program writes the dates of its index data files in: a date cell is read in it
    // alone (Date::readWithFormat, text after it ignored), not as free-form date text; a cell off
    // the layout is NULL, warned about and counted.
    char const* dateFormat = "%Y-%m-%d %T";
    bool bulkInsert;
    // Date cells that could not be read, and the fields already warned about.
    std::atomic<std::int64_t> unreadableDates{0};
    std::mutex warnedMutex;
    std::vector<AbstractField const*> dateWarned;
};

class IndexFileReader : public Producer {
public:
    static constexpr std::size_t readSize = 8192;
    static constexpr std::size_t blockThreshold = 4096;
    static constexpr std::size_t highWaterMark = 80;
    static constexpr std::size_t lowWaterMark = 40;

    // Opens nothing yet.
    IndexFileReader(IndexDataContext* context, std::filesystem::path const& path,
                    std::vector<AbstractField const*> const& fields);
    ~IndexFileReader() override;

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    char const* getName() const override { return name.c_str(); }
    bool isComplete() const override { return finished.load(std::memory_order_acquire); }
    void cleanup() override;
    int32_t getMaxThreads() const override { return 1; }
    std::size_t getQueueSize() const override;
    bool isQueueEmpty() const override;
    bool isQueueFull() const override;
    float getQueuePressure() const override;
    std::size_t getOutputQueueSize() const override { return getQueueSize(); }
    std::size_t getHighWaterMark() const override { return highWaterMark; }
    std::size_t getLowWaterMark() const override { return lowWaterMark; }
    int32_t getCurrentMode() const override { return 0; }

    // Reads and maps the header record.
    void parseHeader();
    std::uint64_t linesRead() const { return lineCount.load(std::memory_order_relaxed); }

private:
    void finish();
    // Cuts the complete records out of `pending`, queueing them in blocks.
    void cutRecords(bool atEnd);

    IndexDataContext* context;
    std::filesystem::path path;
    std::vector<AbstractField const*> fields;
    std::ifstream file;
    bool opened = false;
    // The bytes read and not yet queued: the start of a record that continues in the next read.
    // It grows past one read for a record longer than that, so no record is ever cut.
    std::string pending;
    std::atomic<bool> finished{false};
    std::atomic<bool> endOfFile{false};
    bool headerParsed = false;
    std::string name;
    std::chrono::steady_clock::time_point start;
    std::atomic<std::uint64_t> lineCount{0};
};

class IndexDataParser : public Consumer {
public:
    IndexDataParser(IndexDataContext* context, int number);

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    char const* getName() const override { return name.c_str(); }
    bool isComplete() const override;
    void cleanup() override {}
    int32_t getMaxThreads() const override { return -1; }
    std::size_t getQueueSize() const override;
    bool isQueueEmpty() const override;
    bool isQueueFull() const override { return false; }
    float getQueuePressure() const override;
    std::size_t getInputQueueSize() const override { return getQueueSize(); }
    float calculateGrowthRate() const override { return 0.0f; }
    std::size_t getRequestThreshold() const override { return 1; }

    // A new value owned by the caller, or &Row::nullValue. `quoted` cells are strings as written.
    Value* parseValue(std::string_view text, bool null, ValueType type, AbstractField const* field) const;
    // Fills the arrays from one record; true when every field got its column.
    bool parseLineIntoArrays(std::string_view line, std::vector<AbstractField const*> const& fields,
                             Value** values, bool* owned) const;

private:
    IndexDataContext* context;
    int number;
    std::string name;
    std::atomic<bool> done{false};
};
