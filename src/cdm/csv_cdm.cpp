#include "cdm/csv_cdm.h"

#include <filesystem>
#include <fstream>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "db/database.h"
#include "drivers/driver.h"

namespace fs = std::filesystem;

namespace {

fs::path targetDirectory(Driver const* driver) { return fs::path(driver->getDatabase().getConnectionString()); }

// The table's file with its header line alone.
bool csv_cdm_headerLine(fs::path const& path, CDM_Table const& table) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return false;
    std::string line;
    for (auto const& field : table.fields) {
        if (!line.empty()) line += ",";
        line += field.name;
    }
    line += "\n";
    out << line;
    out.close();
    return !out.fail();
}

}  // namespace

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
        if (fs::exists(fs::symlink_status(dir / table.name, ec))) present += (present.empty() ? "" : ", ") + table.name;
    }
    if (auto* log = etllog::raw())
        log->error("The CSV target `{}' already holds OMOP CDM table files ({}), and `create omop cdm: always' does "
                   "not remove files. Remove these files, or use `create omop cdm: once' to keep them (with `clean "
                   "omop data: true' to empty them first)",
                   dir.string(), present);
    return false;
}

bool csv_cdm_createTables(Driver const* driver, CDMTables const& tables) {
    if (driver == nullptr) return false;
    fs::path dir = targetDirectory(driver);
    bool ok = true;
    auto* log = etllog::raw();
    for (auto const& table : tables.getTables()) {
        if (table.isVocabulary) continue;
        if (csv_cdm_headerLine(dir / table.name, table)) {
            if (log) log->debug("Created CSV CDM table file with canonical header: {}", table.name);
        } else {
            if (log) log->error("Failed to create CSV CDM table file {}", table.name);
            ok = false;
        }
    }
    return ok;
}

bool csv_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config) {
    if (driver == nullptr) return false;
    fs::path dir = targetDirectory(driver);
    bool ok = true;
    auto* log = etllog::raw();
    for (auto const& table : tables.getTables()) {
        if (table.isVocabulary || !config.shouldTableLoad(table.name)) continue;
        if (csv_cdm_headerLine(dir / table.name, table)) {
            if (log) log->info("Truncated CSV CDM table (reset to header): {}", table.name);
        } else {
            if (log) log->error("Failed to reset CSV CDM table file {}", table.name);
            ok = false;
        }
    }
    return ok;
}
