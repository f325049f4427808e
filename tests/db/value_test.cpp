/*
 * Unit tests for Value, a 16-byte tagged value holding null, integer, float, boolean, string,
 * date, array or tuple payloads. They cover its layout, the switch between inline and heap
 * strings, copy, move and aliased assignment, owned array blocks, the printed text form, equality,
 * the ordering given by Value_compare, conversion from boost::json values, and the MemoryPool
 * allocator handle. Two helpers support the tests: text prints a value through operator<< so
 * checks can compare printed forms, and makeArray builds an array or tuple block from copies.
 */
#include "db/value.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Goes through the stream operator rather than as_string, so strings come back quoted and arrays
// and tuples come back bracketed; most checks below compare these printed forms.
std::string text(Value const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// An array (or tuple) value built from copies of the given values; nullptr entries stay missing.
Value makeArray(std::vector<Value const*> const& elements, bool tuple = false) {
    // The block's capacity is exactly the element count, so it is full once the loop ends.
    ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
    // Each element is copied, so the caller keeps its own values and the resulting Value owns only
    // the copies.
    for (Value const* e : elements) block->push(e ? new Value(*e) : nullptr);
    return Value(block, tuple);
}

// Fixes the size and the enum numbering, so reordering ValueType or growing the struct fails here
// first.
TEST(ValueLayout, IsSixteenBytesWithKindInFirstByte) {
    EXPECT_EQ(sizeof(Value), 16u);
    Value v(42LL);
    unsigned char first;
    std::memcpy(&first, &v, 1);
    // The top bit of the first byte is masked off, so only the low seven bits are expected to
    // carry the kind.
    EXPECT_EQ(first & 0x7f, 1);
    EXPECT_EQ(static_cast<int>(ValueType::Null), 7);
    EXPECT_EQ(static_cast<int>(ValueType::Tuple), 11);
}

TEST(ValueStorage, InlineUpToFourteenCharactersHeapBeyond) {
    // The lengths straddle the inline limit: 14 characters must stay inline and 15 must move to
    // the heap, with 0 and 5000 as the extremes.
    for (std::size_t length : {0u, 1u, 7u, 13u, 14u, 15u, 16u, 100u, 5000u}) {
        SCOPED_TRACE(length);
        std::string s(length, 'x');
        // Uses varied letters rather than one repeated character, so a truncated or shifted copy
        // would not compare equal by chance.
        for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + i % 26);
        bool expectInline = length <= 14;

        Value fromPtr(s.c_str());
        Value fromString(s);
        Value fromView(std::string_view(s.data(), s.size()));
        for (Value const* v : {&fromPtr, &fromString, &fromView}) {
            EXPECT_EQ(v->getType(), ValueType::String);
            EXPECT_EQ(v->isInline(), expectInline);
            EXPECT_EQ(v->as_string(), s);
            EXPECT_EQ(*v, fromPtr);
        }

        Value copy(fromString);
        EXPECT_EQ(copy.isInline(), expectInline);
        EXPECT_EQ(copy, fromString);
        if (!expectInline) {
            // Comparing buffer addresses shows that copying a heap string makes a new buffer
            // rather than sharing one.
            EXPECT_NE(copy.c_str(), fromString.c_str()) << "copy must own its own buffer";
        }

        // Starts as an integer, so the assignment also has to change the kind.
        Value assigned(3);
        assigned = fromString;
        EXPECT_EQ(assigned.isInline(), expectInline);
        EXPECT_EQ(assigned.as_string(), s);
    }
}

TEST(ValueStorage, ViewOfUnterminatedTextTakesExactlyItsBytes) {
    char const buffer[] = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t length : {3u, 14u, 15u, 20u}) {
        // The buffer continues past each length, so a reader that ran on to the terminator would
        // return too many characters.
        Value v(std::string_view(buffer, length));
        EXPECT_EQ(v.as_string(), std::string(buffer, length));
    }
}

