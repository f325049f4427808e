#include "cdm/mariadb_cdm.h"

#include <soci/soci.h>

#include "app/automation_configuration.h"
#include "cdm/cdm_ddl_runs.h"
#include "drivers/sql_dialect.h"
#include "threads/thread_manager.h"

using cdmddl::foreignKeyName;
using cdmddl::isVocabularyKey;
using cdmddl::log;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

constexpr char const* kChecksOff = "SET FOREIGN_KEY_CHECKS = 0";
constexpr char const* kChecksOn = "SET FOREIGN_KEY_CHECKS = 1";

std::string typeText(CDM_TYPE type) {
    switch (type) {
        case CDM_INTEGER: return "integer";
        case CDM_NUMERIC: return "NUMERIC(50,20)";
        case CDM_BIGINT: return "bigint";
        case CDM_DATE: return "DATE";
        case CDM_TIMESTAMP: return "DATETIME";
        case CDM_TEXT: return "TEXT";
        default: break;
    }
    int n = cdmddl::varcharLength(type);
    return n > 0 ? mariadb_cdm_varchar(n) : std::string();
}

void checksBackOn(CdmConnection& c) {
    try {
        c.execute(kChecksOn);
    } catch (soci::soci_error const&) {
    }
}

std::string dropKey(CDM_Constraint const& fk) {
    return "ALTER TABLE " + fk.table + " DROP FOREIGN KEY " + foreignKeyName(fk);
}

std::string dropIndex(CDM_Index const& index) { return "DROP INDEX " + index.name + " ON " + index.table; }

// A name marked quoted is a reserved word here too ("offset" since MariaDB 10.6): backticks.
// The tables hold any text whatever the server's default character set (often latin1, which has
// no room for a concept name in Chinese).
cdmddl::DdlDialect const kMariaDb{
    '`',
    typeText,
    false,
    dropKey,
    dropIndex,
    [](CDM_Table const& table) { return "ALTER TABLE " + table.name + " DROP PRIMARY KEY"; },
    "Error dropping primary key",
    " DEFAULT CHARACTER SET utf8mb4",
};

bool createTables(CdmConnection& c, CDMTables const& tables) {
    return cdmddl::createTables(c, tables, kMariaDb, "Error when creating OMOP CDM v5.4");
}

bool removeConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    return cdmddl::removeConstraints(c, tables, skipVocabulary, kMariaDb);
}

bool dropTables(CdmConnection& c, CDMTables const& tables) { return cdmddl::dropTables(c, tables, kMariaDb); }

bool tablesExist(CdmConnection& c, CDMTables const& tables) {
    for (auto const& table : tables.getTables()) {
        long long n = c.queryInteger(
            "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = '" +
            table.name + "'");
        if (n == 0) return false;
    }
    return true;
}

bool truncateTables(CdmConnection& c, CDMTables const& tables, AutomationConfiguration const& config) {
    try {
        c.execute(kChecksOff);
        for (auto const& table : tables.getTables()) {
            if (!config.shouldTableLoad(table.name)) continue;
            if (tables.getTable(table.name).isVocabulary) continue;
            try {
                c.execute("TRUNCATE TABLE " + table.name);
            } catch (soci::soci_error const& e) {
                log(err, "Error when truncating table {}: {}", table.name, e.what());
                checksBackOn(c);
                return false;
            }
        }
        c.execute(kChecksOn);
    } catch (soci::soci_error const& e) {
        log(err, "Error during MariaDB truncate: {}", e.what());
        checksBackOn(c);
        return false;
    }
    return true;
}

bool truncateVocabTables(CdmConnection& c, CDMTables const& tables) {
    try {
        c.execute(kChecksOff);
        for (auto const& table : tables.getTables())
            if (table.isVocabulary) c.execute("TRUNCATE TABLE " + table.name);
        c.execute(kChecksOn);
    } catch (soci::soci_error const& e) {
        log(err, "Error when truncating vocabulary tables: {}", e.what());
        checksBackOn(c);
        return false;
    }
    return true;
}

