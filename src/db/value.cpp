/*
 * Implements Value, a 16-byte cell whose first byte holds the kind and an inline flag, and
 * ValueArray, the malloc'd block behind arrays and tuples. Short strings live inline in the
 * remaining bytes; long strings, arrays and tuples keep an owned pointer at payloadOffset, which
 * removeString frees and copyFrom deep-copies. Assignments build or save the new content before
 * freeing the old, so a value can be assigned from something it contains. The rest orders and
 * compares values, converts JSON into them and prints them.
 */
#include "db/value.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>

MemoryPool<Value, 32768> Value::valueMemoryPool;

// Kinds without a case here, such as Array and Tuple, give "unknown".
char const* valueTypeWord(ValueType type) {
    switch (type) {
        case ValueType::String:
            return "varchar";
        case ValueType::Integer:
            return "integer";
        case ValueType::Float:
            return "float";
        case ValueType::Date:
            return "date";
        case ValueType::Boolean:
            return "boolean";
        case ValueType::TableField:
            return "table/field";
        case ValueType::Null:
            return "null";
        default:
            return "unknown";
    }
}

// --- ValueArray -------------------------------------------------------------------------------

ValueArray* ValueArray::create(std::uint32_t capacity) {
    // One malloc block holds the header and capacity slot pointers, so destroy and freeBlock
    // release it with free; the slots start zeroed even though count starts at 0.
    std::size_t bytes = sizeof(ValueArray) + std::size_t{capacity} * sizeof(Value*);
    void* raw = std::malloc(bytes);
    if (raw == nullptr) throw std::bad_alloc();
    auto* block = static_cast<ValueArray*>(raw);
    block->count = 0;
    block->capacity = capacity;
    std::memset(block->slots(), 0, std::size_t{capacity} * sizeof(Value*));
    return block;
}

void ValueArray::destroy(ValueArray* block) noexcept {
    if (block == nullptr) return;
    // Deletes each element before the block; freeBlock, by contrast, frees only the block and
    // leaves the elements alive.
    for (Value* element : *block) delete element;
    std::free(block);
}

void ValueArray::freeBlock(ValueArray* block) noexcept { std::free(block); }

void ValueArray::push(Value* element) {
    // Blocks never grow: a push past capacity throws std::length_error instead of reallocating.
    if (count >= capacity) throw std::length_error("ValueArray: block is full");
    slots()[count++] = element;
}

// --- construction, copy, assignment -----------------------------------------------------------

Value::Value(double v) noexcept {
    setKind(ValueType::Float);
    setPayload(v);
}

Value::Value(char const* text) {
    // A null C string becomes a Null value, not an empty string.
    if (text == nullptr) setNull();
    else setString(text, std::strlen(text));
}

void Value::setString(char const* text, std::size_t length) {
    setKind(ValueType::String);
    createString(length, text);
}

void Value::createString(std::size_t length, char const* text) {
    // Up to maxInlineLength bytes the text sits right after the kind byte and the bytes after it
    // up to the 15th are zeroed, which ends the text for c_str.
    if (length <= maxInlineLength) {
        bytes_[0] |= inlineFlag;
        // An empty view may carry a null pointer, which memcpy must not be given even for 0 bytes.
        if (length != 0) std::memcpy(bytes_ + 1, text, length);
        std::memset(bytes_ + 1 + length, 0, 15 - length);
    } else {
        // Clearing the inline flag marks the payload as a heap pointer; the heap copy gets its own
        // terminator so c_str can return it directly.
        bytes_[0] &= kindMask;
        char* buffer = new char[length + 1];
        std::memcpy(buffer, text, length);
        buffer[length] = '\0';
        std::memset(bytes_ + 1, 0, 7);
        std::memcpy(bytes_ + payloadOffset, &buffer, sizeof buffer);
    }
}

