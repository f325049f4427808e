#include "automation/derived_job.h"

#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <soci/soci.h>
#include <spdlog/async.h>

#include "automation/derived_batch.h"
#include "cdm/stopped_run_leftovers.h"
#include "db/database.h"
#include "drivers/database_table.h"
#include "drivers/sql_dialect.h"
#include "util/date.h"
#include "threads/session_pool.h"
#include "util/exit_guard.h"
#include "util/test_pause.h"
#include "util/utf8_file_sink.h"
#include "util/utf8_text.h"

namespace {

// Consecutive takes without a session after which a worker stops putting persons back: the
// database is out of reach and retrying forever would never end the job.
constexpr int kMaxSessionMisses = 5;
constexpr long kRowErrorsLogged = 10;
// From this many worker threads on, a build keeps the indexes and foreign keys of its table (see
// DerivedJob::liftKeys).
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

void EraInsertResponse::insertRowFailed(Row const&, std::string const& message) const {
    // A refusing target refuses every row: the first few say why, the job's report gives the count.
    if (failedCount.fetch_add(1) < kRowErrorsLogged)
        etllog::log(spdlog::level::err, "{} insert failed: {}", tableName, message);
}

// ---------------------------------------------------------------------------------------------------
// Worker

PersonWorker::PersonWorker(int id_, std::string driverName_, std::string name_, ThreadManager const& threadManager_,
                           PersonQueue& queue_, std::atomic<bool>& producerDone_, std::atomic<long>* recordCounter_)
    : id(id_),
      driverName(std::move(driverName_)),
      name(std::move(name_)),
      threadManager(&threadManager_),
      queue(&queue_),
      producerDone(&producerDone_),
      recordCounter(recordCounter_) {}

void PersonWorker::execute() {
    if (complete.load()) return;
    std::vector<long long> persons;
    try {
        queue->nw_popBatch(std::back_inserter(persons), batchPersons());
    } catch (NoElement const&) {
        if (producerDone->load() && queue->empty()) complete.store(true);
        return;
    } catch (QueueClosed const&) {
        if (queue->empty()) complete.store(true);
        return;
    }
    ThreadManager::SessionGuard session = threadManager->borrowSession();
    if (!session) {
        if (sessionMisses.fetch_add(1) + 1 < kMaxSessionMisses) {
            for (long long person : persons) queue->push(person);
        } else {
            abandoned.fetch_add(static_cast<long>(persons.size()));
            if (persons.size() == 1)
                etllog::log(spdlog::level::err, "{}: no database session available, person {} skipped", name,
                            persons.front());
            else
                etllog::log(spdlog::level::err, "{}: no database session available, {} persons ({} to {}) skipped",
                            name, persons.size(), persons.front(), persons.back());
        }
        return;
    }
    sessionMisses.store(0);
    busy.store(true);
    try {
        processPersons(persons, *session);
    } catch (std::exception const& e) {
        // The work handles database errors itself; anything else loses these persons only.
        workFailed(static_cast<long>(persons.size()));
        etllog::log(spdlog::level::err, "{}: Error processing person {}: {}", name, persons.front(), e.what());
    } catch (std::string const& text) {
        workFailed(static_cast<long>(persons.size()));
        etllog::log(spdlog::level::err, "{}: Error processing person {}: {}", name, persons.front(), text);
    }
    session.release();
    busy.store(false);
}

bool PersonWorker::hasWork() const { return !complete.load() && !queue->empty(); }

TaskPriority PersonWorker::getPriority() const {
    std::size_t n = queue->size();
    if (n > 5000) return TaskPriority::Normal;
    if (n > 1000) return TaskPriority::Low;
    return TaskPriority::Idle;
}

bool PersonWorker::isComplete() const { return producerDone->load() && queue->empty() && !busy.load(); }

std::size_t PersonWorker::getInputQueueSize() const { return id == 0 ? queue->size() : 0; }

void PersonWorker::addRecords(long n) {
    recordCount.fetch_add(n);
    if (recordCounter != nullptr) recordCounter->fetch_add(n);
}

RowWorker::RowWorker(int id_, std::string const& driverName_, const char* kind_, ThreadManager const& threadManager_,
                     PersonQueue& queue_, std::atomic<bool>& producerDone_, DatabaseTable* table_,
                     std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                     std::atomic<long>* recordCounter_, std::string tableName)
    : PersonWorker(id_, driverName_, std::string(kind_) + ":" + std::to_string(id_), threadManager_, queue_,
                   producerDone_, recordCounter_),
      kind(kind_),
      table(table_),
      nextId(&nextId_),
      header(&header_),
      response(std::move(tableName)) {}

void RowWorker::personFailed(long long personId, std::exception const& error) {
    workFailed();
    etllog::log(spdlog::level::err, "{} {}: Error processing person {}: {}", kind, id, personId, error.what());
}

void RowWorker::personsFailed(std::vector<long long> const& persons, std::exception const& error) {
    if (persons.size() == 1) {
        personFailed(persons.front(), error);
        return;
    }
    workFailed(static_cast<long>(persons.size()));
    etllog::log(spdlog::level::err, "{} {}: Error processing {} persons ({} to {}): {}", kind, id, persons.size(),
                persons.front(), persons.back(), error.what());
}

// ---------------------------------------------------------------------------------------------------
// Job

DerivedJob::DerivedJob(AbstractDatabase const& database_, ThreadManager& threadManager_, std::string tableName_)
    : database(database_), threadManager(threadManager_), tableName(std::move(tableName_)) {
    if (AbstractTable const* target = findTable(database, tableName))
        for (AbstractField const* field : target->getAbstractFields()) header.addHeader(field);
}

DerivedJob::~DerivedJob() {
    Morvane::exitguard::removeUnfinishedTable(this);
    if (ownsTableLog)
        if (std::shared_ptr<spdlog::logger> logger = spdlog::get(tableName)) dropTableLog(std::move(logger));
    // An early end with workers registered: let them finish what is queued.
    if (!producerDone.load() && !workers.empty()) endProduction();
    for (PersonWorker* worker : workers) {
        if (worker == nullptr) continue;
        if (!worker->isComplete()) threadManager.waitForTaskCompletion(worker);
        threadManager.drainTask(worker);
        threadManager.removeTask(worker);
    }
    for (PersonWorker* worker : workers) delete worker;
    workers.clear();
    if (table != nullptr) {
        try {
            table->finishWriting();
        } catch (...) {
        }
        delete table;
        table = nullptr;
    }
    settleHeldRows();
    // After a failed build the table holds its earlier rows again, which kept the keys.
    if (!heldKeys.empty()) putKeysBack();
}

AbstractTable const* DerivedJob::findTable(AbstractDatabase const& database, std::string const& name) {
    for (AbstractTable const* table : database.getAbstractTables())
        if (table != nullptr && table->getName() == name) return table;
    return nullptr;
}

AbstractTable const* DerivedJob::begin(const char* activity, int& workerCount) {
    etllog::log(spdlog::level::debug, "Starting {} creation", activity);
    openTableLog();
    AbstractTable const* target = findTable(database, tableName);
    if (target == nullptr) {
        etllog::log(spdlog::level::err, "{} table not found in database schema", tableName);
        return nullptr;
    }
    workerCount = setUpPool();
    if (!emptyTable() || !liftKeys()) return nullptr;
    Morvane::testpause::at("derived-emptied");
    return target;
}

std::optional<std::vector<long long>> DerivedJob::queryPersonIds(const char* query) {
    std::optional<std::vector<long long>> ids;
    try {
        ThreadManager::SessionGuard session = threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for producePersonIds");
        } else {
            ids.emplace();
            soci::rowset<soci::row> rows = (session->prepare << query);
            for (soci::row const& row : rows) ids->push_back(derived::rowInteger(row, 0));
        }
    } catch (soci::soci_error const& e) {
        // No list at all, not an empty one: a build from no persons would empty the table.
        etllog::log(spdlog::level::err, "Error querying person IDs: {}", maskConnectionSecrets(e.what()));
        ids.reset();
    }
    return ids;
}

