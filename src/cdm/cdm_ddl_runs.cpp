/*
 * Builds the schema statements that the dialects share and runs them over one connection, one
 * statement at a time. A DdlDialect supplies the dialect's own pieces as function pointers, flags
 * and texts, which the walks over the CDMTables definitions call. createTables stops at the first
 * database error. The drop runs and the per-item walks log each failure and go on; the vocabulary
 * walks set the ThreadManager's progress state for each item and clear it at the end.
 * cleanInOneTransaction is the one run here that wraps its statements in begin, commit and
 * rollback.
 */
#include "cdm/cdm_ddl_runs.h"

#include <soci/soci.h>

#include "drivers/sql_dialect.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"

using spdlog::level::err;
using spdlog::level::warn;

namespace cdmddl {

// The constraint takes its name from foreignKeyName, the same name keysToPutBack looks up in
// `present`, so a key added here is recognised there.
std::string addForeignKey(CDM_Constraint const& fk) {
    return "ALTER TABLE " + fk.table + " ADD CONSTRAINT " + foreignKeyName(fk) + " FOREIGN KEY (" + fk.column +
           ") REFERENCES " + fk.refTable + " (" + fk.refColumn + ")";
}

std::string addPrimaryKey(CDM_Table const& table) {
    // The key column is always <table>_id, and the names go in unquoted: table person gives
    // xpk_person on person_id.
    return "ALTER TABLE " + table.name + " ADD CONSTRAINT xpk_" + table.name + " PRIMARY KEY (" + table.name + "_id)";
}

std::string createIndex(CDM_Index const& index) {
    return "CREATE INDEX " + index.name + " ON " + index.table + " (" + index.column + " ASC)";
}

bool createTables(CdmConnection& c, CDMTables const& tables, DdlDialect const& dialect, const char* createFailed) {
    // The quote character becomes a one-character string so that it can be concatenated around a
    // field name.
    std::string const quote(1, dialect.nameQuote);
    // The moments a test stops the making at: half the tables made, half the indexes.
    std::size_t const halfTables = tables.getTables().size() / 2, halfIndexes = tables.getIndices().size() / 2;
    // The count is compared before it is incremented. With 5 tables, halfTables is 2, so the pause
    // comes before the third table. With one table it comes before the first, and with none it
    // never comes.
    std::size_t made = 0;
    try {
        for (auto const& table : tables.getTables()) {
            if (made++ == halfTables) Morvane::testpause::at("cdm-tables");
            std::string columns;
            for (auto const& field : table.fields) {
                if (!columns.empty()) columns += ", ";
                // A name marked quoted is a reserved word somewhere ("offset" since MariaDB 10.6):
                // without the quotes the table cannot be created.
                columns += field.quoted ? quote + field.name + quote : field.name;
                // Each column reads "<name> <type> NULL" or "<name> <type> NOT NULL", and the
                // columns are joined by ", ".
                columns += " " + dialect.typeName(field.type) + " " + (field.nullable ? "NULL" : "NOT NULL");
            }
            c.execute("CREATE TABLE " + table.name + " (" + columns + ")" + dialect.tableOptions);
            // The primary key is a separate ALTER after the table is created. If it fails, the run
            // also ends with false, and the tables made so far are left in place.
            if (table.hasPrimaryKey) c.execute(addPrimaryKey(table));
        }
        // The counter is reset so that the index pause uses its own halfway point, counted the
        // same way.
        made = 0;
        for (auto const& index : tables.getIndices()) {
            if (made++ == halfIndexes) Morvane::testpause::at("cdm-indexes");
            c.execute(createIndex(index));
            // The table is clustered only after its index exists, and only when the dialect
            // clusters and the index is marked clustered.
            if (dialect.clusterIndexes && index.clustered) c.execute("CLUSTER " + index.table + " USING " + index.name);
        }
    } catch (soci::soci_error const& e) {
        // A database error from any statement ends the whole run. Nothing made before it is
        // undone.
        log(err, "{}: {}", createFailed, Morvane::errorText(e));
        return false;
    }
    return true;
}

// A key that cannot be dropped only warns, and the walk moves on to the next key.
bool removeConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary, DdlDialect const& dialect) {
    for (auto const& fk : tables.getConstraints()) {
        if (skipVocabulary && isVocabularyKey(tables, fk)) continue;
        try {
            c.execute(dialect.dropForeignKey(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not remove constraint fpk_{}_{}: {}", fk.table, fk.column, Morvane::errorText(e));
        }
    }
    return true;
}

bool dropTables(CdmConnection& c, CDMTables const& tables, DdlDialect const& dialect) {
    // removeConstraints returns true on every path, so this check never stops the drop.
    if (!removeConstraints(c, tables, false, dialect)) return false;
    // Every index is dropped before any table. Each drop is tried on its own.
    for (auto const& index : tables.getIndices()) {
        try {
            c.execute(dialect.dropIndex(index));
        } catch (soci::soci_error const& e) {
            log(warn, "Error dropping index: {}", Morvane::errorText(e));
        }
    }
    auto const& all = tables.getTables();
    // Each table's primary key is dropped just before the table. A failure of either only warns,
    // so the next table is still tried.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->hasPrimaryKey) {
            try {
                c.execute(dialect.dropPrimaryKey(*it));
            } catch (soci::soci_error const& e) {
                log(warn, "{}: {}", dialect.dropPrimaryKeyFailed, Morvane::errorText(e));
            }
        }
        try {
            c.execute("DROP TABLE " + it->name);
        } catch (soci::soci_error const& e) {
            log(warn, "Error dropping table: {}", Morvane::errorText(e));
        }
    }
    return true;
}

