#pragma once
// The comparison of two values under one of six operators, shared by the ordering rules, Equal
// and the selector's comparison mode.
#include "db/value.h"

// The numbering is the index of the comparer table.
enum OperationType : int {
    LESS_THAN = 0,
    EQUAL = 1,
    GREATER_THAN = 2,
    LESS_THAN_OR_EQUAL = 3,
    NOT_EQUAL = 4,
    GREATER_THAN_OR_EQUAL = 5,
};

class Boolean {
public:
    // Whether `a` stands in the relation `operation` to `b`. A null on either side (or a missing
    // value) decides by itself: EQUAL only when both are null, NOT_EQUAL unless both are, the
    // orderings never. Otherwise `type` says how the two are compared: STRING byte-wise as
    // unsigned bytes with the shorter prefix first, INTEGER and DATE as signed 64-bit numbers,
    // FLOAT as doubles (a NaN satisfies only NOT_EQUAL), BOOLEAN only for EQUAL and NOT_EQUAL.
    // Throws RuntimeMapError "Input had unknown type" for any other type, for an ordering of
    // booleans, and for a STRING comparison of a value that holds no text.
    static bool performComparison(OperationType operation, ValueType type, Value const* a, Value const* b);
};
