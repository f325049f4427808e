#pragma once
// The transform-side forms of the Usagi and CSVMap lookup tables. Each reads its whole table once,
// at construction, into a cache indexed on one key field and freezes the index, so every later
// lookup is a lock-free tree search. Built (under the transform manager's lock for its kind) on
// whichever thread first asks for the table; read by any number of rule threads afterwards.
#include <string>

#include "db/key.h"
#include "tm/tm_table.h"

class AbstractField;
class AbstractTable;
class Driver;

// A Usagi mapping: source_code to target_concept_id.
class TMUsagiTable : public TMTable {
public:
    // Reads the table through the Usagi driver. Throws the missing-field text when the table has
    // no "target_concept_id" or no "source_code"; reader errors pass on.
    TMUsagiTable(AbstractTable const* table, Driver const* usagiDriver);
    ~TMUsagiTable() override;

    KeyIndex const& getKeyIndex() const { return keyIndex_; }
    AbstractField const* getConceptIdField() const { return conceptIdField_; }

private:
    KeyIndex keyIndex_;
    AbstractField const* conceptIdField_ = nullptr;
};

// A CSVMap table: a key column to a destination column, both named by the lookup (exactly).
class TMCSVMapTable : public TMTable {
public:
    // Reads the table through the CSVMap driver. Throws the missing-field text when the table has
    // no field of either name; reader errors pass on. Key and destination may be the same field.
    TMCSVMapTable(AbstractTable const* table, Driver const* csvMapDriver, std::string const& keyField,
                  std::string const& destinationField);
    ~TMCSVMapTable() override;

    KeyIndex const& getKeyIndex() const { return keyIndex_; }
    AbstractField const* getDestinationField() const { return destinationField_; }

private:
    KeyIndex keyIndex_;
    AbstractField const* destinationField_ = nullptr;
};
