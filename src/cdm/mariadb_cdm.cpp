#include "cdm/mariadb_cdm.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <soci/soci.h>

#include "app/automation_configuration.h"
#include "cdm/cdm_ddl_runs.h"
#include "db/name_compare.h"
#include "drivers/sql_dialect.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"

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

std::string listed(std::vector<std::string> const& names, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (text.empty() ? "" : ", ") + names[i];
    return text;
}

// Of the tables a clean could not lock, the first one another session holds, found by trying each
// alone without waiting; all of them when none is held any longer.
std::string tableHeldElsewhere(CdmConnection& c, std::vector<std::string> const& names) {
    std::string held;
    for (std::string const& name : names) {
        try {
            c.execute("LOCK TABLES " + name + " WRITE NOWAIT");
        } catch (soci::soci_error const&) {
            held = name;
            break;
        }
    }
    try {
        c.execute("UNLOCK TABLES");
    } catch (soci::soci_error const&) {
    }
    return held.empty() ? listed(names, 0, names.size()) : held;
}

// Each TRUNCATE commits on its own here, so a clean cannot be undone. What would stop it most often,
// another session holding a table, is met before anything is emptied: every table to empty is
// locked at once first. A table refused after that (a missing privilege, a view in a table's place)
// stops the clean there: the tables before it stay empty, the others keep their rows, and the log
// says which are which. The keys stay; their checks are off while the tables are emptied, so a
// site's own table that refers to one keeps its rows.
bool truncateTables(CdmConnection& c, CDMTables const& tables, AutomationConfiguration const& config,
                    CleanRefusal* refusal) {
    std::vector<std::string> names;
    for (auto const& table : tables.getTables())
        if (config.shouldTableLoad(table.name) && !tables.getTable(table.name).isVocabulary)
            names.push_back(table.name);
    auto refused = [&](std::string const& table, std::string const& reason) {
        if (refusal != nullptr) *refusal = {table, reason};
        return false;
    };
    try {
        c.execute(kChecksOff);
    } catch (soci::soci_error const& e) {
        log(err, "Error during MariaDB truncate: {}", Morvane::errorText(e));
        checksBackOn(c);
        return refused("", Morvane::errorText(e));
    }
    if (names.empty()) {
        checksBackOn(c);
        return true;
    }
    std::string locks;
    for (std::string const& name : names) locks += (locks.empty() ? "" : ", ") + name + " WRITE";
    try {
        c.execute("LOCK TABLES " + locks);
    } catch (soci::soci_error const& e) {
        std::string const reason = Morvane::errorText(e);
        std::string const table = tableHeldElsewhere(c, names);
        log(err, "Error when truncating table {}: {}", table, reason);
        log(err, "No data table was emptied: they could not all be locked for the clean");
        checksBackOn(c);
        return refused(table, reason);
    }
    std::size_t emptied = 0;
    std::string reason;
    for (; emptied < names.size(); ++emptied) {
        try {
            c.execute("TRUNCATE TABLE " + names[emptied]);
        } catch (soci::soci_error const& e) {
            reason = Morvane::errorText(e);
            break;
        }
    }
    try {
        c.execute("UNLOCK TABLES");
    } catch (soci::soci_error const& e) {
        log(err, "Error during MariaDB truncate: {}", Morvane::errorText(e));
        if (emptied == names.size()) {
            checksBackOn(c);
            return refused("", Morvane::errorText(e));
        }
    }
    if (emptied < names.size()) {
        log(err, "Error when truncating table {}: {}", names[emptied], reason);
        if (emptied == 0)
            log(err, "No data table was emptied");
        else
            log(err, "The clean stopped part way. Emptied: {}. Left with their rows: {}", listed(names, 0, emptied),
                listed(names, emptied, names.size()));
        checksBackOn(c);
        return refused(names[emptied], reason);
    }
    try {
        c.execute(kChecksOn);
    } catch (soci::soci_error const& e) {
        log(err, "Error during MariaDB truncate: {}", Morvane::errorText(e));
        checksBackOn(c);
        return refused("", Morvane::errorText(e));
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
        log(err, "Error when truncating vocabulary tables: {}", Morvane::errorText(e));
        checksBackOn(c);
        return false;
    }
    return true;
}