TEST(ValueConstruction, KindsAndPayloads) {
    EXPECT_EQ(Value().getType(), ValueType::Null);
    EXPECT_EQ(Value(nullptr).getType(), ValueType::Null);
    EXPECT_EQ(Value(static_cast<char const*>(nullptr)).getType(), ValueType::Null);
    EXPECT_EQ(text(Value(static_cast<char const*>(nullptr))), "null");
    EXPECT_EQ(Value(7).as_int(), 7);
    EXPECT_EQ(Value(std::int64_t{-9}).as_int(), -9);
    // The unsigned maximum is expected to wrap to -1 when stored as a signed integer.
    EXPECT_EQ(Value(std::numeric_limits<unsigned long long>::max()).as_int(), -1);
    EXPECT_EQ(Value(2.5).getType(), ValueType::Float);
    EXPECT_EQ(Value(true).getType(), ValueType::Boolean);
    EXPECT_TRUE(Value(true).as_bool());
    EXPECT_FALSE(Value(false).as_bool());
    Morvane::Date d(2020, 1, 15, 10, 30, 0);
    Value dv(d);
    EXPECT_EQ(dv.getType(), ValueType::Date);
    EXPECT_EQ(dv.as_int(), d.getInt());
    EXPECT_EQ(dv.as_date().getString(), "2020-01-15 10:30:00");
    EXPECT_EQ(Value(Morvane::Date(1969, 12, 31, 23, 59, 59)).as_int(), -1);
}

// Each sample is assigned over a copy of each sample, 81 pairs, so every transition between kinds
// frees the old payload exactly once.
TEST(ValueAssignment, EveryKindOverEveryKindFreesAndReplaces) {
    std::string longText(40, 'L');
    std::vector<Value> samples;
    samples.emplace_back();
    samples.emplace_back(5);
    samples.emplace_back(1.5);
    samples.emplace_back(true);
    samples.emplace_back("short");
    samples.emplace_back(longText);
    samples.emplace_back(Morvane::Date(2001, 2, 3, 4, 5, 6));
    Value one(1), str("a string longer than 14");
    samples.push_back(makeArray({&one, nullptr, &str}));
    samples.push_back(makeArray({&str}, true));
    // Leaks and double frees show up under AddressSanitizer.
    for (Value const& from : samples) {
        for (Value const& to : samples) {
            Value target(to);
            target = from;
            // The printed forms are compared because two arrays compare equal only when they share
            // a block, so == would fail for every array pair.
            EXPECT_EQ(text(target), text(from));
        }
    }
    Value v(longText);
    v = 3;
    EXPECT_EQ(v.as_int(), 3);
    v = longText;
    v = std::string("abc");
    EXPECT_EQ(v.as_string(), "abc");
    v = Morvane::Date(1970, 1, 2, 0, 0, 0);
    EXPECT_EQ(v.as_int(), 86400);
    v = nullptr;
    EXPECT_TRUE(v.isNull());
}

TEST(ValueAssignment, SelfAndAliasedSourcesStayIntact) {
    Value s("a heap string well over fourteen");
    s = s;
    EXPECT_EQ(s.as_string(), "a heap string well over fourteen");
    // The source pointer points into the heap buffer that the assignment releases, so the text has
    // to be read before the old buffer is freed.
    s = s.c_str();  // the text lives in the buffer being replaced
    EXPECT_EQ(s.as_string(), "a heap string well over fourteen");

    Value inner("inner string, also on the heap");
    Value arr = makeArray({&inner});
    Value tail = arr;
    // The source lives inside the array that is being overwritten, so it has to be copied before
    // the block is destroyed.
    arr = *arr.get_array()->slots()[0];  // the source is an element of the value being replaced
    EXPECT_EQ(arr.as_string(), "inner string, also on the heap");

    // Moving out of an element of the destination needs the same ordering as the copy above.
    tail = std::move(*tail.get_array()->slots()[0]);
    EXPECT_EQ(tail.as_string(), "inner string, also on the heap");
}

TEST(ValueMove, TakesPayloadAndLeavesNull) {
    Value a("moved text beyond the inline size");
    Value b(std::move(a));
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(b.as_string(), "moved text beyond the inline size");
    Value c(1);
    c = std::move(b);
    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(c.as_string(), "moved text beyond the inline size");
    std::vector<Value> many;
    // Growing the vector relocates the heap strings many times, and the last entry (i = 99, length
    // 20 + 99 % 5 = 24) must survive this intact.
    for (int i = 0; i < 100; ++i) many.emplace_back(std::string(20 + i % 5, 'q'));
    EXPECT_EQ(many[99].as_string(), std::string(24, 'q'));
}

