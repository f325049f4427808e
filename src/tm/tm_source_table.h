#pragma once
// One table of the source database as the transform reads it. The first pass pulls rows from the
// source driver's reader and caches each one as it is handed out; once the reader is exhausted
// the table is loaded and later passes walk the cache. A count of pending users lets the
// transform drop the cache when the last CDM table that reads it is done.
//
// One thread at a time reads a table (the main thread, or the one task consuming it); the user
// count and the streaming flag change on the main thread only.
#include <cstdint>
#include <string>

#include "db/compact_row.h"
#include "db/row.h"
#include "db/row_iterator.h"
#include "tm/tm_table.h"

class Driver;
class Key;
class Table;

class TMSourceTable : public RowCreator, public TMTable {
public:
    TMSourceTable(Table const* table, Driver const* driver);
    ~TMSourceTable() override;

    // The next row, owned by the table: a row read from the source lives until the next call, a
    // cached row belongs to the cache. Throws TableUnconfigured before tableConfigured(), and
    // NoMoreRowsException at the end of the source (the table is then loaded and its indices
    // frozen) and at the end of the cache.
    Row* getRow() const override;
    // Once loaded, starts again at the first cached row; before that it does nothing.
    void resetRows() const override;
    // Loads the whole table when needed, then hands out only the rows cached under the key.
    void filterOnIndex(Key const& key) override;
    // Hands the row the last getRow call returned over to the caller, who then owns it, when the
    // table keeps nothing of it: a row read from the source and not cached. Null otherwise (a
    // cached row; a row read into the cache shares values with it).
    Row* takeRow(Row const* row) const;
    // Frees the row the last getRow read from the source now, on the calling thread, instead of
    // at the next getRow (which may run on another thread). The row must not be used after.
    void releaseLastRow() const { cleanLastRow(); }
    // The columns of the rows readInto makes, or 0 when the next row cannot be read that way: the
    // table is loaded, keeps what it reads (cached fields, not streaming), or its reader cannot
    // make rows in given room.
    std::size_t roomColumns() const;
    // The next row read from the source straight into the caller's room (of roomColumns()
    // columns); the row is the caller's, as a taken row is. At the end of the source it throws
    // NoMoreRowsException as getRow does, the room untouched.
    Row* readInto(RowRoom const& room) const;
    std::string rowTableName() const override;
    bool isLoaded() const override;

    // The reader's row count; TableUnconfigured without a reader.
    std::uint64_t rowCount() const;
    Table const* getTable() const { return sourceTable_; }

    void increaseDependencyCount() { ++dependencyCount_; }
    // One user fewer; the last one drops the cache and the indices.
    void dependencyResolved();
    int getDependencyCount() const { return dependencyCount_; }

    // While set, rows read from the source are handed out without being cached.
    void setStreaming(bool streaming) { streaming_ = streaming; }
    bool isStreaming() const { return streaming_; }

private:
    Table const* sourceTable_;
    std::int32_t dependencyCount_ = 0;
    mutable RowIterator cursor_;
    RowIterator const endMarker_;
    bool streaming_ = false;
    // Whether lastRow shares nothing with the cache and may be handed over.
    mutable bool lastRowFree_ = false;
};
