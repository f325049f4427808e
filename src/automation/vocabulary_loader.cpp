#include "automation/vocabulary_loader.h"

#include <unzip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <locale>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <soci/soci.h>

#include "app/etllog.h"
#include "app/structured_log.h"
#include "automation/cdm_table_adapter.h"
#include "automation/vocab_line_parser.h"
#include "automation/vocab_zip_reader.h"
#include "cdm/cdm_connection.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/database_table.h"
#include "drivers/driver.h"
#include "threads/session_pool.h"
#include "threads/suppress_stderr.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/exit_guard.h"
#include "util/safe_path.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"

void VocabInsertResponse::insertRowSucceeded(Row const&) const { succeeded.fetch_add(1, std::memory_order_relaxed); }

void VocabInsertResponse::insertRowFailed(Row const&, std::string const& error) const {
    if (failed.fetch_add(1, std::memory_order_relaxed) >= kLoggedFailures) return;
    if (auto* log = etllog::raw()) log->warn("VocabInsertResponse: Insert failed for table '{}': {}", tableName, error);
}

void VocabInsertResponse::logUnloggedFailures() const {
    long const unlogged = failed.load() - kLoggedFailures;
    if (unlogged <= 0) return;
    if (auto* log = etllog::raw())
        log->warn("VocabInsertResponse: {} more failed rows of table '{}' were not logged one by one", unlogged,
                  tableName);
}

void VocabInsertResponse::insertRowDone(void const*) const {}

// The objects of one table's load, torn down in the order the tasks need: tasks off the scheduler,
// parsers, reader, response, adapter, and last the context that the others read.
struct VocabularyLoader::TablePipeline {
    explicit TablePipeline(ThreadManager& manager) : manager(manager) {}
    ~TablePipeline() {
        Morvane::exitguard::removeUnfinishedTable(this);
        for (auto& parser : parsers) manager.removeTask(parser.get());
        if (reader) manager.removeTask(reader.get());
        writer.reset();
        parsers.clear();
        reader.reset();
        response.reset();
        adapter.reset();
        context.reset();
    }

    ThreadManager& manager;
    std::chrono::steady_clock::time_point start;
    std::unique_ptr<VocabTableContext> context;
    std::unique_ptr<CDMTableAdapter> adapter;
    std::unique_ptr<VocabInsertResponse> response;
    std::unique_ptr<VocabZipReader> reader;
    std::vector<std::unique_ptr<VocabLineParser>> parsers;
    std::unique_ptr<DatabaseTable> writer;
};

