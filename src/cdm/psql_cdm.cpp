#include "cdm/psql_cdm.h"

#include <set>

#include <soci/soci.h>

#include "app/automation_configuration.h"
#include "cdm/cdm_ddl_runs.h"
#include "drivers/sql_dialect.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"

using cdmddl::foreignKeyName;
using cdmddl::isVocabularyKey;
using cdmddl::log;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// What tells the two families apart.
struct Flavour {
    bool odbc;
};
constexpr Flavour kNative{false};
constexpr Flavour kOdbc{true};

constexpr char const* kQuiet = "SET client_min_messages TO warning";

void quiet(CdmConnection& c) {
    try {
        c.execute(kQuiet);
    } catch (soci::soci_error const&) {
    }
}

std::string typeName(CDM_TYPE type) {
    switch (type) {
        case CDM_INTEGER: return "integer";
        case CDM_NUMERIC: return "NUMERIC";
        case CDM_BIGINT: return "bigint";
        case CDM_DATE: return "DATE";
        case CDM_TIMESTAMP: return "TIMESTAMP";
        case CDM_TEXT: return "TEXT";
        default: break;
    }
    int n = cdmddl::varcharLength(type);
    return n > 0 ? cdmddl::varchar(n) : std::string();
}

std::string dropKeyIfExists(CDM_Constraint const& fk) {
    return "ALTER TABLE " + fk.table + " DROP CONSTRAINT IF EXISTS " + foreignKeyName(fk);
}

cdmddl::DdlDialect const kPsql{
    '"',
    typeName,
    true,
    dropKeyIfExists,
    [](CDM_Index const& index) { return "DROP INDEX " + index.name; },
    [](CDM_Table const& table) { return "ALTER TABLE " + table.name + " DROP CONSTRAINT xpk_" + table.name; },
    "Error dropping constraint",
    "",
};

// Adds a column that the definitions have and the table lacks. Database errors pass to the caller.
bool ensureColumnExists(CdmConnection& c, CDMTables const& tables, std::string const& t, std::string const& col,
                        Flavour f) {
    // Only the schema the session works in: a table of the same name elsewhere must not answer.
    long long n = c.queryInteger(
        "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = :t "
        "AND column_name = :c",
        {t, col});
    if (n > 0) return true;
    CDM_Field const* field = cdmddl::definedColumn(tables, t, col);
    if (field == nullptr) return false;
    if (f.odbc)
        log(warn, "Column {}.{} missing — adding it now", t, col);
    else
        log(warn, "Column {}.{} missing from table (created by external tooling?) — adding it now", t, col);
    c.execute("ALTER TABLE " + t + " ADD COLUMN " + col + " " + typeName(field->type) + " NULL");
    return true;
}

bool createTables(CdmConnection& c, CDMTables const& tables, Flavour f) {
    return cdmddl::createTables(
        c, tables, kPsql,
        f.odbc ? "Error when creating OMOP CDM tables via ODBC" : "Error when creating OMOP CDM v5.4");
}

bool removeConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    quiet(c);
    return cdmddl::removeConstraints(c, tables, skipVocabulary, kPsql);
}

bool dropTables(CdmConnection& c, CDMTables const& tables) {
    quiet(c);
    return cdmddl::dropTables(c, tables, kPsql);
}

bool tablesExist(CdmConnection& c, CDMTables const& tables) {
    try {
        for (auto const& table : tables.getTables()) {
            long long found = c.queryInteger(
                "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
                "table_name = '" +
                table.name + "')");
            if (found == 0) return false;
        }
    } catch (soci::soci_error const&) {
        return false;
    }
    return true;
}

