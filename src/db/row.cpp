/*
 * Implements rows as a header map from field to column plus two parallel arrays of value pointers
 * and per-column owned flags; the flags decide which values a row deletes. Missing or out-of-range
 * columns read as the shared nullValue, which is never freed. clone, shallowCopy, getSubset and
 * getSuperset fill their arrays through the RowArrays guard, so a throw part-way frees what was
 * placed, and they hand both arrays to the new row only at the end. Subset and superset copies can
 * move ownership out of a source row, which then no longer deletes the moved value.
 * RowCreator::load pulls rows until the source signals its end.
 */
#include "db/row.h"

#include "db/compact_row.h"
#include "db/database.h"
#include "db/key.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

// Built before any other static initialiser runs, so that rows made during static
// initialisation elsewhere can already hand them out.
__attribute__((init_priority(101))) Value Row::nullValue;
__attribute__((init_priority(101))) HeaderMap const HeaderDefinition::emptyHeaderMap;
MemoryPool<Row, 32768> Row::rowMemoryPool;

namespace {

// Thrown by value as a std::string, not an exception class, when a field has no column and no null
// fallback was asked for.
std::string const missingHeader = "Missing header";

// A missing table reads as an empty name, so its fields sort before those of any table with a
// non-empty name.
std::string const& tableNameOf(AbstractTable const* table) {
    static std::string const none;
    return table ? table->getName() : none;
}

// Null slots and the shared nullValue are never deleted, even in a column flagged owned.
bool isFreeable(Value const* value) { return value != nullptr && value != &Row::nullValue; }

}  // namespace

// Orders by table name, then field name, then table address, so fields of differently named tables
// sort the same way in every run. For example, b of table T comes before a of table U because T <
// U. Two distinct field objects with one name in one table compare equivalent, so a set keeps only
// one of them.
bool af_less::operator()(AbstractField const* a, AbstractField const* b) const {
    if (a == b) return false;
    AbstractTable const* ta = a->getAbstractTable();
    AbstractTable const* tb = b->getAbstractTable();
    if (ta != tb) {
        int c = tableNameOf(ta).compare(tableNameOf(tb));
        if (c != 0) return c < 0;
    }
    int c = a->getName().compare(b->getName());
    if (c != 0) return c < 0;
    return std::less<AbstractTable const*>()(ta, tb);
}

// --- HeaderDefinition --------------------------------------------------------------------------

void HeaderDefinition::addHeader(AbstractField const* field) {
    // The column is the map size taken before insertion, so columns number 0, 1, 2 in insertion
    // order; a field already present keeps its column and is not appended again.
    auto [it, inserted] = headers.emplace(field, static_cast<int>(headers.size()));
    if (inserted) orderedHeaders.push_back(field);
}

void HeaderDefinition::addHeaders(HeaderDefinition const& other) {
    // Fields are added in the other map's iteration order, so their columns here need not match
    // the other definition's columns.
    for (auto const& [field, column] : other.headers) addHeader(field);
}

// --- Row construction --------------------------------------------------------------------------

Row::Row(HeaderMap const& headers, Value** values, ValuePool& pool)
    : headers(&headers),
      pool(&pool),
      values(values),
      owned(nullptr),
      count(headers.size()),
      ownsValues(true),
      ownsFlags(true) {
    // Every column starts owned, so the destructor deletes each value except null slots and
    // nullValue.
    owned = new bool[count];
    std::memset(owned, 1, count * sizeof(bool));
}

Row::Row(HeaderMap const& headers, Value** values, bool* owned, bool ownsValues, bool ownsFlags,
         ValuePool& pool)
    : headers(&headers),
      pool(&pool),
      values(values),
      owned(owned),
      count(headers.size()),
      ownsValues(ownsValues),
      ownsFlags(ownsFlags) {}

// Borrows the key's value array and owns none of its values, because the flags are zeroed; the key
// must outlive the row, and moving the key leaves the row unusable.
Row::Row(HeaderMap const& headers, Key const& key, ValuePool& pool)
    : headers(&headers),
      pool(&pool),
      values(key.getValueArray()),
      owned(nullptr),
      // Never read past the key's own array, whatever the header says.
      count(std::min<std::size_t>(headers.size(), key.size())),
      ownsValues(false),
      ownsFlags(true) {
    owned = new bool[count]();
}

