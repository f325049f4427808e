#include "tm/lookup_directory.h"

#include <system_error>

#include "app/etllog.h"

namespace fs = std::filesystem;

namespace lookupdb {

bool scanDirectory(std::string const& directory, DirectoryTexts const& texts, TableMaker const& makeTable,
                   std::vector<AbstractTable*>& tables) {
    // Follows symbolic links; a missing path is no error here, any other failure is.
    fs::file_status status = fs::status(fs::path(directory));
    if (!fs::is_directory(status)) {
        if (auto* log = etllog::raw()) log->warn(fmt::runtime(texts.missingDirectory), directory);
        return false;
    }
    try {
        for (fs::directory_entry const& entry : fs::directory_iterator(fs::path(directory))) {
            // The table name is always the entry's own file name: one plain path component (a
            // directory listing never yields '/' or NUL, and hidden names, "." and ".." are
            // skipped), so the CSV driver's join stays inside the directory even when the
            // directory text lacks its closing '/'.
            std::string name = entry.path().filename().string();
            if (name.empty() || name.front() == '.') continue;
            // status() follows links: a link to a regular file counts, a dangling one does not.
            if (!fs::is_regular_file(entry.status())) continue;
            std::unique_ptr<AbstractTable> table = makeTable(entry.path(), name);
            if (!table) continue;
            tables.push_back(table.get());
            table.release();
        }
    } catch (fs::filesystem_error const& e) {
        throw std::string(texts.listingError) + e.what();
    }
    return true;
}

void deleteTables(std::vector<AbstractTable*>& tables) {
    for (AbstractTable* table : tables) delete table;
    tables.clear();
}

}  // namespace lookupdb
