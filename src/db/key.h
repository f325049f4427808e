#pragma once
// Keys and key indices. A KeyIndex names the fields a table is indexed on; a Key holds one row's
// values on those fields; an OrderedKeyIndex also remembers the declared order of its fields; a
// KeyComparator is the key relation of one join (paired equality fields plus range predicates).
#include "db/row.h"
#include "db/value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AbstractField;

// The order of the fields of a key index, and so of the values of its keys: by field name, then
// table name, then object. Keys written to disk in one run are read back in another, so the order
// must not depend on where the field objects live. A field's name and table must not change while
// it belongs to a key index.
struct KeyFieldLess {
    bool operator()(AbstractField const* a, AbstractField const* b) const;
};

using KeyFieldSet = std::set<AbstractField const*, KeyFieldLess>;

class KeyIndex {
public:
    KeyIndex() = default;
    KeyIndex(KeyIndex const& other) = default;
    explicit KeyIndex(KeyFieldSet const& fields);
    template <typename Compare>
    explicit KeyIndex(std::set<AbstractField const*, Compare> const& fields) {
        for (AbstractField const* field : fields) KeyIndex::addKeyField(field);
    }
    virtual ~KeyIndex() = default;

    // A field already present changes nothing.
    virtual void addKeyField(AbstractField const* field);
    // A new vector of the fields, in set order here, in declared order for an OrderedKeyIndex.
    virtual std::vector<AbstractField const*> getKeyFieldsInOrder() const;

    KeyFieldSet const& getKeyFields() const;
    std::size_t getFieldCount() const { return fields ? fields->size() : 0; }

    KeyIndex& operator=(KeyIndex const& other);
    // Fewer fields first, then the fields in set order.
    bool operator<(KeyIndex const& other) const;
    bool operator==(KeyIndex const& other) const;

    // "KeyIndex: (table) field, (table) field" in set order.
    std::string toString() const;
    // The field names sorted by name and joined by ",": the index's name on disk.
    std::string indexAsString() const;

private:
    // Shared between copies and replaced on change, so that the many keys stored in an index
    // (and every lookup key) do not each copy the set.
    std::shared_ptr<KeyFieldSet const> fields;
};

class OrderedKeyIndex : public KeyIndex {
public:
    OrderedKeyIndex() = default;

    // Appends the field to the declared order (again, if already present), then adds it to the set.
    void addKeyField(AbstractField const* field) override;
    std::vector<AbstractField const*> getKeyFieldsInOrder() const override { return ordered; }
    std::vector<AbstractField const*> const& getOrderedKeyFields() const { return ordered; }

    // Values in the set order of the index (value i for the i-th field of the set) to the declared
    // order: each value goes to every declared position of its field; unfilled positions are null.
    std::vector<Value const*> reorderKeyValuesByOrderedKeyIndex(std::vector<Value const*> const& values) const;

private:
    std::vector<AbstractField const*> ordered;
};

// Keys of up to two fields keep their value pointers, and the values they own, inside the key
// itself: lookup keys then allocate nothing, and a stored key is one allocation.
class Key : public KeyIndex {
public:
    // Takes the first n pointers (n = the index's field count); owns them unless `shallow`.
    Key(KeyIndex const& index, std::vector<Value const*> const& values, bool shallow);
    // A key that borrows the index's field count of values from the array (null slots stand for
    // the null value).
    static Key borrowing(KeyIndex const& index, Value const* const* values);
    // A deep copy that owns its values.
    Key(Key const& other);
    // Takes the other key's values; the other key is left empty. Rows borrowing the other key's
    // array must not be used afterwards.
    Key(Key&& other) noexcept;
    ~Key() override;

    // A deep copy that owns its values.
    Key& operator=(Key const& other);
    Key& operator=(Key&& other) noexcept;

    // Puts new deep copies of the other key's values (as many as this key has fields) into this
    // key and marks it owning. Values this key owned before are freed.
    void deepCopy(Key const& other);
    // When owning: frees the values and nulls their slots.
    void cleanDeepCopy();

    KeyIndex const& getKeyIndex() const { return *this; }
    std::vector<Value const*> getValues() const;
    // The key's own array, borrowed by rows made from the key.
    Value** getValueArray() const { return values; }
    std::size_t size() const { return count; }
    // The value at the position; the shared null value for an empty slot.
    Value const& valueAt(std::size_t position) const {
        Value const* v = position < count ? values[position] : nullptr;
        return v != nullptr ? *v : Row::nullValue;
    }
    bool isShallow() const { return shallow; }

