/*
 * Builds the Usagi and CSVMap lookup tables in their constructors. Each constructor names its
 * needed fields on the TMTable base, picks the key and result fields from the required headers,
 * and rejects a table without exactly one key field. It then loads all rows through
 * loadLookupTable, which indexes the key, caches every row until the collector signals the end,
 * and freezes the index.
 */
#include "tm/tm_lookup_tables.h"

#include <memory>

#include "db/database.h"
#include "db/row.h"
#include "drivers/table_collector.h"

namespace {

// Thrown as a plain std::string: for "source_code" it reads Field `source_code' is missing.
std::string missingField(std::string const& name) { return "Field `" + name + "' is missing"; }

// Indexes the key, opens the reader, caches every row and freezes the index.
void loadLookupTable(TMTable& table, KeyIndex const& keyIndex) {
    table.addIndex(keyIndex);
    table.tableConfigured();
    TableCollector* reader = table.getCollector();
    for (;;) {
        std::unique_ptr<Row> row;
        try {
            // Each row is owned by the unique_ptr and deleted at the end of its pass, also when
            // caching it throws; NoMoreRowsException is the only normal end of the loop.
            row.reset(reader->getRow());
        } catch (NoMoreRowsException const&) {
            break;
        }
        table.addRowToCache(row.get());
    }
    table.freezeIndices();
}

}  // namespace

TMUsagiTable::TMUsagiTable(AbstractTable const* table, Driver const* usagiDriver) : TMTable(table, usagiDriver) {
    requireField(std::string("source_code"));
    cacheField(std::string("target_concept_id"));
    for (AbstractField const* field : getRequiredHeaders()) {
        if (field->getName() == "source_code") keyIndex_.addKeyField(field);
        if (field->getName() == "target_concept_id") conceptIdField_ = field;
    }
    if (keyIndex_.getFieldCount() != 1) throw missingField("source_code");
    loadLookupTable(*this, keyIndex_);
}

TMUsagiTable::~TMUsagiTable() = default;

TMCSVMapTable::TMCSVMapTable(AbstractTable const* table, Driver const* csvMapDriver, std::string const& keyField,
                             std::string const& destinationField)
    : TMTable(table, csvMapDriver) {
    requireField(keyField);
    cacheField(destinationField);
    for (AbstractField const* field : getRequiredHeaders()) {
        if (field->getName() == keyField) keyIndex_.addKeyField(field);
        if (field->getName() == destinationField) destinationField_ = field;
    }
    // Two fields with the key name count as 2 and throw just like none at all.
    if (keyIndex_.getFieldCount() != 1) throw missingField(keyField);
    if (destinationField_ == nullptr) throw missingField(destinationField);
    loadLookupTable(*this, keyIndex_);
}

TMCSVMapTable::~TMCSVMapTable() = default;
