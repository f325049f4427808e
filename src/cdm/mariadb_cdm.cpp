#include "cdm/mariadb_cdm.h"

#include <soci/soci.h>

#include "app/automation_configuration.h"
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

bool onVocabularyTable(CDMTables const& tables, CDM_Index const& index, bool& vocabulary) {
    try {
        vocabulary = tables.getTable(index.table).isVocabulary;
        return true;
    } catch (NoSuchTable const&) {
        return false;
    }
}

bool createTables(CdmConnection& c, CDMTables const& tables) {
    try {
        for (auto const& table : tables.getTables()) {
            std::string columns;
            for (auto const& field : table.fields) {
                if (!columns.empty()) columns += ", ";
                // A name marked quoted is a reserved word here too ("offset" since MariaDB 10.6):
                // without the backticks the table cannot be created.
                columns += (field.quoted ? "`" + field.name + "`" : field.name) + " " + typeText(field.type) + " " + (field.nullable ? "NULL" : "NOT NULL");
            }
            c.execute("CREATE TABLE " + table.name + " (" + columns + ")");
            if (table.hasPrimaryKey)
                c.execute("ALTER TABLE " + table.name + " ADD CONSTRAINT xpk_" + table.name + " PRIMARY KEY (" +
                          table.name + "_id)");
        }
        for (auto const& index : tables.getIndices())
            c.execute("CREATE INDEX " + index.name + " ON " + index.table + " (" + index.column + " ASC)");
    } catch (soci::soci_error const& e) {
        log(err, "Error when creating OMOP CDM v5.4: {}", e.what());
        return false;
    }
    return true;
}

bool removeConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    for (auto const& fk : tables.getConstraints()) {
        if (skipVocabulary && isVocabularyKey(tables, fk)) continue;
        try {
            c.execute("ALTER TABLE " + fk.table + " DROP FOREIGN KEY " + foreignKeyName(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not remove constraint fpk_{}_{}: {}", fk.table, fk.column, e.what());
        }
    }
    return true;
}

bool dropTables(CdmConnection& c, CDMTables const& tables) {
    if (!removeConstraints(c, tables, false)) return false;
    for (auto const& index : tables.getIndices()) {
        try {
            c.execute("DROP INDEX " + index.name + " ON " + index.table);
        } catch (soci::soci_error const& e) {
            log(warn, "Error dropping index: {}", e.what());
        }
    }
    auto const& all = tables.getTables();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->hasPrimaryKey) {
            try {
                c.execute("ALTER TABLE " + it->name + " DROP PRIMARY KEY");
            } catch (soci::soci_error const& e) {
                log(warn, "Error dropping primary key: {}", e.what());
            }
        }
        try {
            c.execute("DROP TABLE " + it->name);
        } catch (soci::soci_error const& e) {
            log(warn, "Error dropping table: {}", e.what());
        }
    }
    return true;
}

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
            if (n > 0) c.execute("ALTER TABLE " + fk.table + " DROP FOREIGN KEY " + name);
            c.execute("ALTER TABLE " + fk.table + " ADD CONSTRAINT " + name + " FOREIGN KEY (" + fk.column +
                      ") REFERENCES " + fk.refTable + " (" + fk.refColumn + ")");
        } catch (soci::soci_error const& e) {
            log(warn, "Could not add constraint fpk_{}_{}: {}", fk.table, fk.column, e.what());
        }
    }
    return true;
}

bool removeVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    for (auto const& fk : tables.getConstraints()) {
        if (!isVocabularyKey(tables, fk)) continue;
        manager.setCurrentState("Dropping Constraint", foreignKeyName(fk), nullptr);
        try {
            c.execute("ALTER TABLE " + fk.table + " DROP FOREIGN KEY " + foreignKeyName(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not remove vocab constraint fpk_{}_{}: {}", fk.table, fk.column, e.what());
        }
    }
    manager.clearCurrentState();
    return true;
}

bool addVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    for (auto const& fk : tables.getConstraints()) {
        if (!isVocabularyKey(tables, fk)) continue;
        manager.setCurrentState("Adding Constraint", foreignKeyName(fk), nullptr);
        try {
            c.execute("ALTER TABLE " + fk.table + " ADD CONSTRAINT " + foreignKeyName(fk) + " FOREIGN KEY (" +
                      fk.column + ") REFERENCES " + fk.refTable + " (" + fk.refColumn + ")");
        } catch (soci::soci_error const& e) {
            log(warn, "Could not add vocab constraint fpk_{}_{}: {}", fk.table, fk.column, e.what());
        }
    }
    manager.clearCurrentState();
    return true;
}

bool removeVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    for (auto const& index : tables.getIndices()) {
        bool vocabulary = false;
        if (!onVocabularyTable(tables, index, vocabulary) || !vocabulary) continue;
        manager.setCurrentState("Dropping Index", index.name, nullptr);
        try {
            c.execute("DROP INDEX " + index.name + " ON " + index.table);
        } catch (soci::soci_error const& e) {
            log(warn, "Could not drop vocab index {}: {}", index.name, e.what());
        }
    }
    manager.clearCurrentState();
    return true;
}

bool addVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    for (auto const& index : tables.getIndices()) {
        bool vocabulary = false;
        if (!onVocabularyTable(tables, index, vocabulary) || !vocabulary) continue;
        manager.setCurrentState("Adding Index", index.name, nullptr);
        try {
            c.execute("CREATE INDEX " + index.name + " ON " + index.table + " (" + index.column + " ASC)");
        } catch (soci::soci_error const& e) {
            log(warn, "Could not create vocab index {}: {}", index.name, e.what());
        }
    }
    manager.clearCurrentState();
    return true;
}

bool ensureColumnWidths(CdmConnection& c, CDMWidthMap const& widths) {
    for (auto const& [table, fields] : widths) {
        for (auto const& [field, width] : fields) {
            try {
                std::string type;
                long long length = 0;
                c.queryTextAndInteger(
                    "SELECT DATA_TYPE, COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) FROM information_schema.columns WHERE "
                    "table_schema = DATABASE() AND table_name = :t AND column_name = :c",
                    {table, field}, type, length);
                if (type != "varchar" && type != "char") {
                    log(warn, "guarantee_length: {}.{} is not a varchar type ({}), skipping", table, field, type);
                    continue;
                }
                if (length < width) {
                    log(info, "Widening {}.{} from varchar({}) to varchar({})", table, field, length, width);
                    // Names from the mapping document: quoted for the dialect.
                    c.execute("ALTER TABLE " + sqldialect::quoteIdentifier(sqldialect::Dialect::MySQL, table) +
                              " MODIFY COLUMN " + sqldialect::quoteIdentifier(sqldialect::Dialect::MySQL, field) +
                              " VARCHAR(" + std::to_string(width) + ") NULL");
                }
            } catch (soci::soci_error const& e) {
                log(warn, "guarantee_length: could not widen {}.{}: {}", table, field, e.what());
            } catch (sqldialect::UnsafeIdentifier const& e) {
                log(warn, "guarantee_length: could not widen {}.{}: {}", table, field, e.what());
            }
        }
    }
    return true;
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