namespace {

using Clock = std::chrono::steady_clock;

long long wholeMilliseconds(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A zip's or an entry's name in a log line: both come from outside the program.
std::string shown(std::string const& name) { return Morvane::shownValue(name, "", ""); }

std::string lowered(std::string const& text) {
    std::string out = text;
    for (char& c : out) c = std::tolower(c, std::locale());
    return out;
}

// The loader's own session on the CDM database, standard error silenced while it opens.
std::unique_ptr<soci::session> openSession(AbstractDatabase const& database) {
    std::string const& driver = database.getDriver();
    std::unique_ptr<soci::session> session;
    try {
        SuppressStderr quiet;
        session = openSociSession(sociBackendName(driver), poolConnectionString(driver, database.getConnectionString()));
    } catch (soci::soci_error const& e) {
        // The client library may repeat the connection string, password included.
        throw std::runtime_error(maskConnectionSecrets(e.what()));
    }
    // The pool's sessions work in the configured schema; so must this one.
    std::string searchPath = searchPathStatementFor(driver, database.getConnectionString());
    if (!searchPath.empty()) *session << searchPath;
    if (driver == "sqlserver") {
        try {
            *session << "SET NOCOUNT ON";
        } catch (std::exception const&) {
        }
    }
    return session;
}

}  // namespace

VocabularyLoader::VocabularyLoader(AbstractDatabase const& database, CDMTasks const& tasks, ThreadManager& manager,
                                   std::atomic<long>* progress, int batchSize)
    : database(database), tasks(tasks), manager(manager), progress(progress), batchSize(batchSize) {}

VocabularyLoader::~VocabularyLoader() = default;

std::size_t VocabularyLoader::getTotalInputQueueSize() const {
    TablePipeline* p = currentPipeline.load(std::memory_order_acquire);
    return p != nullptr && p->context ? p->context->lineQueue.size() : 0;
}

std::size_t VocabularyLoader::getTotalOutputQueueSize() const {
    TablePipeline* p = currentPipeline.load(std::memory_order_acquire);
    return p != nullptr && p->writer ? p->writer->getInputQueueSize() : 0;
}

bool VocabularyLoader::matchEntries(std::string const& zipPath, CDMTables const& definitions,
                                    std::vector<MatchedEntry>& entries, bool readWhole) {
    auto* log = etllog::raw();
    unzFile zip = unzOpen(zipPath.c_str());
    if (zip == nullptr) {
        if (log) log->error("Failed to open vocabulary file: {}", shown(zipPath));
        return false;
    }
    if (unzGoToFirstFile(zip) != UNZ_OK) {
        if (log) log->error("Vocabulary file is malformed or empty");
        unzClose(zip);
        return false;
    }
    std::vector<char> buffer(readWhole ? 1u << 18 : 0);
    bool whole = true;
    do {
        char nameBuffer[256];
        unz_file_info info;
        if (unzGetCurrentFileInfo(zip, &info, nameBuffer, sizeof nameBuffer, nullptr, 0, nullptr, 0) != UNZ_OK) {
            if (log) log->warn("Failed to get file info, skipping entry");
            continue;
        }
        std::string entryName(nameBuffer);
        std::string name = entryName;
        if (name.size() > 3 && name.ends_with(".csv")) name.resize(name.size() - 4);
        if (name.empty() || name.back() == '/') continue;
        // Only a name of one safe component can name a table; the lookup below decides which.
        std::string table = lowered(name);
        try {
            if (!Morvane::isSafePathComponent(table)) throw NoSuchTable(table);
            CDM_Table const& definition = definitions.getTable(table);
            entries.push_back({table, entryName, &definition});
            if (log && !readWhole) log->debug("Found vocabulary table: {}", shown(name));
        } catch (NoSuchTable const&) {
            // Said once, by the load.
            if (log && !readWhole) log->warn("Skipping {} - not found in CDM schema", Morvane::shownValue(name, "'", "'"));
            continue;
        }
        if (!readWhole) continue;
        // Read to its end, so that a damaged entry shows before any table is emptied; its header
        // line is kept on the way.
        int read = UNZ_OK;
        std::string head;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            do {
                read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
                if (read > 0 && head.find('\n') == std::string::npos && head.size() <= VocabZipReader::kLongestLine)
                    head.append(buffer.data(), static_cast<std::size_t>(read));
            } while (read > 0);
            if (unzCloseCurrentFile(zip) != UNZ_OK && read == 0) read = UNZ_CRCERROR;
        } else {
            read = UNZ_BADZIPFILE;
        }
        if (read != 0) {
            if (log) log->error("The vocabulary entry {} of {} cannot be read to its end", shown(entryName), shown(zipPath));
            whole = false;
            continue;
        }
        // A header the table does not fit would fail the table after its rows were replaced.
        std::size_t const headerEnd = head.find('\n');
        std::string problem;
        if ((headerEnd == std::string::npos ? head.size() : headerEnd) > VocabZipReader::kLongestLine) {
            problem = "its header line is longer than " + std::to_string(VocabZipReader::kLongestLine) + " bytes";
        } else {
            CDMTableAdapter const adapter(*entries.back().definition);
            problem = adapter.headerProblem(vocabHeaderNames(head));
        }
        if (!problem.empty()) {
            if (log)
                log->error("The vocabulary entry {} of {} does not fit table {}: {}", shown(entryName), shown(zipPath), table,
                           problem);
            whole = false;
        }
    } while (unzGoToNextFile(zip) == UNZ_OK);
    unzClose(zip);
    return whole;
}

bool VocabularyLoader::checkZip(std::string const& zipPath, CDMTables const& definitions,
                                std::set<std::string>& tables) {
    std::vector<MatchedEntry> entries;
    if (!matchEntries(zipPath, definitions, entries, true)) return false;
    bool vocabulary = false;
    for (MatchedEntry const& entry : entries) {
        tables.insert(entry.tableName);
        vocabulary = vocabulary || entry.definition->isVocabulary;
    }
    if (!vocabulary) {
        if (auto* log = etllog::raw()) log->error("The vocabulary file {} holds no vocabulary table", shown(zipPath));
        return false;
    }
    return true;
}

bool VocabularyLoader::putsBackKey(CDMTasks const& tasks, CDM_Constraint const& fk,
                                   std::set<std::string> const& zipTables) {
    CDMTables const& all = tasks.getTables();
    try {
        if (!all.getTable(fk.table).isVocabulary) return false;
    } catch (NoSuchTable const&) {
        return false;
    }
    return !tasks.replacesVocabTables() || zipTables.contains(fk.table) || zipTables.contains(fk.refTable);
}