bool addConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    for (auto const& fk : tables.getConstraints()) {
        if (skipVocabulary && isVocabularyKey(tables, fk)) continue;
        std::string name = foreignKeyName(fk);
        try {
            long long n = c.queryInteger(
                "SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
                "TABLE_NAME = :t AND CONSTRAINT_NAME = :n AND CONSTRAINT_TYPE = 'FOREIGN KEY'",
                {fk.table, name});
            if (n > 0) c.execute(dropKey(fk));
            c.execute(cdmddl::addForeignKey(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not add constraint fpk_{}_{}: {}", fk.table, fk.column, e.what());
        }
    }
    return true;
}

bool removeVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyKey(tables, manager, "Dropping Constraint", "Could not remove vocab constraint",
                                     [&c](CDM_Constraint const& fk) { c.execute(dropKey(fk)); });
}

bool addVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyKey(tables, manager, "Adding Constraint", "Could not add vocab constraint",
                                     [&c](CDM_Constraint const& fk) { c.execute(cdmddl::addForeignKey(fk)); });
}

bool removeVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyIndex(tables, manager, "Dropping Index", "Could not drop vocab index",
                                       [&c](CDM_Index const& index) { c.execute(dropIndex(index)); });
}

bool addVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyIndex(tables, manager, "Adding Index", "Could not create vocab index",
                                       [&c](CDM_Index const& index) { c.execute(cdmddl::createIndex(index)); });
}

bool ensureColumnWidths(CdmConnection& c, CDMWidthMap const& widths) {
    return cdmddl::eachGuaranteedWidth(widths, [&c](std::string const& table, std::string const& field, int width) {
        std::string type;
        long long length = 0;
        c.queryTextAndInteger(
            "SELECT DATA_TYPE, COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) FROM information_schema.columns WHERE "
            "table_schema = DATABASE() AND table_name = :t AND column_name = :c",
            {table, field}, type, length);
        if (type != "varchar" && type != "char") {
            log(warn, "guarantee_length: {}.{} is not a varchar type ({}), skipping", table, field, type);
            return;
        }
        if (length < width) {
            log(info, "Widening {}.{} from varchar({}) to varchar({})", table, field, length, width);
            // Names from the mapping document: quoted for the dialect.
            c.execute("ALTER TABLE " + sqldialect::quoteIdentifier(sqldialect::Dialect::MySQL, table) +
                      " MODIFY COLUMN " + sqldialect::quoteIdentifier(sqldialect::Dialect::MySQL, field) + " VARCHAR(" +
                      std::to_string(width) + ") NULL");
        }
    });
}

}  // namespace

std::string mariadb_cdm_varchar(int n) { return cdmddl::varchar(n); }

#define MARIADB_WITH_CONNECTION(body)               \
    auto connection = cdmConnectionOf(driver);      \
    if (!connection) return false;                  \
    return body

bool mariadb_cdm_createTables(Driver const* driver, CDMTables const& tables) {
    MARIADB_WITH_CONNECTION(createTables(*connection, tables));
}
bool mariadb_cdm_dropTables(Driver const* driver, CDMTables const& tables) {
    MARIADB_WITH_CONNECTION(dropTables(*connection, tables));
}
bool mariadb_cdm_tablesExist(Driver const* driver, CDMTables const& tables) {
    MARIADB_WITH_CONNECTION(tablesExist(*connection, tables));
}
bool mariadb_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config) {
    MARIADB_WITH_CONNECTION(truncateTables(*connection, tables, config));
}
bool mariadb_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables) {
    MARIADB_WITH_CONNECTION(truncateVocabTables(*connection, tables));
}
bool mariadb_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    MARIADB_WITH_CONNECTION(removeConstraints(*connection, tables, skipVocabulary));
}
bool mariadb_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    MARIADB_WITH_CONNECTION(addConstraints(*connection, tables, skipVocabulary));
}
bool mariadb_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    MARIADB_WITH_CONNECTION(removeVocabConstraints(*connection, tables, manager));
}
bool mariadb_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    MARIADB_WITH_CONNECTION(addVocabConstraints(*connection, tables, manager));
}
bool mariadb_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    MARIADB_WITH_CONNECTION(removeVocabIndexes(*connection, tables, manager));
}
bool mariadb_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    MARIADB_WITH_CONNECTION(addVocabIndexes(*connection, tables, manager));
}
bool mariadb_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return false;
    if (widths.empty()) return true;
    return ensureColumnWidths(*connection, widths);
}