// The clean in one transaction (TRUNCATE and ALTER TABLE are transactional here): each table to
// load is locked first, so that a table another session holds is the one named when the wait for it
// ends; then the foreign keys of the data tables go, a key already gone being no failure (a key's
// drop also locks the table it refers to); then the tables are emptied. A table the server will not
// empty (a site's own table refers to it, a trigger refuses, a lock cannot be had in time) undoes the
// whole clean. Never CASCADE: that would empty a site's own tables.
bool truncateTables(CdmConnection& c, CDMTables const& tables, AutomationConfiguration const& config, Flavour f,
                    CleanRefusal* refusal) {
    std::vector<cdmddl::CleanStep> steps;
    std::vector<CDM_Table const*> emptied;
    for (auto const& table : tables.getTables())
        if (!table.isVocabulary && config.shouldTableLoad(table.name)) emptied.push_back(&table);
    for (CDM_Table const* table : emptied)
        steps.push_back({table->name, "LOCK TABLE " + table->name + " IN ACCESS EXCLUSIVE MODE", true});
    for (auto const& fk : tables.getConstraints())
        if (!isVocabularyKey(tables, fk)) steps.push_back({fk.table, dropKeyIfExists(fk), false});
    for (CDM_Table const* table : emptied)
        steps.push_back({table->name, (f.odbc ? "TRUNCATE " : "truncate ") + table->name, true});
    return cdmddl::cleanInOneTransaction(c, steps, refusal);
}

// Every foreign key that refers to a table of the session's schema, as the catalogue lists it:
// the referencing table's schema (empty when it is the session's own), the referencing table, the
// constraint name and the referenced table.
constexpr char const* kReferencingKeys =
    "SELECT CAST(CASE WHEN rn.nspname = current_schema() THEN '' ELSE rn.nspname END AS VARCHAR(255)), "
    "CAST(r.relname AS VARCHAR(255)), CAST(k.conname AS VARCHAR(255)), CAST(t.relname AS VARCHAR(255)) "
    "FROM pg_constraint k JOIN pg_class r ON r.oid = k.conrelid JOIN pg_namespace rn ON rn.oid = r.relnamespace "
    "JOIN pg_class t ON t.oid = k.confrelid JOIN pg_namespace tn ON tn.oid = t.relnamespace "
    "WHERE k.contype = 'f' AND tn.nspname = current_schema() ORDER BY 1, 2, 3";

bool isTableOf(CDMTables const& tables, std::string const& name, bool vocabulary) {
    try {
        return tables.getTable(name).isVocabulary == vocabulary;
    } catch (NoSuchTable const&) {
        return false;
    }
}

// The foreign keys that refer to a vocabulary table, keys among vocabulary tables aside. Those of
// the CDM's own data tables (whatever their names) go to `ownKeys`; a key from any other table is
// logged, naming that table, and makes the answer false: its rows are not ours to lose.
bool onlyOwnKeysReferToVocabulary(CdmConnection& c, CDMTables const& tables,
                                  std::vector<std::vector<std::string>>& ownKeys) {
    bool foreign = false;
    for (auto const& key : c.queryTexts(kReferencingKeys)) {
        if (key.size() != 4 || !isTableOf(tables, key[3], true)) continue;
        bool const ours = key[0].empty();
        if (ours && isTableOf(tables, key[1], true)) continue;
        if (ours && isTableOf(tables, key[1], false)) {
            ownKeys.push_back(key);
            continue;
        }
        // Names of the catalogue, any a site chose: shown as other outside text is.
        log(err, "Cannot empty vocabulary table {}: table {} refers to it through foreign key {}; drop that "
                 "foreign key (or the table) before reloading the vocabulary",
            key[3], Morvane::shownText(ours ? key[1] : key[0] + "." + key[1]), Morvane::shownText(key[2]));
        foreign = true;
    }
    return !foreign;
}

// Asked before a reload changes anything (constraints, data), so that a refused reload leaves the
// CDM as it was.
bool vocabTablesCanBeEmptied(CdmConnection& c, CDMTables const& tables) {
    std::vector<std::vector<std::string>> ownKeys;
    try {
        return onlyOwnKeysReferToVocabulary(c, tables, ownKeys);
    } catch (soci::soci_error const& e) {
        log(err, "Error when looking for foreign keys to the vocabulary tables: {}", Morvane::errorText(e));
        return false;
    }
}

