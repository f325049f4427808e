/*
 * Defines the static pool for pending row-write records and the base TableCollector defaults,
 * which cannot build rows in caller-given room.
 */
#include "drivers/table_collector.h"

#include <stdexcept>

MemoryPool<InsertData, 32768> InsertData::idMemoryPool;

TableCollector::TableCollector(std::vector<AbstractField const*> const& fields_) : fields(fields_) {}

TableCollector::~TableCollector() = default;

// The base class reports rowRoomColumns() as 0, so a collector that makes rows in given room must
// override both functions.
Row* TableCollector::getRowInto(RowRoom const&) {
    throw std::logic_error("this table cannot make its rows in given room");
}