long long DerivedJob::queueAll(std::vector<long long> const& ids) {
    long long count = 0;
    for (long long id : ids) {
        if (!push(id)) break;
        if (++count % 1000 == 0) threadManager.notifyWorkAvailable();
    }
    return count;
}

void DerivedJob::openTableLog() const {
    std::string dir = threadManager.getLogDir();
    if (dir.empty() || spdlog::get(tableName)) return;
    try {
        auto logger = spdlog::create_async<Morvane::Utf8FileSink>(tableName, dir + tableName + ".log",
                                                                               false);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        ownsTableLog = true;
    } catch (spdlog::spdlog_ex const& e) {
        etllog::log(spdlog::level::warn, "Cannot open the log of {}: {}", tableName, e.what());
    }
}

bool DerivedJob::closeTableLog(long long count) const {
    std::shared_ptr<spdlog::logger> logger = spdlog::get(tableName);
    if (!logger) return true;
    logger->info("Dependency fulfilled - 0 remaining");
    logger->info("Inserted {} records", count);
    // Handed over, not copied: a copy held here would keep the logger alive through the wait below.
    return dropTableLog(std::move(logger));
}

bool DerivedJob::dropTableLog(std::shared_ptr<spdlog::logger> logger) const {
    ownsTableLog = false;
    logger->flush();
    std::weak_ptr<spdlog::logger> written = logger;
    logger.reset();
    spdlog::drop(tableName);
    // The asynchronous logger is gone once its thread has written what was queued before the drop.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!written.expired() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (written.expired()) return true;
    etllog::log(spdlog::level::warn, "The log of {} was still held after 5 s; its last lines may come later", tableName);
    return false;
}

