#pragma once
// The rows of one source table that survive its First/Last filters for one CDM table: of every
// group of rows, only the first or the last in the filter's order. The whole filtering happens in
// the constructor, on the main thread; afterwards the kept rows only are read, as a row source for
// a reader task, as a cache, or one group at a time.
//
// The kept rows belong to the source table's cache, which must outlive this object.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "db/key.h"
#include "db/row.h"
#include "db/row_iterator.h"

class FilterDefinition;
class TMSourceTable;

class TMFilteredTable : public RowCreator {
public:
    // Reads the whole source table first when it is not loaded yet. `logName` names the log the
    // progress lines go to; `progress` (not owned, may be null) counts the rows put through a filter.
    TMFilteredTable(TMSourceTable const* table, std::string const& logName,
                    std::vector<FilterDefinition const*> const& filters, std::atomic<long>* progress);
    ~TMFilteredTable();

    // Offers one row to the kept rows under one filter.
    void insertRow(FilterDefinition const* filter, Row* row);

    // The kept rows in group-key order, or the one row of filterOnIndex; then NoMoreRowsException.
    Row* getRow() const override;
    void resetRows() const override;
    void filterOnIndex(Key const& key) override;
    std::string rowTableName() const override { return tableName_; }

    // Every kept row, in group-key order.
    std::vector<Row*> getCache() const;
    // The row kept for the group of that key, or the end.
    RowIterator getFromCache(Key const& key) const;

private:
    std::map<Key, Row*> kept_;
    mutable Row* single_ = nullptr;
    mutable bool indexMode_ = false;
    mutable std::map<Key, Row*>::const_iterator cursor_;
    std::string tableName_;
    std::atomic<long>* progress_;
};
