/*
 * Keys over sets of fields and the comparisons that order them. A KeyIndex holds a field set
 * shared between copies and replaced, never changed in place, when a field is added;
 * OrderedKeyIndex also records the declared order of fields. A Key pairs an index with one value
 * pointer per field, keeping up to inlineCount pointers and values inside the object itself, and
 * either owns those values or, when shallow, only borrows them. Keys compare field by field and
 * also reduce to a 64-bit order code that sorts like compare. KeyComparator pairs a left and a
 * right ordered index, converts keys between them and checks extra range predicates on row pairs.
 */
#include "db/key.h"

#include "db/database.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <utility>

namespace {

// Returns a reference to one static empty string for a null table, so a field without a table
// sorts by an empty table name and no string is copied.
std::string const& tableNameOf(AbstractTable const* table) {
    static std::string const none;
    return table ? table->getName() : none;
}

// Row::nullValue is shared by every key that points at it, so no key may destroy or delete it.
bool isFreeable(Value const* value) { return value != nullptr && value != &Row::nullValue; }

// Lets getKeyFields return a reference when an index has no field set at all.
KeyFieldSet const& emptyFieldSet() {
    static KeyFieldSet const empty;
    return empty;
}

// Pointer-wise equality is enough because both sets keep their fields in the same KeyFieldLess
// order.
bool sameFields(KeyFieldSet const& a, KeyFieldSet const& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Orders by field name, then table name, then table address, then field address, so two distinct
// fields never compare equal and neither is dropped from a set. E.g. "id" of table "a" comes
// before "id" of table "b", and both before "name" of either.
bool KeyFieldLess::operator()(AbstractField const* a, AbstractField const* b) const {
    if (a == b) return false;
    int c = a->getName().compare(b->getName());
    if (c != 0) return c < 0;
    AbstractTable const* ta = a->getAbstractTable();
    AbstractTable const* tb = b->getAbstractTable();
    if (ta != tb) {
        c = tableNameOf(ta).compare(tableNameOf(tb));
        if (c != 0) return c < 0;
        return std::less<AbstractTable const*>()(ta, tb);
    }
    return std::less<AbstractField const*>()(a, b);
}

// --- KeyIndex ----------------------------------------------------------------------------------

KeyIndex::KeyIndex(KeyFieldSet const& fieldSet) : fields(std::make_shared<KeyFieldSet const>(fieldSet)) {}

// Copies of an index share one set through the pointer, so adding builds a new set and swaps it in
// instead of changing the set others see. A field already present is ignored.
void KeyIndex::addKeyField(AbstractField const* field) {
    if (fields && fields->count(field) != 0) return;
    auto copy = fields ? std::make_shared<KeyFieldSet>(*fields) : std::make_shared<KeyFieldSet>();
    copy->insert(field);
    fields = std::move(copy);
}

// The fields come in set (KeyFieldLess) order, not in the order they were added.
std::vector<AbstractField const*> KeyIndex::getKeyFieldsInOrder() const {
    KeyFieldSet const& set = getKeyFields();
    return std::vector<AbstractField const*>(set.begin(), set.end());
}

KeyFieldSet const& KeyIndex::getKeyFields() const { return fields ? *fields : emptyFieldSet(); }

// Only the shared pointer is copied, so assignment is constant time.
KeyIndex& KeyIndex::operator=(KeyIndex const& other) {
    fields = other.fields;
    return *this;
}

// Fewer fields sort first; sets of equal size compare field by field in KeyFieldLess order. A
// shared set is never less than itself.
bool KeyIndex::operator<(KeyIndex const& other) const {
    if (this == &other || fields == other.fields) return false;
    KeyFieldSet const& a = getKeyFields();
    KeyFieldSet const& b = other.getKeyFields();
    if (a.size() != b.size()) return a.size() < b.size();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), KeyFieldLess());
}

// Sharing the same set is the fast path; otherwise the contents are compared.
bool KeyIndex::operator==(KeyIndex const& other) const {
    return fields == other.fields || sameFields(getKeyFields(), other.getKeyFields());
}

// E.g. "KeyIndex: (person) id, (person) name"; a field without a table shows its name alone.
std::string KeyIndex::toString() const {
    std::string text = "KeyIndex: ";
    bool first = true;
    for (AbstractField const* field : getKeyFields()) {
        if (!first) text += ", ";
        first = false;
        if (AbstractTable const* table = field->getAbstractTable()) {
            text += "(";
            text += table->getName();
            text += ") ";
        }
        text += field->getName();
    }
    return text;
}