// Frees the heap payload the current kind owns and nulls the pointer but leaves the kind, so
// callers must set the new kind afterwards; inline strings and scalars need nothing.
void Value::removeString() noexcept {
    switch (getType()) {
        case ValueType::String:
            if (!isInline()) {
                delete[] payload<char*>();
                std::memset(bytes_ + payloadOffset, 0, 8);
            }
            break;
        case ValueType::Array:
        case ValueType::Tuple:
            ValueArray::destroy(payload<ValueArray*>());
            std::memset(bytes_ + payloadOffset, 0, 8);
            break;
        default:
            break;
    }
}

// Strings are rebuilt from their text, so only the part before the first NUL is copied and the
// copy is inline or heap by its own length. Every kind without a case is a plain byte copy.
void Value::copyFrom(Value const& other) {
    ValueType kind = other.getType();
    switch (kind) {
        case ValueType::String: {
            char const* text = other.c_str();
            setString(text, std::strlen(text));
            break;
        }
        case ValueType::Array:
        case ValueType::Tuple: {
            ValueArray const* source = other.payload<ValueArray*>();
            if (source == nullptr) {
                setBlock(nullptr, kind);
                break;
            }
            ValueArray* block = ValueArray::create(source->count);
            // If an element copy throws, the partly filled block and the elements copied so far
            // are freed before rethrowing, and this value is left untouched.
            try {
                for (Value const* element : *source) {
                    block->push(element == nullptr ? nullptr : new Value(*element));
                }
            } catch (...) {
                ValueArray::destroy(block);
                throw;
            }
            setBlock(block, kind);
            break;
        }
        default:
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            break;
    }
}

Value::Value(Value const& other) { copyFrom(other); }

Value::Value(Value&& other) noexcept {
    // Takes the bytes as they are; nulling the source keeps it from freeing the payload that now
    // belongs here.
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.setNull();
}

Value& Value::operator=(Value const& other) {
    if (this == &other) return *this;
    // Copy before freeing: `other` may live inside this value's own array.
    Value copy(other);
    return *this = std::move(copy);
}

Value& Value::operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    // The source is saved and nulled before the old payload is freed: if it is an element of this
    // value's own array, removeString deletes it, and by then it holds nothing.
    unsigned char taken[16];
    std::memcpy(taken, other.bytes_, sizeof taken);
    other.setNull();
    removeString();
    std::memcpy(bytes_, taken, sizeof bytes_);
    return *this;
}

Value& Value::operator=(std::nullptr_t) {
    removeString();
    setNull();
    return *this;
}

// Every integer width goes through the long long overload.
Value& Value::operator=(int v) { return *this = static_cast<long long>(v); }
Value& Value::operator=(long v) { return *this = static_cast<long long>(v); }
Value& Value::operator=(long long v) {
    removeString();
    setInt(v);
    return *this;
}
Value& Value::operator=(unsigned v) { return *this = static_cast<long long>(v); }
Value& Value::operator=(unsigned long v) { return *this = static_cast<long long>(v); }
Value& Value::operator=(unsigned long long v) { return *this = static_cast<long long>(v); }

Value& Value::operator=(double v) {
    removeString();
    setKind(ValueType::Float);
    setPayload(v);
    return *this;
}

Value& Value::operator=(Morvane::Date& d) { return *this = static_cast<Morvane::Date const&>(d); }
Value& Value::operator=(Morvane::Date const& d) {
    removeString();
    // The date is kept as getInt()'s integer; as_date turns it back with dateFromSeconds.
    setDate(d.getInt());
    return *this;
}

Value& Value::operator=(bool v) {
    removeString();
    setBool(v);
    return *this;
}

// Strings are built aside first: the text may point into this value's own buffer.
Value& Value::operator=(char const* text) { return *this = Value(text); }
Value& Value::operator=(std::string const& text) { return *this = Value(text); }
Value& Value::operator=(std::string_view text) { return *this = Value(text); }
// Kinds convertToValue does not handle arrive as a default Value.
Value& Value::operator=(boost::json::value const& jv) { return *this = convertToValue(jv); }