int DerivedJob::setUpPool() const {
    int n = database.getMaxConnections();
    if (!threadManager.isPoolInitialized())
        threadManager.initConnectionPool(database.getDriver(), database.getConnectionString(), n);
    if (database.getDriver() == "sqlserver") return 1;
    return n < 1 ? 1 : n;
}

bool DerivedJob::emptyTable() {
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "No connection available to empty {}", tableName);
        return false;
    }
    if (!holdRows(*session)) return false;
    sqldialect::Dialect dialect = sqldialect::dialectOf(database.getDriver());
    std::string const target = sqldialect::quoteIdentifier(dialect, tableName);
    long long removed = 0;
    *session << "SELECT COUNT(*) FROM " + sqldialect::quoteIdentifier(dialect, heldTableName()), soci::into(removed);
    // The rows are held, so the table is truncated: a delete would leave the build to write among
    // the dead rows and index entries of the old ones. A table that a foreign key refers to cannot
    // be truncated; its rows are deleted.
    try {
        *session << "TRUNCATE TABLE " + target;
    } catch (soci::soci_error const&) {
        *session << "DELETE FROM " + target;
    }
    etllog::log(spdlog::level::info, "Emptied {} before building it ({} rows removed)", tableName, removed);
    return true;
}

std::string DerivedJob::heldTableName() const { return leftovers::derivedRows(tableName); }

bool DerivedJob::holdRows(soci::session& session) {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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
        etllog::log(spdlog::level::err, "Cannot keep the rows of {} while it is built again, so it is left as it is: {}",
                    tableName, maskConnectionSecrets(e.what()));
        return false;
    }
    rowsHeld = true;
    return true;
}

bool DerivedJob::tableLeft(soci::session& session, std::string const& name) const {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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

std::vector<std::string> DerivedJob::columnNames(soci::session& session, std::string const& table) const {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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

bool DerivedJob::putLeftRowsBack(soci::session& session) {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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
                    heldTableName(), tableName, maskConnectionSecrets(e.what()), tableName);
        return false;
    }
    etllog::log(spdlog::level::warn,
                "{} was left by an earlier run that stopped while building {}: its {} rows, the table's rows before "
                "that build, are put back before the table is built again",
                heldTableName(), tableName, restored);
    session << "DROP TABLE " + held;
    return true;
}

bool DerivedJob::putBackWhatAStoppedBuildLeft(soci::session& session) {
    bool whole = true;
    try {
        if (tableLeft(session, heldTableName())) whole = putLeftRowsBack(session);
    } catch (soci::soci_error const& e) {
        etllog::log(spdlog::level::err, "Cannot look for or drop {}: {}", heldTableName(),
                    maskConnectionSecrets(e.what()));
        whole = false;
    }
    // Only a build on PostgreSQL lifts keys (see liftKeys).
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
    if (dialect == sqldialect::Dialect::PostgreSQL || dialect == sqldialect::Dialect::PsqlOdbc)
        whole = putLeftKeysBack(session) && whole;
    return whole;
}

void DerivedJob::settleHeldRows() {
    if (!rowsHeld) return;
    rowsHeld = false;
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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
                    maskConnectionSecrets(e.what()));
    }
}

std::string DerivedJob::heldKeysTableName() const { return leftovers::derivedKeys(tableName); }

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

std::vector<DerivedJob::HeldKey> DerivedJob::readKeys(soci::session& session, std::string const& query) const {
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

void DerivedJob::putKeyBack(soci::session& session, HeldKey const& key) const {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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

void DerivedJob::markClustered(soci::session& session, HeldKey const& key) const {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
    session << "ALTER TABLE " + sqldialect::quoteIdentifier(dialect, tableName) + " CLUSTER ON " +
                   sqldialect::quoteIdentifier(dialect, key.name);
}

bool DerivedJob::liftKeys() {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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
                    tableName, maskConnectionSecrets(e.what()));
        return true;
    }
    heldKeys = std::move(keys);
    etllog::log(spdlog::level::debug, "Lifted {} index(es) and foreign key(s) of {} while it is built",
                heldKeys.size(), tableName);
    return true;
}

bool DerivedJob::putLeftKeysBack(soci::session& session) {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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
                    heldKeysTableName(), tableName, maskConnectionSecrets(e.what()), tableName);
        return false;
    }
    etllog::log(spdlog::level::warn,
                "{} was left by an earlier run that stopped while building {}: its {} index(es) and foreign key(s) "
                "are put back",
                heldKeysTableName(), tableName, left.size());
    return true;
}

