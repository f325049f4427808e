#pragma once
// The table collector over one comma-separated file. Reading goes through the file in blocks and
// converts the cells of the requested fields by their types; writing appends one line per row,
// each string cell quoted with its quotes doubled. Lines gather in blocks that go to the file
// whole: one block for the table while the order of the calls is kept, otherwise one per writing
// thread, so that threads meet on the file once per block, not once per row. A row is reported
// written only once its line has reached the file, so the outcomes of buffered rows come when
// their block is written.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include "drivers/column_hold.h"
#include "drivers/csv_splitter.h"
#include "drivers/table_collector.h"
#include "util/capped_log.h"

class CSVTable : public TableCollector {
public:
    // `dialect` says whose file it is: Source for files that come from outside (the default),
    // Written for files this system wrote itself (CDM tables read back, index data), which are
    // read quote-aware with an unquoted `null` as NULL.
    // Lines: whether opening an existing file counts its lines into rowCount() (one pass over the
    // whole file); a table opened for a look at its first rows skips it and counts 0.
    enum class Lines : unsigned char { Counted, NotCounted };
    CSVTable(std::filesystem::path path, std::vector<AbstractField const*> const& fields, bool includeVirtual,
             Morvane::csv::Dialect dialect = Morvane::csv::Dialect::Source, Lines lines = Lines::Counted);
    ~CSVTable() override;

    // A row whose values sit in the row's own value array, except strings too long to be held
    // inline, which the row owns one by one. Row::clone copies it whole; a copy made with
    // Row(Row const&) borrows those values and must not outlive it.
    Row* getRow() override;
    std::size_t rowRoomColumns() const override { return slotCount; }
    Row* getRowInto(RowRoom const& room) override;
    // Appends one line. A row that lacks a written field, or that cannot be written, is reported
    // through insertRowFailed; every row ends with insertRowDone. The row (or, when ownership is
    // not passed, a copy of its values kept with its line) stays until its line is written, and
    // its outcome is reported then.
    void insertRow(InsertResponse const* response, Row const* row, void const* context,
                   MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) override;
    // Writes out the lines buffered and closes the file (a later row opens it again); throws a text
    // when the file cannot take them or cannot be closed. Every row inserted before has been
    // reported when it returns.
    void finishWriting() override;
    // True (the default): lines reach the file in the order of the insertRow calls. False: each
    // thread's lines keep that thread's order, and the lines of threads writing at the same time
    // interleave by blocks.
    void keepCallOrder(bool keep) override { callOrder.store(keep, std::memory_order_relaxed); }

    // A table-wide date format for reading; the text must outlive the table.
    void setKnownTimeFormat(char const* format) { knownDateFormat = format; }
    // What a column of the CDM schema holds, by its SQL type (see columnhold::decide).
    using ColumnType = columnhold::Kind;
    using ColumnRule = columnhold::ColumnRule;
    // The CDM schema's columns, matched to the file's columns by name. A row is refused through
    // insertRowFailed, as a database target refuses it, when it has no value in a required column
    // (also a column of an existing file that no field fills, empty in every row: a file made with
    // every CDM column), or a value its column's type cannot hold: text that is not a number in a
    // number column, a number outside the column's range, a float with a fraction in an integer
    // column or one that is not finite, a date outside the years 1 to 9999, text in a date column
    // that is no ISO 8601 date of the calendar, a text longer than its VARCHAR column (or than the
    // length its field guarantees, where that is longer), a value of another
    // kind (columnhold::decide). Text that reads as a number or a date is written as that number or
    // date. Set before the first row.
    void setColumnRules(std::vector<ColumnRule> const& rules);

    std::filesystem::path const& getPath() const { return path; }
    // Date cells that could not be read as dates and were read as NULL.
    std::uint64_t unreadableDateCount() const { return unreadableDates.load(std::memory_order_relaxed); }
    // Source records that gave no row: shorter in characters than the fields read from them (empty
    // ones too), with another number of cells than the header, or with a quoted value over lines
    // that is not closed as a value or is too long; and cells that could not be read as integers,
    // floats or dates.
    ReadProblems readProblems() const override;

    // Counts what readProblems() reports without warning about it: for a look at a few rows
    // (validation) ahead of the reading that warns.
    void countReadProblemsQuietly() { quiet = true; }