// Hands the array or tuple block to the caller and nulls the pointer so this value no longer frees
// it; the kind stays Array or Tuple, which c_str, copyFrom and as_string read as empty.
ValueArray* Value::releaseBlock() noexcept {
    ValueArray* block = payload<ValueArray*>();
    std::memset(bytes_ + payloadOffset, 0, 8);
    return block;
}

// --- reading ------------------------------------------------------------------------------------

char const* Value::c_str() const noexcept {
    // A heap string whose pointer was cleared reads as the empty string.
    if (isInline()) return reinterpret_cast<char const*>(bytes_ + 1);
    char const* heap = payload<char const*>();
    return heap != nullptr ? heap : "";
}

Morvane::Date Value::as_date() const { return Morvane::dateFromSeconds(as_int()); }

// Values of different kinds are never equal. Every kind without a case compares its 8 payload
// bytes, so floats compare bitwise (0.0 and -0.0 differ, while a NaN equals a NaN with the same
// bits) and arrays or tuples are equal only when they share one block.
bool Value::operator==(Value const& other) const noexcept {
    if (this == &other) return true;
    ValueType kind = getType();
    if (kind != other.getType()) return false;
    switch (kind) {
        case ValueType::String:
            return std::strcmp(c_str(), other.c_str()) == 0;
        case ValueType::Boolean:
            return bytes_[payloadOffset] == other.bytes_[payloadOffset];
        default:
            return std::memcmp(bytes_ + payloadOffset, other.bytes_ + payloadOffset, 8) == 0;
    }
}

// Orders by kind in enum order first, then within the kind; for kinds without a case, such as
// Null, Array, Tuple and TableField, no value of the kind is less than another.
bool Value_compare::operator()(Value const& a, Value const& b) const noexcept {
    ValueType ka = a.getType();
    ValueType kb = b.getType();
    if (ka != kb) return ka < kb;
    switch (ka) {
        case ValueType::String:
            return std::strcmp(a.c_str(), b.c_str()) < 0;
        case ValueType::Integer:
        case ValueType::Date:
            return a.as_int() < b.as_int();
        case ValueType::Float: {
            double x = a.as_double();
            double y = b.as_double();
            bool xNan = std::isnan(x);
            bool yNan = std::isnan(y);
            if (xNan || yNan) return !xNan && yNan;  // NaNs are one key, after every number
            return x < y;
        }
        case ValueType::Boolean:
            // False sorts before true.
            return !a.as_bool() && b.as_bool();
        default:
            return false;
    }
}

// --- JSON ---------------------------------------------------------------------------------------

Value Value::convertToValue(boost::json::value const& jv) {
    // Only booleans, numbers, strings and objects whose "@type" is "Date" give real values; JSON
    // null, arrays and objects of any other type give a default Value.
    switch (jv.kind()) {
        case boost::json::kind::bool_:
            return Value(jv.get_bool());
        case boost::json::kind::int64:
            return Value(static_cast<long long>(jv.get_int64()));
        case boost::json::kind::uint64:
            return Value(static_cast<unsigned long long>(jv.get_uint64()));
        case boost::json::kind::double_:
            return Value(jv.get_double());
        case boost::json::kind::string: {
            boost::json::string const& s = jv.get_string();
            return Value(std::string_view(s.data(), s.size()));
        }
        case boost::json::kind::object: {
            // A missing or non-string "@type" throws the library's own error.
            boost::json::string const& type = jv.get_object().at("@type").as_string();
            if (type == "Date") return Value(boost::json::value_to<Morvane::Date>(jv));
            return Value();
        }
        default:
            return Value();
    }
}

// The caller owns the result, which is made with plain new.
Value* Value::convertToValuePtr(boost::json::value const& jv) { return new Value(convertToValue(jv)); }

// --- text form ----------------------------------------------------------------------------------

