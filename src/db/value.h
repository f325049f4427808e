#pragma once
// Value: the one cell type of the system. A 16-byte tagged value: the kind in the first byte,
// short strings (up to 14 characters) inline in the value itself, every other payload in the
// last 8 bytes. A value owns its heap string or its element block with every element in it.
#include "db/memory_pool.h"
#include "util/date.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

// Kind numbers of values, shared with the field types of the mapping-document model.
// TableField, Empty and Unknown are field types only; Array and Tuple are value kinds only.
// Number 6 is not assigned.
enum class ValueType : std::uint8_t {
    String = 0,
    Integer = 1,
    Float = 2,
    Date = 3,
    Boolean = 4,
    TableField = 5,
    Null = 7,
    Empty = 8,
    Unknown = 9,
    Array = 10,
    Tuple = 11,
};

// The type word that messages and field texts give a type: "varchar", "integer", "float", "date",
// "boolean", "table/field", "null", and "unknown" for every other number.
char const* valueTypeWord(ValueType type);

class Value;

// The element block of an array or tuple value: one raw C-heap allocation holding the count,
// the capacity and `capacity` slots of Value*. A slot may hold a null pointer (a missing element).
struct alignas(8) ValueArray {
    std::uint32_t count;
    std::uint32_t capacity;

    // A block with count 0 and `capacity` slots. Throws std::bad_alloc when memory runs out.
    static ValueArray* create(std::uint32_t capacity);
    // Deletes every non-null element, then frees the block (what an owning value does).
    static void destroy(ValueArray* block) noexcept;
    // Frees the block alone, leaving the elements to the caller.
    static void freeBlock(ValueArray* block) noexcept;

    Value** slots() noexcept { return reinterpret_cast<Value**>(this + 1); }
    Value* const* slots() const noexcept { return reinterpret_cast<Value* const*>(this + 1); }
    Value*& operator[](std::uint32_t i) noexcept { return slots()[i]; }
    Value* operator[](std::uint32_t i) const noexcept { return slots()[i]; }
    Value** begin() noexcept { return slots(); }
    Value** end() noexcept { return slots() + count; }
    Value* const* begin() const noexcept { return slots(); }
    Value* const* end() const noexcept { return slots() + count; }

    // Stores `element` (may be null) at slot `count` and increments `count`; the block takes
    // ownership of it. Throws std::length_error when the block is full (the element is then
    // still the caller's).
    void push(Value* element);
};

class Value {
public:
    // The process-wide allocator handle for values (stateless).
    static MemoryPool<Value, 32768> valueMemoryPool;
    // Strings of at most this many characters are held inline, longer ones on the heap.
    static constexpr std::size_t maxInlineLength = 14;

    Value() noexcept { setNull(); }
    Value(std::nullptr_t) noexcept { setNull(); }
    Value(int v) noexcept { setInt(v); }
    Value(long v) noexcept { setInt(v); }
    Value(long long v) noexcept { setInt(v); }
    // Unsigned arguments keep their 64 bits, read as signed.
    Value(unsigned v) noexcept { setInt(static_cast<long long>(v)); }
    Value(unsigned long v) noexcept { setInt(static_cast<long long>(v)); }
    Value(unsigned long long v) noexcept { setInt(static_cast<long long>(v)); }
    Value(double v) noexcept;
    Value(Morvane::Date& d) noexcept { setDate(d.getInt()); }
    Value(Morvane::Date const& d) noexcept { setDate(d.getInt()); }
    Value(bool v) noexcept { setBool(v); }
    // A date of these seconds since 1970-01-01 as they stand, whether or not a date holds them
    // (Morvane::secondsHoldADate): for the arithmetic that checks its result once made.
    static Value dateAt(std::int64_t seconds) noexcept {
        Value v;
        v.setDate(seconds);
        return v;
    }
    // A null pointer gives a null value.
    Value(char const* text);
    Value(std::string const& text) { setString(text.data(), text.size()); }
    // A string of exactly these bytes (the text need not be NUL-terminated).
    Value(std::string_view text) { setString(text.data(), text.size()); }
    // Takes the block (and its elements); a tuple when `tuple` is set, else an array.
    Value(ValueArray* block) noexcept { setBlock(block, ValueType::Array); }
    Value(ValueArray* block, bool tuple) noexcept { setBlock(block, tuple ? ValueType::Tuple : ValueType::Array); }
    // Deep copy: strings are duplicated, arrays and tuples copied element by element.
    Value(Value const& other);
    // Takes over the payload; `other` is left null.
    Value(Value&& other) noexcept;
    ~Value() { removeString(); }

    // Each frees the old payload, then stores what the matching constructor stores.
    Value& operator=(Value const& other);
    Value& operator=(Value&& other) noexcept;
    Value& operator=(std::nullptr_t);
    Value& operator=(int v);
    Value& operator=(long v);
    Value& operator=(long long v);
    Value& operator=(unsigned v);
    Value& operator=(unsigned long v);
    Value& operator=(unsigned long long v);
    Value& operator=(double v);
    Value& operator=(Morvane::Date& d);
    Value& operator=(Morvane::Date const& d);
    Value& operator=(bool v);
    Value& operator=(char const* text);
    Value& operator=(std::string const& text);
    Value& operator=(std::string_view text);
    // convertToValue of the JSON value.
    Value& operator=(boost::json::value const& jv);