bool hasRows(CdmConnection& c, std::string const& table) {
    // EXISTS lets the server stop at the first row instead of counting rows, and the query yields
    // 1 or 0.
    return c.queryInteger("SELECT CASE WHEN EXISTS (SELECT 1 FROM " + table + ") THEN 1 ELSE 0 END") != 0;
}

// The pointers point into the index list of `tables`, so they stay valid only as long as that list
// does.
std::vector<CDM_Index const*> indexesOf(CDMTables const& tables, std::string const& table) {
    std::vector<CDM_Index const*> found;
    for (CDM_Index const& index : tables.getIndices())
        if (index.table == table) found.push_back(&index);
    return found;
}

bool onVocabularyTable(CDMTables const& tables, CDM_Index const& index) {
    try {
        // getTable throws NoSuchTable for a name the definitions lack, and this turns it into
        // false.
        return tables.getTable(index.table).isVocabulary;
    } catch (NoSuchTable const&) {
        return false;
    }
}

// An unknown table and a missing column both fall through to the same warning and a null result.
CDM_Field const* definedColumn(CDMTables const& tables, std::string const& t, std::string const& col) {
    try {
        for (auto const& candidate : tables.getTable(t).fields)
            if (candidate.name == col) return &candidate;
    } catch (NoSuchTable const&) {
    }
    log(warn, "Column {}.{} not found in CDM schema — skipping", t, col);
    return nullptr;
}

bool eachVocabularyIndex(CDMTables const& tables, ThreadManager& manager, const char* state, const char* failed,
                         std::function<void(CDM_Index const&)> const& step) {
    // Only database errors from `step` are caught. Any other exception leaves the loop before
    // clearCurrentState runs.
    for (auto const& index : tables.getIndices()) {
        if (!onVocabularyTable(tables, index)) continue;
        manager.setCurrentState(state, index.name, nullptr);
        try {
            step(index);
        } catch (soci::soci_error const& e) {
            log(warn, "{} {}: {}", failed, index.name, Morvane::errorText(e));
        }
    }
    manager.clearCurrentState();
    return true;
}

CDMTablesPart keysToPutBack(CDMTables const& tables, std::set<std::string> const& stopped,
                            std::set<std::string> const& present, std::set<std::string> const& indexed) {
    // Every table is kept. A key is kept when isVocabularyKey accepts it, one of its two tables is
    // in `stopped`, and its name is absent from `present`. An index is kept when its table is in
    // `indexed`.
    return CDMTablesPart(
        tables, [](CDM_Table const&) { return true; },
        [&](CDM_Constraint const& fk) {
            return isVocabularyKey(tables, fk) && (stopped.contains(fk.table) || stopped.contains(fk.refTable)) &&
                   !present.contains(foreignKeyName(fk));
        },
        [&](CDM_Index const& index) { return indexed.contains(index.table); });
}

