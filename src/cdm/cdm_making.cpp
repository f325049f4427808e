/*
 * Builds the dialect's SQL for a mark table that says a CDM is being made, for listing the tables
 * and foreign keys of the session's schema, and for dropping whatever of the CDM is there; the
 * CDMTasks methods run these texts through a CdmConnection made from `driver`. They share the
 * task's `dialect`, `driver` and `tables`. Where `marks` is false they answer at once without a
 * connection: success, not half made, or an empty list. The cdmmaking functions let a soci error
 * pass; the CDMTasks methods catch it, log it and turn it into false or nullopt.
 */
#include "cdm/cdm_making.h"

#include <soci/soci.h>

#include "cdm/cdm_tasks.h"
#include "cdm/stopped_run_leftovers.h"
#include "util/exception_text.h"

using cdmddl::foreignKeyName;
using cdmddl::log;
using spdlog::level::err;
using spdlog::level::warn;

namespace cdmmaking {

namespace {

// The one name used both in the statements and to check the rows that `marked` reads back.
constexpr char const* kMark = leftovers::kCdmBeingMade;

bool isSqlServer(CDM_DRIVER dialect) { return dialect == CDM_SQLSERVER; }

// The CDM's tables in one list, the last made first.
std::string tableList(CDMTables const& tables) {
    std::string list;
    auto const& all = tables.getTables();
    // For tables made in the order A, B, C the list reads "C, B, A"; the separator goes in only
    // once a name is there, so one table gives no comma and no tables give an empty string.
    for (auto it = all.rbegin(); it != all.rend(); ++it) list += (list.empty() ? "" : ", ") + it->name;
    return list;
}

}  // namespace

// Any other dialect, a CSV target among them, gives false, and every CDMTasks method below then
// returns before it opens a connection.
bool marks(CDM_DRIVER dialect) {
    return dialect == CDM_POSTGRESQL || dialect == CDM_PSQL_ODBC || dialect == CDM_MARIADB || dialect == CDM_SQLSERVER;
}

std::string markStatement(CDM_DRIVER dialect) {
    // SQL Server tests OBJECT_ID with type N'U', a user table, so that running the statement a
    // second time does nothing instead of failing.
    if (isSqlServer(dialect))
        return std::string("IF OBJECT_ID(N'") + kMark + "', N'U') IS NULL CREATE TABLE " + kMark + " (marked integer)";
    return std::string("CREATE TABLE IF NOT EXISTS ") + kMark + " (marked integer)";
}

std::string clearStatement(CDM_DRIVER dialect) {
    if (isSqlServer(dialect))
        return std::string("IF OBJECT_ID(N'") + kMark + "', N'U') IS NOT NULL DROP TABLE " + kMark;
    return std::string("DROP TABLE IF EXISTS ") + kMark;
}

std::string tablesQuery(CDM_DRIVER dialect) {
    // Each branch keeps to the schema the session is in: DATABASE() on MariaDB, SCHEMA_NAME() on
    // SQL Server, and current_schema() for the PostgreSQL dialects and any other.
    switch (dialect) {
        case CDM_MARIADB:
            return "SELECT CAST(table_name AS CHAR(255)) FROM information_schema.tables WHERE table_schema = "
                   "DATABASE()";
        case CDM_SQLSERVER:
            return "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME()";
        default:
            return "SELECT CAST(table_name AS VARCHAR(255)) FROM information_schema.tables WHERE table_schema = "
                   "current_schema()";
    }
}

std::string markQuery(CDM_DRIVER dialect) {
    // Adds a name filter to the table query, so its answer is one row or none; the column is
    // spelled to match the dialect's own query.
    return tablesQuery(dialect) + (isSqlServer(dialect) ? " AND TABLE_NAME = '" : " AND table_name = '") + kMark +
           "'";
}

std::string keysQuery(CDM_DRIVER dialect) {
    switch (dialect) {
        case CDM_MARIADB:
            return "SELECT CAST(table_name AS CHAR(255)), CAST(constraint_name AS CHAR(255)) FROM "
                   "information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = "
                   "DATABASE()";
        case CDM_SQLSERVER:
            return "SELECT TABLE_NAME, CONSTRAINT_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE "
                   "CONSTRAINT_TYPE = 'FOREIGN KEY' AND TABLE_SCHEMA = SCHEMA_NAME()";
        default:
            return "SELECT CAST(table_name AS VARCHAR(255)), CAST(constraint_name AS VARCHAR(255)) FROM "
                   "information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = "
                   "current_schema()";
    }
}

// EXISTS rather than LIMIT or TOP: every dialect reads it.
std::string rowsBreakQuery(CDM_Constraint const& fk) {
    // A row whose key column is NULL does not count, since NULL refers to nothing. For a key from
    // t.c to p.id the query asks whether some t row has a non-NULL c with no p row whose id equals
    // it, and the CASE turns that into a single 0 or 1.
    return "SELECT CASE WHEN EXISTS (SELECT 1 FROM " + fk.table + " k WHERE k." + fk.column +
           " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + fk.refTable + " r WHERE r." + fk.refColumn + " = k." +
           fk.column + ")) THEN 1 ELSE 0 END";
}

std::set<std::string> tablesThere(CdmConnection& c, CDM_DRIVER dialect) {
    std::set<std::string> names;
    for (auto const& row : c.queryTexts(tablesQuery(dialect)))
        if (!row.empty()) names.insert(row.front());
    return names;
}

std::set<std::pair<std::string, std::string>> keysThere(CdmConnection& c, CDM_DRIVER dialect) {
    std::set<std::pair<std::string, std::string>> keys;
    for (auto const& row : c.queryTexts(keysQuery(dialect)))
        if (row.size() >= 2) keys.emplace(row[0], row[1]);
    return keys;
}

// Any value other than 0 counts as rows that break the key.
bool rowsBreak(CdmConnection& c, CDM_Constraint const& fk) { return c.queryInteger(rowsBreakQuery(fk)) != 0; }

std::string namesInShort(std::vector<std::string> const& names) {
    constexpr std::size_t kShown = 10;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) text += (text.empty() ? "" : ", ") + names[i];
    // With 13 names the text is the first 10, then " and 3 more"; with 10 or fewer every name is
    // shown; with none it is empty.
    if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
    return text;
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
    // The || skips the statement where the dialect does not mark; otherwise the answer is
    // runOnMark's.
    return !cdmmaking::marks(dialect) ||
           runOnMark(driver, cdmmaking::markStatement(dialect), err,
                     std::string("Could not mark the CDM as being made (table ") + leftovers::kCdmBeingMade + ")");
}