TEST(ValueArrays, DeepCopyKeepsMissingSlotsAndOwnsElements) {
    Value one(1), ab("ab"), t(true);
    Value source = makeArray({&one, nullptr, &ab, &t});
    {
        Value copy(source);
        ValueArray* a = source.get_array();
        ValueArray* b = copy.get_array();
        ASSERT_NE(a, b);
        // The copied block is exactly full: count and capacity are both 4.
        EXPECT_EQ(b->count, 4u);
        EXPECT_EQ(b->capacity, 4u);
        // A missing slot stays missing in the copy and is not turned into a null Value.
        EXPECT_EQ((*b)[1], nullptr);
        for (std::uint32_t i : {0u, 2u, 3u}) {
            // Elements are compared by address and then by content, which shows a deep copy.
            EXPECT_NE((*a)[i], (*b)[i]);
            EXPECT_EQ(*(*a)[i], *(*b)[i]);
        }
        EXPECT_EQ(copy.as_string(), "[1, NULL, \"ab\", True]");
        EXPECT_NE(copy, source) << "arrays are equal only when they share their block";
        EXPECT_EQ(copy, copy);
    }
    // The source survives the copy's destruction.
    EXPECT_EQ(source.as_string(), "[1, NULL, \"ab\", True]");
}

// The source block reserves 10 slots but fills only 2, and the copy shrinks its capacity to that
// count.
TEST(ValueArrays, CopyOfPartlyFilledBlockHasCapacityOfCount) {
    ValueArray* block = ValueArray::create(10);
    block->push(new Value(1));
    block->push(new Value(std::string(30, 'z')));
    Value source(block);
    Value copy(source);
    EXPECT_EQ(copy.get_array()->count, 2u);
    EXPECT_EQ(copy.get_array()->capacity, 2u);
}

TEST(ValueArrays, ReleaseHandsTheBlockToTheCaller) {
    Value one(1);
    ValueArray* block;
    {
        Value arr = makeArray({&one, nullptr});
        // After the release the Value still reports Array, but it holds no block and prints as an
        // empty array; the caller becomes responsible for destroy.
        block = arr.release_array();
        EXPECT_EQ(arr.getType(), ValueType::Array);
        EXPECT_EQ(arr.get_array(), nullptr);
        EXPECT_EQ(arr.as_string(), "[]");
    }
    ASSERT_EQ(block->count, 2u);
    EXPECT_EQ(block->slots()[0]->as_int(), 1);
    ValueArray::destroy(block);

    Value tup = makeArray({&one}, true);
    ValueArray* tb = tup.release_tuple();
    EXPECT_EQ(tup.getType(), ValueType::Tuple);
    ValueArray::destroy(tb);
}

TEST(ValueArrays, PushBeyondCapacityIsRefused) {
    ValueArray* block = ValueArray::create(1);
    block->push(new Value(1));
    Value extra(2);
    // The refused element is not taken over, which is why a stack value can be passed here, and
    // the count stays at 1.
    EXPECT_THROW(block->push(&extra), std::length_error);
    EXPECT_EQ(block->count, 1u);
    ValueArray::destroy(block);
}