// Drops the foreign keys of the CDM's own data tables that refer to a vocabulary table (whatever
// their names); they are added back with the CDM's constraints after the load. A key from any other
// table stops the reload: false.
bool dropOwnKeysToVocabulary(CdmConnection& c, CDMTables const& tables) {
    auto const pg = sqldialect::Dialect::PostgreSQL;
    std::vector<std::vector<std::string>> ownKeys;
    if (!onlyOwnKeysReferToVocabulary(c, tables, ownKeys)) return false;
    for (auto const& key : ownKeys) {
        log(info, "Dropping foreign key {} of table {} (it refers to vocabulary table {})", Morvane::shownText(key[2]),
            key[1], key[3]);
        c.execute("ALTER TABLE " + sqldialect::quoteIdentifier(pg, key[1]) + " DROP CONSTRAINT " +
                  sqldialect::quoteIdentifier(pg, key[2]));
    }
    return true;
}

// TRUNCATE ... CASCADE would empty every table that refers to a vocabulary table, a site's own
// tables included. Instead the vocabulary tables are emptied in one statement (so the keys among
// them do not matter), after the foreign keys of the CDM's own data tables are dropped.
bool truncateVocabTables(CdmConnection& c, CDMTables const& tables) {
    try {
        if (!dropOwnKeysToVocabulary(c, tables)) return false;
        std::string list;
        for (auto const& table : tables.getTables())
            if (table.isVocabulary) list += (list.empty() ? "" : ", ") + table.name;
        if (!list.empty()) c.execute("TRUNCATE TABLE " + list);
    } catch (soci::soci_error const& e) {
        log(err, "Error when truncating vocabulary tables: {}", Morvane::errorText(e));
        return false;
    } catch (sqldialect::UnsafeIdentifier const& e) {
        log(err, "Error when truncating vocabulary tables: {}", Morvane::errorText(e));
        return false;
    }
    return true;
}

// The vocabulary tables keep their rows until a load replaces them; only the keys that would keep
// a load from replacing them go.
bool releaseVocabTables(CdmConnection& c, CDMTables const& tables) {
    try {
        return dropOwnKeysToVocabulary(c, tables);
    } catch (soci::soci_error const& e) {
        log(err, "Error when dropping the foreign keys to the vocabulary tables: {}", Morvane::errorText(e));
    } catch (sqldialect::UnsafeIdentifier const& e) {
        log(err, "Error when dropping the foreign keys to the vocabulary tables: {}", Morvane::errorText(e));
    }
    return false;
}

bool addConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    quiet(c);
    std::size_t keys = 0, added = 0;
    for (auto const& fk : tables.getConstraints()) keys += !skipVocabulary || !isVocabularyKey(tables, fk);
    for (auto const& fk : tables.getConstraints()) {
        if (skipVocabulary && isVocabularyKey(tables, fk)) continue;
        // The moment a test stops the keys at: half of them added.
        if (added++ == keys / 2) Morvane::testpause::at("cdm-keys");
        try {
            c.execute(dropKeyIfExists(fk));
            c.execute(cdmddl::addForeignKey(fk));
        } catch (soci::soci_error const& e) {
            log(warn, "Could not add constraint fpk_{}_{}: {}", fk.table, fk.column, Morvane::errorText(e));
        }
    }
    return true;
}

bool removeVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    quiet(c);
    return cdmddl::eachVocabularyKey(tables, manager, "Dropping Constraint", "Could not remove vocab constraint",
                                     [&c](CDM_Constraint const& fk) { c.execute(dropKeyIfExists(fk)); });
}

bool addVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager, Flavour f) {
    return cdmddl::eachVocabularyKey(tables, manager, "Adding Constraint", "Could not add vocab constraint",
                                     [&](CDM_Constraint const& fk) {
                                         if (ensureColumnExists(c, tables, fk.table, fk.column, f))
                                             c.execute(cdmddl::addForeignKey(fk));
                                     });
}

