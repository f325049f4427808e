#pragma once
// How the look-up rules (CSVMap, UsagiMap, GetCDMTableId, GetCDMVisitId) write what they found: a
// value the rule does not own, either a cached row's or the rule's default, which is shared by
// every row and never written through the slot.
#include <algorithm>
#include <list>

#include "db/row.h"
#include "db/row_iterator.h"
#include "db/value.h"
#include "tm/tm_rule.h"

namespace lookup_result {

// Points `out` at the borrowed value; its field and result flag stay as they are.
inline void borrow(MappedValue& out, Value const* value) {
    TMRule::cleanMappedValue(out);
    out.value = const_cast<Value*>(value);
    out.owned = false;
}

// The borrowed value as the row's result in `field`.
inline void give(MappedValue& out, AbstractField const* field, Value const* value, bool hasResult = true) {
    borrow(out, value);
    out.field = field;
    out.hasResult = hasResult;
}

// The values of the rows that `accept` takes: the first as the row's result, the next ones as
// additional results, up to `resultSize` in all (-1: every one; below 1: one). Returns how many.
template <typename ValueOf, typename Accept>
int giveRows(MappedValue& out, std::list<MappedValue>& additional, AbstractField const* field, RowIterator rows,
             int resultSize, ValueOf&& valueOf, Accept&& accept) {
    int count = 0;
    for (; rows != RowIterator(); ++rows) {
        Value* value = valueOf(*rows);
        if (!accept(value)) continue;
        if (count == 0)
            give(out, field, value);
        else
            additional.emplace_back(field, false, value, true);
        ++count;
        if (resultSize != -1 && count >= std::max(resultSize, 1)) break;
    }
    return count;
}

}  // namespace lookup_result