std::vector<VocabularyLoader::TableLoad> VocabularyLoader::tablesOf(std::vector<MatchedEntry> const& entries) {
    std::vector<TableLoad> tables;
    for (MatchedEntry const& entry : entries) {
        auto same = std::find_if(tables.begin(), tables.end(),
                                 [&](TableLoad const& t) { return t.tableName == entry.tableName; });
        if (same == tables.end()) {
            tables.push_back({entry.tableName, entry.definition, {}, holdingTableName(entry.tableName)});
            same = std::prev(tables.end());
        }
        same->entries.push_back(&entry);
    }
    return tables;
}

bool VocabularyLoader::loadFromZip(std::string const& zipPath) {
    auto* log = etllog::raw();
    if (log) log->info("Loading vocabulary from: {} (pipeline mode)", shown(zipPath));
    auto const start = Clock::now();

    std::vector<MatchedEntry> entries;
    if (!matchEntries(zipPath, tasks.getTables(), entries, false)) return false;
    if (entries.empty()) {
        if (log) log->warn("No valid vocabulary tables found in zip file");
        return true;
    }
    if (log) log->info("Found {} vocabulary tables to load sequentially", entries.size());

    // The load's own statements (a table's row count) run on the CDM connection, between the
    // schema operations that run there too: the load then needs no connection beyond the pool's. A
    // CDM driver without a session of its own has the load open one.
    auto* session = static_cast<soci::session*>(tasks.getDriver() != nullptr ? tasks.getDriver()->getContext() : nullptr);
    std::unique_ptr<soci::session> own;
    if (session == nullptr) {
        own = openSession(database);
        session = own.get();
    }
    totalRows = 0;
    failedRows = 0;
    keysPutBack = false;
    std::vector<TableLoad> tables = tablesOf(entries);
    std::vector<std::string> failedTables;
    if (tasks.replacesVocabTables())
        replaceTables(zipPath, tables, session, failedTables);
    else
        loadInPlace(zipPath, tables, session, failedTables);

    if (log) log->info("Vocabulary loading complete. Total time: {}s", wholeMilliseconds(start) / 1000);
    if (own) own->close();
    if (!failedTables.empty()) {
        std::string listed;
        for (std::string const& name : failedTables) listed += (listed.empty() ? "" : ", ") + name;
        if (log) log->error("Vocabulary tables that failed to load: {}", listed);
        return false;
    }
    return true;
}

namespace {

// The totals line of a load.
void logTotals(long rows, std::size_t tables, long failed, Clock::time_point start) {
    long long seconds = wholeMilliseconds(start) / 1000;
    double rate = seconds > 0 ? static_cast<double>(rows) / static_cast<double>(seconds) : 0.0;
    if (auto* log = etllog::raw())
        log->info("Loaded {} total vocabulary rows from {} tables in {}s ({:.0f} rows/s), {} failed", rows, tables,
                  seconds, rate, failed);
}

}  // namespace

// Finishes loaded tables (their rows, primary keys, indexes, clustering) on connections of the
// run's pool, while the next tables load: the indexes of several tables are made at once; then checks
// the rows of their foreign keys, those of several tables at once. The load opens no connection
// beyond the pool's, which is as large as `max database connections`: while a table loads, the
// finishing takes at most all but one of them, so that its writer always has one. What no connection
// of the pool can be had for is done on the CDM connection, saying so.
class VocabularyLoader::TableFinisher {
public:
    TableFinisher(CDMTasks const& tasks, ThreadManager& manager) : tasks(tasks), manager(manager) {}
    ~TableFinisher() { wait(); }
    TableFinisher(TableFinisher const&) = delete;
    TableFinisher& operator=(TableFinisher const&) = delete;