// The vocabulary foreign keys of `tables` added without a look at the rows (NOT VALID), which is
// quick: validateVocabConstraint then checks each one's rows, those of several tables at once. A key
// that cannot be added is a warning, as in addVocabConstraints.
std::vector<CDM_Constraint const*> addVocabConstraintsUnchecked(CdmConnection& c, CDMTables const& tables,
                                                               ThreadManager& manager, Flavour f) {
    std::vector<CDM_Constraint const*> added;
    cdmddl::eachVocabularyKey(tables, manager, "Adding Constraint", "Could not add vocab constraint",
                              [&](CDM_Constraint const& fk) {
                                  if (!ensureColumnExists(c, tables, fk.table, fk.column, f)) return;
                                  c.execute(cdmddl::addForeignKey(fk) + " NOT VALID");
                                  added.push_back(&fk);
                              });
    return added;
}

// Checks the rows of a key added unchecked; false, with the warning addVocabConstraints gives, where
// they do not hold. Checks of several tables' keys run at once without waiting on each other.
bool validateVocabConstraint(CdmConnection& c, CDM_Constraint const& fk) {
    Morvane::testpause::at("key-check");
    try {
        c.execute("ALTER TABLE " + fk.table + " VALIDATE CONSTRAINT " + foreignKeyName(fk));
        return true;
    } catch (soci::soci_error const& e) {
        log(warn, "Could not add vocab constraint {}: {}", foreignKeyName(fk), Morvane::errorText(e));
        return false;
    }
}

// Drops a key whose rows did not hold, so that the keys end as addVocabConstraints leaves them. Only
// once no check runs: dropping a key locks both its tables, and beside a check of a key between the
// same two tables the server can end either statement as a deadlock.
void dropVocabConstraint(CdmConnection& c, CDM_Constraint const& fk) {
    try {
        c.execute(dropKeyIfExists(fk));
    } catch (soci::soci_error const& e) {
        log(warn, "Could not remove vocab constraint {}: {}", foreignKeyName(fk), Morvane::errorText(e));
    }
}

bool removeVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    quiet(c);
    return cdmddl::eachVocabularyIndex(
        tables, manager, "Dropping Index", "Could not drop vocab index",
        [&c](CDM_Index const& index) { c.execute("DROP INDEX IF EXISTS " + index.name); });
}

// Creates a vocabulary index (and clusters its table on it when it is the clustering one); a
// database error passes to the caller.
void createVocabIndex(CdmConnection& c, CDMTables const& tables, CDM_Index const& index, Flavour f) {
    if (!ensureColumnExists(c, tables, index.table, index.column, f)) return;
    c.execute(cdmddl::createIndex(index));
    if (index.clustered) c.execute("CLUSTER " + index.table + " USING " + index.name);
}

bool addVocabIndexes(CdmConnection& c, CDMTables const& tables, ThreadManager& manager, Flavour f) {
    return cdmddl::eachVocabularyIndex(tables, manager, "Adding Index", "Could not create vocab index",
                                       [&](CDM_Index const& index) { createVocabIndex(c, tables, index, f); });
}

// ---- A vocabulary table replaced only once its load is whole ----

// Takes off the primary key and the indexes that the table gets back after its load, so that the
// rows go in without them.
void dropLoadKeys(CdmConnection& c, CDMTables const& tables, CDM_Table const& table) {
    if (table.hasPrimaryKey)
        c.execute("ALTER TABLE " + table.name + " DROP CONSTRAINT IF EXISTS xpk_" + table.name);
    for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name)) c.execute("DROP INDEX IF EXISTS " + index->name);
}

// A table with rows is loaded beside them, into a new table made like it; an empty one in place,
// without its primary key and indexes. A holding table that a load which did not finish left
// behind holds only rows of that load: it goes.
bool prepareVocabTable(CdmConnection& c, CDMTables const& tables, CDM_Table const& table,
                       std::string const& holding, bool& beside) {
    quiet(c);
    // Until the table is known to be empty, nothing may take its rows away.
    beside = true;
    try {
        if (c.queryInteger("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND "
                           "table_name = :h",
                           {holding}) > 0) {
            log(warn, "Dropping {}, which a vocabulary load that did not finish left behind (it holds only rows of "
                      "that load; {} kept its own)",
                holding, table.name);
            c.execute("DROP TABLE " + holding);
        }
        if (cdmddl::hasRows(c, table.name)) {
            c.execute("CREATE TABLE " + holding + " (LIKE " + table.name + ")");
        } else {
            beside = false;
            dropLoadKeys(c, tables, table);
        }
    } catch (soci::soci_error const& e) {
        log(err, "Cannot make vocabulary table {} ready for its load: {}", table.name, Morvane::errorText(e));
        return false;
    }
    return true;
}