bool DerivedJob::putKeysBack() {
    sqldialect::Dialect const dialect = sqldialect::dialectOf(database.getDriver());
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
                        tableName, maskConnectionSecrets(e.what()));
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
        etllog::log(spdlog::level::warn, "Cannot drop {}: {}", heldKeysTableName(), maskConnectionSecrets(e.what()));
    }
    return true;
}

bool DerivedJob::makeTable(AbstractTable const* target) {
    std::vector<AbstractField const*> fields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "No connection available for DatabaseTable creation");
        return false;
    }
    table = new DatabaseTable(*session, database, target, fields, threadManager);
    Morvane::exitguard::addUnfinishedTable(this, tableName, [written = table, before = table->rowCount()] {
        return written->rowCount() - before;
    });
    return true;
}

void DerivedJob::addWorker(PersonWorker* worker) {
    threadManager.addTask(worker);
    workers.push_back(worker);
}

void DerivedJob::endProduction(bool wake) {
    producerDone.store(true);
    personQueue.close();
    if (wake) threadManager.notifyWorkAvailable();
}

void DerivedJob::waitForCompletion() {
    for (PersonWorker* worker : workers) threadManager.waitForTaskCompletion(worker);
    for (PersonWorker* worker : workers) threadManager.drainTask(worker);
}

void DerivedJob::finishWork() {
    waitForCompletion();
    for (PersonWorker* worker : workers) threadManager.removeTask(worker);
    if (table != nullptr) table->finishWriting();
    Morvane::exitguard::removeUnfinishedTable(this);
    Morvane::testpause::at("derived-written");
    // Within the build's time: the keys are checked over the rows just written.
    if (!heldKeys.empty() && !putKeysBack()) keysRefused = true;
    threadManager.clearCurrentState();
}

bool DerivedJob::anyAbandoned() const {
    for (PersonWorker const* worker : workers)
        if (worker->getAbandonedCount() > 0) return true;
    return false;
}

bool DerivedJob::report() const {
    long stored = 0, failed = 0, lostPersons = 0;
    for (PersonWorker const* worker : workers) {
        if (EraInsertResponse const* response = worker->insertResponse()) {
            stored += response->storedCount.load();
            failed += response->failedCount.load();
        }
        lostPersons += worker->getFailureCount() + worker->getAbandonedCount();
    }
    if (failed == 0 && lostPersons == 0) {
        etllog::log(spdlog::level::info, "Added {} records to {}", stored, tableName);
    } else {
        etllog::log(spdlog::level::err, "Added {} records to {}; {} record(s) failed, {} person(s) not processed",
                    stored, tableName, failed, lostPersons);
    }
    closeTableLog(stored);
    return failed == 0 && lostPersons == 0 && !keysRefused;
}

// ---------------------------------------------------------------------------------------------------
// Reading rows

namespace derived {

namespace {

[[noreturn]] void nullCell() { throw soci::soci_error("Null value not allowed for this type."); }

}  // namespace

long long rowInteger(soci::row const& row, std::size_t column) {
    if (row.get_indicator(column) == soci::i_null) nullCell();
    switch (row.get_properties(column).get_data_type()) {
        case soci::dt_integer: return row.get<int>(column);
        case soci::dt_long_long: return row.get<long long>(column);
        case soci::dt_unsigned_long_long: return static_cast<long long>(row.get<unsigned long long>(column));
        case soci::dt_double: return static_cast<long long>(row.get<double>(column));
        case soci::dt_string: return std::stoll(row.get<std::string>(column));
        default: throw soci::soci_error("Column " + std::to_string(column) + " is not a number");
    }
}

double rowDouble(soci::row const& row, std::size_t column) {
    if (row.get_indicator(column) == soci::i_null) nullCell();
    switch (row.get_properties(column).get_data_type()) {
        case soci::dt_integer: return row.get<int>(column);
        case soci::dt_long_long: return static_cast<double>(row.get<long long>(column));
        case soci::dt_unsigned_long_long: return static_cast<double>(row.get<unsigned long long>(column));
        case soci::dt_double: return row.get<double>(column);
        case soci::dt_string: return std::stod(row.get<std::string>(column));
        default: throw soci::soci_error("Column " + std::to_string(column) + " is not a number");
    }
}

long long daySeconds(std::tm const& tm) {
    return Morvane::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0).getInt();
}

Value dayValue(std::tm const& tm) { return Value(Morvane::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0)); }

Value rowDay(soci::row const& row, std::size_t column) {
    if (row.get_indicator(column) == soci::i_null) return Value();
    if (row.get_properties(column).get_data_type() == soci::dt_string) {
        Morvane::Date d = determineDate(row.get<std::string>(column));
        return Value(Morvane::Date(d.year, d.month, d.day, 0, 0, 0));
    }
    return dayValue(row.get<std::tm>(column));
}

}  // namespace derived