    // No value is of kind null.
    bool isValid() const;
    // The values' text forms (null as "NULL") separated by newlines.
    std::string toString() const;

    // A strict total order: fewer fields first, then value by value (Value_compare).
    bool operator<(Key const& other) const { return this != &other && compare(other) < 0; }
    // The same order as a three-way result: negative, 0 or positive.
    int compare(Key const& other) const;

    // A summary of the key in 64 bits that the B+tree keeps beside its key pointers, so that most
    // comparisons read no value: bits 63..1 never contradict the key order (a < b implies
    // a.orderCode() >> 1 <= b.orderCode() >> 1), and bit 0 is clear when those bits hold the whole
    // key. Two codes with bit 0 clear and the same upper bits are equivalent keys; otherwise equal
    // upper bits decide nothing. Whole: a null, boolean, array or tuple; an integer or date within
    // +-2^56; a float whose lowest 7 order bits are 0 (every NaN); a string of at most 7 bytes; all
    // of these only as the key's one field.
    std::uint64_t orderCode() const;
    // Compares two codes: -1 or 1 when the upper bits differ, 0 when both are whole and equal,
    // otherwise 2 (the keys themselves must be compared).
    // orderCode and compare for keys held as bare arrays of `count` values (null slots stand for
    // the null value), so that many keys can be ordered without a Key object each.
    static std::uint64_t orderCodeOf(Value const* const* values, std::size_t count);
    static int compareValueArrays(Value const* const* a, Value const* const* b, std::size_t count);
    static int compareOrderCodes(std::uint64_t a, std::uint64_t b) {
        std::uint64_t x = a >> 1;
        std::uint64_t y = b >> 1;
        if (x != y) return x < y ? -1 : 1;
        return ((a | b) & 1) != 0 ? 2 : 0;
    }

private:
    static constexpr std::size_t inlineCount = 2;

    Value* inlineSlot(std::size_t i) { return reinterpret_cast<Value*>(inlineStorage) + i; }
    bool isInline(Value const* value) const;
    void allocateArray(std::size_t n);
    void releaseArray();
    // A new owned value for slot i: inside the key when the array is, else on the heap.
    Value* placeValue(std::size_t i, Value&& value);
    void freeValues();
    void takeFrom(Key& other) noexcept;

    bool shallow = true;
    Value** values = nullptr;
    std::size_t count = 0;
    Value* inlinePointers[inlineCount] = {};
    alignas(Value) unsigned char inlineStorage[inlineCount * sizeof(Value)];
};

// The operator of a range predicate: left op right.
enum class JoinOp : int { EQ = 0, GT = 1, GE = 2, LT = 3, LE = 4 };

struct RangePredicate {
    AbstractField const* left;
    AbstractField const* right;
    JoinOp op;
};

class KeyComparator {
public:
    // The operator that holds with the operands swapped; operators above 4 stay as they are.
    static JoinOp flipOp(JoinOp op);

    OrderedKeyIndex& getLeftKeyIndex() { return left; }
    OrderedKeyIndex const& getLeftKeyIndex() const { return left; }
    OrderedKeyIndex& getRightKeyIndex() { return right; }
    OrderedKeyIndex const& getRightKeyIndex() const { return right; }

    void addRangePredicate(AbstractField const* leftField, AbstractField const* rightField, JoinOp op);
    std::vector<RangePredicate> const& getRangePredicates() const { return rangePredicates; }
    bool hasRangePredicates() const { return !rangePredicates.empty(); }
    bool hasEqualityKeys() const { return !left.getOrderedKeyFields().empty(); }
    std::size_t getKeyLength() const { return left.getOrderedKeyFields().size(); }

    // Both sides pair up and each pair's fields have one type.
    bool validateKeyIndexTypes() const;
    // Exchanges the sides; every predicate's fields swap and its operator flips.
    void flip();

    // A key over one side (its values in that side's declared order, as Row::getKey over the
    // side's OrderedKeyIndex gives them) to a shallow key over the other side, its values in that
    // side's set order (as the other side's index keys hold them). Borrows the source key's
    // values. Throws std::string "KeyIndex doesn't match" for a key over neither side.
    Key convert(Key const& key) const;

    // Every range predicate holds between the two rows.
    bool rangePredicatesMatch(Row const* first, Row const* second, bool firstIsLeft) const;

private:
    OrderedKeyIndex left;
    OrderedKeyIndex right;
    std::vector<RangePredicate> rangePredicates;
};