// Names only, sorted, joined by a comma with no space; same-named fields of different tables each
// appear.
std::string KeyIndex::indexAsString() const {
    std::vector<std::string> names;
    for (AbstractField const* field : getKeyFields()) names.push_back(field->getName());
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ',';
        text += names[i];
    }
    return text;
}

// --- OrderedKeyIndex ---------------------------------------------------------------------------

void OrderedKeyIndex::addKeyField(AbstractField const* field) {
    // The declared list records every call, including repeats that the base set ignores.
    ordered.push_back(field);
    KeyIndex::addKeyField(field);
}

// Values arrive in set order and each one goes to every declared position of its field. E.g.
// declared (b, a), set order (a, b), values (va, vb) gives (vb, va). Positions that receive no
// value stay null, and the result is as long as the input.
std::vector<Value const*> OrderedKeyIndex::reorderKeyValuesByOrderedKeyIndex(
    std::vector<Value const*> const& values) const {
    std::vector<Value const*> result(values.size(), nullptr);
    std::size_t i = 0;
    for (AbstractField const* field : getKeyFields()) {
        if (i >= values.size()) break;
        for (std::size_t p = 0; p < ordered.size() && p < result.size(); ++p)
            if (ordered[p] == field) result[p] = values[i];
        ++i;
    }
    return result;
}

// --- Key ---------------------------------------------------------------------------------------

bool Key::isInline(Value const* value) const {
    // std::less gives a total order even for pointers outside inlineStorage, where a plain < would
    // be unspecified. A value is inline exactly when its address lies in [first, first +
    // inlineCount).
    auto const* first = reinterpret_cast<Value const*>(inlineStorage);
    std::less_equal<Value const*> le;
    std::less<Value const*> lt;
    return le(first, value) && lt(value, first + inlineCount);
}

void Key::allocateArray(std::size_t n) {
    // Up to inlineCount pointers fit in the object itself; a longer key gets a heap array. Every
    // pointer starts out null.
    values = n <= inlineCount ? inlinePointers : new Value*[n];
    count = n;
    std::fill(values, values + n, nullptr);
}

void Key::releaseArray() {
    // Only a heap array is deleted; the inline array belongs to the object.
    if (values != inlinePointers) delete[] values;
    values = nullptr;
    count = 0;
}

Value* Key::placeValue(std::size_t i, Value&& value) {
    // When the pointer array is inline, value i is built in slot i; with a heap array every value
    // is heap-allocated.
    if (values == inlinePointers) return new (inlineSlot(i)) Value(std::move(value));
    return new Value(std::move(value));
}

// A shallow key borrows its values and frees nothing. Inline values are destroyed in place and
// heap values deleted, while null pointers and Row::nullValue are skipped. The pointer array
// itself stays.
void Key::freeValues() {
    if (shallow || values == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) {
        Value* v = values[i];
        if (!isFreeable(v)) continue;
        if (isInline(v)) v->~Value();
        else delete v;
    }
}

// The given pointers are stored as they are, not copied: missing ones stay null and extra ones are
// ignored. A non-shallow key takes them over and deletes them later, so they must then be
// heap-allocated.
Key::Key(KeyIndex const& index, std::vector<Value const*> const& given, bool shallow)
    : KeyIndex(index), shallow(shallow) {
    allocateArray(getFieldCount());
    for (std::size_t i = 0; i < count && i < given.size(); ++i) values[i] = const_cast<Value*>(given[i]);
}

// A copy always owns its values, even when copied from a borrowing key. If a value copy throws,
// the values already placed are freed before rethrowing, because the destructor does not run for a
// half-built object.
Key::Key(Key const& other) : KeyIndex(other), shallow(false) {
    allocateArray(other.count);
    try {
        for (std::size_t i = 0; i < count; ++i)
            if (other.values[i] != nullptr) values[i] = placeValue(i, Value(*other.values[i]));
    } catch (...) {
        freeValues();
        releaseArray();
        throw;
    }
}

// `given` must hold at least getFieldCount() pointers. Nothing is copied, so the caller keeps the
// values alive for the key's life.
Key Key::borrowing(KeyIndex const& index, Value const* const* given) {
    Key key(index, std::vector<Value const*>(), true);
    for (std::size_t i = 0; i < key.count; ++i) key.values[i] = const_cast<Value*>(given[i]);
    return key;
}

