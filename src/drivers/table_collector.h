#pragma once
// The reader and writer of one table, and the callbacks through which a writer reports each row.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/compact_row.h"
#include "db/memory_pool.h"
#include "db/row.h"

class AbstractField;
class Value;

// Where a writer reports the outcome of one row: exactly one of insertRowSucceeded or
// insertRowFailed, then insertRowDone, possibly on another thread. Nobody deletes a response
// through this interface.
class InsertResponse {
public:
    virtual void insertRowSucceeded(Row const& row) const = 0;
    virtual void insertRowFailed(Row const& row, std::string const& message) const = 0;
    virtual void insertRowDone(void const* context) const = 0;

protected:
    ~InsertResponse() = default;
};

// One pending row write. The writer owns the row from the moment the record is made.
struct InsertData {
    InsertResponse const* response;
    Row const* row;
    void const* context;

    static MemoryPool<InsertData, 32768> idMemoryPool;
};

// What reading a source table left out or could not read: lines that gave no row, cells read as
// NULL because they could not be read by their field's type, database rows that could not be read
// and texts read in part. Each is warned about (capped) on
// the main log as it is met.
struct ReadProblems {
    std::uint64_t linesLeftOut = 0;
    std::uint64_t unreadableCells = 0;
    // Rows of a database table that were read but could not become rows (a column whose type does
    // not fit its field): lost data, which fails the table.
    std::uint64_t rowsUnread = 0;
    // Texts of which the driver handed out only a part, kept up to their last whole character.
    std::uint64_t textsCut = 0;
};

class TableCollector {
public:
    explicit TableCollector(std::vector<AbstractField const*> const& fields);
    virtual ~TableCollector();
    TableCollector(TableCollector const&) = delete;
    TableCollector& operator=(TableCollector const&) = delete;

    // The next row, owned by the caller; throws NoMoreRowsException after the last one.
    virtual Row* getRow() = 0;
    // The columns of the rows getRowInto makes, or 0 when this collector cannot make its rows in
    // room the caller gives.
    virtual std::size_t rowRoomColumns() const { return 0; }
    // The next row, as getRow reads it, made in the caller's room of rowRoomColumns() columns (the
    // caller frees the room after destroying the row); throws NoMoreRowsException after the last
    // one, the room then untouched.
    virtual Row* getRowInto(RowRoom const& room);
    // Accepts one row for writing (see InsertResponse). With ownershipPassed the collector deletes
    // the row when done; otherwise the row stays the caller's and may go as soon as this returns.
    virtual void insertRow(InsertResponse const* response, Row const* row, void const* context,
                           MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) = 0;
    // When it returns, every row inserted before has been written and reported done.
    virtual void finishWriting() {}
    // Whether rows must reach the target in the order of the insertRow calls (the default), or
    // only each calling thread's rows in that thread's order, which lets a writer serve threads
    // without making them meet per row. Set before the rows whose order it concerns.
    virtual void keepCallOrder(bool) {}
    // The columns by which the table names rows of its own, each with the column it names, through
    // keys the target checks on write. A row such a key refuses is held and tried again once the
    // table's other rows are stored (in finishWriting), for the row it names may have been on its
    // way on another session, or behind it in the queue; it is refused only when it is refused then.
    // Set before the first row.
    virtual void retryOwnKeyRefusals(std::vector<std::pair<std::string, std::string>> const& /*keys*/) {}
    // True while the pending writes are at their high-water mark; producers hold back meanwhile.
    virtual bool isQueueNearFull() const { return false; }

    // So far; final once getRow has thrown NoMoreRowsException.
    virtual ReadProblems readProblems() const { return {}; }

    std::uint64_t rowCount() const { return rowCounter.load(std::memory_order_relaxed); }
    // The position in `fields` of the field at a column of the underlying table, or -1.
    int fieldAtColumn(int column) const {
        auto it = columnFields.find(column);
        return it == columnFields.end() ? -1 : it->second;
    }
    std::vector<AbstractField const*> const& getFields() const { return fields; }

protected:
    std::vector<AbstractField const*> fields;
    std::map<AbstractField const*, int, af_less> rowHeader;
    std::map<int, int> columnFields;
    std::atomic<std::uint64_t> rowCounter{0};
};
