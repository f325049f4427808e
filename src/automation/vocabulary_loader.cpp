#include "automation/vocabulary_loader.h"

#include <unzip.h>

#include <algorithm>
#include <chrono>
#include <locale>
#include <stdexcept>

#include <soci/soci.h>

#include "app/etllog.h"
#include "app/structured_log.h"
#include "automation/cdm_table_adapter.h"
#include "automation/vocab_line_parser.h"
#include "automation/vocab_zip_reader.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/database_table.h"
#include "threads/session_pool.h"
#include "threads/suppress_stderr.h"
#include "threads/thread_manager.h"
#include "util/exit_guard.h"
#include "util/safe_path.h"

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
        if (log) log->error("Failed to open vocabulary file: {}", zipPath);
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
            if (log && !readWhole) log->debug("Found vocabulary table: {}", name);
        } catch (NoSuchTable const&) {
            // Said once, by the load.
            if (log && !readWhole) log->warn("Skipping '{}' - not found in CDM schema", name);
            continue;
        }
        if (!readWhole) continue;
        // Read to its end, so that a damaged entry shows before any table is emptied.
        int read = UNZ_OK;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            do {
                read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
            } while (read > 0);
            if (unzCloseCurrentFile(zip) != UNZ_OK && read == 0) read = UNZ_CRCERROR;
        } else {
            read = UNZ_BADZIPFILE;
        }
        if (read != 0) {
            if (log) log->error("The vocabulary entry {} of {} cannot be read to its end", entryName, zipPath);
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
        if (auto* log = etllog::raw()) log->error("The vocabulary file {} holds no vocabulary table", zipPath);
        return false;
    }
    return true;
}

bool VocabularyLoader::loadFromZip(std::string const& zipPath) {
    auto* log = etllog::raw();
    if (log) log->info("Loading vocabulary from: {} (pipeline mode)", zipPath);
    auto const start = Clock::now();

    std::vector<MatchedEntry> entries;
    if (!matchEntries(zipPath, tasks.getTables(), entries, false)) return false;
    if (entries.empty()) {
        if (log) log->warn("No valid vocabulary tables found in zip file");
        return true;
    }
    if (log) log->info("Found {} vocabulary tables to load sequentially", entries.size());

    std::unique_ptr<soci::session> session = openSession(database);
    tasks.removeVocabTableConstraints(manager);
    tasks.removeVocabTableIndexes(manager);
    totalRows = 0;
    failedRows = 0;

    std::string failedTables;
    for (auto const& entry : entries)
        if (!loadTable(zipPath, entry, session.get()))
            failedTables += (failedTables.empty() ? "" : ", ") + entry.tableName;

    long long seconds = wholeMilliseconds(start) / 1000;
    double rate = seconds > 0 ? static_cast<double>(totalRows) / static_cast<double>(seconds) : 0.0;
    if (log)
        log->info("Loaded {} total vocabulary rows from {} tables in {}s ({:.0f} rows/s), {} failed", totalRows,
                  entries.size(), seconds, rate, failedRows);

    tasks.addVocabTableIndexes(manager);
    tasks.addVocabTableConstraints(manager);
    if (log) log->info("Vocabulary loading complete. Total time: {}s", wholeMilliseconds(start) / 1000);
    session->close();
    if (!failedTables.empty()) {
        if (log) log->error("Vocabulary tables that failed to load: {}", failedTables);
        return false;
    }
    return true;
}

bool VocabularyLoader::loadTable(std::string const& zipPath, MatchedEntry const& entry, void* sessionHandle) {
    auto* log = etllog::raw();
    auto& session = *static_cast<soci::session*>(sessionHandle);
    if (log) log->info("Loading table: {}", entry.tableName);
    auto const tableStart = Clock::now();

    auto pipeline = std::make_unique<TablePipeline>(manager);
    pipeline->adapter = std::make_unique<CDMTableAdapter>(*entry.definition);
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
    pipeline->response->logUnloggedFailures();
    double seconds = static_cast<double>(wholeMilliseconds(tableStart)) / 1000.0;
    double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0.0;
    if (log)
        log->log(failed > 0 || entryFailed ? spdlog::level::err : spdlog::level::info,
                 "Table '{}': {} rows in {:.1f}s ({:.0f} rows/s), {} failed{}", entry.tableName, rows, seconds, rate,
                 failed, entryFailed ? "; the entry was not read whole" : "");

    // A failed vocabulary table is told to a supervising program as a failed CDM table is.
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