Row::Row(Row const& other, ValuePool& pool)
    : headers(other.headers),
      pool(&pool),
      values(nullptr),
      owned(nullptr),
      count(other.count),
      ownsValues(true),
      ownsFlags(true) {
    std::unique_ptr<Value*[]> newValues(new Value*[count]());
    std::unique_ptr<bool[]> newOwned(new bool[count]());
    // Only values the other row owns are copied; borrowed values and nullValue stay shared and
    // unowned. If a copy throws, the copies made so far are deleted and the unique_ptrs free both
    // arrays.
    try {
        for (std::size_t i = 0; i < count; ++i) {
            Value* v = other.values[i];
            if (other.owned[i] && isFreeable(v)) {
                newValues[i] = new Value(*v);
                newOwned[i] = true;
            } else {
                newValues[i] = v;
            }
        }
    } catch (...) {
        for (std::size_t i = 0; i < count; ++i)
            if (newOwned[i]) delete newValues[i];
        throw;
    }
    values = newValues.release();
    owned = newOwned.release();
}

// Owned values go first; the arrays are freed only when this row owns them, so a row made from a
// key frees its flags but leaves the key's array.
Row::~Row() {
    for (std::size_t i = 0; i < count; ++i)
        if (owned[i] && isFreeable(values[i])) delete values[i];
    if (ownsValues) delete[] values;
    if (ownsFlags) delete[] owned;
}

// --- access and change -------------------------------------------------------------------------

int Row::columnOf(AbstractField const* field) const {
    auto it = headers->find(field);
    return it == headers->end() ? -1 : it->second;
}

Value* Row::getValue(int column) const {
    // An out-of-range column, including -1 from columnOf, gives nullValue instead of throwing; an
    // in-range slot may still be null.
    if (column < 0 || static_cast<std::uint64_t>(column) >= count) return &nullValue;
    return values[column];
}

Value* Row::getValue(AbstractField const* field, bool nullIfMissing) const {
    int column = columnOf(field);
    // A field whose column lies past count, as in a row made from a shorter key, counts as
    // missing.
    if (column < 0 || static_cast<std::uint64_t>(column) >= count) {
        if (nullIfMissing) return &nullValue;
        throw missingHeader;
    }
    return values[column];
}

bool Row::isOwned(int column) const {
    return column >= 0 && static_cast<std::uint64_t>(column) < count && owned[column];
}

void Row::releaseValue(std::size_t column) {
    if (owned[column] && isFreeable(values[column])) delete values[column];
}

void Row::replaceValue(int column, Value* value, bool isOwnedValue) {
    if (column < 0 || static_cast<std::uint64_t>(column) >= count)
        throw std::out_of_range("Row::replaceValue: column " + std::to_string(column) + " outside the row");
    // Putting the same value back must not free it first.
    if (values[column] != value) releaseValue(column);
    values[column] = value;
    // The shared nullValue is never flagged owned, whatever the caller passes.
    owned[column] = isOwnedValue && value != &nullValue;
}

void Row::replaceValue(AbstractField const* field, Value* value, bool isOwnedValue) {
    int column = columnOf(field);
    if (column < 0) throw missingHeader;
    replaceValue(column, value, isOwnedValue);
}

void Row::clearValue(int column) {
    if (column < 0 || static_cast<std::uint64_t>(column) >= count) return;
    // Borrowed columns are left as they are; an owned value is freed and its slot nulled, so later
    // reads of that column return null rather than nullValue.
    if (!owned[column]) return;
    releaseValue(column);
    values[column] = nullptr;
}

void Row::clearValue(AbstractField const* field) {
    int column = columnOf(field);
    if (column < 0) throw missingHeader;
    clearValue(column);
}

bool Row::takeOwnership(int column) {
    if (column < 0 || static_cast<std::uint64_t>(column) >= count) return false;
    // The slot keeps its pointer, but this row will no longer delete it. A false result means the
    // row did not own the value, so a caller that needs its own copy must make one.
    bool was = owned[column];
    owned[column] = false;
    return was;
}

bool Row::takeOwnership(AbstractField const* field) {
    int column = columnOf(field);
    if (column < 0) throw missingHeader;
    return takeOwnership(column);
}

void Row::cloneValue(Value** slot) const {
    // The slot gets a new heap copy; the old value is neither freed nor disowned here, and a null
    // slot stays null.
    if (*slot != nullptr) *slot = new Value(**slot);
}

