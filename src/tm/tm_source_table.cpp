/*
 * Serves one source table's rows: until the reader throws NoMoreRowsException, rows come from the
 * collector and are cached unless the table streams or caches no fields; after that the cursor
 * walks the cache. takeRow and readInto hand the caller rows the table keeps nothing of. The last
 * dependencyResolved call drops the cache and indices.
 */
#include "tm/tm_source_table.h"

#include "app/etllog.h"
#include "db/database.h"
#include "drivers/table_collector.h"

TMSourceTable::TMSourceTable(Table const* table, Driver const* driver)
    : TMTable(table, driver), sourceTable_(table), cursor_(getCache().begin()) {}

TMSourceTable::~TMSourceTable() { cleanLastRow(); }

Row* TMSourceTable::getRow() const {
    if (getCollector() == nullptr) throw TableUnconfigured(getTableName());
    // Frees the previous uncached row first, so a row read from the source lives only until the
    // next call.
    cleanLastRow();
    if (!loaded) {
        // Reading and caching change the table; a source table is only ever read by one thread.
        auto& self = const_cast<TMSourceTable&>(*this);
        Row* row;
        try {
            row = getCollector()->getRow();
        } catch (NoMoreRowsException const&) {
            // Loaded is set before the freeze, so later calls walk the cache instead of the
            // exhausted reader.
            self.loaded = true;
            self.freezeIndices();
            throw NoMoreRowsException();
        }
        lastRow = row;
        // Without cached fields nothing is kept of the row: it may be handed over whole.
        lastRowFree_ = streaming_ || getCachedHeader().getHeaders().empty();
        if (!lastRowFree_) self.addRowToCache(row);
        return row;
    }
    if (cursor_ == endMarker_) throw NoMoreRowsException();
    Row* row = *cursor_;
    ++cursor_;
    return row;
}

std::size_t TMSourceTable::roomColumns() const {
    TableCollector* collector = getCollector();
    if (collector == nullptr || loaded) return 0;
    // A table that caches what it reads cannot let rows land in the caller's room, so it reports
    // 0.
    if (!streaming_ && !getCachedHeader().getHeaders().empty()) return 0;
    return collector->rowRoomColumns();
}

Row* TMSourceTable::readInto(RowRoom const& room) const {
    if (getCollector() == nullptr) throw TableUnconfigured(getTableName());
    cleanLastRow();
    try {
        return getCollector()->getRowInto(room);
    } catch (NoMoreRowsException const&) {
        auto& self = const_cast<TMSourceTable&>(*this);
        self.loaded = true;
        self.freezeIndices();
        throw;
    }
}

Row* TMSourceTable::takeRow(Row const* row) const {
    // Only the latest getRow result qualifies; clearing lastRow keeps cleanLastRow from freeing a
    // row the caller now owns.
    if (row == nullptr || row != lastRow || !lastRowFree_) return nullptr;
    lastRow = nullptr;
    lastRowFree_ = false;
    return const_cast<Row*>(row);
}

void TMSourceTable::resetRows() const {
    // Before loading there is nothing to rewind to, since the reader only moves forward.
    if (loaded) cursor_ = getCache().begin();
}

void TMSourceTable::filterOnIndex(Key const& key) {
    // The whole table is loaded first so that the index holds every row under the key.
    if (!loaded) load();
    cursor_ = getFromCache(key);
}

std::string TMSourceTable::rowTableName() const { return getTableName(); }

bool TMSourceTable::isLoaded() const { return loaded; }

std::uint64_t TMSourceTable::rowCount() const {
    if (getCollector() == nullptr) throw TableUnconfigured(getTableName());
    return getCollector()->rowCount();
}

void TMSourceTable::dependencyResolved() {
    // Each increaseDependencyCount call needs one call here: with a count of 2, the second call
    // reaches 0 and clears the cache.
    if (--dependencyCount_ != 0) return;
    if (auto* log = etllog::raw()) log->trace("Clearing cache and indices for {}", getTableName());
    clearCache();
}
