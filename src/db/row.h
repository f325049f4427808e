#pragma once
// Rows and their headers. A Row is an array of Value pointers with one owned flag per slot,
// addressed through a header map (field to column). Rows borrow values from other rows and keys
// wherever they can; the owned flags say which values a row must free.
#include "db/memory_pool.h"
#include "db/value.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

class AbstractField;
class KeyIndex;
class Key;

// The order of fields in header maps: by table name, then field name, then table object. Two
// field objects of one table object with one name are the same column. Names come first so that
// whatever is printed in header order does not depend on where the objects happen to live.
// A field's name and table must not change while it is a key of a header map.
struct af_less {
    bool operator()(AbstractField const* a, AbstractField const* b) const;
};

using HeaderMap = std::map<AbstractField const*, int, af_less>;

class HeaderDefinition {
public:
    // An empty header map shared by everyone; never changed.
    static HeaderMap const emptyHeaderMap;

    HeaderDefinition() = default;
    template <typename Compare>
    explicit HeaderDefinition(std::set<AbstractField const*, Compare> const& fields) {
        addHeaders(fields);
    }

    // A field already present (under af_less) changes nothing; otherwise it takes the next column.
    void addHeader(AbstractField const* field);
    template <typename Compare>
    void addHeaders(std::set<AbstractField const*, Compare> const& fields) {
        for (AbstractField const* field : fields) addHeader(field);
    }
    // The other definition's fields in its map order (not its column order).
    void addHeaders(HeaderDefinition const& other);

    HeaderMap const& getHeaders() const { return headers; }
    std::vector<AbstractField const*> const& getOrderedHeaders() const { return orderedHeaders; }

private:
    HeaderMap headers;
    std::vector<AbstractField const*> orderedHeaders;
};

// Value and flag arrays handed to a Row are allocated with new[] (they are freed with delete[]
// when the row owns them); the values with new or through a MemoryPool (freed with delete).
class Row {
public:
    using ValuePool = MemoryPool<Value, 32768>;

    // The shared null value that stands for a column a row does not have. Never owned by a row,
    // never written.
    static Value nullValue;
    static MemoryPool<Row, 32768> rowMemoryPool;

    // Takes the value array (owned) and owns every value in it.
    Row(HeaderMap const& headers, Value** values, ValuePool& pool);
    // The arrays as given; each is freed with the row only when its flag says so.
    Row(HeaderMap const& headers, Value** values, bool* owned, bool ownsValues, bool ownsFlags,
        ValuePool& pool);
    // Borrows the key's own value array and owns none of its values: the row must not outlive the
    // key, and the header must list exactly the key's fields in the order of its values.
    Row(HeaderMap const& headers, Key const& key, ValuePool& pool);
    // Copy: always new value and flag arrays; values the source owns are deep-copied (and owned),
    // the others are borrowed.
    Row(Row const& other, ValuePool& pool = Value::valueMemoryPool);
    Row& operator=(Row const&) = delete;
    ~Row();

    // The value in the column; a column outside the row gives &nullValue. A cleared slot gives a
    // null pointer.
    Value* getValue(int column) const;
    // The value in the field's column. A field absent from the header, or beyond the row, gives
    // &nullValue when nullIfMissing is set and otherwise throws std::string "Missing header".
    Value* getValue(AbstractField const* field, bool nullIfMissing = false) const;

    // Frees the old value if owned, then stores `value` with the given owned flag.
    void replaceValue(int column, Value* value, bool owned);
    void replaceValue(AbstractField const* field, Value* value, bool owned);
    // Frees an owned value and leaves a null pointer (until the next replaceValue); a borrowed
    // value stays in place.
    void clearValue(int column);
    void clearValue(AbstractField const* field);
    // Whether the row owned the value; the row no longer does.
    bool takeOwnership(int column);
    bool takeOwnership(AbstractField const* field);
    // Puts a new deep copy of *slot into *slot; the old pointer is not freed.
    void cloneValue(Value** slot) const;

    HeaderMap const& getHeaders() const { return *headers; }
    std::size_t getCount() const { return count; }
    ValuePool& getPool() const { return *pool; }
    bool isOwned(int column) const;

    // A shallow key over the index that borrows this row's values, in the order of the index's
    // getKeyFieldsInOrder().
    Key getKey(KeyIndex const& index, bool nullIfMissing = false) const;

    // New rows the caller owns.
    Row* clone(ValuePool& pool = Value::valueMemoryPool) const;
    Row* shallowCopy() const;
    Row* getSubset(HeaderDefinition const& header, bool take, bool nullIfMissing) const;
    Row* getSuperset(HeaderDefinition const& header, Row* other, bool takeThis, bool takeOther);

    // 48 + 25 per header column + length + 1 of every string value.
    std::size_t getMemoryUsage() const;
    // One "name (type): value" line per header entry, in header order.
    std::string toString() const;

private:
    void releaseValue(std::size_t column);
    int columnOf(AbstractField const* field) const;

    HeaderMap const* headers;
    ValuePool* pool;
    Value** values;
    bool* owned;
    std::uint64_t count;
    bool ownsValues;
    bool ownsFlags;
};

// Ends the rows of a row source.
class NoMoreRowsException : public std::exception {
public:
    char const* what() const noexcept override { return "No more rows"; }
};

// A pull-style source of rows. A row returned by getRow lives until the next getRow call.
class RowCreator {
public:
    RowCreator() = default;
    RowCreator(RowCreator const&) = delete;
    RowCreator& operator=(RowCreator const&) = delete;

    // The next row, or throws NoMoreRowsException.
    virtual Row* getRow() const = 0;
    virtual void resetRows() const = 0;
    // Restricts the following getRow calls to the rows of one key.
    virtual void filterOnIndex(Key const& key) = 0;
    virtual std::string rowTableName() const = 0;

    // Deletes the last row handed out, if any.
    void cleanLastRow() const;
    // Names the logger through which load() reports progress.
    void setupLoggingAgainstTable(std::string const& name) { loggerName = name; }
    // Reads every row, then marks the source loaded. Errors other than the end of rows pass on.
    void load();
    bool isLoaded() const { return loaded; }

protected:
    // Not virtual: implementations are destroyed through their own type.
    ~RowCreator();

    mutable Row* lastRow = nullptr;
    bool loaded = false;
    std::string loggerName;
};