TEST(ValueText, TextFormOfEveryKind) {
    Value one(1), ab("ab"), nul, neg(-12);
    Value nested = makeArray({&one, nullptr});
    Value tupleOfArray = makeArray({&nested, &ab, &nul}, true);
    struct Case {
        Value value;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({Value("plain"), "\"plain\""});
    // Quotes inside the text are printed as they are, with no escaping.
    cases.push_back({Value("has \"quotes\", commas"), "\"has \"quotes\", commas\""});
    cases.push_back({Value(""), "\"\""});
    cases.push_back({Value(0), "0"});
    // Written as max minus one because the literal 9223372036854775808 does not fit in a long
    // long.
    cases.push_back({Value(-9223372036854775807LL - 1), "-9223372036854775808"});
    cases.push_back({Value(true), "True"});
    cases.push_back({Value(false), "False"});
    cases.push_back({Value(), "null"});
    cases.push_back({Value(Morvane::Date(2020, 1, 15, 0, 0, 0)), "2020-01-15 00:00:00"});
    // The year is zero-padded to four digits.
    cases.push_back({Value(Morvane::Date(5, 1, 2, 3, 4, 5)), "0005-01-02 03:04:05"});
    cases.push_back({Value(ValueArray::create(0)), "[]"});
    cases.push_back({Value(ValueArray::create(0), true), "()"});
    cases.push_back({makeArray({&one, &neg}), "[1, -12]"});
    // Nested arrays and tuples keep their own brackets, a missing slot prints as NULL, and a null
    // Value prints as null.
    cases.push_back({tupleOfArray, "([1, NULL], \"ab\", null)"});
    for (auto const& c : cases) EXPECT_EQ(text(c.value), c.expected);

    // The string form is the bare text.
    EXPECT_EQ(Value("bare").as_string(), "bare");
}

TEST(ValueText, ArrayElementsIgnoreTheOuterStreamFormatting) {
    Value ten(10);
    Value arr = makeArray({&ten});
    std::ostringstream os;
    // The hex flag must not reach the elements: 10 prints as 10, not a.
    os << std::hex << arr;
    EXPECT_EQ(os.str(), "[10]");
}

TEST(ValueText, FloatText) {
    struct Case {
        double value;
        char const* expected;
    };
    double const inf = std::numeric_limits<double>::infinity();
    Case const cases[] = {
        {1.0, "1E0"},
        {0.5, "5E-1"},
        {1234.5, "1.2345E3"},
        {-2.25, "-2.25E0"},
        {1e-7, "1E-7"},
        {1e100, "1E100"},
        {0.0, "0E0"},
        {-0.0, "-0E0"},
        {0.1, "1E-1"},
        {100.0, "1E2"},
        {1.5e-300, "1.5E-300"},
        {123456789.0, "1.23456789E8"},
        {1e10, "1E10"},
        {1e-10, "1E-10"},
        {2.5e-5, "2.5E-5"},
        {1.0 / 3.0, "3.333333333333333E-1"},
        {std::numeric_limits<double>::max(), "1.797693134862316E308"},
        {std::numeric_limits<double>::denorm_min(), "4.940656458412465E-324"},
        {inf, "INF"},
        {-inf, "-INF"},
        {std::nan(""), "NAN"},
        {-std::nan(""), "-NAN"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text(Value(c.value)), c.expected);
    }
}

// The float text is %.15E trimmed; check the trimming against the C library on many doubles.
std::string trimmedPrintf(double v) {
    char raw[64];
    std::snprintf(raw, sizeof raw, "%.15E", v);
    std::string s(raw);
    std::size_t e = s.find('E');
    // Infinities and NaNs print as INF or NAN with no E and are returned unchanged.
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    while (mantissa.back() == '0') mantissa.pop_back();
    // A mantissa such as "1." that is left with no digits after the point also loses the point.
    if (mantissa.back() == '.') mantissa.pop_back();
    std::string sign;
    if (exponent[0] == '-') sign = "-";
    exponent = exponent.substr(1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "E" + sign + exponent;
}

TEST(ValueText, FloatTextMatchesTrimmedPrintfOnRandomDoubles) {
    // The fixed seed makes the 200000 doubles the same on every run, and a failure reports the
    // bits behind the double that failed.
    std::mt19937_64 rng(99);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Even iterations replace the raw bit patterns, which include NaNs, subnormals and huge
        // exponents, with small multiples of 1/8 scaled by powers of two from -40 to 39; these
        // have short exact decimal forms and so exercise the trimming.
        if (i % 2 == 0) v = std::ldexp(static_cast<double>(bits % 100000) / 8.0, static_cast<int>(bits % 80) - 40);
        ASSERT_EQ(text(Value(v)), trimmedPrintf(v)) << bits;
    }
}

TEST(ValueEquality, KindsAndPayloads) {
    double const nan = std::nan("");
    // Equality first checks the kind: integer 1 and float 1.0 are not equal.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_EQ(Value(1.0), Value(1.0));
    EXPECT_NE(Value(0.0), Value(-0.0)) << "floats compare bit for bit";
    // Unlike IEEE comparison, a NaN equals a NaN with the same bits.
    EXPECT_EQ(Value(nan), Value(nan));
    EXPECT_NE(Value(true), Value(false));
    EXPECT_EQ(Value(true), Value(true));
    EXPECT_EQ(Value(), Value(nullptr));
    EXPECT_NE(Value(), Value(0));
    EXPECT_EQ(Value("abc"), Value(std::string("abc")));
    EXPECT_NE(Value("abc"), Value("abC"));
    EXPECT_NE(Value("1"), Value(1));
    Morvane::Date d(2020, 1, 1, 0, 0, 0);
    EXPECT_NE(Value(d), Value(d.getInt())) << "a date is not an integer";
    // Dates are normalised, so February 30 is expected to roll over to March 1 in 2020.
    EXPECT_EQ(Value(Morvane::Date(2020, 2, 30, 0, 0, 0)), Value(Morvane::Date(2020, 3, 1, 0, 0, 0)));
}

// The order of kinds expected by the list: strings, then integers, then floats including NaN last,
// then dates, then booleans, then null.
TEST(ValueCompare, IsAStrictTotalOrderOverMixedValues) {
    double const nan = std::nan("");
    std::vector<Value> values;
    values.emplace_back("");
    values.emplace_back("a");
    values.emplace_back(std::string(20, 'a'));
    values.emplace_back("ab");
    values.emplace_back("b");
    values.emplace_back(std::numeric_limits<long long>::min());
    values.emplace_back(-1);
    values.emplace_back(0);
    values.emplace_back(std::numeric_limits<long long>::max());
    values.emplace_back(-std::numeric_limits<double>::infinity());
    values.emplace_back(-1.5);
    values.emplace_back(0.0);
    values.emplace_back(2.0);
    values.emplace_back(std::numeric_limits<double>::infinity());
    values.emplace_back(nan);
    values.emplace_back(Morvane::Date(1900, 1, 1, 0, 0, 0));
    values.emplace_back(Morvane::Date(2020, 1, 1, 0, 0, 0));
    values.emplace_back(false);
    values.emplace_back(true);
    values.emplace_back();
    // The list is in ascending order.
    Value_compare less;
    // Every ordered pair is checked, including i == j, so the list must be strictly ascending and
    // no two entries may be equivalent.
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            SCOPED_TRACE(text(values[i]) + " vs " + text(values[j]));
            EXPECT_EQ(less(values[i], values[j]), i < j);
        }
    }
}