// ---- Keys added one statement per table ----
//
// With its key checks on, the server adds a foreign key by copying the whole table and checking
// each row; one ALTER TABLE per key copies a table of millions of rows once per key. Here each key's
// rows are checked first with one query, and a table's checked keys (with any index it lacks) are
// then added in one statement with the key checks off, which the server does in place.

// One clause of a table's ALTER TABLE, with the warning (before ": <error>") it gets when it fails.
struct KeyPart {
    std::string clause;
    std::string failed;
};

std::string addKeyClause(CDM_Constraint const& fk) {
    return "ADD CONSTRAINT " + foreignKeyName(fk) + " FOREIGN KEY (" + fk.column + ") REFERENCES " + fk.refTable +
           " (" + fk.refColumn + ")";
}

std::string addIndexClause(CDM_Index const& index) { return "ADD INDEX " + index.name + " (" + index.column + " ASC)"; }

// A value of the key's column that the referenced table lacks, or nothing: the check the server
// would make row by row, made once per distinct value (read from the column's index where it has
// one). A database error (a table or column that is not there) passes on.
std::optional<std::string> orphanOf(CdmConnection& c, CDM_Constraint const& fk) {
    auto rows = c.queryTexts("SELECT CAST(d.v AS CHAR) FROM (SELECT DISTINCT k." + fk.column + " AS v FROM " +
                             fk.table + " k WHERE k." + fk.column + " IS NOT NULL) d WHERE NOT EXISTS (SELECT 1 FROM " +
                             fk.refTable + " r WHERE r." + fk.refColumn + " = d.v) LIMIT 1");
    if (rows.empty()) return std::nullopt;
    return rows.front().empty() ? std::string() : rows.front().front();
}

std::string orphanText(CDM_Constraint const& fk, std::string const& value) {
    return fk.table + " holds " + fk.column + " " + value + ", which no row of " + fk.refTable + " has";
}

// The foreign keys of the database, by table and then by name: column, referenced table and column.
using PresentKeys = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
PresentKeys presentKeys(CdmConnection& c) {
    PresentKeys keys;
    for (auto const& row : c.queryTexts(
             "SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
             "information_schema.KEY_COLUMN_USAGE WHERE CONSTRAINT_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS "
             "NOT NULL"))
        if (row.size() == 5) keys[row[0]][row[1]] = {row[2], row[3], row[4]};
    return keys;
}

// The index names of the database, by table.
std::map<std::string, std::set<std::string>> presentIndexes(CdmConnection& c) {
    std::map<std::string, std::set<std::string>> indexes;
    for (auto const& row : c.queryTexts(
             "SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()"))
        if (row.size() == 2) indexes[row[0]].insert(row[1]);
    return indexes;
}

bool sameKey(std::vector<std::string> const& present, CDM_Constraint const& fk) {
    return present.size() == 3 && Morvane::equalsIgnoreCase(present[0], fk.column) && present[1] == fk.refTable &&
           Morvane::equalsIgnoreCase(present[2], fk.refColumn);
}

// Runs the table's parts as one ALTER TABLE with the key checks off; when that fails, each part
// alone, so that a bad part costs only itself its warning.
void alterTable(CdmConnection& c, std::string const& table, std::vector<KeyPart> const& parts) {
    if (parts.empty()) return;
    std::string clauses;
    for (KeyPart const& part : parts) clauses += (clauses.empty() ? "" : ", ") + part.clause;
    try {
        c.execute(kChecksOff);
        c.execute("ALTER TABLE " + table + " " + clauses);
        c.execute(kChecksOn);
        return;
    } catch (soci::soci_error const& e) {
        checksBackOn(c);
        if (parts.size() == 1) {
            log(warn, "{}: {}", parts.front().failed, Morvane::errorText(e));
            return;
        }
    }
    for (KeyPart const& part : parts) {
        try {
            c.execute(kChecksOff);
            c.execute("ALTER TABLE " + table + " " + part.clause);
            c.execute(kChecksOn);
        } catch (soci::soci_error const& e) {
            checksBackOn(c);
            log(warn, "{}: {}", part.failed, Morvane::errorText(e));
        }
    }
}

