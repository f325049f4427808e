#pragma once
// The transform-side view of one table, whatever its role (source, CDM, Usagi or CSVMap lookup):
// which fields its reader must deliver, which fields its cached rows keep, the row cache itself
// with one B+tree per key index, and the process-wide interning of repeated values.
//
// Declarations (required and cached fields, indices) happen on the main thread before any row
// flows. Rows are then cached from one or several threads; the trees are frozen once the table
// is complete and read without locks afterwards.
//
// While a table fills, nobody normally reads its trees (its readers wait for its completion), so
// cached rows only go into an append log that takes no lock (an atomic tail), and the row list and
// trees are built from the log, in its order, when the table is frozen. A lookup in a tree that is
// not frozen yet (a Normalize key looking up its own table) first takes, under the table mutex,
// every row logged so far into the list and the trees: it reads the log's tail and waits for the
// slots below it that are claimed but not written yet. A row whose caching ended before the
// lookup began had claimed its slot before, so the lookup finds it; the order of the list and of
// each key's rows is the log's order whoever takes the rows.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/bplus_tree.h"
#include "db/in_parts.h"
#include "db/key.h"
#include "db/memory_pool.h"
#include "db/row.h"
#include "db/row_iterator.h"
#include "db/value.h"
#include "tm/append_log.h"

class AbstractField;
class AbstractTable;
class Driver;
class TableCollector;

// A table asked for rows before its reader (or writer) exists.
class TableUnconfigured : public std::exception {
public:
    explicit TableUnconfigured(std::string const& tableName);
    ~TableUnconfigured() override;
    char const* what() const noexcept override;

private:
    std::string message_;
};

// Interned values of one value type: one element per class of equal values (Value_compare), the
// first copy that reached the set; the set owns its elements until it is destroyed. The values
// are spread over shards by a hash that equal values share, each shard with its own lock, and each
// thread remembers the elements it was given lately, so that a value seen again (the usual case
// for a field worth interning) is found without a lock. Whatever the path, a value always gets
// the same element.
class InternedValues {
public:
    InternedValues();
    InternedValues(InternedValues const&) = delete;
    InternedValues& operator=(InternedValues const&) = delete;

    // The element equal to the value, made from a copy of it the first time.
    Value const& intern(Value const& value);
    bool empty() const;
    std::size_t size() const;

    // Equal values (Value_compare) have equal hashes.
    static std::uint64_t hashOf(Value const& value) noexcept;

private:
    static constexpr std::size_t shardCount = 64;
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::set<Value, Value_compare, MemoryPool<Value, 32768ul>> values;
    };

    std::array<Shard, shardCount> shards_;
    // Tells this set's entries in a thread's memory from those of a set that lived at the same
    // address before.
    std::uint64_t const identity_;
};

class TMTable {
public:
    using ValueSet = InternedValues;

    // Whether flagged fields are interned; set from the configuration before any table exists.
    static bool useDedupCache;
    // Exactly four sets, indexed by ValueType: string, integer, float, date.
    static std::vector<ValueSet> valueCache;
    static std::vector<ValueSet> createValueCache();

    TMTable(AbstractTable const* table, Driver const* driver);
    TMTable(TMTable const&) = delete;
    TMTable& operator=(TMTable const&) = delete;
    // Deletes the cached rows and the trees; the collector and the description stay.
    virtual ~TMTable() = 0;

    // The rows cached under the key (the end iterator when none). Frozen trees answer without a
    // lock; before that the rows logged so far are indexed and the key's rows collected under the
    // table mutex. Throws std::out_of_range
    // when the table has no tree for the key's index.
    virtual RowIterator getFromCache(Key const& key) const;
    // Every cached row, in caching order (rows still in the log are taken into the list first;
    // no row may be cached while the list is walked).
    virtual LinkedList const& getCache() const;
    virtual bool isLoaded() const;
    // Obtains the reader or writer over the required headers, once.
    virtual void tableConfigured();

    AbstractTable const* getAbstractTable() const { return table_; }
    std::string const& getTableName() const;
    Driver const* getDriver() const { return driver_; }
    TableCollector* getCollector() const { return collector_; }

    // --- Declaring fields -----------------------------------------------------------------------
    void requireField(std::string const& name);
    void requireField(AbstractField const* field);
    void requireFields(std::set<std::string> const& names);
    void requireFields(std::set<AbstractField const*> const& fields);
    // Adds the field to the cached-field header (the always-present fields first, the first time)
    // and requires it.
    void cacheField(AbstractField const* field);
    // The table's field of exactly that name; throws std::string "Field `name' is missing".
    void cacheField(std::string const& name);
    void cacheFields(std::set<AbstractField const*> const& fields);
    void cacheFields(std::set<std::string> const& names);
    // A field that heads the cached rows: cached at once when the header already exists, else
    // kept until the first cacheField.
    void alwaysPresentField(AbstractField const* field);
    void alwaysPresentFields(std::set<AbstractField const*> const& fields);