// Inline values are moved into this object's slots because their addresses lie inside `other`.
// Heap values and a heap array change owner by pointer alone. `other` is left empty and shallow,
// so its destructor frees nothing.
void Key::takeFrom(Key& other) noexcept {
    shallow = other.shallow;
    count = other.count;
    if (other.values == other.inlinePointers) {
        values = inlinePointers;
        for (std::size_t i = 0; i < count; ++i) {
            Value* v = other.values[i];
            if (other.isInline(v)) {
                values[i] = new (inlineSlot(i)) Value(std::move(*v));
                v->~Value();
            } else {
                values[i] = v;
            }
        }
    } else {
        values = other.values;
    }
    other.values = nullptr;
    other.count = 0;
    other.shallow = true;
}

// The base copy only shares the field set; the values and array come from takeFrom.
Key::Key(Key&& other) noexcept : KeyIndex(other) { takeFrom(other); }

Key::~Key() {
    freeValues();
    releaseArray();
}

Key& Key::operator=(Key const& other) {
    if (this == &other) return *this;
    // Copying first and then moving in leaves this key unchanged if the copy throws.
    Key copy(other);
    return *this = std::move(copy);
}

Key& Key::operator=(Key&& other) noexcept {
    if (this == &other) return *this;
    // This key's own values and array are freed before it takes over those of `other`.
    freeValues();
    releaseArray();
    KeyIndex::operator=(other);
    takeFrom(other);
    return *this;
}

void Key::deepCopy(Key const& other) {
    // Copy first: the other key may be this one, or borrow this key's values.
    std::vector<Value> copies;
    copies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) copies.emplace_back(other.valueAt(i));
    // This key's field count is kept: positions that `other` lacks, or holds as null, end up null.
    // Afterwards this key owns all its values.
    std::vector<bool> present(count);
    for (std::size_t i = 0; i < count; ++i) present[i] = i < other.count && other.values[i] != nullptr;

    freeValues();
    std::fill(values, values + count, nullptr);
    shallow = false;
    for (std::size_t i = 0; i < count; ++i)
        if (present[i]) values[i] = placeValue(i, std::move(copies[i]));
}

// An owning key drops its values but keeps its pointer array and field count; a borrowing key is
// left as it is.
void Key::cleanDeepCopy() {
    if (shallow) return;
    freeValues();
    std::fill(values, values + count, nullptr);
}

std::vector<Value const*> Key::getValues() const { return std::vector<Value const*>(values, values + count); }

// A key with any null field value is not valid; a key with no fields is valid.
bool Key::isValid() const {
    for (std::size_t i = 0; i < count; ++i)
        if (valueAt(i).getType() == ValueType::Null) return false;
    return true;
}

// One value per line, with "NULL" for nulls.
std::string Key::toString() const {
    std::ostringstream out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out << '\n';
        Value const& v = valueAt(i);
        if (v.getType() == ValueType::Null) out << "NULL";
        else out << v;
    }
    return out.str();
}

namespace {

// Value_compare as a three-way result, with the common kinds compared here directly.
int compareValues(Value const& a, Value const& b) {
    // Different kinds order by their ValueType enumerator. Integers and dates compare numerically
    // and strings byte-wise as strcmp does. Other kinds ask Value_compare both ways and are equal
    // when neither is less.
    ValueType ka = a.getType();
    ValueType kb = b.getType();
    if (ka != kb) return ka < kb ? -1 : 1;
    switch (ka) {
        case ValueType::Integer:
        case ValueType::Date: {
            long long x = a.as_int();
            long long y = b.as_int();
            // Gives -1, 0 or 1 without a subtraction that could overflow.
            return (x > y) - (x < y);
        }
        case ValueType::String: {
            int c = std::strcmp(a.c_str(), b.c_str());
            return (c > 0) - (c < 0);
        }
        default: {
            Value_compare less;
            if (less(a, b)) return -1;
            return less(b, a) ? 1 : 0;
        }
    }
}

}  // namespace

int Key::compare(Key const& other) const {
    if (this == &other) return 0;
    // More fields means greater; keys of equal length compare value by value.
    if (count != other.count) return count < other.count ? -1 : 1;
    return compareValueArrays(values, other.values, count);
}

int Key::compareValueArrays(Value const* const* a, Value const* const* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // A null pointer compares as Row::nullValue.
        int c = compareValues(a[i] != nullptr ? *a[i] : Row::nullValue, b[i] != nullptr ? *b[i] : Row::nullValue);
        if (c != 0) return c;
    }
    return 0;
}

