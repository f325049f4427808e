#pragma once
// A deep copy of a row in two allocations: the row, and one block holding the value pointers, a
// value in place for each column and the owned flags. Only long strings, arrays and tuples get a
// heap copy of their own. The copy reads like Row::clone's, but its values in place are not
// owned: taking ownership of one gives false (and the taker copies it), so it suits rows that
// are read rather than taken apart, such as a job's row.
#include "db/row.h"

Row* compactClone(Row const& row, Row::ValuePool& pool = Value::valueMemoryPool);
