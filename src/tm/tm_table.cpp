#include "tm/tm_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/etllog.h"
#include "db/database.h"
#include "db/in_parts.h"
#include "drivers/driver.h"

// --- TableUnconfigured ------------------------------------------------------------------------

TableUnconfigured::TableUnconfigured(std::string const& tableName)
    : message_("Table `" + tableName + "' is unconfigured - Can't deliver data.") {}

TableUnconfigured::~TableUnconfigured() = default;

char const* TableUnconfigured::what() const noexcept { return message_.c_str(); }

// --- the process-wide value cache ---------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> nextSetIdentity{1};

// The elements a thread was given lately, by hash: a direct-mapped table, so that a hit costs one
// comparison and a miss overwrites the slot.
struct RecentElement {
    std::uint64_t set = 0;
    Value const* element = nullptr;
};
constexpr std::size_t recentSlots = 1024;
thread_local std::array<RecentElement, recentSlots> recentElements;

bool sameKey(Value const& a, Value const& b) noexcept {
    Value_compare const less;
    return !less(a, b) && !less(b, a);
}

}  // namespace

InternedValues::InternedValues() : identity_(nextSetIdentity.fetch_add(1, std::memory_order_relaxed)) {}

std::uint64_t InternedValues::hashOf(Value const& value) noexcept {
    auto const type = static_cast<std::uint64_t>(value.getType());
    std::uint64_t bits = 0;
    switch (value.getType()) {
        case ValueType::String:
            // Strings compare up to their first NUL.
            bits = std::hash<std::string_view>{}(std::string_view(value.c_str()));
            break;
        case ValueType::Integer:
        case ValueType::Date:
            bits = static_cast<std::uint64_t>(value.as_int());
            break;
        case ValueType::Float: {
            double const number = value.as_double();
            // Every NaN is one value, and so are 0 and -0.
            if (std::isnan(number)) bits = 1;
            else if (number != 0.0) bits = std::bit_cast<std::uint64_t>(number);
            break;
        }
        case ValueType::Boolean:
            bits = value.as_bool() ? 1 : 0;
            break;
        default:
            break;  // every other kind compares equal within its kind
    }
    // Mix so that shards and slots are picked from well spread bits.
    std::uint64_t h = (bits ^ (type << 56)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

Value const& InternedValues::intern(Value const& value) {
    std::uint64_t const hash = hashOf(value);
    RecentElement& recent = recentElements[hash % recentSlots];
    if (recent.set == identity_ && sameKey(*recent.element, value)) return *recent.element;
    Shard& shard = shards_[(hash >> 32) % shardCount];
    Value const* element;
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        element = &*shard.values.insert(value).first;
    }
    recent.set = identity_;
    recent.element = element;
    return *element;
}

bool InternedValues::empty() const { return size() == 0; }

std::size_t InternedValues::size() const {
    std::size_t count = 0;
    for (Shard const& shard : shards_) {
        std::lock_guard<std::mutex> guard(shard.mutex);
        count += shard.values.size();
    }
    return count;
}

bool TMTable::useDedupCache = true;
std::vector<TMTable::ValueSet> TMTable::valueCache = TMTable::createValueCache();

std::vector<TMTable::ValueSet> TMTable::createValueCache() { return std::vector<ValueSet>(4); }

// --- construction -------------------------------------------------------------------------------

TMTable::TMTable(AbstractTable const* table, Driver const* driver) : table_(table), driver_(driver) {}

TMTable::~TMTable() {
    indexMap_.clear();
    deleteCachedRows();
}

std::string const& TMTable::getTableName() const {
    static std::string const noName;
    return table_ != nullptr ? table_->getName() : noName;
}

RowIterator TMTable::getFromCache(Key const& key) const {
    BPlusTree const& tree = treeOf(key.getKeyIndex());
    if (tree.isFrozen()) return tree.get(key);
    // While rows are still being cached, a key's row list grows under the table mutex; walking it
    // then would race with the appends, so the rows are collected under the same mutex, after
    // every row logged so far is indexed.
    std::lock_guard<std::mutex> guard(tableMutex_);
    catchUp();
    auto rows = std::make_shared<std::vector<Row const*>>();
    for (RowIterator it = tree.get(key); it != RowIterator(); ++it) rows->push_back(*it);
    if (rows->empty()) return RowIterator();
    return RowIterator(std::shared_ptr<std::vector<Row const*> const>(std::move(rows)));
}

LinkedList const& TMTable::getCache() const {
    if (log_.claimed() != taken_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(tableMutex_);
        takeLoggedRows();
    }
    return rowList_;
}

bool TMTable::isLoaded() const { return false; }

void TMTable::tableConfigured() {
    if (collector_ != nullptr) return;
    collector_ = driver_->getTableCollector(table_, getRequiredHeaders());
}

// --- declaring fields ---------------------------------------------------------------------------

void TMTable::requireField(std::string const& name) { requiredFieldNames_.insert(name); }

void TMTable::requireField(AbstractField const* field) { requiredFieldNames_.insert(field->getName()); }

void TMTable::requireFields(std::set<std::string> const& names) {
    requiredFieldNames_.insert(names.begin(), names.end());
}

void TMTable::requireFields(std::set<AbstractField const*> const& fields) {
    for (AbstractField const* field : fields) requireField(field);
}

void TMTable::cacheField(AbstractField const* field) {
    if (cachedHeader_.getHeaders().empty()) {
        for (AbstractField const* present : alwaysPresent_) cachedHeader_.addHeader(present);
        alwaysPresent_.clear();
    }
    cachedHeader_.addHeader(field);
    requiredFieldNames_.insert(field->getName());
}

void TMTable::cacheField(std::string const& name) {
    if (table_ != nullptr) {
        for (AbstractField const* field : table_->getAbstractFields()) {
            if (field != nullptr && field->getName() == name) {
                cacheField(field);
                return;
            }
        }
    }
    throw "Field `" + name + "' is missing";
}

void TMTable::cacheFields(std::set<AbstractField const*> const& fields) {
    for (AbstractField const* field : fields) cacheField(field);
}

void TMTable::cacheFields(std::set<std::string> const& names) {
    for (std::string const& name : names) cacheField(name);
}

void TMTable::alwaysPresentField(AbstractField const* field) {
    if (!cachedHeader_.getHeaders().empty()) {
        cacheField(field);
        return;
    }
    requiredFieldNames_.insert(field->getName());
    alwaysPresent_.insert(field);
}

void TMTable::alwaysPresentFields(std::set<AbstractField const*> const& fields) {
    for (AbstractField const* field : fields) alwaysPresentField(field);
}

std::vector<AbstractField const*> TMTable::getRequiredHeaders() const {
    if (requiredHeaders_.size() != requiredFieldNames_.size()) {
        requiredHeaders_.clear();
        if (table_ != nullptr) {
            auto const& fields = table_->getAbstractFields();
            for (std::string const& name : requiredFieldNames_) {
                for (AbstractField const* field : fields) {
                    if (field != nullptr && field->getName() == name) {
                        requiredHeaders_.push_back(field);
                        break;
                    }
                }
            }
        }
    }
    return requiredHeaders_;
}

// --- indices ------------------------------------------------------------------------------------

BPlusTree& TMTable::treeOf(KeyIndex const& keyIndex) const { return *indexMap_.at(keyIndex); }

void TMTable::addIndex(KeyIndex const& keyIndex) {
    auto [it, inserted] = indexMap_.try_emplace(keyIndex);
    if (inserted) it->second = std::make_unique<BPlusTree>(it->first);
    for (AbstractField const* field : keyIndex.getKeyFields()) cacheField(field->getName());
    if (auto* log = etllog::raw()) log->debug("Added {} to table {}", keyIndex.toString(), getTableName());
}

void TMTable::addIndices(std::set<KeyIndex> const& keyIndices) {
    for (KeyIndex const& keyIndex : keyIndices) addIndex(keyIndex);
}

bool TMTable::hasIndex(KeyIndex const& keyIndex) const { return indexMap_.count(keyIndex) != 0; }

std::size_t TMTable::bulkLoadIndex(KeyIndex const& keyIndex, std::vector<Key> const& keys) {
    std::size_t count = treeOf(keyIndex).bulkLoad(keys);
    if (auto* log = etllog::raw())
        log->debug("TMTable::bulkLoadIndex: Bulk loaded {} keys into index {}", count, keyIndex.toString());
    return count;
}

BPlusSerializer TMTable::getIndexSerializer(KeyIndex const& keyIndex) const {
    BPlusTree const& tree = treeOf(keyIndex);
    if (!tree.isFrozen()) {
        std::lock_guard<std::mutex> guard(tableMutex_);
        catchUp();
    }
    return BPlusSerializer(&tree);
}

void TMTable::freezeIndices(unsigned builders) {
    {
        // The trees are complete before they are frozen; a reader that sees a frozen tree (an
        // acquire of the flag the freeze releases) sees every row indexed here.
        std::lock_guard<std::mutex> guard(tableMutex_);
        unsigned const threads = threadsFor(builders);
        takeLoggedRows(threads);
        indexListedRows(threads);
        // Every row is in the list now; the log's memory goes, and later rows start it afresh.
        log_.clear();
        taken_.store(0, std::memory_order_release);
    }
    for (auto& [keyIndex, tree] : indexMap_) tree->freeze();
    if (auto* log = etllog::raw()) log->trace("Froze {} indices for table {}", indexMap_.size(), getTableName());
}

bool TMTable::indicesFrozen() const {
    if (indexMap_.empty()) return false;
    for (auto const& [keyIndex, tree] : indexMap_)
        if (!tree->isFrozen()) return false;
    return true;
}

bool TMTable::insertRowToIndex(KeyIndex const& keyIndex, Key const& key, Row const* row) {
    return treeOf(keyIndex).insertRow(key, row);
}

void TMTable::preloadKeyToIndices(Row* row) {
    for (auto& [keyIndex, tree] : indexMap_) {
        Key key = row->getKey(tree->getKeyIndex());
        if (key.isValid()) tree->insertKey(key);
    }
}

// --- rows ---------------------------------------------------------------------------------------

void TMTable::internValue(Row* row, Row* subset, AbstractField const* field) {
    // Only four value types have a set; other flagged fields keep their own values.
    auto type = static_cast<std::size_t>(field->getType());
    if (type >= valueCache.size()) return;
    Value* value = subset->getValue(field);
    if (value == nullptr) return;

    Value const* element = &valueCache[type].intern(*value);
    if (element == value) return;
    // Rows never own interned values, and no row ever owns the shared null value.
    Value* replacement = element->isNull() ? &Row::nullValue : const_cast<Value*>(element);
    if (replacement == value) return;
    subset->replaceValue(field, replacement, false);
    row->replaceValue(field, replacement, false);
}

Row* TMTable::makeCachedRow(Row* row) {
    if (cachedHeader_.getHeaders().empty()) return nullptr;
    Row* subset = row->getSubset(cachedHeader_, true, false);
    if (!useDedupCache) return subset;
    for (AbstractField const* field : cachedHeader_.getOrderedHeaders()) {
        if (!field->mustUseDedupCache()) continue;
        try {
            internValue(row, subset, field);
        } catch (...) {
            // Interning only saves memory: a field that cannot be interned keeps its value.
        }
    }
    return subset;
}

namespace {

// Log entries: a row's address, with the low bit set when the trees already hold the row.
constexpr std::uintptr_t indexedMark = 1;

std::uintptr_t logEntry(Row const* row, bool indexed) {
    auto const address = reinterpret_cast<std::uintptr_t>(row);
    return indexed ? address | indexedMark : address;
}

}  // namespace

void TMTable::addRowToCache(Row* row) {
    Row* subset = makeCachedRow(row);
    if (subset == nullptr) return;
    log_.append(logEntry(subset, false));
}

void TMTable::addRowToCacheBulk(Row* row) {
    Row* subset = makeCachedRow(row);
    if (subset == nullptr) return;
    log_.append(logEntry(subset, true));
    for (auto& [keyIndex, tree] : indexMap_) {
        Key key = row->getKey(tree->getKeyIndex());
        if (key.isValid()) tree->insertRow(key, subset);
    }
}

void TMTable::addKeyToIndices(Row* keyRow, Row* target) {
    std::lock_guard<std::mutex> guard(tableMutex_);
    catchUp();
    indexRow(keyRow, target);
}

void TMTable::takeLoggedRows(unsigned threads) const {
    std::size_t const end = log_.claimed();
    std::size_t position = taken_.load(std::memory_order_relaxed);
    if (threads > 1 && end - position >= TreeBuilders{}.fromRows) {
        takeLoggedRowsInParts(position, end, threads);
        return;
    }
    // Sized once (not doubled on the way) when a whole table's rows come at freeze.
    if (unindexed_.empty() && !indexMap_.empty()) unindexed_.reserve(end - position);
    for (; position < end; ++position) {
        std::uintptr_t const entry = log_.waitFor(position);
        auto const* row = reinterpret_cast<Row const*>(entry & ~indexedMark);
        rowList_.add(row);
        if ((entry & indexedMark) == 0 && !indexMap_.empty()) unindexed_.push_back(row);
        taken_.store(position + 1, std::memory_order_release);
        // The log's memory goes as the list grows.
        log_.releaseIfLastOfSegment(position);
    }
}

void TMTable::takeLoggedRowsInParts(std::size_t position, std::size_t end, unsigned threads) const {
    // The parts read ranges of the log at once; the list and the unindexed rows then take them in
    // log order, as one row at a time would. Nothing is taken when anything fails.
    std::size_t const n = end - position;
    std::size_t const parts = threads;
    std::vector<Row const*, inparts::Allocator<Row const*>> rows(n);
    std::atomic<bool> anyIndexed{false};
    inparts::runRanges(n, parts, [&](std::size_t from, std::size_t to) {
        bool indexed = false;
        for (std::size_t i = from; i < to; ++i) {
            std::uintptr_t const entry = log_.waitFor(position + i);
            rows[i] = reinterpret_cast<Row const*>(entry & ~indexedMark);
            indexed = indexed || (entry & indexedMark) != 0;
        }
        if (indexed) anyIndexed.store(true, std::memory_order_relaxed);
    });
    bool const allUnindexed = !anyIndexed.load(std::memory_order_relaxed);
    bool const keepUnindexed = !indexMap_.empty();
    // Room first, so that once the list holds the rows nothing below can fail.
    if (keepUnindexed && !(allUnindexed && unindexed_.empty())) unindexed_.reserve(unindexed_.size() + n);
    rowList_.addAll(rows.data(), n, threads);
    if (keepUnindexed) {
        if (allUnindexed && unindexed_.empty()) {
            unindexed_.swap(rows);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                if ((log_.waitFor(position + i) & indexedMark) == 0) unindexed_.push_back(rows[i]);
        }
    }
    taken_.store(end, std::memory_order_release);
    log_.releaseSegmentsBelow(end);
}

void TMTable::catchUp() const {
    takeLoggedRows();
    indexListedRows();
}

void TMTable::indexRow(Row const* keyRow, Row const* target) const {
    for (auto& [keyIndex, tree] : indexMap_) {
        Key key = keyRow->getKey(tree->getKeyIndex());
        if (key.isValid()) tree->insert(key, target);
    }
}

void TMTable::indexListedRows(unsigned threads) const {
    if (unindexed_.empty()) return;
    // A cached row holds every key field (addIndex caches them) with the values of the row it was
    // made from, so its keys are the keys that row would have given. Each tree takes the listed
    // rows at once: an empty one is built from their sorted keys instead of one insert per row.
    std::size_t const n = unindexed_.size();
    // The key values of many rows are gathered by ranges of rows on the build's threads.
    std::size_t const parts = n >= TreeBuilders{}.fromRows ? std::max(threads, 1u) : 1;
    for (auto& [keyIndex, tree] : indexMap_) {
        std::vector<AbstractField const*> const fields = tree->getKeyIndex().getKeyFieldsInOrder();
        std::size_t const width = fields.size();
        inparts::Array<Value const*> const values = inparts::array<Value const*>(n * width, parts > 1);
        inparts::runRanges(n, parts, [&](std::size_t from, std::size_t to) {
            Value const** value = values.get() + from * width;
            for (std::size_t i = from; i < to; ++i)
                for (AbstractField const* field : fields) *value++ = unindexed_[i]->getValue(field);
        });
        tree->insertRows(unindexed_, std::span<Value const* const>(values.get(), n * width), TreeBuilders{threads});
    }
    decltype(unindexed_)().swap(unindexed_);
}

unsigned TMTable::threadsFor(unsigned builders) {
    // More threads than cores would only take turns.
    unsigned const cores = std::thread::hardware_concurrency();
    return std::max(1u, cores != 0 ? std::min(builders, cores) : builders);
}

void TMTable::deleteCachedRows() {
    try {
        takeLoggedRows();
    } catch (std::bad_alloc const&) {
        // A slot whose segment could not be made holds no row; the rows after it are lost.
    }
    log_.clear();
    taken_.store(0, std::memory_order_relaxed);
    unindexed_.clear();
    for (RowIterator it = rowList_.begin(); it != rowList_.end(); ++it) delete *it;
    rowList_.clear();
}

void TMTable::clearCache() {
    unindexed_.clear();
    indexMap_.clear();
    deleteCachedRows();
}