// The tables of the keys, in the order their first key comes.
std::vector<std::string> tablesOf(std::vector<CDM_Constraint const*> const& keys) {
    std::vector<std::string> tables;
    for (auto const* fk : keys)
        if (std::find(tables.begin(), tables.end(), fk->table) == tables.end()) tables.push_back(fk->table);
    return tables;
}

// A key that is there already, the same and with rows that hold, stays; one that differs goes and
// is added anew; one whose rows do not hold goes (as dropping it and adding it again would leave
// it off) with its warning.
bool addConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary) {
    std::vector<CDM_Constraint const*> keys;
    for (auto const& fk : tables.getConstraints())
        if (!skipVocabulary || !isVocabularyKey(tables, fk)) keys.push_back(&fk);
    PresentKeys present;
    try {
        present = presentKeys(c);
    } catch (soci::soci_error const& e) {
        log(warn, "Could not read the foreign keys of the database: {}", Morvane::errorText(e));
    }
    std::vector<std::string> const keyed = tablesOf(keys);
    std::size_t done = 0;
    for (std::string const& table : keyed) {
        // The moment a test stops the keys at: those of half the tables added.
        if (done++ == keyed.size() / 2) Morvane::testpause::at("cdm-keys");
        std::vector<KeyPart> parts;
        for (CDM_Constraint const* fk : keys) {
            if (fk->table != table) continue;
            std::string const name = foreignKeyName(*fk);
            std::string const failed = "Could not add constraint " + name;
            auto there = present[table].find(name);
            try {
                std::optional<std::string> orphan = orphanOf(c, *fk);
                if (there != present[table].end() && (orphan || !sameKey(there->second, *fk)))
                    c.execute(dropKey(*fk));
                if (orphan) {
                    log(warn, "{}: {}", failed, orphanText(*fk, *orphan));
                    continue;
                }
                if (there != present[table].end() && sameKey(there->second, *fk)) continue;
            } catch (soci::soci_error const& e) {
                log(warn, "{}: {}", failed, Morvane::errorText(e));
                continue;
            }
            parts.push_back({addKeyClause(*fk), failed});
        }
        alterTable(c, table, parts);
    }
    return true;
}