// Makes the table's clustering index and clusters the table on it (`clustered`), or its other
// indexes. CLUSTER rewrites the table and every index it has: the primary key and the other indexes
// are made after it, once, on the rewritten table.
void makeIndexes(CdmConnection& c, CDMTables const& tables, CDM_Table const& table, bool clustered, Flavour f) {
    for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name))
        if (index->clustered == clustered) createVocabIndex(c, tables, *index, f);
}

// Runs `work` in one transaction on the connection: committed when it ends, rolled back when it throws.
template <typename Work>
void inTransaction(CdmConnection& c, Work&& work) {
    c.begin();
    try {
        work();
        c.commit();
    } catch (...) {
        try {
            c.rollback();
        } catch (soci::soci_error const&) {
        }
        throw;
    }
}

// The loaded rows replace the table's in one transaction, with its primary key and indexes made
// anew; any failure leaves the table as it was. The table stays the same object, so its grants,
// the views on it and the keys that refer to it from elsewhere stay as they are.
bool moveLoadedRows(CdmConnection& c, CDMTables const& tables, CDM_Table const& table, std::string const& holding,
                    Flavour f) {
    try {
        inTransaction(c, [&] {
            c.execute("TRUNCATE TABLE " + table.name);
            dropLoadKeys(c, tables, table);
            c.execute("INSERT INTO " + table.name + " SELECT * FROM " + holding);
            makeIndexes(c, tables, table, true, f);
            if (table.hasPrimaryKey) c.execute(cdmddl::addPrimaryKey(table));
            makeIndexes(c, tables, table, false, f);
        });
    } catch (soci::soci_error const& e) {
        log(err, "The loaded rows of vocabulary table {} could not take the place of its own: {}", table.name,
            Morvane::errorText(e));
        return false;
    }
    return true;
}

// An empty table loaded in place gets its primary key and indexes back; when its load failed (or
// its rows break the primary key) it is emptied again first, as it was. The loaded rows are
// clustered before the primary key and the other indexes are made (see makeIndexes).
bool finishInPlace(CdmConnection& c, CDMTables const& tables, CDM_Table const& table, bool loaded, Flavour f) {
    bool kept = loaded;
    bool keyed = false;
    std::set<std::string> made;
    auto makeIndex = [&](CDM_Index const& index) {
        if (made.contains(index.name)) return;
        try {
            // The index and the clustering on it in one transaction: a stop between the two would
            // leave the index without its mark, and the table unclustered for good.
            inTransaction(c, [&] { createVocabIndex(c, tables, index, f); });
        } catch (soci::soci_error const& e) {
            log(warn, "Could not create vocab index {}: {}", index.name, Morvane::errorText(e));
        }
        made.insert(index.name);
    };
    if (kept) {
        for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name))
            if (index->clustered) makeIndex(*index);
        if (table.hasPrimaryKey) {
            try {
                c.execute(cdmddl::addPrimaryKey(table));
                keyed = true;
            } catch (soci::soci_error const& e) {
                log(err, "The loaded rows of vocabulary table {} break its primary key: {}", table.name,
                    Morvane::errorText(e));
                kept = false;
            }
        }
    }
    try {
        if (!kept) {
            try {
                c.execute("TRUNCATE TABLE " + table.name);
            } catch (soci::soci_error const&) {
                // Another table's key refers to it: the slower DELETE is allowed where TRUNCATE is not.
                c.execute("DELETE FROM " + table.name);
            }
        }
        if (table.hasPrimaryKey && !keyed) c.execute(cdmddl::addPrimaryKey(table));
    } catch (soci::soci_error const& e) {
        log(err, "Vocabulary table {} could not be given back as it was: {}", table.name, Morvane::errorText(e));
    }
    for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name)) makeIndex(*index);
    return kept;
}

