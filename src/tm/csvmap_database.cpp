#include "tm/csvmap_database.h"

#include <fstream>
#include <string>
#include <vector>

#include "app/etllog.h"
#include "tm/lookup_directory.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_table_impl.h"

namespace {

constexpr lookupdb::DirectoryTexts kTexts{
    "CSVMap directory `{}' does not exist; no CSVMap files loaded",
    "When attempting to load CSVMap files the following error occurred: ",
};

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"'; }

// The column names of a header line: split at every comma (quotes do not protect one; a quoted
// name holding a comma gives two names), each piece stripped of the trim set at both ends, empty
// pieces dropped. Duplicate names stay.
std::vector<std::string> headerColumns(std::string const& line) {
    std::vector<std::string> columns;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        std::size_t end = comma == std::string::npos ? line.size() : comma;
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && isTrimmed(line[first])) ++first;
        while (last > first && isTrimmed(line[last - 1])) --last;
        if (last > first) columns.emplace_back(line, first, last - first);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return columns;
}

// The table of one file from its first line, or null (after a warning) when the file cannot be
// opened or holds nothing at all. An empty first line gives a table without fields.
std::unique_ptr<AbstractTable> readHeaderTable(std::filesystem::path const& file, std::string const& tableName) {
    std::string line;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in.is_open()) {
            if (auto* log = etllog::raw()) log->warn("Could not open CSV file: {}", file.string());
            return nullptr;
        }
        if (!std::getline(in, line)) {
            if (auto* log = etllog::raw()) log->warn("Could not read header from CSV file: {}", file.string());
            return nullptr;
        }
    }
    auto table = std::make_unique<TMTableImpl>(tableName);
    for (std::string& column : headerColumns(line))
        table->addAbstractField(new TMFieldImpl(std::move(column), ValueType::String, table.get()));
    return table;
}

}  // namespace

CSVMapDatabase::CSVMapDatabase() {
    name_ = "CSVMap";
    driver_ = "csv";
}

CSVMapDatabase::~CSVMapDatabase() { cleanAbstractTablesList(); }

CSVMapDatabase& CSVMapDatabase::operator=(char const* directory) {
    if (directory == nullptr) return *this;
    connectionString_ = directory;
    cleanAbstractTablesList();
    if (!lookupdb::scanDirectory(connectionString_, kTexts, readHeaderTable, abstractTables_)) return *this;
    if (!abstractTables_.empty()) configured_ = true;
    return *this;
}

void CSVMapDatabase::cleanAbstractTablesList() { lookupdb::deleteTables(abstractTables_); }
