/*
 * Carries out the CDM schema operations against SQL Server. Each exported sqlserver_cdm_ function
 * gets a connection from the driver through cdmConnectionOf, returns false when there is none, and
 * otherwise hands the connection to a helper in the anonymous namespace. Creating, dropping and
 * key removal go through the shared cdmddl routines, shaped by the kSqlServer description. The
 * other helpers send SQL Server statements directly: INFORMATION_SCHEMA and sys.foreign_keys
 * lookups, DROP CONSTRAINT, TRUNCATE TABLE and ALTER COLUMN. Foreign keys are always addressed by
 * the name foreignKeyName gives, so a key dropped here is found again under that name when it is
 * re-added or checked.
 */
#include "cdm/sqlserver_cdm.h"

#include <soci/soci.h>

#include "app/automation_configuration.h"
#include "cdm/cdm_ddl_runs.h"
#include "drivers/sql_dialect.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/utf8_text.h"

using cdmddl::foreignKeyName;
using cdmddl::isVocabularyKey;
using cdmddl::log;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// The statement fails when the key is absent, so every caller either swallows that error or guards
// the drop with IF OBJECT_ID.
std::string dropKey(CDM_Constraint const& fk) {
    return "ALTER TABLE " + fk.table + " DROP CONSTRAINT " + foreignKeyName(fk);
}

// SQL Server names an index within its table, so DROP INDEX needs the ON clause.
std::string dropIndex(CDM_Index const& index) { return "DROP INDEX " + index.name + " ON " + index.table; }

// A positional description that cdmddl's shared routines read: quote character, type-name
// function, key and index drop builders, a primary-key drop for the constraint named xpk_<table>,
// and the message logged when a drop fails.
cdmddl::DdlDialect const kSqlServer{
    '"',
    sqlserver_cdm_typeName,
    false,
    dropKey,
    dropIndex,
    [](CDM_Table const& table) { return "ALTER TABLE " + table.name + " DROP CONSTRAINT xpk_" + table.name; },
    "Error dropping constraint",
    "",
};

// Adds a column that the definitions have and the table lacks. Database errors pass to the caller.
bool ensureColumnExists(CdmConnection& c, CDMTables const& tables, std::string const& t, std::string const& col) {
    // Names are bound, not spliced. Any count above zero means the column exists.
    long long n = c.queryInteger(
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = :t AND COLUMN_NAME = :c", {t, col});
    if (n > 0) return true;
    CDM_Field const* field = cdmddl::definedColumn(tables, t, col);
    // A column that the definitions do not have cannot be typed, so false tells the caller to skip
    // the key or index that needs it.
    if (field == nullptr) return false;
    log(warn, "Column {}.{} missing — adding it now", t, col);
    // The column is added as NULL so that the table's existing rows need no value for it.
    c.execute("ALTER TABLE " + t + " ADD " + col + " " + sqlserver_cdm_typeName(field->type) + " NULL");
    return true;
}

bool createTables(CdmConnection& c, CDMTables const& tables) {
    return cdmddl::createTables(c, tables, kSqlServer, "Error when creating OMOP CDM tables via SQL Server");
}

bool removeConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    return cdmddl::removeConstraints(c, tables, skipVocabulary, kSqlServer);
}

bool dropTables(CdmConnection& c, CDMTables const& tables) { return cdmddl::dropTables(c, tables, kSqlServer); }