bool finishVocabTable(CdmConnection& c, CDMTables const& tables, CDM_Table const& table, std::string const& holding,
                      bool beside, bool loaded, Flavour f) {
    quiet(c);
    if (!beside) return finishInPlace(c, tables, table, loaded, f);
    bool const replaced = loaded && moveLoadedRows(c, tables, table, holding, f);
    try {
        c.execute("DROP TABLE IF EXISTS " + holding);
    } catch (soci::soci_error const& e) {
        log(warn, "Could not drop {}: {}", holding, Morvane::errorText(e));
    }
    return replaced;
}

// The connection's schema as a prefix for a statement a user may type ("schema."), shown as other
// outside text is; empty when it cannot be read.
std::string currentSchemaPrefix(CdmConnection& c) {
    try {
        auto const rows = c.queryTexts("SELECT CAST(quote_ident(current_schema()) AS VARCHAR(255))");
        if (!rows.empty() && !rows.front().empty() && !rows.front().front().empty())
            return Morvane::shownText(rows.front().front()) + ".";
    } catch (soci::soci_error const&) {
    }
    return {};
}

// Before anything else touches the CDM: a holding table that a stopped load left goes, whichever
// tables the run's zip holds. The loaded rows take a table's place in one transaction, so a stop
// leaves the table with its own rows (or, after the commit, with the loaded ones) and the holding
// table holds nothing the table needs. The vocabulary keys to or from the table that the stopped
// load took off and the table lacks are put back. A holding table whose table is missing is not a
// load's doing: both are left as they are and the run fails, saying so and how to go on.
bool putBackHoldingTables(CdmConnection& c, CDMTables const& tables, std::string const& holdingSuffix,
                          ThreadManager& manager, Flavour f) {
    quiet(c);
    std::set<std::string> present;
    try {
        for (auto const& row : c.queryTexts("SELECT CAST(table_name AS VARCHAR(255)) FROM information_schema.tables "
                                            "WHERE table_schema = current_schema()"))
            if (!row.empty()) present.insert(row.front());
    } catch (soci::soci_error const& e) {
        log(err, "Could not look for vocabulary tables a stopped load left behind: {}", Morvane::errorText(e));
        return false;
    }
    bool allBack = true;
    std::set<std::string> stopped;
    for (CDM_Table const& table : tables.getTables()) {
        std::string const holding = table.name + holdingSuffix;
        if (!present.contains(holding)) continue;
        if (!present.contains(table.name)) {
            // The way on that loses nothing: the holding table, which may hold only part of a load,
            // takes the table's name, and a whole load replaces its rows and makes its keys.
            log(err, "Vocabulary table {} is missing and {}, which a vocabulary load left behind, holds rows: both are "
                     "left as they are. To go on, give it the table's name (ALTER TABLE {}{} RENAME TO {}) and load "
                     "the whole vocabulary again (populate vocabulary: always), which replaces its rows and makes its "
                     "keys and indexes",
                table.name, holding, currentSchemaPrefix(c), holding, table.name);
            allBack = false;
            continue;
        }
        log(warn, "Dropping {}, which a vocabulary load that stopped left behind ({} holds its own rows)", holding,
            table.name);
        try {
            c.execute("DROP TABLE " + holding);
            stopped.insert(table.name);
        } catch (soci::soci_error const& e) {
            log(err, "A vocabulary load that stopped left {} behind, and it cannot be dropped: {}", holding,
                Morvane::errorText(e));
            allBack = false;
        }
    }
    if (stopped.empty()) return allBack;
    std::set<std::string> keys;
    try {
        for (auto const& row : c.queryTexts("SELECT CAST(constraint_name AS VARCHAR(255)) FROM "
                                            "information_schema.table_constraints WHERE constraint_type = 'FOREIGN "
                                            "KEY' AND table_schema = current_schema()"))
            if (!row.empty()) keys.insert(row.front());
    } catch (soci::soci_error const& e) {
        log(warn, "Could not read the foreign keys of the database: {}", Morvane::errorText(e));
        return allBack;
    }
    addVocabConstraints(c, cdmddl::keysToPutBack(tables, stopped, keys, {}), manager, f);
    return allBack;
}