    // Lines left out are warned about one by one up to this many per table, then only counted.
    static constexpr std::uint64_t kLeftOutWarningLimit = 100;

private:
    // A row whose line sits in a block, ending at `end`. `kept` is a row handed over, the table's
    // to delete; otherwise the row's values were copied into the block from `first` on.
    struct Pending {
        InsertResponse const* response;
        void const* context;
        Row const* kept;
        HeaderMap const* headers;
        std::size_t end;
        std::size_t first;
    };
    // Lines on their way to the file and the rows they stand for. Blocks are numbered as they are
    // started: those still open at the end go to the file oldest first.
    struct Block {
        std::uint64_t number = 0;
        std::string text;
        std::vector<Pending> rows;
        // The values of the rows not handed over, one per column; `absent` marks a column where
        // the row held no value at all (a null pointer, not a NULL value).
        std::vector<Value> values;
        std::vector<std::uint8_t> absent;

        void clear();
    };
    // Where lines gather: the table's one slot while the call order is kept, else one per thread.
    // Its mutex is uncontended in the latter case except while the file is being finished.
    struct Slot {
        std::thread::id owner;
        std::mutex mutex;
        std::unique_ptr<Block> block;
    };
    // A block that went to the file: its first `rows` rows reached it whole, the others were lost
    // for `error`.
    struct Written {
        std::unique_ptr<Block> block;
        std::size_t rows = 0;
        std::string error;
    };

    void loadReadTable();
    // Opens the file for reading; throws std::system_error as a mapping would.
    void openInput();
    void closeInput();
    // Reads more of the file after the unread bytes, growing the buffer when they fill it; sets
    // inEof at the end of the file.
    void refill();
    // What a source record gives: a row, or a reason to be left out.
    enum class RecordKind : unsigned char {
        Data,
        Malformed,  // text after the closing quote of a value that runs over lines
        TooLong,    // a value that runs over lines, in a record of kMaxQuotedRecordSpan bytes or more
        Unclosed,   // the first line of a value that runs over lines and is open at the end of the file
    };
    // The next record (its line end excluded), or false after the last one. Sets recordLine and
    // recordLastLine.
    bool nextRecord(char const*& begin, char const*& end, RecordKind& kind);
    // Scans a source record too long to hold to its end, dropping its bytes as it goes. A value
    // still open at the end of the file makes its first line the record (Unclosed), and reading
    // goes on from the line after it.
    RecordKind skipLongRecord();
    // The offset in the file of a position in the buffer.
    off_t offsetOf(std::size_t position) const { return inOffset - static_cast<off_t>(inEnd - position); }
    // Finds the next record that makes a row and cuts it into `cells`, leaving out those that make
    // none; throws NoMoreRowsException after the last. Returns whether trace logging is on. Under
    // readMutex.
    bool nextDataRecord();
    // Converts the record's cells into the row's arrays (slotCount entries); on a throw the values
    // it made are freed. Under readMutex.
    void fillRow(Value** values, Value* inPlace, bool* owned, bool tracing);
    // Counts a source line that gives no row, and warns about it while under the cap.
    void leaveOut(std::string_view why);
    // Counts a cell read as NULL because it cannot be read as its type; the first of each field is
    // warned about.
    void unreadableCell(int fieldIndex, std::string_view text, char const* asWhat);
    // The totals of what was left out or unreadable, on the main log once.
    void logReadSummary();
    // Sets columnRequired and columnHolds from the file's columns and columnRules.
    void markRequiredColumns();
    // Opens the file for writing, writing the header of a new file. Under fileMutex.
    void loadWriteTable();
    // Cuts an appended-to file back to its last whole line (warning with the bytes removed); throws
    // a text, with the file closed, when it cannot. Under fileMutex, the file open.
    void endWithWholeLine();
    // Opens the file when it is closed. The failure a row meets instead of being buffered, or empty.
    std::string writable();
    // The calling thread's slot, made on its first row.
    Slot& ownSlot();
    // An empty block, numbered.
    std::unique_ptr<Block> startBlock();
    // Appends a row's line (in lineBuffer) to a block, with the row or a copy of its values.
    void append(Block& block, InsertResponse const* response, Row const* row, void const* context,
                bool ownershipPassed);
    // Writes a block to the file, opening it when it is closed. A failure sets writeError and cuts
    // the file back to its last whole line; the rows after it are lost. Under fileMutex.
    Written writeBlock(std::unique_ptr<Block> block);
    // Writes until done or refused; `written` counts the bytes that reached the file. The caller
    // holds the exit's write gate.
    bool writeAll(char const* data, std::size_t size, std::size_t& written);
    // Reports the rows of written blocks, deletes the rows handed over and keeps the blocks for
    // reuse; called without fileMutex. The blocks count as landed when it returns.
    void report(std::vector<Written>& blocks);
    // Blocks taken out of their slot to be written and not yet reported.
    void takeOff();
    void land(std::size_t blocks);
    void waitForLanding();
    void closeFile(std::string& error);
    // Writes every slot's block, oldest first, and closes the file; waits for blocks other threads
    // are writing. `lost` counts the rows that did not reach the file, `lostError` says why.
    void flushAndClose(std::vector<Written>& written, std::size_t& lost, std::string& lostError,
                       std::string& closeError);
    // The value of one cell, placed in `slot` when it fits there (then false) or else new and
    // owned (then true); a null pointer is NULL.
    Value* convert(int fieldIndex, Morvane::csv::Cell const& cell, Value* slot, bool& owned, bool tracing);
    void formatLine(Row const& row, std::string& line) const;
    // Appends a value that column `c` of a type other than Any can hold, in the text that type
    // takes; throws the refusal when it cannot hold it.
    void appendHeld(std::string& line, Value const& value, std::size_t c, char* buf) const;