bool CDMTasks::clearCdmBeingMadeMark() const {
    // Same pattern as the mark: a dialect that does not mark reports success.
    return !cdmmaking::marks(dialect) ||
           runOnMark(driver, cdmmaking::clearStatement(dialect), err,
                     std::string("Could not drop ") + leftovers::kCdmBeingMade + ", the mark of the CDM being made");
}

std::optional<bool> CDMTasks::cdmMadeHalf() const {
    // Three answers: false where the dialect keeps no mark, true or false from the query, and
    // nullopt where there is no connection or the query failed, so that "unknown" stays apart from
    // "whole".
    if (!cdmmaking::marks(dialect)) return false;
    auto c = cdmConnectionOf(driver);
    if (!c) return std::nullopt;
    try {
        return cdmmaking::marked(*c, dialect);
    } catch (soci::soci_error const& e) {
        log(err, "Could not tell whether the CDM is whole (whether table {} is there): {}", leftovers::kCdmBeingMade,
            Morvane::errorText(e));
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
        // The loop ends at the first statement that throws; the statements after it do not run.
        for (std::string const& statement : drop.statements) c->execute(statement);
    } catch (soci::soci_error const& e) {
        log(err, "Could not drop the tables of the half-made CDM: {}", Morvane::errorText(e));
        dropped = false;
    }
    if (!drop.after.empty()) {
        try {
            // A failure here is only a warning and leaves the result as the drop statements set
            // it.
            c->execute(drop.after);
        } catch (soci::soci_error const& e) {
            log(warn, "{}: {}", drop.after, Morvane::errorText(e));
        }
    }
    return dropped;
}

std::optional<std::vector<std::string>> CDMTasks::cdmTablesThere() const {
    std::vector<std::string> there;
    // A dialect that does not mark gives an empty list, not nullopt. The names come in the order
    // of `tables`, not in the database's order.
    if (!cdmmaking::marks(dialect)) return there;
    auto c = cdmConnectionOf(driver);
    if (!c) return std::nullopt;
    try {
        std::set<std::string> const names = cdmmaking::tablesThere(*c, dialect);
        for (CDM_Table const& table : tables.getTables())
            if (names.contains(table.name)) there.push_back(table.name);
    } catch (soci::soci_error const& e) {
        log(err, "Could not tell which tables of the CDM are there: {}", Morvane::errorText(e));
        return std::nullopt;
    }
    return there;
}

std::optional<std::vector<std::string>> CDMTasks::keysNotMade() const {
    std::vector<std::string> lacking;
    if (!cdmmaking::marks(dialect)) return lacking;
    auto c = cdmConnectionOf(driver);
    if (!c) return std::nullopt;
    try {
        // By table and name: a key of another table may have the name (MariaDB's names are the database's).
        auto const keys = cdmmaking::keysThere(*c, dialect);
        // A key is reported only where it is not there under its table and name and no row breaks
        // it, so it could still be made; one rowsBreak query runs for each key that is not there.
        // An error partway through discards the names found so far and gives nullopt.
        for (CDM_Constraint const& fk : tables.getConstraints())
            if (!keys.contains({fk.table, foreignKeyName(fk)}) && !cdmmaking::rowsBreak(*c, fk))
                lacking.push_back(foreignKeyName(fk));
    } catch (soci::soci_error const& e) {
        log(err, "Could not tell whether the foreign keys of the CDM are made: {}", Morvane::errorText(e));
        return std::nullopt;
    }
    return lacking;
}