bool ensureColumnWidths(CdmConnection& c, CDMWidthMap const& widths, Flavour f) {
    auto const dialect = f.odbc ? sqldialect::Dialect::PsqlOdbc : sqldialect::Dialect::PostgreSQL;
    return cdmddl::eachGuaranteedWidth(widths, [&](std::string const& table, std::string const& field, int width) {
        std::string type;
        long long length = 0;
        c.queryTextAndInteger(
            "SELECT data_type, COALESCE(character_maximum_length, 0) FROM information_schema.columns WHERE "
            "table_schema = current_schema() AND table_name = :t AND column_name = :c",
            {table, field}, type, length);
        if (type != "character varying" && type != "varchar" && type != "character" && type != "char") {
            log(warn, "guarantee_length: {}.{} is not a varchar type ({}), skipping", table, field,
                Morvane::shownText(type));
            return;
        }
        if (length < width) {
            log(info, "Widening {}.{} from varchar({}) to varchar({})", table, field, length, width);
            // Names from the mapping document: quoted, exactly as the catalogue holds them.
            c.execute("ALTER TABLE " + sqldialect::quoteIdentifier(dialect, table) + " ALTER COLUMN " +
                      sqldialect::quoteIdentifier(dialect, field) + " TYPE VARCHAR(" + std::to_string(width) + ")");
        }
    });
}

}  // namespace

#define PSQL_WITH_CONNECTION(body)                  \
    auto connection = cdmConnectionOf(driver);      \
    if (!connection) return false;                  \
    return body