bool eachVocabularyKey(CDMTables const& tables, ThreadManager& manager, const char* state, const char* failed,
                       std::function<void(CDM_Constraint const&)> const& step) {
    for (auto const& fk : tables.getConstraints()) {
        if (!isVocabularyKey(tables, fk)) continue;
        manager.setCurrentState(state, foreignKeyName(fk), nullptr);
        try {
            step(fk);
        } catch (soci::soci_error const& e) {
            log(warn, "{} fpk_{}_{}: {}", failed, fk.table, fk.column, Morvane::errorText(e));
        }
    }
    manager.clearCurrentState();
    return true;
}

bool eachGuaranteedWidth(
    CDMWidthMap const& widths,
    std::function<void(std::string const& table, std::string const& field, int width)> const& widen) {
    // `all` starts true, and any width whose widen call throws clears it.
    bool all = true;
    for (auto const& [table, fields] : widths) {
        for (auto const& [field, width] : fields) {
            try {
                widen(table, field, width);
                // Success skips to the next width. Both catches fall through to the line that
                // clears `all`.
                continue;
            } catch (soci::soci_error const& e) {
                log(err, "guarantee_length: could not widen {}.{}: {}", Morvane::shownText(table),
                    Morvane::shownText(field), Morvane::errorText(e));
            } catch (sqldialect::UnsafeIdentifier const& e) {
                log(err, "guarantee_length: could not widen {}.{}: {}", Morvane::shownText(table),
                    Morvane::shownText(field), Morvane::shownText(e.what()));
            }
            all = false;
        }
    }
    return all;
}

bool cleanInOneTransaction(CdmConnection& c, std::vector<CleanStep> const& steps, CleanRefusal* refusal) {
    // `failed` points into `steps` and is used only during this call.
    CleanStep const* failed = nullptr;
    std::string reason;
    try {
        c.begin();
    } catch (soci::soci_error const& e) {
        log(err, "Error when starting the clean of the data tables: {}", Morvane::errorText(e));
        // No step has run yet, so the refusal names no table.
        if (refusal != nullptr) *refusal = {"", Morvane::errorText(e)};
        return false;
    }
    // Steps run in their given order, and the first failure stops the remaining ones.
    for (CleanStep const& step : steps) {
        try {
            c.execute(step.sql);
        } catch (soci::soci_error const& e) {
            failed = &step;
            reason = Morvane::errorText(e);
            break;
        }
    }
    if (failed == nullptr) {
        try {
            c.commit();
            return true;
        } catch (soci::soci_error const& e) {
            // Nothing of the transaction stays: the server ends one whose commit fails.
            log(err, "Error when ending the clean of the data tables: {}", Morvane::errorText(e));
            if (refusal != nullptr) *refusal = {"", Morvane::errorText(e)};
            // A rollback is still tried after a failed commit, and its own error is ignored.
            try {
                c.rollback();
            } catch (soci::soci_error const&) {
            }
            return false;
        }
    }
    // The step's `empties` flag chooses between the truncate message and the constraint message.
    if (failed->empties)
        log(err, "Error when truncating table {}: {}", failed->table, reason);
    else
        log(err, "Failed to drop constraint from table {}: {}", failed->table, reason);
    try {
        c.rollback();
        log(err, "The clean was undone: every data table keeps its rows and its foreign keys");
    } catch (soci::soci_error const& e) {
        // A connection that cannot end its transaction is dropped by the server, which undoes it.
        log(err,
            "The clean could not be undone on its connection ({}); the server undoes it when the connection "
            "ends",
            Morvane::errorText(e));
    }
    // The refusal is filled whether or not the rollback succeeded.
    if (refusal != nullptr) *refusal = {failed->table, reason};
    return false;
}

}  // namespace cdmddl
