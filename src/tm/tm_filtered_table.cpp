/*
 * Keeps, for each group key, the one row a chain of First/Last filters leaves, in a map ordered by
 * group key. The constructor loads the source table fully when needed, runs the first filter over
 * every cached row, and then runs each later filter over the previous filter's survivors, so the
 * filters apply one after another. After that, getRow either walks the map with a cursor or hands
 * out the single row picked by filterOnIndex, and resetRows returns it to walking. The cursor, the
 * single row and the mode are mutable, so the const getRow can move them forward.
 */
#include "tm/tm_filtered_table.h"

#include <spdlog/spdlog.h>

#include "tm/dependencies/dependency.h"
#include "tm/tm_source_table.h"

namespace {

template <typename... Args>
void logInfo(std::string const& logName, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    if (auto logger = spdlog::get(logName)) logger->info(fmt, std::forward<Args>(args)...);
}

}  // namespace

TMFilteredTable::TMFilteredTable(TMSourceTable const* table, std::string const& logName,
                                 std::vector<FilterDefinition const*> const& filters, std::atomic<long>* progress)
    : tableName_(table->getTableName()), progress_(progress) {
    logInfo(logName, "Preparing filtering of {}.", tableName_);
    // Counts one step for every row offered to a filter, including offers in later passes.
    auto raise = [this] {
        if (progress_ != nullptr) progress_->fetch_add(1);
    };
    if (!filters.empty()) {
        if (!table->isLoaded()) {
            // Loading the rows changes the table's state, so the const pointer is cast away here.
            auto* source = const_cast<TMSourceTable*>(table);
            std::vector<AbstractField const*> const required = source->getRequiredHeaders();
            source->cacheFields(std::set<AbstractField const*>(required.begin(), required.end()));
            // Streaming would hand rows out without keeping them; every row must stay cached.
            source->setStreaming(false);
            // Each getRow call leaves its row in the cache; the loop stops when the table runs out
            // of rows.
            while (true) {
                try {
                    source->getRow();
                } catch (NoMoreRowsException const&) {
                    break;
                }
            }
        }
        for (Row* row : table->getCache()) {
            insertRow(filters.front(), row);
            raise();
        }
        // Example: a first pass that leaves 10 rows means the second filter is offered exactly
        // those 10. The swap empties kept_ so they can be grouped again under this filter's own
        // group key.
        for (std::size_t i = 1; i < filters.size(); ++i) {
            std::map<Key, Row*> taken;
            taken.swap(kept_);
            for (auto const& [key, row] : taken) {
                insertRow(filters[i], row);
                raise();
            }
        }
    }
    resetRows();
    logInfo(logName, "Filtering of {} is done", tableName_);
}

TMFilteredTable::~TMFilteredTable() = default;

void TMFilteredTable::insertRow(FilterDefinition const* filter, Row* row) {
    Key const group(row->getKey(filter->getGroupIndex(), false));
    auto found = kept_.find(group);
    if (found == kept_.end()) {
        kept_.emplace(Key(group), row);
        return;
    }
    Row* const current = found->second;
    Key const currentOrder(current->getKey(filter->getOrderIndex(), false));
    Key const offeredOrder(row->getKey(filter->getOrderIndex(), false));
    // Of rows with equal order keys, the one offered first stays.
    if (filter->getFilterType() == LAST_FILTER) {
        // The comparison is strict. For Last with a kept order of 3, an offered 5 replaces the
        // row, while an offered 3 leaves the earlier one in place.
        if (currentOrder < offeredOrder) found->second = row;
    } else if (filter->getFilterType() == FIRST_FILTER) {
        if (offeredOrder < currentOrder) found->second = row;
    }
}

Row* TMFilteredTable::getRow() const {
    // In index mode, the row is handed out once, and the next call throws.
    if (indexMode_) {
        if (single_ == nullptr) throw NoMoreRowsException();
        Row* row = single_;
        single_ = nullptr;
        return row;
    }
    if (cursor_ == kept_.end()) throw NoMoreRowsException();
    Row* row = cursor_->second;
    ++cursor_;
    return row;
}

void TMFilteredTable::resetRows() const {
    indexMode_ = false;
    single_ = nullptr;
    cursor_ = kept_.begin();
}

void TMFilteredTable::filterOnIndex(Key const& key) {
    indexMode_ = true;
    auto found = kept_.find(key);
    // A key with no kept row gives no rows at all.
    single_ = found == kept_.end() ? nullptr : found->second;
}

std::vector<Row*> TMFilteredTable::getCache() const {
    std::vector<Row*> rows;
    rows.reserve(kept_.size());
    for (auto const& [key, row] : kept_) rows.push_back(row);
    return rows;
}

RowIterator TMFilteredTable::getFromCache(Key const& key) const {
    RowIterator iterator;
    auto found = kept_.find(key);
    // When the key is absent, the iterator stays empty.
    if (found != kept_.end()) iterator.single(found->second);
    return iterator;
}