Key Row::getKey(KeyIndex const& index, bool nullIfMissing) const {
    // Values are taken in the index's getKeyFieldsInOrder order, the declared order for an
    // OrderedKeyIndex, and the key is shallow, so it must not outlive this row's values.
    std::vector<AbstractField const*> fields = index.getKeyFieldsInOrder();
    std::vector<Value const*> keyValues;
    keyValues.reserve(fields.size());
    for (AbstractField const* field : fields) keyValues.push_back(getValue(field, nullIfMissing));
    return Key(index, keyValues, true);
}

// --- new rows ----------------------------------------------------------------------------------

namespace {

// The two arrays of a row under construction; frees owned values and both arrays unless released.
struct RowArrays {
    // Both arrays start zeroed, with null pointers and no owned flags, so a throw before every
    // slot is placed frees only what place marked owned.
    explicit RowArrays(std::size_t n) : n(n), values(new Value*[n]()), owned(new bool[n]()) {}
    ~RowArrays() {
        // After release the values pointer is null and nothing is freed.
        if (!values) return;
        for (std::size_t i = 0; i < n; ++i)
            if (owned[i] && isFreeable(values[i])) delete values[i];
    }
    void place(std::size_t i, Value* v, bool own) {
        values[i] = v;
        owned[i] = own && isFreeable(v);
    }
    Row* release(HeaderMap const& headers, Row::ValuePool& pool) {
        // The arrays are released only after the Row exists, so if constructing it throws, the
        // guard still frees them.
        Row* row = new Row(headers, values.get(), owned.get(), true, true, pool);
        values.release();
        owned.release();
        return row;
    }
    std::size_t n;
    std::unique_ptr<Value*[]> values;
    std::unique_ptr<bool[]> owned;
};

}  // namespace

// Every non-null column is deep-copied, borrowed ones too, so the clone owns all its values;
// header columns beyond this row's count become nullValue.
Row* Row::clone(ValuePool& newPool) const {
    std::size_t n = headers->size();
    RowArrays arrays(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i < count) {
            Value* v = values[i];
            arrays.place(i, v == nullptr ? nullptr : new Value(*v), true);
        } else {
            arrays.place(i, &nullValue, false);
        }
    }
    return arrays.release(*headers, newPool);
}

namespace {

// Non-inline strings, arrays and tuples get their own heap copy; other values are built in the
// block's inPlace storage.
bool holdsHeap(Value const& v) {
    ValueType t = v.getType();
    return (t == ValueType::String && !v.isInline()) || t == ValueType::Array || t == ValueType::Tuple;
}

}  // namespace

Row* compactClone(Row const& row, Row::ValuePool& pool) {
    HeaderMap const& headers = row.getHeaders();
    std::size_t const n = headers.size();
    std::size_t const count = row.getCount();
    RowBlock block(n);
    std::size_t i = 0;
    try {
        for (; i < n; ++i) {
            Value const* v = i < count ? row.getValue(static_cast<int>(i)) : &Row::nullValue;
            block.owned[i] = false;
            // Null and nullValue are shared, and values built in place stay unowned, so the row's
            // destructor never deletes them; the row frees the values array but not the flags.
            if (v == nullptr || v == &Row::nullValue) {
                block.values[i] = const_cast<Value*>(v);
            } else if (holdsHeap(*v)) {
                block.values[i] = new Value(*v);
                block.owned[i] = true;
            } else {
                block.values[i] = new (block.inPlace + i) Value(*v);
            }
        }
        return new Row(headers, block.values, block.owned, true, false, pool);
    } catch (...) {
        for (std::size_t j = 0; j < i; ++j)
            if (block.owned[j]) delete block.values[j];
        delete[] block.values;
        throw;
    }
}

Row* Row::shallowCopy() const {
    std::size_t n = headers->size();
    RowArrays arrays(n);
    // Every column borrows this row's pointer, so the copy must not be used once this row's values
    // change or are freed.
    for (std::size_t i = 0; i < n; ++i) arrays.place(i, i < count ? values[i] : &nullValue, false);
    return arrays.release(*headers, Value::valueMemoryPool);
}

