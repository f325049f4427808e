#include "cdm/derived_build_hold.h"

#include <map>
#include <thread>

#include <soci/soci.h>

#include "app/etllog.h"
#include "cdm/stopped_run_leftovers.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"

namespace {

// From this many worker threads on, a build keeps the indexes and foreign keys of its table (see
// DerivedBuildHold::liftKeys).
constexpr int kFewestWritersKeepingKeys = 4;

// Runs `work` in one transaction on the session: committed when it ends, rolled back when it throws.
template <typename Work>
void inTransaction(soci::session& session, Work&& work) {
    session.begin();
    try {
        work();
        session.commit();
    } catch (...) {
        try {
            session.rollback();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

DerivedBuildHold::DerivedBuildHold(sqldialect::Dialect dialect, ThreadManager& threadManager, std::string tableName)
    : targetDialect(dialect), threadManager(threadManager), tableName(std::move(tableName)) {}

bool DerivedBuildHold::settle(bool built) {
    bool settled = settleHeldRows(built);
    // After a failed build the table holds its earlier rows again, which kept the keys.
    if (!heldKeys.empty()) settled = putKeysBack() && settled;
    return settled;
}

std::string DerivedBuildHold::heldTableName() const { return leftovers::derivedRows(tableName); }

bool DerivedBuildHold::holdRows(soci::session& session) {
    sqldialect::Dialect const dialect = targetDialect;
    std::string const held = sqldialect::quoteIdentifier(dialect, heldTableName());
    std::string const target = sqldialect::quoteIdentifier(dialect, tableName);
    try {
        // A holding table that is still there was left by a run that stopped during its build: it
        // holds the rows the table had before that build, which the build's own rows replaced.
        if (tableLeft(session, heldTableName()) && !putLeftRowsBack(session)) return false;
        if (dialect == sqldialect::Dialect::SqlServer)
            session << "SELECT * INTO " + held + " FROM " + target;
        else
            session << "CREATE TABLE " + held + " AS SELECT * FROM " + target;
    } catch (soci::soci_error const& e) {
        etllog::log(spdlog::level::err,
                    "Cannot keep the rows of {} while it is built again, so it is left as it is: {}", tableName,
                    Morvane::errorText(e));
        return false;
    }
    rowsHeld = true;
    return true;
}

bool DerivedBuildHold::tableLeft(soci::session& session, std::string const& name) const {
    sqldialect::Dialect const dialect = targetDialect;
    sqldialect::CatalogueQuery const query = sqldialect::tableExistsQuery(dialect);
    if (sqldialect::tableExistsIsCount(dialect)) {
        long long count = 0;
        session << query.text, soci::use(name), soci::into(count);
        return count > 0;
    }
    soci::rowset<std::string> names = (session.prepare << query.text, soci::use(name));
    for (std::string const& found : names)
        if (found == name) return true;
    return false;
}

std::vector<std::string> DerivedBuildHold::columnNames(soci::session& session, std::string const& table) const {
    sqldialect::Dialect const dialect = targetDialect;
    sqldialect::CatalogueQuery const query = sqldialect::columnsQuery(dialect);
    bool const exact = !sqldialect::catalogueIgnoresCase(dialect);
    std::vector<std::string> names;
    soci::row row;
    soci::statement statement(session);
    statement.exchange(soci::into(row));
    for (int i = 0; i < query.bindCount; ++i) statement.exchange(soci::use(table));
    statement.alloc();
    statement.prepare(query.text);
    statement.define_and_bind();
    auto text = [&row](std::size_t column) {
        return row.get_indicator(column) == soci::i_null ? std::string() : row.get<std::string>(column);
    };
    std::string schema;
    if (statement.execute(true)) {
        do {
            // The columns of the first schema that has the table, in their order.
            if (exact && text(1) != table) continue;
            if (names.empty()) schema = text(0);
            else if (text(0) != schema) continue;
            names.push_back(text(2));
        } while (statement.fetch());
    }
    return names;
}

bool DerivedBuildHold::putLeftRowsBack(soci::session& session) {
    sqldialect::Dialect const dialect = targetDialect;
    std::string const held = sqldialect::quoteIdentifier(dialect, heldTableName());
    std::string const target = sqldialect::quoteIdentifier(dialect, tableName);
    long long restored = 0;
    try {
        // Only a copy of the table's layout goes back: a server may fill a shorter row's missing
        // columns with NULL instead of refusing it.
        std::vector<std::string> const heldColumns = columnNames(session, heldTableName());
        if (heldColumns != columnNames(session, tableName)) {
            std::string list;
            for (std::string const& name : heldColumns) list += (list.empty() ? "" : ", ") + Morvane::shownText(name);
            throw soci::soci_error("its columns (" + list + ") are not those of " + tableName);
        }
        // All or nothing, as when a build of this run fails.
        inTransaction(session, [&] {
            session << "DELETE FROM " + target;
            soci::statement insert = (session.prepare << "INSERT INTO " + target + " SELECT * FROM " + held);
            insert.execute(true);
            restored = insert.get_affected_rows();
        });
    } catch (soci::soci_error const& e) {
        etllog::log(spdlog::level::err,
                    "{} holds the rows {} had before a build that an earlier run did not finish, and they cannot be "
                    "put back: {}. The holding table is kept as it is and {} is not built again until its rows are "
                    "put back or it is removed",
                    heldTableName(), tableName, Morvane::errorText(e), tableName);
        return false;
    }
    etllog::log(spdlog::level::warn,
                "{} was left by an earlier run that stopped while building {}: its {} rows, the table's rows before "
                "that build, are put back before the table is built again",
                heldTableName(), tableName, restored);
    session << "DROP TABLE " + held;
    return true;
}

bool DerivedBuildHold::putBackWhatAStoppedBuildLeft(soci::session& session) {
    bool whole = true;
    try {
        if (tableLeft(session, heldTableName())) whole = putLeftRowsBack(session);
    } catch (soci::soci_error const& e) {
        etllog::log(spdlog::level::err, "Cannot look for or drop {}: {}", heldTableName(), Morvane::errorText(e));
        whole = false;
    }
    // Only a build on PostgreSQL lifts keys (see liftKeys).
    sqldialect::Dialect const dialect = targetDialect;
    if (dialect == sqldialect::Dialect::PostgreSQL || dialect == sqldialect::Dialect::PsqlOdbc)
        whole = putLeftKeysBack(session) && whole;
    return whole;
}

bool DerivedBuildHold::settleHeldRows(bool built) {
    if (!rowsHeld) return true;
    rowsHeld = false;
    sqldialect::Dialect const dialect = targetDialect;
    std::string const held = sqldialect::quoteIdentifier(dialect, heldTableName());
    std::string const target = sqldialect::quoteIdentifier(dialect, tableName);
    try {
        ThreadManager::SessionGuard session = threadManager.borrowSession();
        if (!session) throw soci::soci_error("no connection is available");
        if (!built) {
            // All or nothing: the rows of the failed build go and the held rows come back together.
            inTransaction(*session, [&] {
                *session << "DELETE FROM " + target;
                *session << "INSERT INTO " + target + " SELECT * FROM " + held;
            });
            etllog::log(spdlog::level::warn, "The build of {} failed: the table keeps the rows it had before", tableName);
        }
        *session << "DROP TABLE " + held;
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::err, "The rows {} had before its build are in {}: {}", tableName, heldTableName(),
                    Morvane::errorText(e));
        return false;
    }
    return true;
}

std::string DerivedBuildHold::heldKeysTableName() const { return leftovers::derivedKeys(tableName); }

namespace {

// The keys a build lifts, of a table found by its name on the session's search path, in the order
// they are put back: its plain indexes ('c' for the one the table is clustered on, else 'i': one
// column, btree, in its default order, class and collation, not unique, not partial, in the default
// tablespace and without storage options), then its plain foreign keys ('f': one column referring
// to one column, with the default actions, not deferrable, and checked). Each row gives the kind,
// the name, the column, the schema (of the index; of the referenced table), and the referenced
// table and column (empty for an index).
constexpr char const* kLiftedKeys =
    "SELECT CAST(CASE WHEN i.indisclustered THEN 'c' ELSE 'i' END AS VARCHAR(1)), CAST(ic.relname AS VARCHAR(255)), "
    "CAST(a.attname AS VARCHAR(255)), CAST(n.nspname AS VARCHAR(255)), CAST('' AS VARCHAR(255)), "
    "CAST('' AS VARCHAR(255)) FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
    "JOIN pg_namespace n ON n.oid = ic.relnamespace JOIN pg_am am ON am.oid = ic.relam "
    "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
    "JOIN pg_opclass oc ON oc.oid = i.indclass[0] "
    "WHERE i.indrelid = to_regclass(quote_ident(:t1)) AND NOT i.indisunique AND NOT i.indisprimary "
    "AND NOT i.indisexclusion AND i.indisvalid AND i.indnatts = 1 AND i.indkey[0] <> 0 AND i.indexprs IS NULL "
    "AND i.indpred IS NULL AND am.amname = 'btree' AND oc.opcdefault AND i.indcollation[0] = a.attcollation "
    "AND i.indoption[0] = 0 AND ic.reltablespace = 0 AND ic.reloptions IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid) "
    "UNION ALL "
    "SELECT CAST('f' AS VARCHAR(1)), CAST(k.conname AS VARCHAR(255)), CAST(a.attname AS VARCHAR(255)), "
    "CAST(rn.nspname AS VARCHAR(255)), CAST(r.relname AS VARCHAR(255)), CAST(ra.attname AS VARCHAR(255)) "
    "FROM pg_constraint k JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
    "JOIN pg_class r ON r.oid = k.confrelid JOIN pg_namespace rn ON rn.oid = r.relnamespace "
    "JOIN pg_attribute ra ON ra.attrelid = k.confrelid AND ra.attnum = k.confkey[1] "
    "WHERE k.contype = 'f' AND k.conrelid = to_regclass(quote_ident(:t2)) AND cardinality(k.conkey) = 1 "
    "AND k.confupdtype = 'a' AND k.confdeltype = 'a' AND k.confmatchtype = 's' AND NOT k.condeferrable "
    "AND k.convalidated ORDER BY 1, 2";

// Indexes first, so that the keys are checked with the table's indexes in place.
bool putBackBefore(char a, char b) { return (a == 'f') < (b == 'f'); }

}  // namespace

std::vector<DerivedBuildHold::HeldKey> DerivedBuildHold::readKeys(soci::session& session,
                                                                  std::string const& query) const {
    std::vector<HeldKey> keys;
    soci::row row;
    soci::statement statement(session);
    statement.exchange(soci::into(row));
    // The catalogue query names the table twice.
    if (query == kLiftedKeys) {
        statement.exchange(soci::use(tableName));
        statement.exchange(soci::use(tableName));
    }
    statement.alloc();
    statement.prepare(query);
    statement.define_and_bind();
    if (!statement.execute(true)) return keys;
    do {
        std::string const kind = row.get<std::string>(0);
        // A listing row of no known kind is not a key.
        if (kind.size() != 1 || (kind[0] != 'c' && kind[0] != 'i' && kind[0] != 'f')) continue;
        keys.push_back({kind[0], row.get<std::string>(1), row.get<std::string>(2), row.get<std::string>(3),
                        row.get<std::string>(4), row.get<std::string>(5)});
    } while (statement.fetch());
    std::stable_sort(keys.begin(), keys.end(),
                     [](HeldKey const& a, HeldKey const& b) { return putBackBefore(a.kind, b.kind); });
    return keys;
}

void DerivedBuildHold::putKeyBack(soci::session& session, HeldKey const& key) const {
    sqldialect::Dialect const dialect = targetDialect;
    auto q = [dialect](std::string const& identifier) { return sqldialect::quoteIdentifier(dialect, identifier); };
    if (key.kind == 'f') {
        session << "ALTER TABLE " + q(tableName) + " ADD CONSTRAINT " + q(key.name) + " FOREIGN KEY (" +
                       q(key.column) + ") REFERENCES " + q(key.schema) + "." + q(key.referencedTable) + " (" +
                       q(key.referencedColumn) + ")";
        return;
    }
    std::string const create = "CREATE INDEX " + q(key.name) + " ON " + q(tableName) + " (" + q(key.column) + ")";
    if (key.kind != 'c') {
        session << create;
        return;
    }
    // With its mark, in one transaction: a stop between the two would leave the index without it,
    // and a put-back that finds the index would not know the table was clustered on it.
    inTransaction(session, [&] {
        session << create;
        markClustered(session, key);
    });
}

void DerivedBuildHold::markClustered(soci::session& session, HeldKey const& key) const {
    sqldialect::Dialect const dialect = targetDialect;
    session << "ALTER TABLE " + sqldialect::quoteIdentifier(dialect, tableName) + " CLUSTER ON " +
                   sqldialect::quoteIdentifier(dialect, key.name);
}

bool DerivedBuildHold::liftKeys() {
    sqldialect::Dialect const dialect = targetDialect;
    if (dialect != sqldialect::Dialect::PostgreSQL && dialect != sqldialect::Dialect::PsqlOdbc) return true;
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "No connection available to lift the indexes and foreign keys of {}", tableName);
        return false;
    }
    if (!putLeftKeysBack(*session)) return false;
    // The row-by-row upkeep is shared by as many server processes as threads write at once, while
    // the keys are put back by one: with a few writers lifting them saves most of a build (a
    // quarter of the condition eras' time and half the drug eras' with one thread), with many it
    // costs more than it saves.
    if (threadManager.getWorkers() >= kFewestWritersKeepingKeys) return true;
    auto q = [dialect](std::string const& identifier) { return sqldialect::quoteIdentifier(dialect, identifier); };
    std::string const list = q(heldKeysTableName());
    std::vector<HeldKey> keys;
    try {
        keys = readKeys(*session, kLiftedKeys);
        if (keys.empty()) return true;
        // Listed and lifted together, or not at all.
        inTransaction(*session, [&] {
            *session << "CREATE TABLE " + list +
                            " (kind VARCHAR(1), key_name VARCHAR(255), key_column VARCHAR(255), key_schema "
                            "VARCHAR(255), referenced_table VARCHAR(255), referenced_column VARCHAR(255))";
            for (HeldKey const& key : keys) {
                std::string const kind(1, key.kind);
                *session << "INSERT INTO " + list + " VALUES (:k, :n, :c, :s, :t, :r)", soci::use(kind),
                    soci::use(key.name), soci::use(key.column), soci::use(key.schema), soci::use(key.referencedTable),
                    soci::use(key.referencedColumn);
                if (key.kind == 'f')
                    *session << "ALTER TABLE " + q(tableName) + " DROP CONSTRAINT " + q(key.name);
                else
                    *session << "DROP INDEX " + q(key.schema) + "." + q(key.name);
            }
        });
    } catch (std::exception const& e) {
        // The keys stay: the build keeps them up row by row.
        etllog::log(spdlog::level::warn, "The indexes and foreign keys of {} stay in place while it is built: {}",
                    tableName, Morvane::errorText(e));
        return true;
    }
    heldKeys = std::move(keys);
    etllog::log(spdlog::level::debug, "Lifted {} index(es) and foreign key(s) of {} while it is built",
                heldKeys.size(), tableName);
    return true;
}

bool DerivedBuildHold::putLeftKeysBack(soci::session& session) {
    sqldialect::Dialect const dialect = targetDialect;
    std::string const list = sqldialect::quoteIdentifier(dialect, heldKeysTableName());
    std::vector<HeldKey> left;
    try {
        if (!tableLeft(session, heldKeysTableName())) return true;
        left = readKeys(session, "SELECT kind, key_name, key_column, key_schema, referenced_table, referenced_column "
                                 "FROM " + list);
        std::map<std::string, char> present;
        for (HeldKey const& key : readKeys(session, kLiftedKeys)) present.emplace(key.name, key.kind);
        for (HeldKey const& key : left) {
            auto const there = present.find(key.name);
            if (there == present.end())
                putKeyBack(session, key);
            else if (key.kind == 'c' && there->second != 'c')
                markClustered(session, key);  // the index came back without its mark
        }
        session << "DROP TABLE " + list;
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::err,
                    "{} lists indexes and foreign keys of {} that an earlier run lifted during a build it did not "
                    "finish, and they cannot be put back: {}. {} is not built again until they are",
                    heldKeysTableName(), tableName, Morvane::errorText(e), tableName);
        return false;
    }
    etllog::log(spdlog::level::warn,
                "{} was left by an earlier run that stopped while building {}: its {} index(es) and foreign key(s) "
                "are put back",
                heldKeysTableName(), tableName, left.size());
    return true;
}

