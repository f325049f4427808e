#include "util/boolean.h"

#include <cmath>
#include <string_view>

#include "tm/rule_errors.h"

namespace {

[[noreturn]] void unknownType() { throw RuntimeMapError("Input had unknown type"); }

// Each comparer takes the three-way result of a against b (negative, zero, positive).
using Comparer = bool (*)(int);
constexpr Comparer comparers[] = {
    [](int c) { return c < 0; },   // LESS_THAN
    [](int c) { return c == 0; },  // EQUAL
    [](int c) { return c > 0; },   // GREATER_THAN
    [](int c) { return c <= 0; },  // LESS_THAN_OR_EQUAL
    [](int c) { return c != 0; },  // NOT_EQUAL
    [](int c) { return c >= 0; },  // GREATER_THAN_OR_EQUAL
};

template <typename T>
int threeWay(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

bool Boolean::performComparison(OperationType operation, ValueType type, Value const* a, Value const* b) {
    int const index = static_cast<int>(operation);
    if (index < 0 || index >= static_cast<int>(std::size(comparers))) unknownType();
    Comparer const compare = comparers[index];

    bool const aNull = a == nullptr || a->isNull();
    bool const bNull = b == nullptr || b->isNull();
    if (aNull || bNull) {
        if (operation == EQUAL) return aNull && bNull;
        if (operation == NOT_EQUAL) return !(aNull && bNull);
        return false;
    }

    switch (type) {
        case ValueType::String: {
            // Only a string holds text; reading another kind's payload as text would read garbage.
            if (a->getType() != ValueType::String || b->getType() != ValueType::String) unknownType();
            // char_traits<char> compares as unsigned bytes, then the shorter text is lower.
            int const c = a->as_view().compare(b->as_view());
            return compare(c < 0 ? -1 : (c > 0 ? 1 : 0));
        }
        case ValueType::Integer:
        case ValueType::Date:
            return compare(threeWay(a->as_int(), b->as_int()));
        case ValueType::Float: {
            double const x = a->as_double();
            double const y = b->as_double();
            if (std::isnan(x) || std::isnan(y)) return operation == NOT_EQUAL;
            return compare(threeWay(x, y));
        }
        case ValueType::Boolean:
            if (operation == EQUAL) return a->as_bool() == b->as_bool();
            if (operation == NOT_EQUAL) return a->as_bool() != b->as_bool();
            unknownType();
        default:
            unknownType();
    }
}