    std::filesystem::path path;
    Morvane::csv::Dialect dialect;
    Lines lines;
    bool readLoaded = false;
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
    // The offset in the file of the byte after the buffer's last.
    off_t inOffset = 0;
    bool inEof = false;
    // The last record has been handed out (or the file has none).
    bool rowsDone = false;
    // Lines are formatted outside any lock and appended to a slot's block under the slot's mutex. A
    // full block is taken out of its slot and written under fileMutex, which is taken before the
    // slot's mutex is let go, so that one slot's blocks reach the file in the order they filled.
    // Lock order: slotsMutex, a slot's mutex, fileMutex, then spareMutex or flightMutex.
    std::atomic<bool> callOrder{true};
    Slot sharedSlot;
    std::mutex slotsMutex;
    // Under slotsMutex: the slots of the threads that wrote while the call order was not kept.
    std::vector<std::unique_ptr<Slot>> threadSlots;
    std::atomic<std::uint64_t> nextBlockNumber{1};
    std::mutex fileMutex;
    // Written blocks, cleared, kept for reuse.
    std::mutex spareMutex;
    std::vector<std::unique_ptr<Block>> spareBlocks;
    std::mutex flightMutex;
    std::condition_variable landed;
    std::size_t inFlight = 0;
    // The file is open for writing; set and cleared under fileMutex.
    std::atomic<bool> writeLoaded{false};
    // Under fileMutex: the size of the file up to its last whole line written by this table.
    off_t fileSize = 0;
    bool headerWritten = false;
    int out = -1;
    // Under fileMutex; writeFailed tells without the lock that it has been set.
    std::string writeError;
    std::atomic<bool> writeFailed{false};
    // Tells this table from any other in the threads' caches of header columns.
    std::uint64_t const tableId;
    char const* knownDateFormat = nullptr;
    // Per file column: its name, whether it must hold a value and what it holds (from columnRules).
    std::vector<std::string> columnNames;
    std::vector<ColumnRule> columnRules;
    std::vector<std::uint8_t> columnRequired;
    std::vector<columnhold::Hold> columnHolds;
    std::mutex readMutex;
    // Per field index: the cells that could not be read by the field's type.
    std::unique_ptr<std::atomic<std::uint64_t>[]> unreadableCells;
    std::atomic<std::uint64_t> unreadableDates{0};
    std::atomic<std::uint64_t> unreadableTotal{0};
    Morvane::CappedLog linesLeftOut{kLeftOutWarningLimit};
    // The line number of the record being read, and of the next one (the header is line 1); a
    // quoted value with line breaks makes a record of several lines.
    std::uint64_t recordLine = 1;
    std::uint64_t recordLastLine = 1;
    std::uint64_t nextLine = 2;
    // The raw cells of the record being read, up to the header's width.
    struct RawCell {
        std::string_view raw;
        bool quoted = false;
    };
    std::vector<RawCell> cells;
    bool readSummaryLogged = false;
    bool quiet = false;
    std::string scratch;
    // A text cell with its NUL bytes stood in (decoded cells may point into `scratch`).
    std::string nulScratch;
};