    // --- kind and payload ---
    ValueType getType() const noexcept { return static_cast<ValueType>(bytes_[0] & kindMask); }
    bool isNull() const noexcept { return getType() == ValueType::Null; }
    // Strings only: whether the text is held inside the value.
    bool isInline() const noexcept { return (bytes_[0] & inlineFlag) != 0; }

    // Integers and dates: the signed 64-bit payload (for a date, its seconds).
    long long as_int() const noexcept { return payload<long long>(); }
    double as_double() const noexcept { return payload<double>(); }
    bool as_bool() const noexcept { return bytes_[payloadOffset] != 0; }
    std::nullptr_t as_null() const noexcept { return nullptr; }
    Morvane::Date as_date() const;
    // Strings only: the NUL-terminated text (never null) and a view of it.
    char const* c_str() const noexcept;
    std::string_view as_view() const noexcept { return std::string_view(c_str()); }
    // Strings: the text without quotes. Arrays and tuples: their bracketed text form.
    std::string as_string() const;

    ValueArray* get_array() const noexcept { return payload<ValueArray*>(); }
    ValueArray* get_tuple() const noexcept { return payload<ValueArray*>(); }
    // Hands the block to the caller; the kind stays array/tuple and nothing is freed later.
    ValueArray* release_array() noexcept { return releaseBlock(); }
    ValueArray* release_tuple() noexcept { return releaseBlock(); }

    // Same kind and same payload: strings by text, booleans by flag byte, everything else by its
    // 8 payload bytes (floats bit for bit, arrays and tuples only when they share one block).
    bool operator==(Value const& other) const noexcept;

    // From a JSON rule parameter: boolean, integer (unsigned read as signed), float, string, a
    // {"@type": "Date"} object as a date, any other typed object, null and arrays as null. An
    // object without a string "@type" throws the JSON library's error.
    static Value convertToValue(boost::json::value const& jv);
    // The same, as a new heap value owned by the caller.
    static Value* convertToValuePtr(boost::json::value const& jv);

    // Text form: strings in double quotes (nothing escaped), integers in decimal, floats as
    // 1.2345E3, dates "YYYY-MM-DD hh:mm:ss", True/False, null, arrays [..] and tuples (..).
    friend std::ostream& operator<<(std::ostream& os, Value const& v);

private:
    static constexpr std::uint8_t kindMask = 0x7f;
    static constexpr std::uint8_t inlineFlag = 0x80;
    static constexpr std::size_t payloadOffset = 8;

    template <typename T>
    T payload() const noexcept {
        T v;
        std::memcpy(&v, bytes_ + payloadOffset, sizeof(T));
        return v;
    }
    template <typename T>
    void setPayload(T v) noexcept {
        static_assert(sizeof(T) <= 8);
        std::memset(bytes_ + 1, 0, 15);
        std::memcpy(bytes_ + payloadOffset, &v, sizeof(T));
    }
    void setKind(ValueType t) noexcept { bytes_[0] = static_cast<std::uint8_t>(t); }

    void setNull() noexcept {
        setKind(ValueType::Null);
        setPayload<std::int64_t>(0);
    }
    void setInt(long long v) noexcept {
        setKind(ValueType::Integer);
        setPayload(v);
    }
    void setDate(std::int64_t seconds) noexcept {
        setKind(ValueType::Date);
        setPayload(seconds);
    }
    void setBool(bool v) noexcept {
        setKind(ValueType::Boolean);
        setPayload<std::uint8_t>(v ? 1 : 0);
    }
    void setBlock(ValueArray* block, ValueType kind) noexcept {
        setKind(kind);
        setPayload(block);
    }
    // Sets kind string and the text; no old payload is freed.
    void setString(char const* text, std::size_t length);
    // Stores `length` bytes of `text` and a NUL, inline (flag set) when short, else in a new heap
    // buffer (flag cleared). Neither frees an old payload nor sets the kind.
    void createString(std::size_t length, char const* text);
    // Frees the payload: a heap string, or an array's/tuple's elements and block. Other kinds:
    // nothing. The kind is left as it is.
    void removeString() noexcept;
    void copyFrom(Value const& other);
    ValueArray* releaseBlock() noexcept;

    alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(Value) == 16, "a Value is 16 bytes");

// Strict total order of values for ordered sets and maps: by kind number first; strings byte-wise;
// integers and dates by their signed payload; floats numerically with every NaN equivalent to
// every NaN and after all numbers; false before true; nulls, arrays and tuples each equivalent
// among themselves.
struct Value_compare {
    bool operator()(Value const& a, Value const& b) const noexcept;
};

// The float text of the text form: %.15E with a trimmed mantissa and exponent (1.2345E3, 5E-1,
// 0E0, NAN, -INF). Writes into buf (at least 32 bytes) and returns the length.
std::size_t formatFloatText(double v, char* buf);