namespace {

// Code layout: count class in bits 63-62, kind in 61-58, payload in 57-1 and the partial flag in
// bit 0, after the final shift by one.
constexpr int payloadBits = 57;
constexpr std::uint64_t payloadMax = (std::uint64_t(1) << payloadBits) - 1;

// The summary bits of a code: 2 bits of field count, 4 of kind, 57 of payload.
std::uint64_t summary(std::uint64_t countClass, std::uint64_t kind, std::uint64_t payload) {
    return countClass << (payloadBits + 4) | kind << payloadBits | payload;
}

// The payload of one value, following Value_compare within its kind; sets `partial` when the
// payload does not tell the value apart from every other value of its kind.
std::uint64_t valuePayload(Value const& v, bool& partial) {
    switch (v.getType()) {
        case ValueType::Integer:
        case ValueType::Date: {
            // Integers beyond +-2^56 share the payload at their end of the range.
            constexpr long long limit = 1LL << (payloadBits - 1);
            long long n = v.as_int();
            if (n < -limit) {
                partial = true;
                return 0;
            }
            if (n >= limit) {
                partial = true;
                return payloadMax;
            }
            // Adding 2^56 maps -2^56 .. 2^56-1 onto 0 .. 2^57-1 and keeps the order; e.g. -1
            // becomes 2^56-1 and 0 becomes 2^56.
            return static_cast<std::uint64_t>(n + limit);
        }
        case ValueType::Float: {
            double x = v.as_double();
            if (std::isnan(x)) return payloadMax;  // every NaN is one key, after every number
            if (x == 0) x = 0;                     // -0 and 0 are one key
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            // Negative floats in reverse, all of them below the positive ones.
            std::uint64_t ordered = (bits >> 63) != 0 ? ~bits : bits | std::uint64_t(1) << 63;
            // Only the top 57 bits of the ordered form are kept. Floats that differ only in the 7
            // dropped bits share a payload, so a set dropped bit marks it partial.
            constexpr int dropped = 64 - payloadBits;
            if ((ordered & ((std::uint64_t(1) << dropped) - 1)) != 0) partial = true;
            return ordered >> dropped;
        }
        case ValueType::String: {
            // The first 7 bytes, as strcmp orders them (unsigned, NUL before any byte), then
            // whether the text goes on.
            auto const* text = reinterpret_cast<unsigned char const*>(v.c_str());
            std::uint64_t bytes = 0;
            int length = 0;
            // Bytes are packed big-endian into 56 bits. E.g. "ab" puts 'a' in bits 55-48 and 'b'
            // in 47-40; the final shift adds a flag, 0 for "abcdefg" and 1 for "abcdefgh", so the
            // longer text sorts after its prefix as strcmp requires.
            for (; length < 7 && text[length] != 0; ++length)
                bytes |= std::uint64_t(text[length]) << (8 * (6 - length));
            bool longer = length == 7 && text[7] != 0;
            if (longer) partial = true;
            return bytes << 1 | (longer ? 1 : 0);
        }
        case ValueType::Boolean:
            return v.as_bool() ? 1 : 0;
        default:
            // Nulls, arrays and tuples are each one key.
            return 0;
    }
}

}  // namespace

std::uint64_t Key::orderCode() const { return orderCodeOf(values, count); }

// Codes follow compare's order: field count, then the first value's kind, then its payload. Two
// keys can share a code only when at least one of them is partial; such ties must be settled by
// compare. A key with no fields is 0.
std::uint64_t Key::orderCodeOf(Value const* const* values, std::size_t count) {
    // Fewer fields first: a count class of 3 stands for every count from 3, so it carries no value.
    if (count == 0) return 0;
    // Every key of three or more fields gets this one code, marked partial.
    if (count >= 3) return summary(3, 0, 0) << 1 | 1;
    // A second field is never encoded, so a two-field key is always partial.
    bool partial = count > 1;
    Value const& first = values[0] != nullptr ? *values[0] : Row::nullValue;
    auto kind = static_cast<std::uint64_t>(first.getType());
    std::uint64_t payload = 0;
    // Kinds above 15 do not fit in 4 bits: they all share kind 15 with no payload.
    if (kind > 15) {
        kind = 15;
        partial = true;
    } else {
        payload = valuePayload(first, partial);
    }
    return summary(count, kind, payload) << 1 | (partial ? 1 : 0);
}

// --- KeyComparator -----------------------------------------------------------------------------

JoinOp KeyComparator::flipOp(JoinOp op) {
    // Swapping the operands of a comparison: codes 1 and 3 trade places, as do 2 and 4, while 0
    // stays. Codes outside 0..4 come back unchanged.
    static constexpr int flipped[] = {0, 3, 4, 1, 2};
    int n = static_cast<int>(op);
    return n >= 0 && n <= 4 ? static_cast<JoinOp>(flipped[n]) : op;
}