Row* Row::getSubset(HeaderDefinition const& header, bool take, bool nullIfMissing) const {
    HeaderMap const& target = header.getHeaders();
    // Check every field before any ownership moves, so that a failure leaves this row unchanged.
    if (!nullIfMissing)
        for (auto const& [field, column] : target) getValue(field, false);

    RowArrays arrays(target.size());
    Row* self = const_cast<Row*>(this);
    for (auto const& [field, column] : target) {
        Value* v = getValue(field, nullIfMissing);
        // Null and missing values become nullValue, unowned.
        if (v == nullptr || v == &nullValue) {
            arrays.place(column, &nullValue, false);
        } else if (take) {
            // A value this row owned moves; a borrowed one is copied, so with take the subset owns
            // every value other than nullValue.
            if (self->takeOwnership(field)) arrays.place(column, v, true);
            else arrays.place(column, new Value(*v), true);
        } else {
            arrays.place(column, v, false);
        }
    }
    return arrays.release(target, Value::valueMemoryPool);
}

Row* Row::getSuperset(HeaderDefinition const& header, Row* other, bool takeThis, bool takeOther) {
    HeaderMap const& target = header.getHeaders();
    RowArrays arrays(target.size());

    auto placeFrom = [&](Row* source, bool take, HeaderMap const* skip) {
        for (auto const& [field, position] : *source->headers) {
            auto it = target.find(field);
            if (it == target.end()) continue;
            // A field both rows hold takes the second row's value; the first keeps its own.
            if (skip != nullptr && skip->find(field) != skip->end()) continue;
            int column = it->second;
            Value* v = static_cast<std::uint64_t>(position) < source->count ? source->values[position] : &nullValue;
            if (v == nullptr || v == &nullValue) {
                arrays.place(column, &nullValue, false);
            } else if (take) {
                if (source->takeOwnership(position)) arrays.place(column, v, true);
                else arrays.place(column, new Value(*v), true);
            } else {
                arrays.place(column, v, false);
            }
        }
    };
    // The first row skips every field the other row also holds, so each shared field is placed
    // once, from the other row.
    placeFrom(this, takeThis, other ? other->headers : nullptr);
    if (other != nullptr) placeFrom(other, takeOther, nullptr);

    // Target columns that neither row filled become nullValue.
    for (std::size_t i = 0; i < target.size(); ++i)
        if (arrays.values[i] == nullptr) arrays.place(i, &nullValue, false);
    return arrays.release(target, Value::valueMemoryPool);
}

// --- reporting ---------------------------------------------------------------------------------

std::size_t Row::getMemoryUsage() const {
    std::size_t n = headers->size();
    // Estimates the bytes from fixed per-row and per-column amounts plus each string's length and
    // terminator; for example, two columns with one string "abc" give 48 + 50 + 4 = 102.
    std::size_t usage = 48 + 25 * n;
    for (std::size_t i = 0; i < n; ++i) {
        Value const* v = getValue(static_cast<int>(i));
        if (v != nullptr && v->getType() == ValueType::String) usage += std::strlen(v->c_str()) + 1;
    }
    return usage;
}

std::string Row::toString() const {
    std::ostringstream out;
    bool first = true;
    for (auto const& [field, column] : *headers) {
        if (!first) out << '\n';
        first = false;
        out << field->getName() << " (" << static_cast<int>(field->getType()) << "): ";
        Value const* v = getValue(column);
        // Both a null slot and a value of type Null print as NULL.
        if (v == nullptr || v->getType() == ValueType::Null) out << "NULL";
        else out << *v;
    }
    return out.str();
}

// --- RowCreator --------------------------------------------------------------------------------

RowCreator::~RowCreator() { cleanLastRow(); }

void RowCreator::cleanLastRow() const {
    // Nulling the pointer makes a second call, such as the destructor's, free nothing twice.
    delete lastRow;
    lastRow = nullptr;
}

// Calls getRow until NoMoreRowsException marks the creator loaded. Rows are counted only when a
// logger name is set, and every 10000th is logged only if spdlog has that logger. Any other
// exception propagates with loaded unchanged.
void RowCreator::load() {
    long long loadedCount = 0;
    try {
        for (;;) {
            getRow();
            if (loggerName.empty()) continue;
            ++loadedCount;
            if (loadedCount % 10000 == 0) {
                if (auto logger = spdlog::get(loggerName))
                    logger->info("{} has loaded {} records", rowTableName(), loadedCount);
            }
        }
    } catch (NoMoreRowsException const&) {
        loaded = true;
    }
}
