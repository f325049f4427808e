#include "tm/usagi_database.h"

#include "tm/lookup_directory.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_table_impl.h"

namespace {

constexpr lookupdb::DirectoryTexts kTexts{
    "Usagi directory `{}' does not exist; no Usagi mapping files loaded",
    "When attempting to load Usagi mapping files the following error occurred: ",
};

}  // namespace

UsagiDatabase::UsagiDatabase() {
    name_ = "Usagi";
    driver_ = "csv";
}

UsagiDatabase::~UsagiDatabase() { cleanAbstractTablesList(); }

UsagiDatabase& UsagiDatabase::operator=(char const* directory) {
    if (directory == nullptr) return *this;
    connectionString_ = directory;
    cleanAbstractTablesList();
    // Every Usagi file has the same two columns, whatever it holds; a file without them is only
    // noticed when a rule's lookup table reads it.
    auto makeTable = [](std::filesystem::path const&, std::string const& tableName) {
        auto table = std::make_unique<TMTableImpl>(tableName);
        table->addAbstractField(new TMFieldImpl("source_code", ValueType::String, table.get()));
        table->addAbstractField(new TMFieldImpl("target_concept_id", ValueType::Integer, table.get()));
        return std::unique_ptr<AbstractTable>(std::move(table));
    };
    if (!lookupdb::scanDirectory(connectionString_, kTexts, makeTable, abstractTables_)) return *this;
    if (!abstractTables_.empty()) configured_ = true;
    return *this;
}

void UsagiDatabase::cleanAbstractTablesList() { lookupdb::deleteTables(abstractTables_); }
