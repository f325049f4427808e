#pragma once
// The table collector over one comma-separated file. Reading maps the file whole and converts the
// cells of the requested fields by their types; writing appends one line per row through a 1 MiB
// buffer, each string cell quoted with its quotes doubled.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/csv_splitter.h"
#include "drivers/table_collector.h"
#include "util/mapped_file.h"

class CSVTable : public TableCollector {
public:
    // `dialect` says whose file it is: Source for files that come from outside (the default),
    // Written for files this system wrote itself (CDM tables read back, index data), which are
    // read quote-aware with an unquoted `null` as NULL.
    CSVTable(std::filesystem::path path, std::vector<AbstractField const*> const& fields, bool includeVirtual,
             Morvane::csv::Dialect dialect = Morvane::csv::Dialect::Source);
    ~CSVTable() override;

    Row* getRow() override;
    // Appends one line. A row that lacks a written field, or that cannot be written, is reported
    // through insertRowFailed; every row ends with insertRowDone.
    void insertRow(InsertResponse const* response, Row const* row, void const* context,
                   MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) override;
    // Writes out the buffered lines; throws a text when the file cannot take them.
    void finishWriting() override;

    // A table-wide date format for reading; the text must outlive the table.
    void setKnownTimeFormat(char const* format) { knownDateFormat = format; }

    std::filesystem::path const& getPath() const { return path; }
    // Date cells that could not be read as dates and were read as NULL.
    std::uint64_t unreadableDateCount() const { return unreadableDates.load(std::memory_order_relaxed); }

private:
    void loadReadTable();
    void loadWriteTable();
    // Writes the buffer to the file; false (with writeError set) when the file refused it.
    bool flushBuffer();
    bool writeAll(char const* data, std::size_t size);
    Value* convert(int fieldIndex, Morvane::csv::Cell const& cell);
    void formatLine(Row const& row, std::string& line) const;

    std::filesystem::path path;
    Morvane::csv::Dialect dialect;
    bool readLoaded = false;
    bool writeLoaded = false;
    bool includeVirtual;
    // Per file column, the index in `fields` of the field held there, or -1.
    std::vector<int32_t> columnOrder;
    // Per field index, its slot in the rows (fields equal under af_less share one slot).
    std::vector<int32_t> slotOf;
    std::size_t slotCount = 0;
    Morvane::MappedFile reader;
    std::size_t cursor = 0;
    std::unique_ptr<char[]> outBuffer;
    std::size_t outUsed = 0;
    // Rows reported as written whose lines still sit in outBuffer.
    std::uint64_t rowsInBuffer = 0;
    int out = -1;
    std::string writeError;
    char const* knownDateFormat = nullptr;
    std::mutex writeMutex;
    std::mutex readMutex;
    // Per field index: whether an unreadable date has been warned about.
    std::unique_ptr<std::atomic<bool>[]> dateWarned;
    std::atomic<std::uint64_t> unreadableDates{0};
    std::string scratch;
};
