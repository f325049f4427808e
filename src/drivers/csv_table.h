#pragma once
// The table collector over one comma-separated file. Reading goes through the file in blocks and
// converts the cells of the requested fields by their types; writing appends one line per row
// through a 1 MiB buffer, each string cell quoted with its quotes doubled. A row is reported
// written only once its line has reached the file, so the outcomes of buffered rows come when
// their block is flushed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <vector>

#include "drivers/csv_splitter.h"
#include "drivers/table_collector.h"
#include "util/capped_log.h"

class CSVTable : public TableCollector {
public:
    // `dialect` says whose file it is: Source for files that come from outside (the default),
    // Written for files this system wrote itself (CDM tables read back, index data), which are
    // read quote-aware with an unquoted `null` as NULL.
    CSVTable(std::filesystem::path path, std::vector<AbstractField const*> const& fields, bool includeVirtual,
             Morvane::csv::Dialect dialect = Morvane::csv::Dialect::Source);
    ~CSVTable() override;

    // A row whose values sit in the row's own value array, except strings too long to be held
    // inline, which the row owns one by one. Row::clone copies it whole; a copy made with
    // Row(Row const&) borrows those values and must not outlive it.
    Row* getRow() override;
    // Appends one line. A row that lacks a written field, or that cannot be written, is reported
    // through insertRowFailed; every row ends with insertRowDone. The row (a copy when ownership
    // is not passed) is kept until its line is flushed, and its outcome is reported then.
    void insertRow(InsertResponse const* response, Row const* row, void const* context,
                   MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) override;
    // Writes out the buffered lines and closes the file (a later row opens it again); throws a text
    // when the file cannot take them or cannot be closed. Every row has been reported when it returns.
    void finishWriting() override;

    // A table-wide date format for reading; the text must outlive the table.
    void setKnownTimeFormat(char const* format) { knownDateFormat = format; }
    // The written fields that must hold a value (NOT NULL in the CDM schema): a row with none in
    // one of them is refused through insertRowFailed, as a database target refuses it. Set before
    // the first row.
    void setRequiredFields(std::vector<AbstractField const*> const& required);

    std::filesystem::path const& getPath() const { return path; }
    // Date cells that could not be read as dates and were read as NULL.
    std::uint64_t unreadableDateCount() const { return unreadableDates.load(std::memory_order_relaxed); }
    // Source lines that gave no row: shorter in characters than the fields read from them (empty
    // ones too), or opening a quoted value that is not closed; and cells that could not be read as
    // integers, floats or dates.
    ReadProblems readProblems() const override;

    // Counts what readProblems() reports without warning about it: for a look at a few rows
    // (validation) ahead of the reading that warns.
    void countReadProblemsQuietly() { quiet = true; }

    // Lines left out are warned about one by one up to this many per table, then only counted.
    static constexpr std::uint64_t kLeftOutWarningLimit = 100;

private:
    // A row whose line sits in the buffer, up to `end`; the row is the table's to delete.
    struct Pending {
        InsertResponse const* response;
        Row const* row;
        void const* context;
        std::size_t end;
    };
    // The outcome of one flush, reported after the write mutex is released.
    struct Block {
        std::vector<Pending> written;
        std::vector<Pending> lost;
        std::string error;
    };

    void loadReadTable();
    // Opens the file for reading; throws std::system_error as a mapping would.
    void openInput();
    void closeInput();
    // Reads more of the file after the unread bytes, growing the buffer when they fill it; sets
    // inEof at the end of the file.
    void refill();
    // The next record (its LF excluded), or false after the last one. `unclosed`: a source line
    // that opens a quoted value not closed as one, given alone to be left out.
    bool nextRecord(char const*& begin, char const*& end, bool& unclosed);
    // Counts a source line that gives no row, and warns about it while under the cap.
    void leaveOut(std::string_view why);
    // Counts a cell read as NULL because it cannot be read as its type; the first of each field is
    // warned about.
    void unreadableCell(int fieldIndex, std::string_view text, char const* asWhat);
    // The totals of what was left out or unreadable, on the main log once.
    void logReadSummary();
    void loadWriteTable();
    // Cuts an appended-to file back to its last whole line (warning with the bytes removed); throws
    // a text, with the file closed, when it cannot. Under fileMutex, the file open.
    void endWithWholeLine();
    // Writes a buffer's lines to the file and moves their rows into `block`: those whose whole line
    // reached the file as written, the others as lost. On a failure writeError is set and the file
    // is cut back to its last whole line. False when anything was lost. Under fileMutex.
    bool writeBlock(char const* data, std::size_t used, std::vector<Pending>& rows, Block& block);
    // Writes until done or refused; `written` counts the bytes that reached the file. The caller
    // holds the exit's write gate.
    bool writeAll(char const* data, std::size_t size, std::size_t& written);
    // Reports a flushed block and deletes its rows; called without the write mutex.
    void report(Block& block);
    void closeFile(std::string& error);
    // Both of the above, under the write mutex (it takes fileMutex), when the file is open.
    void flushAndClose(Block& block, std::string& closeError);
    // The value of one cell, placed in `slot` when it fits there (then false) or else new and
    // owned (then true); a null pointer is NULL.
    Value* convert(int fieldIndex, Morvane::csv::Cell const& cell, Value* slot, bool& owned, bool tracing);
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
    int in = -1;
    std::unique_ptr<char[]> inBuffer;
    std::size_t inCapacity = 0;
    // The unread bytes of the buffer.
    std::size_t inBegin = 0;
    std::size_t inEnd = 0;
    bool inEof = false;
    // The last record has been handed out (or the file has none).
    bool rowsDone = false;
    // Lines are formatted outside any lock and copied into outBuffer under writeMutex. A full
    // buffer is taken away whole and written under fileMutex alone, while the next one fills; it
    // is taken with writeMutex held, so blocks reach the file in the order they were filled.
    std::unique_ptr<char[]> outBuffer;
    std::size_t outUsed = 0;
    std::vector<Pending> pending;
    std::mutex fileMutex;
    // Under fileMutex: the buffer last written, ready to be filled again.
    std::unique_ptr<char[]> spareBuffer;
    // Under fileMutex: the size of the file up to its last whole line written by this table.
    off_t fileSize = 0;
    bool headerWritten = false;
    // Blocks being reported outside the mutex; finishWriting waits for them.
    int reporting = 0;
    std::condition_variable reported;
    int out = -1;
    // Under fileMutex; writeFailed tells without the lock that it has been set.
    std::string writeError;
    std::atomic<bool> writeFailed{false};
    // Tells this table from any other in the threads' caches of header columns.
    std::uint64_t const tableId;
    char const* knownDateFormat = nullptr;
    // Per field index: the column must hold a value.
    std::vector<bool> requiredField;
    std::mutex writeMutex;
    std::mutex readMutex;
    // Per field index: the cells that could not be read by the field's type.
    std::unique_ptr<std::atomic<std::uint64_t>[]> unreadableCells;
    std::atomic<std::uint64_t> unreadableDates{0};
    std::atomic<std::uint64_t> unreadableTotal{0};
    Morvane::CappedLog linesLeftOut{kLeftOutWarningLimit};
    // The line number of the record being read, and of the next one (the header is line 1); a
    // quoted value with line breaks makes a record of several lines.
    std::uint64_t recordLine = 1;
    std::uint64_t nextLine = 2;
    bool readSummaryLogged = false;
    bool quiet = false;
    std::string scratch;
};