    std::set<std::string> const& getRequiredFieldNames() const { return requiredFieldNames_; }
    // The table's fields bearing the required names, in name order; unknown names are skipped.
    std::vector<AbstractField const*> getRequiredHeaders() const;
    HeaderDefinition const& getCachedHeader() const { return cachedHeader_; }

    // --- Indices --------------------------------------------------------------------------------
    // Creates the tree when missing and caches the key fields (which may throw the missing-field
    // text).
    void addIndex(KeyIndex const& keyIndex);
    void addIndices(std::set<KeyIndex> const& keyIndices);
    bool hasIndex(KeyIndex const& keyIndex) const;
    // Replaces the tree's contents by sorted keys; returns their count.
    std::size_t bulkLoadIndex(KeyIndex const& keyIndex, std::vector<Key> const& keys);
    BPlusSerializer getIndexSerializer(KeyIndex const& keyIndex) const;
    // Indexes every cached row, then freezes the trees. A big tree is built by up to `builders`
    // threads of its own (the run's worker count: the workers themselves may be busy elsewhere).
    void freezeIndices(unsigned builders = 1);
    // True when there is at least one tree and every tree is frozen.
    bool indicesFrozen() const;
    std::size_t indexCount() const { return indexMap_.size(); }
    // Adds the row under a key already in the tree; false when the key is absent.
    bool insertRowToIndex(KeyIndex const& keyIndex, Key const& key, Row const* row);
    // Enters the row's valid keys into every tree, with no rows.
    void preloadKeyToIndices(Row* row);

    // --- Rows -----------------------------------------------------------------------------------
    // Keeps the cached fields of the row as a new cached row and indexes it. The row gives up the
    // values that moved into the cache; its interned fields point into the value cache. The caller
    // keeps the row and may delete it, but must not use it once the cached row is gone.
    void addRowToCache(Row* row);
    // The same for a parallel reload into bulk-loaded trees: rows go only under keys already
    // present.
    void addRowToCacheBulk(Row* row);
    // For every tree: the key of `keyRow`, when valid, indexes `target` (after the rows cached
    // before it, which are indexed first).
    void addKeyToIndices(Row* keyRow, Row* target);
    // Drops every tree (hasIndex is false afterwards) and deletes every cached row.
    void clearCache();

protected:
    // The subset of the row over the cached-field header, with its flagged fields interned (the
    // given row follows every replacement). Null when nothing is cached.
    Row* makeCachedRow(Row* row);
    void setCollector(TableCollector* collector) { collector_ = collector; }

private:
    BPlusTree& treeOf(KeyIndex const& keyIndex) const;
    // Both with the table mutex held (or no other thread using the table).
    void indexRow(Row const* keyRow, Row const* target) const;
    // Indexes the rows listed but not indexed yet, in caching order; a big tree's on up to
    // `threads` threads.
    void indexListedRows(unsigned threads = 1) const;
    // With the table mutex held: moves the logged rows to the row list (and those the trees do
    // not hold yet to the unindexed list), in log order, waiting for slots claimed but not
    // written yet. Many rows are read from the log and chained by up to `threads` threads.
    void takeLoggedRows(unsigned threads = 1) const;
    void takeLoggedRowsInParts(std::size_t position, std::size_t end, unsigned threads) const;
    // The threads a freeze may start for `builders` wanted: at least 1, at most the cores.
    static unsigned threadsFor(unsigned builders);
    // With the table mutex held: takes the logged rows and indexes every listed row.
    void catchUp() const;
    void internValue(Row* row, Row* subset, AbstractField const* field);
    void deleteCachedRows();

    AbstractTable const* table_;
    Driver const* driver_;
    TableCollector* collector_ = nullptr;
    std::set<std::string> requiredFieldNames_;
    mutable std::vector<AbstractField const*> requiredHeaders_;
    // A tree keeps a reference to its key index, so the trees live apart from the map's keys.
    std::map<KeyIndex, std::unique_ptr<BPlusTree>> indexMap_;
    // Every cached row in caching order, once taken from the log.
    mutable LinkedList rowList_;
    // Cached rows in caching order, appended without a lock. An entry is a row's address, with
    // the low bit set when the trees already hold the row (a bulk reload).
    mutable AppendLog log_;
    // Log positions below this are in the row list (written under the table mutex).
    mutable std::atomic<std::size_t> taken_{0};
    // Cached rows not in the trees yet, in caching order; their keys are read from them.
    mutable std::vector<Row const*, inparts::Allocator<Row const*>> unindexed_;
    // Guards taking rows from the log into the row list and the trees, and lookups in trees that
    // are not frozen yet.
    mutable std::mutex tableMutex_;
    HeaderDefinition cachedHeader_;
    std::set<AbstractField const*> alwaysPresent_;
};