bool tablesExist(CdmConnection& c, CDMTables const& tables) {
    try {
        for (auto const& table : tables.getTables()) {
            // The table name is placed inside the literal, one query per table.
            long long found = c.queryInteger(
                "SELECT CASE WHEN EXISTS (SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = '" + table.name +
                "') THEN 1 ELSE 0 END");
            // The first missing table ends the check. An empty table list gives true, and any
            // query error gives false, just as a missing table does.
            if (found == 0) return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// The clean in one transaction, as TRUNCATE TABLE and ALTER TABLE can be undone here: the foreign keys
// of the data tables go (a key already gone is passed over, so that no statement fails for it), then
// each table to load is emptied. A table the server will not empty (a key of a site's own table
// refers to it, a lock cannot be had in time) undoes the whole clean.
bool truncateTables(CdmConnection& c, CDMTables const& tables, AutomationConfiguration const& config,
                    CleanRefusal* refusal) {
    // Every non-vocabulary key is queued before any TRUNCATE, because SQL Server refuses to
    // truncate a table that a foreign key refers to. The IF OBJECT_ID guard lets an
    // already-dropped key pass without failing the transaction.
    std::vector<cdmddl::CleanStep> steps;
    for (auto const& fk : tables.getConstraints())
        if (!isVocabularyKey(tables, fk))
            steps.push_back({fk.table,
                             "IF OBJECT_ID(N'" + foreignKeyName(fk) + "', N'F') IS NOT NULL " + dropKey(fk), false});
    // Only data tables that the configuration will load are emptied. Vocabulary tables and skipped
    // tables keep their rows.
    for (auto const& table : tables.getTables())
        if (!table.isVocabulary && config.shouldTableLoad(table.name))
            steps.push_back({table.name, "TRUNCATE TABLE " + table.name, true});
    return cdmddl::cleanInOneTransaction(c, steps, refusal);
}

bool truncateVocabTables(CdmConnection& c, CDMTables const& tables) {
    // Vocabulary keys go first so that TRUNCATE is not refused. A drop error is ignored, since the
    // key may already be gone.
    for (auto const& fk : tables.getConstraints()) {
        if (!isVocabularyKey(tables, fk)) continue;
        try {
            c.execute(dropKey(fk));
        } catch (soci::soci_error const&) {
        }
    }
    // This runs outside any transaction: the first table that cannot be emptied stops the loop,
    // and tables already emptied stay empty.
    try {
        for (auto const& table : tables.getTables())
            if (table.isVocabulary) c.execute("TRUNCATE TABLE " + table.name);
    } catch (soci::soci_error const& e) {
        log(err, "Error when truncating vocabulary tables: {}", Morvane::errorText(e));
        return false;
    }
    return true;
}

// Each key is dropped before it is added so that an existing key does not make the ADD fail. A key
// that still cannot be added is only a warning, so the result is always true.
bool addConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    for (auto const& fk : tables.getConstraints()) {
        if (skipVocabulary && isVocabularyKey(tables, fk)) continue;
        try {
            c.execute(dropKey(fk));
        } catch (soci::soci_error const&) {
        }
        try {
            c.execute(cdmddl::addForeignKey(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not add constraint fpk_{}_{}: {}", fk.table, fk.column, Morvane::errorText(e));
        }
    }
    return true;
}

// Only keys found by name in sys.foreign_keys are dropped and shown as the current state. A failed
// lookup counts as no key, so that key is skipped.
bool removeVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    for (auto const& fk : tables.getConstraints()) {
        if (!isVocabularyKey(tables, fk)) continue;
        std::string name = foreignKeyName(fk);
        long long count = 0;
        try {
            count = c.queryInteger("SELECT COUNT(*) FROM sys.foreign_keys WHERE name = :n", {name});
        } catch (soci::soci_error const&) {
            count = 0;
        }
        if (count == 0) continue;
        manager.setCurrentState("Dropping Constraint", name, nullptr);
        try {
            c.execute(dropKey(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not remove vocab constraint fpk_{}_{}: {}", fk.table, fk.column, Morvane::errorText(e));
        }
    }
    // The state is cleared even when nothing was dropped, so no stale constraint name stays on
    // display.
    manager.clearCurrentState();
    return true;
}

bool addVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyKey(tables, manager, "Adding Constraint", "Could not add vocab constraint",
                                     [&](CDM_Constraint const& fk) {
                                         // A referring column missing from the table is added
                                         // first. When the definitions lack it too, the key is
                                         // skipped without a warning.
                                         if (ensureColumnExists(c, tables, fk.table, fk.column))
                                             c.execute(cdmddl::addForeignKey(fk));
                                     });
}

bool removeVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyIndex(tables, manager, "Dropping Index", "Could not drop vocab index",
                                       [&c](CDM_Index const& index) { c.execute(dropIndex(index)); });
}

bool addVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    return cdmddl::eachVocabularyIndex(tables, manager, "Adding Index", "Could not create vocab index",
                                       [&](CDM_Index const& index) {
                                           // The same column check as for keys: an index is
                                           // created only on a column that exists or could be
                                           // added.
                                           if (ensureColumnExists(c, tables, index.table, index.column))
                                               c.execute(cdmddl::createIndex(index));
                                       });
}

bool ensureColumnWidths(CdmConnection& c, CDMWidthMap const& widths) {
    // Example: a varchar(50) column guaranteed 255 is altered to varchar(255) NULL. A varchar(300)
    // column with the same guarantee is left as it is.
    return cdmddl::eachGuaranteedWidth(widths, [&c](std::string const& table, std::string const& field, int width) {
        std::string type;
        long long length = 0;
        c.queryTextAndInteger(
            "SELECT DATA_TYPE, COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) FROM INFORMATION_SCHEMA.COLUMNS WHERE "
            "TABLE_NAME = :t AND COLUMN_NAME = :c",
            {table, field}, type, length);
        // Only character types have a length to widen. Any other type is logged and left alone.
        if (type != "varchar" && type != "char" && type != "nvarchar" && type != "nchar") {
            log(warn, "guarantee_length: {}.{} is not a varchar type ({}), skipping", table, field,
                Morvane::shownText(type));
            return;
        }
        // A (MAX) column reports -1: it already holds any width.
        if (length < 0) return;
        // Widening only: a column already at least `width` long is never narrowed.
        if (length < width) {
            log(info, "Widening {}.{} from {}({}) to {}({})", table, field, type, length, type, width);
            // Names from the mapping document: quoted for the dialect.
            c.execute("ALTER TABLE " + sqldialect::quoteIdentifier(sqldialect::Dialect::SqlServer, table) +
                      " ALTER COLUMN " + sqldialect::quoteIdentifier(sqldialect::Dialect::SqlServer, field) + " " +
                      type + "(" + std::to_string(width) + ") NULL");
        }
    });
}

}  // namespace

// Kept separate from typeName so that callers can ask for a sized varchar directly.
std::string sqlserver_cdm_varchar(int n) { return cdmddl::varchar(n); }

std::string sqlserver_cdm_typeName(CDM_TYPE type) {
    switch (type) {
        // CDM types with a fixed SQL Server type. Every other value falls through to the varchar
        // check below.
        case CDM_INTEGER: return "integer";
        case CDM_NUMERIC: return "FLOAT";
        case CDM_BIGINT: return "bigint";
        case CDM_DATE: return "DATE";
        case CDM_TIMESTAMP: return "DATETIME2";
        case CDM_TEXT: return "VARCHAR(MAX)";
        default: break;
    }
    // A type with no varchar length gives an empty name, which callers see as a type outside the
    // CDM types.
    int n = cdmddl::varcharLength(type);
    return n > 0 ? sqlserver_cdm_varchar(n) : std::string();
}

// The macro expands to statements ending in return, so it must make up the whole body of the
// function that uses it. The `driver` parameter must be in scope.
#define SQLSERVER_WITH_CONNECTION(body)             \
    auto connection = cdmConnectionOf(driver);      \
    if (!connection) return false;                  \
    return body

bool sqlserver_cdm_createTables(Driver const* driver, CDMTables const& tables) {
    SQLSERVER_WITH_CONNECTION(createTables(*connection, tables));
}
bool sqlserver_cdm_dropTables(Driver const* driver, CDMTables const& tables) {
    SQLSERVER_WITH_CONNECTION(dropTables(*connection, tables));
}
bool sqlserver_cdm_tablesExist(Driver const* driver, CDMTables const& tables) {
    SQLSERVER_WITH_CONNECTION(tablesExist(*connection, tables));
}
bool sqlserver_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                                  CleanRefusal* refusal) {
    SQLSERVER_WITH_CONNECTION(truncateTables(*connection, tables, config, refusal));
}
bool sqlserver_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables) {
    SQLSERVER_WITH_CONNECTION(truncateVocabTables(*connection, tables));
}
bool sqlserver_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    SQLSERVER_WITH_CONNECTION(removeConstraints(*connection, tables, skipVocabulary));
}
bool sqlserver_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    SQLSERVER_WITH_CONNECTION(addConstraints(*connection, tables, skipVocabulary));
}
bool sqlserver_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    SQLSERVER_WITH_CONNECTION(removeVocabConstraints(*connection, tables, manager));
}
bool sqlserver_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    SQLSERVER_WITH_CONNECTION(addVocabConstraints(*connection, tables, manager));
}
bool sqlserver_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    SQLSERVER_WITH_CONNECTION(removeVocabIndexes(*connection, tables, manager));
}
bool sqlserver_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    SQLSERVER_WITH_CONNECTION(addVocabIndexes(*connection, tables, manager));
}
bool sqlserver_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return false;
    // An empty map succeeds without a query, but only once a connection exists, so a missing
    // connection still gives false.
    if (widths.empty()) return true;
    return ensureColumnWidths(*connection, widths);
}