void KeyComparator::addRangePredicate(AbstractField const* leftField, AbstractField const* rightField, JoinOp op) {
    // Predicates are checked in the order they are added.
    rangePredicates.push_back(RangePredicate{leftField, rightField, op});
}

// Declared position p of one side must have the same field type as position p of the other.
bool KeyComparator::validateKeyIndexTypes() const {
    auto const& l = left.getOrderedKeyFields();
    auto const& r = right.getOrderedKeyFields();
    if (l.size() != r.size()) return false;
    for (std::size_t i = 0; i < l.size(); ++i)
        if (l[i]->getType() != r[i]->getType()) return false;
    return true;
}

// Swapping sides and flipping each operator keeps every predicate meaning the same thing.
void KeyComparator::flip() {
    std::swap(left, right);
    for (RangePredicate& p : rangePredicates) {
        std::swap(p.left, p.right);
        p.op = flipOp(p.op);
    }
}

// A key over either side becomes a borrowing key over the other side. It points into `key` and at
// Row::nullValue, so `key` must outlive it. A key matching neither side throws a std::string.
Key KeyComparator::convert(Key const& key) const {
    OrderedKeyIndex const* target;
    if (sameFields(key.getKeyFields(), right.getKeyFields())) target = &left;
    else if (sameFields(key.getKeyFields(), left.getKeyFields())) target = &right;
    else throw std::string("KeyIndex doesn't match");
    // Pairs are positional: declared position p of one side goes with declared position p of the
    // other. The target's field j (in set order) takes the source value of its first declared pair.
    std::vector<AbstractField const*> const& declared = target->getOrderedKeyFields();
    std::vector<Value const*> converted;
    converted.reserve(target->getFieldCount());
    for (AbstractField const* field : target->getKeyFields()) {
        auto it = std::find(declared.begin(), declared.end(), field);
        // p is the field's declared position in the target, and the value taken is key.valueAt(p);
        // when p is past key's size, Row::nullValue is used.
        std::size_t p = static_cast<std::size_t>(it - declared.begin());
        converted.push_back(p < key.size() ? &key.valueAt(p) : &Row::nullValue);
    }
    return Key(*target, converted, true);
}

namespace {

bool holds(Value const& a, Value const& b, JoinOp op) {
    // Equality uses Value's own ==; only the ordering tests use the kind-based logic below.
    if (op == JoinOp::EQ) return a == b;
    ValueType ka = a.getType();
    ValueType kb = b.getType();
    int c;  // sign of a - b, for the kinds with a total order
    if (ka != kb) {
        c = ka < kb ? -1 : 1;
    } else {
        switch (ka) {
            case ValueType::String:
                c = std::strcmp(a.c_str(), b.c_str());
                break;
            case ValueType::Integer:
            case ValueType::Date:
                // Integer and date comparison is done by explicit tests, so no subtraction can
                // overflow.
                c = a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
                break;
            case ValueType::Float: {
                double x = a.as_double();
                double y = b.as_double();
                // >= and <= hold whenever the other strict test fails (so also for NaN).
                switch (op) {
                    case JoinOp::GT: return x > y;
                    case JoinOp::GE: return !(x < y);
                    case JoinOp::LT: return x < y;
                    case JoinOp::LE: return !(x > y);
                    default: return false;
                }
            }
            default:
                // Booleans, arrays and tuples have no order here: only the non-strict tests hold.
                return op == JoinOp::GE || op == JoinOp::LE;
        }
    }
    switch (op) {
        case JoinOp::GT: return c > 0;
        case JoinOp::GE: return c >= 0;
        case JoinOp::LT: return c < 0;
        case JoinOp::LE: return c <= 0;
        default: return false;
    }
}

}  // namespace

// Each predicate fails on an unknown operator or a null value on either side, and all must hold,
// so none at all means a match. When `first` is the right-side row, fields are read from the
// opposite sides and the operator is flipped, so each predicate keeps its meaning.
bool KeyComparator::rangePredicatesMatch(Row const* first, Row const* second, bool firstIsLeft) const {
    for (RangePredicate const& p : rangePredicates) {
        Value const* a;
        Value const* b;
        JoinOp op;
        if (firstIsLeft) {
            a = first->getValue(p.left, true);
            b = second->getValue(p.right, true);
            op = p.op;
        } else {
            a = first->getValue(p.right, true);
            b = second->getValue(p.left, true);
            op = flipOp(p.op);
        }
        int n = static_cast<int>(op);
        if (n < 0 || n > 4) return false;
        if (a == nullptr || b == nullptr || a->isNull() || b->isNull()) return false;
        if (!holds(*a, *b, op)) return false;
    }
    return true;
}