    // Finishes the table on a thread of its own; `handedOver` is cleared when that cannot be, and
    // the caller finishes it.
    void start(TableLoad& table) {
        table.handedOver = true;
        threads.emplace_back([this, &table] {
            Share share(*this);
            ThreadManager::SessionGuard session = manager.borrowSession();
            if (!session) {
                etllog::log(spdlog::level::warn,
                            "No connection of the pool could be had to finish vocabulary table {}: it is finished "
                            "on the CDM connection",
                            table.tableName);
                table.handedOver = false;
                return;
            }
            try {
                SociCdmConnection connection(*session);
                table.finished =
                    tasks.finishVocabTable(connection, *table.definition, table.holding, table.beside, table.loaded);
            } catch (std::exception const& e) {
                // The connection may be left inside a transaction: the pool opens a new one in its place.
                session.discard();
                etllog::log(spdlog::level::err, "Vocabulary table {} could not be finished: {}", table.tableName,
                            Morvane::errorText(e));
                table.finished = false;
            }
        });
    }
    void wait() {
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
    // The foreign keys of `keys`, once every table is finished: added unchecked on the CDM
    // connection, then each table's keys checked one after the other on a connection of the pool
    // (checking a key locks its table against checking another of its keys), several tables at once;
    // last, the keys whose rows do not hold are dropped, one after the other.
    void addKeys(CDMTables const& keys) {
        std::map<std::string, std::vector<CDM_Constraint const*>> byTable;
        for (CDM_Constraint const* fk : tasks.addVocabTableKeysUnchecked(keys, manager)) byTable[fk->table].push_back(fk);
        std::vector<CDM_Constraint const*> left, failed;
        std::mutex keysMutex;
        for (auto const& [table, tableKeys] : byTable)
            threads.emplace_back([&, table = table, tableKeys = tableKeys] {
                std::size_t checked = 0;
                ThreadManager::SessionGuard session = manager.borrowSession();
                if (!session) {
                    etllog::log(spdlog::level::warn,
                                "No connection of the pool could be had to check the foreign keys of {}: they are "
                                "checked on the CDM connection",
                                table);
                } else {
                    try {
                        SociCdmConnection connection(*session);
                        for (; checked < tableKeys.size(); ++checked)
                            if (!tasks.validateVocabTableKey(connection, *tableKeys[checked])) {
                                std::lock_guard<std::mutex> lock(keysMutex);
                                failed.push_back(tableKeys[checked]);
                            }
                    } catch (std::exception const& e) {
                        session.discard();
                        etllog::log(spdlog::level::warn,
                                    "Could not check the foreign keys of {} on a connection of the pool: {}; the "
                                    "rest are checked on the CDM connection",
                                    table, Morvane::errorText(e));
                    }
                }
                std::lock_guard<std::mutex> lock(keysMutex);
                left.insert(left.end(), tableKeys.begin() + static_cast<std::ptrdiff_t>(checked), tableKeys.end());
            });
        wait();
        for (CDM_Constraint const* fk : left)
            if (!tasks.validateVocabTableKey(*fk)) failed.push_back(fk);
        for (CDM_Constraint const* fk : failed) tasks.dropVocabTableKey(*fk);
    }

private:
    // One of the connections the finishing may take while a table loads: all of the pool's but one,
    // and at least one.
    class Share {
    public:
        explicit Share(TableFinisher& finisher) : finisher(finisher) {
            std::unique_lock<std::mutex> lock(finisher.mutex);
            finisher.freed.wait(lock, [&] { return finisher.taken < std::max(1, finisher.manager.getPoolSize() - 1); });
            ++finisher.taken;
        }
        ~Share() {
            {
                std::lock_guard<std::mutex> lock(finisher.mutex);
                --finisher.taken;
            }
            finisher.freed.notify_one();
        }
        Share(Share const&) = delete;
        Share& operator=(Share const&) = delete;

    private:
        TableFinisher& finisher;
    };

    CDMTasks const& tasks;
    ThreadManager& manager;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable freed;
    int taken = 0;
};

void VocabularyLoader::replaceTables(std::string const& zipPath, std::vector<TableLoad>& tables, void* session,
                                     std::vector<std::string>& failedTables) {
    auto const start = Clock::now();
    std::set<std::string> names;
    std::size_t entries = 0;
    for (TableLoad const& table : tables) {
        names.insert(table.tableName);
        entries += table.entries.size();
    }
    // The vocabulary keys to or from a table of the zip come off for the load and go back on
    // once every table holds its rows; the indexes are those of the tables of the zip.
    CDMTables const& all = tasks.getTables();
    CDMTablesPart const keys(
        all, [](CDM_Table const&) { return true; },
        [&](CDM_Constraint const& fk) { return putsBackKey(tasks, fk, names); },
        [&](CDM_Index const& index) { return names.contains(index.table); });
    tasks.removeVocabTableConstraints(keys, manager);
    Morvane::testpause::at("keys-off");

    // Each table is given its rows (and makes its indexes) while the next one loads; where the
    // dialect can, on a connection of its own, so that several tables are finished at once.
    std::unique_ptr<TableFinisher> finisher;
    if (tasks.finishesVocabTablesApart()) finisher = std::make_unique<TableFinisher>(tasks, manager);
    TableLoad* loadedLast = nullptr;
    auto finishLoadedLast = [&] {
        if (loadedLast == nullptr) return;
        if (finisher) finisher->start(*loadedLast);
        else finishTable(*loadedLast, session, failedTables);
        loadedLast = nullptr;
    };
    for (TableLoad& table : tables) {
        if (!tasks.prepareVocabTable(*table.definition, table.holding, table.beside)) table.loaded = false;
        for (MatchedEntry const* entry : table.entries) {
            if (!table.loaded) break;
            std::unique_ptr<TablePipeline> pipeline;
            try {
                pipeline = startEntry(zipPath, *entry, table.beside ? table.holding : table.tableName, session);
            } catch (std::exception const& e) {
                // The keys taken off still go back on, and the table keeps its rows.
                etllog::log(spdlog::level::err, "Vocabulary table {} cannot be loaded: {}", table.tableName,
                            Morvane::errorText(e));
            } catch (std::string const& text) {
                etllog::log(spdlog::level::err, "Vocabulary table {} cannot be loaded: {}", table.tableName, text);
            }
            finishLoadedLast();
            Morvane::testpause::at("rows-loading");
            if (!pipeline || !finishEntry(std::move(pipeline), *entry, table)) table.loaded = false;
        }
        finishLoadedLast();
        loadedLast = &table;
    }
    finishLoadedLast();
    if (finisher) {
        finisher->wait();
        for (TableLoad& table : tables) {
            if (table.handedOver) tableFinished(table, table.finished, session, failedTables);
            else if (!table.entries.empty()) finishTable(table, session, failedTables);
        }
    }
    logTotals(totalRows, entries, failedRows, start);
    Morvane::testpause::at("tables-finished");
    if (finisher) finisher->addKeys(keys);
    else tasks.addVocabTableKeys(keys, manager);
    keysPutBack = true;
}

void VocabularyLoader::finishTable(TableLoad& table, void* sessionHandle, std::vector<std::string>& failedTables) {
    tableFinished(table, tasks.finishVocabTable(*table.definition, table.holding, table.beside, table.loaded),
                  sessionHandle, failedTables);
}

void VocabularyLoader::tableFinished(TableLoad& table, bool finished, void* sessionHandle,
                                     std::vector<std::string>& failedTables) {
    auto* log = etllog::raw();
    if (finished) {
        if (log) log->info("Vocabulary table {} now holds the {} rows of its load", table.tableName, table.rows);
        return;
    }
    failedTables.push_back(table.tableName);
    totalRows -= table.rows;
    // Every row went in and yet could not become the table's, or the table could not be loaded at
    // all: the log says why.
    if (!table.told)
        structured_log::emit_table_error(table.tableName, "rows_refused",
                                         "vocabulary table " + table.tableName +
                                             " could not be given the rows of its load; it keeps those it had");
    if (log == nullptr) return;
    if (!table.beside) {
        log->error("Vocabulary table {} held no rows before the load and is left empty (the {} rows of its load "
                   "are not kept)",
                   table.tableName, table.rows);
        return;
    }
    long long earlier = -1;
    try {
        auto& session = *static_cast<soci::session*>(sessionHandle);
        session << "SELECT COUNT(*) FROM " + table.tableName, soci::into(earlier);
    } catch (std::exception const&) {
    }
    log->error("Vocabulary table {} keeps the {} rows it had before the load (the {} rows of its load are not kept)",
               table.tableName, earlier >= 0 ? std::to_string(earlier) : std::string("(uncounted)"), table.rows);
}

void VocabularyLoader::loadInPlace(std::string const& zipPath, std::vector<TableLoad>& tables, void* session,
                                   std::vector<std::string>& failedTables) {
    auto const start = Clock::now();
    tasks.removeVocabTableConstraints(manager);
    tasks.removeVocabTableIndexes(manager);
    std::size_t entries = 0;
    for (TableLoad& table : tables) {
        for (MatchedEntry const* entry : table.entries) {
            ++entries;
            if (!finishEntry(startEntry(zipPath, *entry, table.tableName, session), *entry, table)) table.loaded = false;
        }
        if (!table.loaded) failedTables.push_back(table.tableName);
    }
    logTotals(totalRows, entries, failedRows, start);
    tasks.addVocabTableIndexes(manager);
    tasks.addVocabTableConstraints(manager);
    keysPutBack = true;
}

std::unique_ptr<VocabularyLoader::TablePipeline> VocabularyLoader::startEntry(std::string const& zipPath,
                                                                              MatchedEntry const& entry,
                                                                              std::string const& storedIn,
                                                                              void* sessionHandle) {
    auto* log = etllog::raw();
    auto& session = *static_cast<soci::session*>(sessionHandle);
    if (log) log->info("Loading table: {}", entry.tableName);

    auto pipeline = std::make_unique<TablePipeline>(manager);
    pipeline->start = Clock::now();
    pipeline->adapter = std::make_unique<CDMTableAdapter>(*entry.definition,
                                                          storedIn == entry.tableName ? std::string() : storedIn);
    pipeline->context = std::make_unique<VocabTableContext>();
    pipeline->context->tableName = entry.tableName;
    pipeline->context->definition = entry.definition;
    pipeline->context->progress = progress;
    pipeline->response = std::make_unique<VocabInsertResponse>(entry.tableName);
    pipeline->context->response = pipeline->response.get();
    std::vector<AbstractField const*> fields(pipeline->adapter->getAbstractFields().begin(),
                                             pipeline->adapter->getAbstractFields().end());
    pipeline->writer = std::make_unique<DatabaseTable>(session, database, pipeline->adapter.get(), fields, manager);
    pipeline->context->writer = pipeline->writer.get();
    pipeline->reader = std::make_unique<VocabZipReader>(pipeline->context.get(), pipeline->adapter.get(), zipPath,
                                                        entry.entryName);
    pipeline->parsers.push_back(std::make_unique<VocabLineParser>(pipeline->context.get(), 0));
    currentPipeline.store(pipeline.get(), std::memory_order_release);
    Morvane::exitguard::addUnfinishedTable(
        pipeline.get(), entry.tableName,
        [writer = pipeline->writer.get(), before = pipeline->writer->rowCount()] { return writer->rowCount() - before; });

    manager.addTask(pipeline->reader.get());
    for (auto& parser : pipeline->parsers) manager.addTask(parser.get());
    manager.setCurrentState("Loading Vocab", entry.tableName, &pipeline->response->succeeded);
    return pipeline;
}

bool VocabularyLoader::finishEntry(std::unique_ptr<TablePipeline> pipeline, MatchedEntry const& entry,
                                   TableLoad& table) {
    auto* log = etllog::raw();
    manager.waitForTaskCompletion(pipeline->reader.get());
    for (auto& parser : pipeline->parsers) manager.waitForTaskCompletion(parser.get());
    manager.drainTask(pipeline->reader.get());
    for (auto& parser : pipeline->parsers) manager.drainTask(parser.get());
    pipeline->writer->finishWriting();
    Morvane::exitguard::removeUnfinishedTable(pipeline.get());

    // Rows are what the database stored; what it refused is counted apart.
    long rows = pipeline->response->succeeded.load();
    long failed = pipeline->response->failed.load();
    bool const entryFailed = pipeline->context->entryFailed.load();
    totalRows += rows;
    failedRows += failed;
    table.rows += rows;
    pipeline->response->logUnloggedFailures();
    double seconds = static_cast<double>(wholeMilliseconds(pipeline->start)) / 1000.0;
    double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0.0;
    if (log)
        log->log(failed > 0 || entryFailed ? spdlog::level::err : spdlog::level::info,
                 "Table '{}': {} rows in {:.1f}s ({:.0f} rows/s), {} failed{}", entry.tableName, rows, seconds, rate,
                 failed, entryFailed ? "; the entry was not read whole" : "");

    // A failed vocabulary table is told to a supervising program as a failed CDM table is.
    table.told = table.told || entryFailed || failed > 0;
    if (entryFailed)
        structured_log::emit_table_error(entry.tableName, "source_read",
                                         "the vocabulary entry " + entry.entryName + " was not read whole; " +
                                             std::to_string(failed) + " row(s) refused");
    else if (failed > 0)
        structured_log::emit_table_error(
            entry.tableName, "rows_refused",
            std::to_string(failed) + " row(s) of the vocabulary entry " + entry.entryName + " refused");

    currentPipeline.store(nullptr, std::memory_order_release);
    pipeline->writer.reset();
    manager.clearCurrentState();
    pipeline.reset();
    return failed == 0 && !entryFailed;
}
