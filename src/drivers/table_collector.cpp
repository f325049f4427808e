#include "drivers/table_collector.h"

MemoryPool<InsertData, 32768> InsertData::idMemoryPool;

TableCollector::TableCollector(std::vector<AbstractField const*> const& fields_) : fields(fields_) {}

TableCollector::~TableCollector() = default;