// Each table's vocabulary keys go in one ALTER TABLE: a statement per key costs a reload some
// hundred statements, each a change of the table's definition. When that fails, each key alone, so
// that a key that is not there costs only itself its warning.
bool removeVocabConstraints(CdmConnection& c, CDMTables const& tables, ThreadManager& manager) {
    std::vector<CDM_Constraint const*> keys;
    for (auto const& fk : tables.getConstraints())
        if (isVocabularyKey(tables, fk)) keys.push_back(&fk);
    auto failed = [](CDM_Constraint const& fk, soci::soci_error const& e) {
        log(warn, "Could not remove vocab constraint {}: {}", foreignKeyName(fk), Morvane::errorText(e));
    };
    for (std::string const& table : tablesOf(keys)) {
        std::vector<CDM_Constraint const*> own;
        std::string clauses;
        for (CDM_Constraint const* fk : keys) {
            if (fk->table != table) continue;
            own.push_back(fk);
            clauses += (clauses.empty() ? "DROP FOREIGN KEY " : ", DROP FOREIGN KEY ") + foreignKeyName(*fk);
        }
        manager.setCurrentState("Dropping Constraint", foreignKeyName(*own.front()), nullptr);
        try {
            c.execute("ALTER TABLE " + table + " " + clauses);
            continue;
        } catch (soci::soci_error const& e) {
            if (own.size() == 1) {
                failed(*own.front(), e);
                continue;
            }
        }
        for (CDM_Constraint const* fk : own) {
            try {
                c.execute(dropKey(*fk));
            } catch (soci::soci_error const& e) {
                failed(*fk, e);
            }
        }
    }
    manager.clearCurrentState();
    return true;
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

// After a vocabulary load: each vocabulary table of `keys` gets the indexes of `keys` it lacks and
// the foreign keys of `keys` whose rows hold, in one statement.
bool addVocabKeys(CdmConnection& c, CDMTables const& keys, ThreadManager& manager) {
    std::map<std::string, std::set<std::string>> indexes;
    try {
        indexes = presentIndexes(c);
    } catch (soci::soci_error const& e) {
        log(warn, "Could not read the indexes of the database: {}", Morvane::errorText(e));
    }
    for (CDM_Table const& table : keys.getTables()) {
        if (!table.isVocabulary) continue;
        std::vector<KeyPart> parts;
        for (CDM_Index const& index : keys.getIndices())
            if (index.table == table.name && !indexes[table.name].contains(index.name))
                parts.push_back({addIndexClause(index), "Could not create vocab index " + index.name});
        for (CDM_Constraint const& fk : keys.getConstraints()) {
            if (fk.table != table.name) continue;
            std::string const failed = "Could not add vocab constraint " + foreignKeyName(fk);
            try {
                if (std::optional<std::string> orphan = orphanOf(c, fk)) {
                    log(warn, "{}: {}", failed, orphanText(fk, *orphan));
                    continue;
                }
            } catch (soci::soci_error const& e) {
                log(warn, "{}: {}", failed, Morvane::errorText(e));
                continue;
            }
            parts.push_back({addKeyClause(fk), failed});
        }
        if (parts.empty()) continue;
        manager.setCurrentState("Adding Keys", table.name, nullptr);
        alterTable(c, table.name, parts);
        Morvane::testpause::at("key-check");
    }
    manager.clearCurrentState();
    return true;
}

// ---- A vocabulary table replaced only once its load is whole ----

bool tableExists(CdmConnection& c, std::string const& table) {
    return c.queryInteger("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                          "table_name = :t",
                          {table}) > 0;
}

// Puts back a holding table that a load which did not finish left behind: when the table is
// missing, the load stopped between taking it away and giving its name to the loaded rows, and the
// holding table becomes the table again (true); otherwise it holds only rows of that load and goes.
// A database error passes on.
bool putBackHoldingTable(CdmConnection& c, std::string const& table, std::string const& holding) {
    if (!tableExists(c, table)) {
        log(warn, "Vocabulary table {} is missing and {} holds the rows of the load that replaced it: {} becomes {} "
                  "again",
            table, holding, holding, table);
        c.execute("RENAME TABLE " + holding + " TO " + table);
        return true;
    }
    log(warn, "Dropping {}, which a vocabulary load that did not finish left behind (it holds only rows of that load; "
              "{} kept its own)",
        holding, table);
    c.execute("DROP TABLE " + holding);
    return false;
}

// Before anything else touches the CDM: every holding table a stopped load left is put back,
// whichever tables the run's zip holds (none, when it loads no vocabulary). The vocabulary keys to
// or from each such table that the stopped load took off and the table lacks are put back, and a
// table given back its name gets the vocabulary indexes it lacks. False, logged with what was
// found, when a holding table cannot be put back.
bool putBackHoldingTables(CdmConnection& c, CDMTables const& tables, std::string const& holdingSuffix,
                          ThreadManager& manager) {
    std::set<std::string> holdings;
    try {
        // The suffix's underscores match any character here: the names are compared exactly below.
        for (auto const& row : c.queryTexts("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                            "DATABASE() AND table_name LIKE '%" +
                                            holdingSuffix + "'"))
            if (!row.empty()) holdings.insert(row.front());
    } catch (soci::soci_error const& e) {
        log(err, "Could not look for vocabulary tables a stopped load left behind: {}", Morvane::errorText(e));
        return false;
    }
    bool allBack = true;
    std::set<std::string> stopped, renamed;
    for (CDM_Table const& table : tables.getTables()) {
        std::string const holding = table.name + holdingSuffix;
        if (!holdings.contains(holding)) continue;
        try {
            if (putBackHoldingTable(c, table.name, holding)) renamed.insert(table.name);
            stopped.insert(table.name);
        } catch (soci::soci_error const& e) {
            log(err, "A vocabulary load that stopped left {} behind, and it cannot be put back in place of {}: {}",
                holding, table.name, Morvane::errorText(e));
            allBack = false;
        }
    }
    if (stopped.empty()) return allBack;
    std::set<std::string> present;
    try {
        for (auto const& [table, keys] : presentKeys(c))
            for (auto const& key : keys) present.insert(key.first);
    } catch (soci::soci_error const& e) {
        log(warn, "Could not read the foreign keys of the database: {}", Morvane::errorText(e));
        return allBack;
    }
    addVocabKeys(c, cdmddl::keysToPutBack(tables, stopped, present, renamed), manager);
    return allBack;
}

// A table with rows is loaded beside them, into a new table made like it; an empty one in place.
// Either goes without the vocabulary indexes, which come back with the keys after the load.
bool prepareVocabTable(CdmConnection& c, CDMTables const& tables, CDM_Table const& table,
                       std::string const& holding, bool& beside) {
    // Until the table is known to be empty, nothing may take its rows away.
    beside = true;
    try {
        if (tableExists(c, holding)) putBackHoldingTable(c, table.name, holding);
        beside = cdmddl::hasRows(c, table.name);
        if (beside) {
            // Replacing the rows gives the table's name to another table: its triggers would go.
            std::string triggers;
            for (auto const& row : c.queryTexts("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                                                "EVENT_OBJECT_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE = '" +
                                                table.name + "'"))
                if (!row.empty()) triggers += (triggers.empty() ? "" : ", ") + Morvane::shownText(row.front());
            if (!triggers.empty()) {
                log(err, "Cannot replace the rows of vocabulary table {}: its triggers ({}) would be lost; drop them "
                         "before the load and make them again after it",
                    table.name, triggers);
                return false;
            }
            c.execute("CREATE TABLE " + holding + " LIKE " + table.name);
        }
        std::string drops;
        for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name))
            drops += (drops.empty() ? "" : ", ") + std::string("DROP INDEX IF EXISTS ") + index->name;
        if (!drops.empty()) c.execute("ALTER TABLE " + (beside ? holding : table.name) + " " + drops);
    } catch (soci::soci_error const& e) {
        log(err, "Cannot make vocabulary table {} ready for its load: {}", table.name, Morvane::errorText(e));
        return false;
    }
    return true;
}