TEST(ValueCompare, EquivalenceClasses) {
    Value_compare less;
    auto equivalent = [&](Value const& a, Value const& b) { return !less(a, b) && !less(b, a); };
    double const nan = std::nan("");
    // Unlike equality, the ordering treats every NaN as equivalent whatever its sign or payload,
    // and treats 0.0 and -0.0 as equivalent.
    EXPECT_TRUE(equivalent(Value(nan), Value(-nan)));
    EXPECT_TRUE(equivalent(Value(nan), Value(std::nan("1"))));
    EXPECT_TRUE(equivalent(Value(0.0), Value(-0.0)));
    EXPECT_FALSE(equivalent(Value(true), Value(false)));
    EXPECT_TRUE(less(Value(false), Value(true)));
    EXPECT_TRUE(less(Value(9223372036854775807LL), Value(-1e300))) << "every integer before every float";
    EXPECT_TRUE(less(Value(std::numeric_limits<double>::infinity()), Value(nan)));
    EXPECT_TRUE(equivalent(Value(), Value()));
    Value one(1);
    // Arrays with different contents are expected to be equivalent under the ordering.
    EXPECT_TRUE(equivalent(makeArray({&one}), makeArray({})));
    EXPECT_TRUE(less(Value(std::string(30, 'z')), Value(0)));
}

TEST(ValueCompare, DeduplicatingSetThroughThePool) {
    std::set<Value, Value_compare, MemoryPool<Value, 32768>> set(Value::valueMemoryPool);
    double const nan = std::nan("");
    for (int round = 0; round < 2; ++round) {
        set.insert(Value(true));
        set.insert(Value(false));
        set.insert(Value(nan));
        set.insert(Value(-nan));
        set.insert(Value("a value stored on the heap"));
        set.insert(Value("short"));
        set.insert(Value(3));
    }
    // Six classes remain: true, false, one NaN, the two strings and 3; the second round and -nan
    // add nothing.
    EXPECT_EQ(set.size(), 6u);
    EXPECT_EQ(set.count(Value(false)), 1u);
    EXPECT_EQ(set.count(Value(true)), 1u);
}

