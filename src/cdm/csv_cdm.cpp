/*
 * Keeps OMOP CDM tables as one CSV file per table in the directory named by the driver's
 * connection string, each file starting with a header line of the table's field names. The
 * routines that take a table list all skip vocabulary tables. Creating a single file goes through
 * a hidden temporary file that is linked into place. Creating or truncating a whole set rewrites
 * each file to its header in place. Dropping never deletes anything: it reports the files it finds
 * and fails.
 */
#include "cdm/csv_cdm.h"

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "cdm/cdm_connection.h"
#include "db/database.h"
#include "drivers/driver.h"
#include "util/exit_guard.h"

namespace fs = std::filesystem;

namespace {

// The connection string is used as a plain directory path, and each table file is that directory
// joined with the table name.
fs::path targetDirectory(Driver const* driver) { return fs::path(driver->getDatabase().getConnectionString()); }

// The table's file with its header line alone.
bool csv_cdm_headerLine(fs::path const& path, CDM_Table const& table) {
    // Truncates an existing file or creates a new one; returns false when it cannot be opened, or
    // when the write or close fails.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return false;
    out << csv_cdm_headerText(table);
    out.close();
    return !out.fail();
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// Joins field names with commas and ends with a newline, e.g. fields id and name give "id,name\n";
// names are not quoted, and a table without fields yields just "\n".
std::string csv_cdm_headerText(CDM_Table const& table) {
    std::string line;
    for (auto const& field : table.fields) {
        if (!line.empty()) line += ",";
        line += field.name;
    }
    line += "\n";
    return line;
}

void csv_cdm_createTableFile(fs::path const& path, CDM_Table const& table) {
    std::error_code ec;
    // symlink_status counts even a dangling symlink as present, so an existing name is left
    // untouched; a status that cannot be read counts as absent.
    if (fs::exists(fs::symlink_status(path, ec))) return;
    auto const failed = [&path](int err) {
        return "CSVTable: Cannot create `" + path.string() + "' with the header of the CDM table: " + errnoText(err);
    };
    // The header is written under a name of its own and linked to the table's name, which fails
    // when that name has meanwhile been taken: no one ever sees the file without its header.
    static std::atomic<unsigned> made{0};
    // The pid plus a per-process counter keep temporary names distinct between processes and
    // between calls in one process, and the leading dot hides them.
    fs::path const temporary =
        path.parent_path() / ("." + path.filename().string() + ".new." + std::to_string(::getpid()) + "." +
                              std::to_string(made.fetch_add(1, std::memory_order_relaxed)));
    // Registered before open so that an exit during the write still removes the file.
    Morvane::exitguard::addTemporary(temporary);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        int const err = errno;
        Morvane::exitguard::forgetTemporary(temporary);
        throw failed(err);
    }
    std::string const header = csv_cdm_headerText(table);
    int err = 0;
    // Writes until the whole header is out, retrying on EINTR and resuming after partial writes;
    // the first error stops it.
    for (std::size_t done = 0; done < header.size() && err == 0;) {
        ssize_t n = ::write(fd, header.data() + done, header.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    // EEXIST means another writer placed the file first, which is accepted as success because that
    // file already carries its own header.
    if (err == 0 && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
    ::unlink(temporary.c_str());
    Morvane::exitguard::forgetTemporary(temporary);
    if (err != 0) throw failed(err);
}

// Returns true as soon as any non-vocabulary table file exists.
bool csv_cdm_tablesExist(Driver const* driver, CDMTables const& tables) {
    if (driver == nullptr) return false;
    fs::path dir = targetDirectory(driver);
    for (auto const& table : tables.getTables()) {
        if (table.isVocabulary) continue;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(dir / table.name, ec))) return true;
    }
    return false;
}

bool csv_cdm_dropTables(Driver const* driver, CDMTables const& tables) {
    if (driver == nullptr) return false;
    fs::path dir = targetDirectory(driver);
    std::string present;
    for (auto const& table : tables.getTables()) {
        if (table.isVocabulary) continue;
        std::error_code ec;
        // Builds a comma-separated list of the files present, e.g. "person, death".
        if (fs::exists(fs::symlink_status(dir / table.name, ec))) present += (present.empty() ? "" : ", ") + table.name;
    }
    if (auto* log = etllog::raw())
        log->error("The CSV target `{}' already holds OMOP CDM table files ({}), and `create omop cdm: always' does "
                   "not remove files. Remove these files, or use `create omop cdm: once' to keep them (with `clean "
                   "omop data: true' to empty them first)",
                   dir.string(), present);
    // Always fails, so the caller stops rather than overwriting existing files.
    return false;
}

bool csv_cdm_createTables(Driver const* driver, CDMTables const& tables) {
    if (driver == nullptr) return false;
    fs::path dir = targetDirectory(driver);
    bool ok = true;
    auto* log = etllog::raw();
    for (auto const& table : tables.getTables()) {
        if (table.isVocabulary) continue;
        // A failing table does not stop the loop; the result is false if any table failed.
        if (csv_cdm_headerLine(dir / table.name, table)) {
            if (log) log->debug("Created CSV CDM table file with canonical header: {}", table.name);
        } else {
            if (log) log->error("Failed to create CSV CDM table file {}", table.name);
            ok = false;
        }
    }
    return ok;
}

bool csv_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                            CleanRefusal* refusal) {
    if (driver == nullptr) return false;
    fs::path dir = targetDirectory(driver);
    bool ok = true;
    auto* log = etllog::raw();
    for (auto const& table : tables.getTables()) {
        // Only the tables the configuration will load are reset.
        if (table.isVocabulary || !config.shouldTableLoad(table.name)) continue;
        if (csv_cdm_headerLine(dir / table.name, table)) {
            if (log) log->info("Truncated CSV CDM table (reset to header): {}", table.name);
        } else {
            if (log) log->error("Failed to reset CSV CDM table file {}", table.name);
            // Records only the first failure, because ok is already false for later ones.
            if (ok && refusal != nullptr) *refusal = {table.name, "its file could not be written"};
            ok = false;
        }
    }
    return ok;
}