// Adds the vocabulary indexes of `table` to `target` (the table or its holding table) in one
// statement, the indexes it has already aside.
void addLoadIndexes(CdmConnection& c, CDMTables const& tables, CDM_Table const& table, std::string const& target) {
    std::set<std::string> present;
    try {
        for (auto const& row : c.queryTexts("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                                            "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                                            target + "'"))
            if (!row.empty()) present.insert(row.front());
    } catch (soci::soci_error const& e) {
        log(warn, "Could not read the indexes of {}: {}", target, Morvane::errorText(e));
    }
    std::vector<KeyPart> parts;
    for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name))
        if (!present.contains(index->name))
            parts.push_back({addIndexClause(*index), "Could not create vocab index " + index->name});
    alterTable(c, target, parts);
}

// The loaded rows get the table's indexes at once (while the next table loads); a table that
// holds rows then gives its name to the table that holds the load. The old one is dropped first,
// with the key checks off, so that the keys that refer to the table by name (a data table's, a
// site's own) refer to the new one; renamed away instead, it would take them along.
bool finishVocabTable(CdmConnection& c, CDMTables const& tables, CDM_Table const& table, std::string const& holding,
                      bool beside, bool loaded) {
    if (loaded) addLoadIndexes(c, tables, table, beside ? holding : table.name);
    if (!beside) {
        if (loaded) return true;
        try {
            c.execute(kChecksOff);
            c.execute("TRUNCATE TABLE " + table.name);
            c.execute(kChecksOn);
        } catch (soci::soci_error const& e) {
            checksBackOn(c);
            log(err, "Vocabulary table {} could not be given back as it was: {}", table.name, Morvane::errorText(e));
        }
        return false;
    }
    if (!loaded) {
        try {
            c.execute("DROP TABLE IF EXISTS " + holding);
        } catch (soci::soci_error const& e) {
            log(warn, "Could not drop {}: {}", holding, Morvane::errorText(e));
        }
        return false;
    }
    try {
        // The table goes only for loaded rows that are there to take its place.
        if (!tableExists(c, holding)) {
            log(err, "The loaded rows of vocabulary table {} are gone ({} is missing): the table keeps its own rows",
                table.name, holding);
            return false;
        }
        c.execute(kChecksOff);
        c.execute("DROP TABLE " + table.name);
    } catch (soci::soci_error const& e) {
        checksBackOn(c);
        log(err, "The loaded rows of vocabulary table {} could not take the place of its own: {}", table.name,
            Morvane::errorText(e));
        try {
            c.execute("DROP TABLE IF EXISTS " + holding);
        } catch (soci::soci_error const&) {
        }
        return false;
    }
    try {
        c.execute("RENAME TABLE " + holding + " TO " + table.name);
    } catch (soci::soci_error const& e) {
        checksBackOn(c);
        log(err,
            "Vocabulary table {} is missing: its loaded rows are in {}, which could not be renamed {} ({}); the "
            "next load renames it",
            table.name, holding, table.name, Morvane::errorText(e));
        return false;
    }
    checksBackOn(c);
    return true;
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
            log(warn, "guarantee_length: {}.{} is not a varchar type ({}), skipping", table, field,
                Morvane::shownText(type));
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
bool mariadb_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                                CleanRefusal* refusal) {
    MARIADB_WITH_CONNECTION(truncateTables(*connection, tables, config, refusal));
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
bool mariadb_cdm_releaseVocabTables(Driver const* driver, CDMTables const&) {
    // The table that replaces a vocabulary table takes its name, and keys refer to it by name.
    return cdmConnectionOf(driver) != nullptr;
}
bool mariadb_cdm_prepareVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                   std::string const& holding, bool& beside) {
    MARIADB_WITH_CONNECTION(prepareVocabTable(*connection, tables, table, holding, beside));
}
bool mariadb_cdm_finishVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                  std::string const& holding, bool beside, bool loaded) {
    MARIADB_WITH_CONNECTION(finishVocabTable(*connection, tables, table, holding, beside, loaded));
}
bool mariadb_cdm_putBackHoldingTables(Driver const* driver, CDMTables const& tables, std::string const& holdingSuffix,
                                      ThreadManager& manager) {
    MARIADB_WITH_CONNECTION(putBackHoldingTables(*connection, tables, holdingSuffix, manager));
}
bool mariadb_cdm_addVocabKeys(Driver const* driver, CDMTables const& keys, ThreadManager& manager) {
    MARIADB_WITH_CONNECTION(addVocabKeys(*connection, keys, manager));
}
bool mariadb_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths) {
    auto connection = cdmConnectionOf(driver);
    if (!connection) return false;
    if (widths.empty()) return true;
    return ensureColumnWidths(*connection, widths);
}