bool psql_cdm_createTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(createTables(*connection, tables, kNative));
}
bool psql_odbc_cdm_createTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(createTables(*connection, tables, kOdbc));
}
bool psql_cdm_dropTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(dropTables(*connection, tables));
}
bool psql_odbc_cdm_dropTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(dropTables(*connection, tables));
}
bool psql_cdm_tablesExist(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(tablesExist(*connection, tables));
}
bool psql_odbc_cdm_tablesExist(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(tablesExist(*connection, tables));
}
bool psql_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                             CleanRefusal* refusal) {
    PSQL_WITH_CONNECTION(truncateTables(*connection, tables, config, kNative, refusal));
}
bool psql_odbc_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                                  CleanRefusal* refusal) {
    PSQL_WITH_CONNECTION(truncateTables(*connection, tables, config, kOdbc, refusal));
}
bool psql_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(truncateVocabTables(*connection, tables));
}
bool psql_odbc_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(truncateVocabTables(*connection, tables));
}
bool psql_cdm_releaseVocabTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(releaseVocabTables(*connection, tables));
}
bool psql_odbc_cdm_releaseVocabTables(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(releaseVocabTables(*connection, tables));
}
bool psql_cdm_prepareVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                std::string const& holding, bool& beside) {
    PSQL_WITH_CONNECTION(prepareVocabTable(*connection, tables, table, holding, beside));
}
bool psql_odbc_cdm_prepareVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                     std::string const& holding, bool& beside) {
    PSQL_WITH_CONNECTION(prepareVocabTable(*connection, tables, table, holding, beside));
}
bool psql_cdm_putBackHoldingTables(Driver const* driver, CDMTables const& tables, std::string const& holdingSuffix,
                                   ThreadManager& manager) {
    PSQL_WITH_CONNECTION(putBackHoldingTables(*connection, tables, holdingSuffix, manager, kNative));
}
bool psql_odbc_cdm_putBackHoldingTables(Driver const* driver, CDMTables const& tables,
                                        std::string const& holdingSuffix, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(putBackHoldingTables(*connection, tables, holdingSuffix, manager, kOdbc));
}
bool psql_cdm_finishVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                               std::string const& holding, bool beside, bool loaded) {
    PSQL_WITH_CONNECTION(finishVocabTable(*connection, tables, table, holding, beside, loaded, kNative));
}
bool psql_odbc_cdm_finishVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                    std::string const& holding, bool beside, bool loaded) {
    PSQL_WITH_CONNECTION(finishVocabTable(*connection, tables, table, holding, beside, loaded, kOdbc));
}
std::vector<CDM_Constraint const*> psql_cdm_addVocabConstraintsUnchecked(Driver const* driver, CDMTables const& tables,
                                                                        ThreadManager& manager) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return {};
    return addVocabConstraintsUnchecked(*connection, tables, manager, kNative);
}
std::vector<CDM_Constraint const*> psql_odbc_cdm_addVocabConstraintsUnchecked(Driver const* driver,
                                                                             CDMTables const& tables,
                                                                             ThreadManager& manager) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return {};
    return addVocabConstraintsUnchecked(*connection, tables, manager, kOdbc);
}
bool psql_cdm_validateVocabConstraint(CdmConnection& connection, CDM_Constraint const& fk) {
    return validateVocabConstraint(connection, fk);
}
void psql_cdm_dropVocabConstraint(CdmConnection& connection, CDM_Constraint const& fk) {
    dropVocabConstraint(connection, fk);
}
bool psql_cdm_finishVocabTableOn(CdmConnection& connection, CDMTables const& tables, CDM_Table const& table,
                                 std::string const& holding, bool beside, bool loaded) {
    return finishVocabTable(connection, tables, table, holding, beside, loaded, kNative);
}
bool psql_odbc_cdm_finishVocabTableOn(CdmConnection& connection, CDMTables const& tables, CDM_Table const& table,
                                      std::string const& holding, bool beside, bool loaded) {
    return finishVocabTable(connection, tables, table, holding, beside, loaded, kOdbc);
}
bool psql_cdm_vocabTablesCanBeEmptied(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(vocabTablesCanBeEmptied(*connection, tables));
}
bool psql_odbc_cdm_vocabTablesCanBeEmptied(Driver const* driver, CDMTables const& tables) {
    PSQL_WITH_CONNECTION(vocabTablesCanBeEmptied(*connection, tables));
}
bool psql_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    PSQL_WITH_CONNECTION(removeConstraints(*connection, tables, skipVocabulary));
}
bool psql_odbc_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    PSQL_WITH_CONNECTION(removeConstraints(*connection, tables, skipVocabulary));
}
bool psql_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    PSQL_WITH_CONNECTION(addConstraints(*connection, tables, skipVocabulary));
}
bool psql_odbc_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary) {
    PSQL_WITH_CONNECTION(addConstraints(*connection, tables, skipVocabulary));
}
bool psql_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(removeVocabConstraints(*connection, tables, manager));
}
bool psql_odbc_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(removeVocabConstraints(*connection, tables, manager));
}
bool psql_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(addVocabConstraints(*connection, tables, manager, kNative));
}
bool psql_odbc_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(addVocabConstraints(*connection, tables, manager, kOdbc));
}
bool psql_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(removeVocabIndexes(*connection, tables, manager));
}
bool psql_odbc_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(removeVocabIndexes(*connection, tables, manager));
}
bool psql_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(addVocabIndexes(*connection, tables, manager, kNative));
}
bool psql_odbc_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager) {
    PSQL_WITH_CONNECTION(addVocabIndexes(*connection, tables, manager, kOdbc));
}
bool psql_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return false;
    if (widths.empty()) return true;
    return ensureColumnWidths(*connection, widths, kNative);
}
bool psql_odbc_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return false;
    if (widths.empty()) return true;
    return ensureColumnWidths(*connection, widths, kOdbc);
}

std::string psql_cdm_typeName(CDM_TYPE type) { return typeName(type); }
std::string psql_odbc_cdm_typeName(CDM_TYPE type) { return typeName(type); }