bool DerivedBuildHold::putKeysBack() {
    sqldialect::Dialect const dialect = targetDialect;
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "No connection available to put the indexes and foreign keys of {} back; {} "
                                        "lists them",
                    tableName, heldKeysTableName());
        return false;
    }
    // Per key: 0 not tried, 1 back, 2 refused.
    std::vector<char> back(heldKeys.size(), 0);
    auto putBack = [&](soci::session& on, std::size_t i) {
        try {
            putKeyBack(on, heldKeys[i]);
            back[i] = 1;
        } catch (soci::soci_error const& e) {
            back[i] = 2;
            etllog::log(spdlog::level::err, "Cannot put {} {} of {} back: {}",
                        heldKeys[i].kind == 'f' ? "foreign key" : "index", Morvane::shownText(heldKeys[i].name),
                        tableName, Morvane::errorText(e));
        }
    };
    // The indexes are built side by side, each on a session of its own (their builds do not lock
    // each other out), the foreign keys then one after another (their checks do).
    std::vector<std::thread> builders;
    std::vector<std::size_t> here;
    for (std::size_t i = 0; i < heldKeys.size(); ++i) {
        if (heldKeys[i].kind == 'f' || here.empty()) {
            here.push_back(i);
            continue;
        }
        builders.emplace_back([&, i] {
            ThreadManager::SessionGuard own = threadManager.borrowSession();
            if (own) putBack(*own, i);
        });
    }
    bool indexesBack = false;
    for (std::size_t i : here) {
        if (heldKeys[i].kind == 'f' && !indexesBack) {
            for (std::thread& builder : builders)
                if (builder.joinable()) builder.join();
            indexesBack = true;
            Morvane::testpause::at("derived-indexes-back");
        }
        putBack(*session, i);
    }
    for (std::thread& builder : builders)
        if (builder.joinable()) builder.join();
    // An index whose builder found no session is built here.
    for (std::size_t i = 0; i < heldKeys.size(); ++i)
        if (back[i] == 0) putBack(*session, i);
    std::vector<HeldKey> kept;
    for (std::size_t i = 0; i < heldKeys.size(); ++i)
        if (back[i] != 1) kept.push_back(heldKeys[i]);
    heldKeys = std::move(kept);
    if (!heldKeys.empty()) return false;
    try {
        *session << "DROP TABLE " + sqldialect::quoteIdentifier(dialect, heldKeysTableName());
    } catch (soci::soci_error const& e) {
        etllog::log(spdlog::level::warn, "Cannot drop {}: {}", heldKeysTableName(), Morvane::errorText(e));
    }
    return true;
}