std::size_t formatFloatText(double v, char* buf) {
    // The text of %.15E (to_chars rounds exactly as printf does, without the locale and format
    // parsing), then trimmed.
    if (!std::isfinite(v)) {
        // Non-finite values print as NAN or INF with a minus when the sign bit is set, e.g. -INF;
        // the buffer is not terminated, only the length is returned.
        char const* word = std::isnan(v) ? "NAN" : "INF";
        char* out = buf;
        if (std::signbit(v)) *out++ = '-';
        std::memcpy(out, word, 3);
        return static_cast<std::size_t>(out + 3 - buf);
    }
    char raw[40];
    // Precision 15 gives one digit, a point, 15 digits and a signed exponent of at least two
    // digits: 150 gives 1.500000000000000e+02.
    auto result = std::to_chars(raw, raw + sizeof raw, v, std::chars_format::scientific, 15);
    char const* end = result.ptr;
    char const* e = static_cast<char const*>(std::memchr(raw, 'e', static_cast<std::size_t>(end - raw)));
    // Mantissa without trailing zeros, and without the point when nothing follows it.
    std::size_t mantissa = static_cast<std::size_t>(e - raw);
    while (mantissa > 0 && raw[mantissa - 1] == '0') --mantissa;
    if (mantissa > 0 && raw[mantissa - 1] == '.') --mantissa;
    // Trimming turns 1.500000000000000 into 1.5, and 1.000000000000000 into 1 since the bare point
    // goes too.
    std::memcpy(buf, raw, mantissa);
    char* out = buf + mantissa;
    *out++ = 'E';
    char const* exp = e + 1;
    // A plus sign is dropped, a minus kept, and leading exponent zeros removed while one digit
    // stays: e+02 gives E2, e-05 gives E-5, e+00 gives E0, so 150 prints as 1.5E2.
    if (*exp == '+') {
        ++exp;
    } else if (*exp == '-') {
        *out++ = '-';
        ++exp;
    }
    while (exp + 1 < end && *exp == '0') ++exp;
    while (exp < end) *out++ = *exp++;
    return static_cast<std::size_t>(out - buf);
}

std::string Value::as_string() const {
    ValueType kind = getType();
    // Strings come back bare, without the quotes that operator<< adds around them.
    if (kind == ValueType::String) return std::string(c_str());
    if (kind != ValueType::Array && kind != ValueType::Tuple) {
        std::ostringstream os;
        os << *this;
        return os.str();
    }
    bool tuple = kind == ValueType::Tuple;
    std::string text(1, tuple ? '(' : '[');
    // A null block gives just the brackets, [] or (); null elements print NULL, and nested arrays
    // print through operator<<, which calls back here.
    if (ValueArray const* block = payload<ValueArray*>()) {
        // Elements print in a fresh stream, so the caller's stream formatting never leaks in.
        std::ostringstream element;
        bool first = true;
        for (Value const* v : *block) {
            if (!first) text += ", ";
            first = false;
            if (v == nullptr) {
                text += "NULL";
            } else {
                // The buffer is reset for each element so earlier text does not carry over.
                element.str(std::string());
                element << *v;
                text += element.str();
            }
        }
    }
    text += tuple ? ')' : ']';
    return text;
}

// Strings are written between double quotes exactly as stored, booleans as True or False and Null
// as null; kinds without a case, such as TableField, write nothing.
std::ostream& operator<<(std::ostream& os, Value const& v) {
    switch (v.getType()) {
        case ValueType::String: {
            char const* text = v.c_str();
            os.put('"');
            os.write(text, static_cast<std::streamsize>(std::strlen(text)));
            os.put('"');
            break;
        }
        case ValueType::Integer:
            os << v.as_int();
            break;
        case ValueType::Float: {
            char buf[40];
            os.write(buf, static_cast<std::streamsize>(formatFloatText(v.as_double(), buf)));
            break;
        }
        case ValueType::Date: {
            // writeString fills the buffer and returns the length to write.
            char buf[Morvane::Date::maxStringLength];
            os.write(buf, static_cast<std::streamsize>(v.as_date().writeString(buf)));
            break;
        }
        case ValueType::Boolean:
            os << (v.as_bool() ? "True" : "False");
            break;
        case ValueType::Null:
            os << "null";
            break;
        case ValueType::Array:
        case ValueType::Tuple:
            os << v.as_string();
            break;
        default:
            break;
    }
    return os;
}