TEST(ValueJson, Conversions) {
    struct Case {
        char const* json;
        std::string expectedText;
        ValueType expectedType;
    };
    Case const cases[] = {
        {"true", "True", ValueType::Boolean},
        {"false", "False", ValueType::Boolean},
        {"-42", "-42", ValueType::Integer},
        {"18446744073709551615", "-1", ValueType::Integer},
        {"9223372036854775808", "-9223372036854775808", ValueType::Integer},
        {"2.5", "2.5E0", ValueType::Float},
        {"1e3", "1E3", ValueType::Float},
        {"\"text\"", "\"text\"", ValueType::String},
        {"\"a string of more than fourteen\"", "\"a string of more than fourteen\"", ValueType::String},
        {"null", "null", ValueType::Null},
        {"[1, 2]", "null", ValueType::Null},
        {R"({"@type": "Regex", "regex": "a"})", "null", ValueType::Null},
        {R"({"@type": "Date", "year": 2020, "month": 1, "day": 15, "hour": 10, "minute": 30, "second": 5})",
         "2020-01-15 10:30:05", ValueType::Date},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        boost::json::value jv = boost::json::parse(c.json);
        Value v = Value::convertToValue(jv);
        EXPECT_EQ(v.getType(), c.expectedType);
        EXPECT_EQ(text(v), c.expectedText);
        // The pointer form and assignment from JSON must agree with the value form; the assignment
        // also replaces a heap string.
        std::unique_ptr<Value> p(Value::convertToValuePtr(jv));
        EXPECT_EQ(*p, v);
        Value assigned(std::string(20, 'o'));
        assigned = jv;
        EXPECT_EQ(assigned, v);
    }
}

TEST(ValueJson, ObjectsWithoutStringTypeRaiseTheLibraryError) {
    for (char const* json : {R"({"regex": "a"})", R"({"@type": 3})", R"({})"}) {
        SCOPED_TRACE(json);
        boost::json::value jv = boost::json::parse(json);
        EXPECT_ANY_THROW(Value::convertToValue(jv));
        Value target("kept");
        // Conversion happens before the target is changed, so a throw leaves the old text in
        // place.
        EXPECT_ANY_THROW(target = jv);
        EXPECT_EQ(target.as_string(), "kept") << "a failed assignment leaves the value as it was";
    }
    // A Date object without month, day and time fields also throws.
    boost::json::value badDate = boost::json::parse(R"({"@type": "Date", "year": 2020})");
    EXPECT_ANY_THROW(Value::convertToValue(badDate));
}

TEST(ValueJson, DateRoundTrip) {
    for (Morvane::Date d : {Morvane::Date(2020, 1, 15, 10, 30, 5), Morvane::Date(-32768, 1, 1, 0, 0, 0),
                            Morvane::Date(32767, 12, 31, 23, 59, 59), Morvane::Date(1969, 12, 31, 23, 59, 59)}) {
        boost::json::value jv = boost::json::value_from(d);
        Value v = Value::convertToValue(jv);
        ASSERT_EQ(v.getType(), ValueType::Date);
        EXPECT_EQ(v.as_date().getString(), d.getString());
    }
}

TEST(MemoryPoolHandle, AllocatesOrdinaryHeapObjects) {
    MemoryPool<Value, 32768> pool;
    Value* v = pool.newElement("pooled string beyond the inline size");
    delete v;  // objects from the pool are plain heap objects
    Value* w = new Value(3);
    Value::valueMemoryPool.deleteElement(w);
    MemoryPool<int, 32768>::rebind<Value>::other rebound;
    // A pool rebound from int to Value is expected to compare equal to a pool of Value.
    EXPECT_TRUE(rebound == pool);
    Value* raw = pool.allocate(2);
    pool.deallocate(raw, 2);
}

}  // namespace

TEST(ValueStringView, EmptyViewWithoutDataIsTheEmptyString) {
    // A default string_view has no data pointer and length zero; it still gives an empty string
    // and not null.
    Value v{std::string_view{}};
    EXPECT_EQ(v.getType(), ValueType::String);
    EXPECT_EQ(v.as_string(), "");
}

