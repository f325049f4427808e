#pragma once
// A deep copy of a row in two allocations: the row, and one block holding the value pointers, a
// value in place for each column and the owned flags. Only long strings, arrays and tuples get a
// heap copy of their own. The copy reads like Row::clone's, but its values in place are not
// owned: taking ownership of one gives false (and the taker copies it), so it suits rows that
// are read rather than taken apart, such as a job's row.
#include <cstddef>

#include "db/row.h"

// The arrays of one row in a single allocation: the value pointers, a value in place for each
// column, then the owned flags. The row frees the block as its value array (the flags go with
// it); values in place are never owned and hold nothing on the heap.
struct RowBlock {
    explicit RowBlock(std::size_t n) {
        static_assert(sizeof(Value) % sizeof(Value*) == 0 && alignof(Value) <= alignof(Value*));
        std::size_t const words =
            n + n * (sizeof(Value) / sizeof(Value*)) + (n + sizeof(Value*) - 1) / sizeof(Value*);
        values = new Value*[words];
        inPlace = reinterpret_cast<Value*>(values + n);
        owned = reinterpret_cast<bool*>(inPlace + n);
    }
    Value** values;
    Value* inPlace;
    bool* owned;
};

// Room for one row that a maker fills in place: where the Row object goes, and arrays laid out as
// a RowBlock's for `columns` columns. The row made there owns neither array (whoever gave the room
// frees it); it owns the values it marks owned, which are heap values, never those in place.
struct RowRoom {
    void* row = nullptr;
    Value** values = nullptr;
    Value* inPlace = nullptr;
    bool* owned = nullptr;
    std::size_t columns = 0;
};

Row* compactClone(Row const& row, Row::ValuePool& pool = Value::valueMemoryPool);
