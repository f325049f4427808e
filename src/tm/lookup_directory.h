#pragma once
// The directory scan that the Usagi and CSVMap lookup databases share: every regular, not hidden
// file of the directory becomes one table description; no data row is read.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"

namespace lookupdb {

// The texts that tell the two databases apart.
struct DirectoryTexts {
    // Warning with the directory text when it is missing or no directory.
    char const* missingDirectory;
    // Thrown (as a std::string, followed by the file-system error) when the listing fails.
    char const* listingError;
};

// Makes the table description of one file, or null to skip the file. `file` is the full path;
// `tableName` is the file's name.
using TableMaker =
    std::function<std::unique_ptr<AbstractTable>(std::filesystem::path const& file, std::string const& tableName)>;

// Appends a table per usable file of `directory` to `tables` (which takes ownership), in the
// order the file system lists them. Returns false, after the warning, when the directory is
// missing or is no directory. A failed listing or entry status throws the listing-error text;
// tables appended before it stay. Any other error of the directory's own status query leaves
// as the file-system error.
bool scanDirectory(std::string const& directory, DirectoryTexts const& texts, TableMaker const& makeTable,
                   std::vector<AbstractTable*>& tables);

// Deletes every table (with its fields) and empties the list.
void deleteTables(std::vector<AbstractTable*>& tables);

}  // namespace lookupdb
