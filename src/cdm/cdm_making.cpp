#include "cdm/cdm_making.h"

#include <soci/soci.h>

#include "cdm/cdm_tasks.h"
#include "cdm/stopped_run_leftovers.h"

using cdmddl::foreignKeyName;
using cdmddl::log;
using spdlog::level::err;
using spdlog::level::warn;

namespace cdmmaking {

namespace {

constexpr char const* kMark = leftovers::kCdmBeingMade;

bool isSqlServer(CDM_DRIVER dialect) { return dialect == CDM_SQLSERVER; }

// The CDM's tables in one list, the last made first.
std::string tableList(CDMTables const& tables) {
    std::string list;
    auto const& all = tables.getTables();
    for (auto it = all.rbegin(); it != all.rend(); ++it) list += (list.empty() ? "" : ", ") + it->name;
    return list;
}

}  // namespace

bool marks(CDM_DRIVER dialect) {
    return dialect == CDM_POSTGRESQL || dialect == CDM_PSQL_ODBC || dialect == CDM_MARIADB || dialect == CDM_SQLSERVER;
}

std::string markStatement(CDM_DRIVER dialect) {
    if (isSqlServer(dialect))
        return std::string("IF OBJECT_ID(N'") + kMark + "', N'U') IS NULL CREATE TABLE " + kMark + " (marked integer)";
    return std::string("CREATE TABLE IF NOT EXISTS ") + kMark + " (marked integer)";
}

std::string clearStatement(CDM_DRIVER dialect) {
    if (isSqlServer(dialect))
        return std::string("IF OBJECT_ID(N'") + kMark + "', N'U') IS NOT NULL DROP TABLE " + kMark;
    return std::string("DROP TABLE IF EXISTS ") + kMark;
}

std::string markQuery(CDM_DRIVER dialect) {
    switch (dialect) {
        case CDM_MARIADB:
            return std::string(
                       "SELECT CAST(table_name AS CHAR(255)) FROM information_schema.tables WHERE "
                       "table_schema = DATABASE() AND table_name = '") +
                   kMark + "'";
        case CDM_SQLSERVER:
            return std::string(
                       "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() "
                       "AND TABLE_NAME = '") +
                   kMark + "'";
        default:
            return std::string(
                       "SELECT CAST(table_name AS VARCHAR(255)) FROM information_schema.tables WHERE "
                       "table_schema = current_schema() AND table_name = '") +
                   kMark + "'";
    }
}

Drop dropStatements(CDM_DRIVER dialect, CDMTables const& tables) {
    Drop drop;
    switch (dialect) {
        case CDM_MARIADB:
            // With the key checks off a table goes though a key refers to it, and its own keys with it.
            drop.statements = {"SET FOREIGN_KEY_CHECKS = 0", "DROP TABLE IF EXISTS " + tableList(tables)};
            drop.after = "SET FOREIGN_KEY_CHECKS = 1";
            break;
        case CDM_SQLSERVER:
            // A table a key refers to cannot go before the key: the keys first, each where it is there.
            for (CDM_Constraint const& fk : tables.getConstraints())
                drop.statements.push_back("IF OBJECT_ID(N'" + foreignKeyName(fk) + "', N'F') IS NOT NULL ALTER TABLE " +
                                          fk.table + " DROP CONSTRAINT " + foreignKeyName(fk));
            for (auto it = tables.getTables().rbegin(); it != tables.getTables().rend(); ++it)
                drop.statements.push_back("IF OBJECT_ID(N'" + it->name + "', N'U') IS NOT NULL DROP TABLE " + it->name);
            break;
        default:
            // One statement: the keys among the tables go with them; a key from a table outside the
            // CDM makes it fail rather than be dropped.
            drop.statements = {"SET client_min_messages TO warning", "DROP TABLE IF EXISTS " + tableList(tables)};
            break;
    }
    return drop;
}

bool marked(CdmConnection& c, CDM_DRIVER dialect) {
    for (auto const& row : c.queryTexts(markQuery(dialect)))
        if (!row.empty() && row.front() == kMark) return true;
    return false;
}

}  // namespace cdmmaking

bool CDMTasks::markCdmBeingMade() const {
    return !cdmmaking::marks(dialect) ||
           runOnMark(driver, cdmmaking::markStatement(dialect), err,
                     std::string("Could not mark the CDM as being made (table ") + leftovers::kCdmBeingMade + ")");
}

bool CDMTasks::clearCdmBeingMadeMark() const {
    return !cdmmaking::marks(dialect) ||
           runOnMark(driver, cdmmaking::clearStatement(dialect), err,
                     std::string("Could not drop ") + leftovers::kCdmBeingMade + ", the mark of the CDM being made");
}

std::optional<bool> CDMTasks::cdmMadeHalf() const {
    if (!cdmmaking::marks(dialect)) return false;
    auto c = cdmConnectionOf(driver);
    if (!c) return std::nullopt;
    try {
        return cdmmaking::marked(*c, dialect);
    } catch (soci::soci_error const& e) {
        log(err, "Could not tell whether the CDM is whole (whether table {} is there): {}", leftovers::kCdmBeingMade,
            e.what());
    }
    return std::nullopt;
}

bool CDMTasks::dropHalfMadeCdm() const {
    if (!cdmmaking::marks(dialect)) return true;
    auto c = cdmConnectionOf(driver);
    if (!c) return false;
    cdmmaking::Drop const drop = cdmmaking::dropStatements(dialect, tables);
    bool dropped = true;
    try {
        for (std::string const& statement : drop.statements) c->execute(statement);
    } catch (soci::soci_error const& e) {
        log(err, "Could not drop the tables of the half-made CDM: {}", e.what());
        dropped = false;
    }
    if (!drop.after.empty()) {
        try {
            c->execute(drop.after);
        } catch (soci::soci_error const& e) {
            log(warn, "{}: {}", drop.after, e.what());
        }
    }
    return dropped;
}
