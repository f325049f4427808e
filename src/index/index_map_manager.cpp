/*
 * Implements the index map manager declared in index_map_manager.h. operator= must run first: it
 * fills indexMaps with named-only configurations read from each table's keys directory, and fills
 * storedFields with the field names those maps need, checked against the data file's header.
 * addIndexMap merges the run's bound configurations into the same maps. storeTable writes the data
 * file, then each map file and tree, each through a temporary that is renamed into place.
 * loadTableParallel binds the configurations, bulk-loads the trees and runs a reader and a parser
 * task over the data file. failedWrites is shared between the writers' insertRowFailed callbacks
 * and the store that checks it afterwards.
 */
#include "index/index_map_manager.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "app/etllog.h"
#include "db/database.h"
#include "db/row.h"
#include "drivers/csv_table.h"
#include "index/global_sequences.h"
#include "index/index_load_tasks.h"
#include "threads/thread_manager.h"
#include "tm/tm_table.h"
#include "util/safe_path.h"

namespace fs = std::filesystem;

namespace {

// The first line of a file: up to the first line feed or the end, unchanged.
bool readFirstLine(fs::path const& path, std::string& line) {
    // Binary mode keeps the bytes as they are, so a carriage return before the line feed stays in
    // the line. An empty file gives an empty line and true; only a file that cannot be opened, or
    // a hard read error, gives false.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    line.clear();
    std::getline(in, line);
    return !in.bad();
}

bool isDirectory(fs::path const& path) {
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void createDirectoryOnce(fs::path const& directory) {
    std::error_code ec;
    // A path that exists but is not a directory is refused. The directory is not created
    // recursively, so its parent must already exist.
    if (fs::exists(directory, ec)) {
        if (!fs::is_directory(directory, ec)) throw FilePermissionError(directory);
        return;
    }
    // create_directory returns false when the directory already exists, so one created by someone
    // else after the check also throws here.
    if (!fs::create_directory(directory, ec) || ec) throw FilePermissionError(directory);
}

// Removes a temporary that a failed write left behind (it lies inside our own table directory).
void discard(fs::path const& temporary) {
    std::error_code ec;
    // Errors are ignored, so discarding a temporary that does not exist is harmless.
    fs::remove(temporary, ec);
}

}  // namespace

IndexMapManager::IndexMapManager() = default;
IndexMapManager::~IndexMapManager() = default;

// --- Start-up scan ---------------------------------------------------------------------------------

IndexMapManager& IndexMapManager::operator=(char const* directory) {
    // A null directory keeps the earlier directory and maps unchanged.
    if (directory == nullptr) return *this;
    std::string text(directory);
    if (!isDirectory(text)) {
        etllog::log(spdlog::level::critical, "The index directory defined `{}' doesn't exist", text);
        // The error is thrown as a std::string, not as an exception type, so callers must catch
        // std::string.
        throw std::string("The index directory defined `") + text + "' doesn't exist";
    }
    indexDirectory = text;
    // A new scan drops earlier scan results and registrations; sequenceNames and tablesToClean are
    // kept.
    indexMaps.clear();
    storedFields.clear();
    for (fs::directory_entry const& entry : fs::directory_iterator(indexDirectory)) {
        std::error_code ec;
        // Only subdirectories are treated as tables. A directory with no keys subdirectory adds
        // nothing.
        if (entry.is_directory(ec)) scanTableDirectory(entry.path());
    }
    // The result of the sequence load is not checked here.
    loadGlobalSequences();
    etllog::log(spdlog::level::info, "Configured index map manager");
    return *this;
}

void IndexMapManager::scanTableDirectory(fs::path const& directory) {
    // The directory name is the table name. Example: keys/"a,b" holding "c" makes required
    // {a,b,c}; a data header "a,b,c,d" passes, and storedFields gets a, b and c but not d.
    std::string const tableName = directory.filename().string();
    std::set<std::string> required;
    std::set<std::string> dataNames;
    bool hasKeys = false;
    for (fs::directory_entry const& entry : fs::directory_iterator(directory)) {
        std::error_code ec;
        std::string const name = entry.path().filename().string();
        if (name == "keys" && entry.is_directory(ec)) {
            hasKeys = true;
            for (fs::directory_entry const& keyFile : fs::directory_iterator(entry.path())) {
                std::string value;
                // Any entry of keys that cannot be read, or that is a directory, aborts the whole
                // scan.
                if (!readFirstLine(keyFile.path(), value) || keyFile.is_directory(ec)) {
                    etllog::log(spdlog::level::critical, "Unable to load index file: {}", keyFile.path().string());
                    throw std::string("Unable to load index file: ") + keyFile.path().string();
                }
                std::string const key = keyFile.path().filename().string();
                // The file name is the key string and its first line is the value string. The
                // configuration stays unbound until loadConfig.
                indexMaps[tableName].insert(IndexMapConfig(tableName, key, value));
                // Empty pieces count as names, so a doubled comma requires an empty name in the
                // data header.
                for (auto& piece : IndexMapConfig::splitCommaSeparatedString(key)) required.insert(piece);
                for (auto& piece : IndexMapConfig::splitCommaSeparatedString(value)) required.insert(piece);
            }
        } else if (name == "data" && entry.is_regular_file(ec)) {
            std::string header;
            if (!readFirstLine(entry.path(), header)) {
                etllog::log(spdlog::level::critical, "Unable to load data file: {}", entry.path().string());
                throw std::string("Unable to load data file: ") + entry.path().string();
            }
            for (auto& piece : IndexMapConfig::splitCommaSeparatedString(header)) dataNames.insert(piece);
        }
    }
    // Without a keys directory the table gets no storedFields entry, even when a data file is
    // present, so it is not reloaded.
    if (!hasKeys) return;
    for (std::string const& name : required) {
        if (dataNames.find(name) == dataNames.end()) {
            etllog::log(spdlog::level::critical, "Data file doesn't contain the required field `{}'", name);
            throw std::string("Data file doesn't contain the required field `") + name + "'";
        }
        storedFields[tableName].insert(Morvane::TableField(tableName, name));
    }
}

// --- Registration ----------------------------------------------------------------------------------

void IndexMapManager::addTableToClean(std::string const& table) const { tablesToClean.insert(table); }

void IndexMapManager::addIndexMap(IndexMapConfig const& config) const {
    // A bound configuration is filed under its table's name, a named-only one under its table
    // string.
    std::string const& tableName = config.getTable() != nullptr ? config.getTable()->getName() : config.getTableStr();
    std::set<IndexMapConfig>& maps = indexMaps[tableName];
    // The lookup compares only the table and key strings. An entry that is already there,
    // including an unbound one from the scan, is kept as it is; only its value string is compared
    // with the new one.
    auto found = maps.find(config);
    if (found == maps.end()) {
        maps.insert(config);
    } else if (found->getValueIndexStr() != config.getValueIndexStr()) {
        throw RedefineValidationError(*found, config);
    }
    std::set<Morvane::TableField>& fields = storedFields[tableName];
    // Only the value index's fields are added here.
    for (AbstractField const* field : config.getValueIndex().getKeyFields()) fields.insert(Morvane::TableField(field));
}

// Names are appended as given, so a repeated name is stored twice.
void IndexMapManager::addGlobalSequence(std::string const& name) const { sequenceNames.push_back(name); }

// --- Storing a table ---------------------------------------------------------------------------------

void IndexMapManager::storeTable(TMTable& table, ThreadManager const& threads) const {
    // A table that cannot be stored is lost for the next run: logged critical here, and the
    // error goes on to the caller, which ends the run with exit code 1.
    try {
        storeTableFiles(table, threads);
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::critical, "Unable to store the index data of {}: {}", table.getTableName(),
                    e.what());
        throw;
    } catch (std::string const& text) {
        etllog::log(spdlog::level::critical, "Unable to store the index data of {}: {}", table.getTableName(), text);
        throw;
    }
}

void IndexMapManager::storeTableFiles(TMTable& table, ThreadManager const& threads) const {
    std::string const& tableName = table.getTableName();
    // The name becomes a directory name, so it is checked before any path is built.
    Morvane::index::requireSafeComponent(tableName, "table");
    auto entry = indexMaps.find(tableName);
    if (entry == indexMaps.end()) throw MissingTableError(table.getAbstractTable());

    // Everything that can be known to fail fails before a file is touched, so a refused store
    // leaves the stored table as it was.
    std::vector<AbstractField const*> fields;
    // Fields are collected from every map's key and value index, each pointer once, in the order
    // first met.
    for (IndexMapConfig const& config : entry->second) {
        if (!config.isLoaded()) throw ModelNotLoadedException(config.getTableStr());
        // The key string becomes a file name under keys and trees.
        Morvane::index::requireSafeComponent(config.getKeyIndex().indexAsString(), "index key");
        for (KeyIndex const* index : {&config.getKeyIndex(), &config.getValueIndex()})
            for (AbstractField const* field : index->getKeyFieldsInOrder())
                if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
    }
    // Columns are ordered by field name, so fields c, a, b are written as a, b, c; fields with
    // equal names keep their collected order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](AbstractField const* a, AbstractField const* b) { return a->getName() < b->getName(); });

    fs::path tableDirectory = fs::path(indexDirectory) / tableName;
    createDirectoryOnce(tableDirectory);

    // The thread manager holds a pointer to this local counter. That is why the state is cleared
    // on both the normal path and the error path before the counter goes out of scope.
    std::atomic<long> counter{0};
    threads.setCurrentState("Storing Data", tableName, &counter);
    try {
        // The data file is written first, then each map's file and tree. Each file is renamed into
        // place as soon as it is written.
        storeData(table, fields, tableDirectory, &counter);
        for (IndexMapConfig const& config : entry->second) {
            config.storeConfig(tableDirectory);
            // Only indices the table actually holds get a tree. A map without one makes the next
            // load build its keys during the data load.
            if (table.hasIndex(config.getKeyIndex())) {
                counter.store(0);
                threads.setCurrentState("Storing Index", config.getKeyIndexStr(), &counter);
                storeTree(table, config.getKeyIndex(), tableDirectory, &counter);
            }
        }
    } catch (...) {
        threads.clearCurrentState();
        throw;
    }
    threads.clearCurrentState();
}

void IndexMapManager::storeData(TMTable& table, std::vector<AbstractField const*> const& fields,
                                fs::path const& tableDirectory, std::atomic<long>* counter) const {
    fs::path target = tableDirectory / "data";
    // The temporary sits in the table directory, where the scan reads nothing but "keys" and "data".
    fs::path temporary = Morvane::index::temporaryFor(target, tableDirectory);
    discard(temporary);
    // The count is per file: it is reset before each writer starts, and insertRowFailed raises it.
    failedWrites.store(0);
    try {
        CSVTable writer(temporary, fields, true, Morvane::csv::Dialect::Written);
        for (Row const* row : table.getCache()) {
            // The manager is passed to the writer as its InsertResponse, so failed rows arrive
            // through insertRowFailed.
            writer.insertRow(this, row, nullptr, Value::valueMemoryPool, false);
            counter->fetch_add(1, std::memory_order_relaxed);
        }
        writer.finishWriting();
    } catch (...) {
        discard(temporary);
        throw;
    }
    // Any lost row discards the temporary and throws, so the previous data file stays in place.
    if (failedWrites.load() != 0) failStore(temporary, target);
    Morvane::index::commitTemporary(temporary, target);
}

void IndexMapManager::storeTree(TMTable& table, KeyIndex const& keyIndex, fs::path const& tableDirectory,
                                std::atomic<long>* counter) const {
    fs::path trees = tableDirectory / "trees";
    createDirectoryOnce(trees);
    fs::path target = trees / keyIndex.indexAsString();
    // The temporary lies in the table directory rather than in trees, as for the data file.
    fs::path temporary = Morvane::index::temporaryFor(target, tableDirectory);
    discard(temporary);

    std::vector<AbstractField const*> keyFields = keyIndex.getKeyFieldsInOrder();
    HeaderMap header;
    // Each key field is mapped to its column, so key fields (a, b) give a to 0 and b to 1. This
    // lets a Row be built directly from each key.
    for (std::size_t i = 0; i < keyFields.size(); ++i) header[keyFields[i]] = static_cast<int>(i);
    failedWrites.store(0);
    try {
        CSVTable writer(temporary, keyFields, true, Morvane::csv::Dialect::Written);
        for (Key const* key : table.getIndexSerializer(keyIndex)) {
            Row row(header, *key, Value::valueMemoryPool);
            writer.insertRow(this, &row, nullptr, Value::valueMemoryPool, false);
            counter->fetch_add(1, std::memory_order_relaxed);
        }
        writer.finishWriting();
    } catch (...) {
        discard(temporary);
        throw;
    }
    if (failedWrites.load() != 0) failStore(temporary, target);
    Morvane::index::commitTemporary(temporary, target);
}

// --- Loading a table ---------------------------------------------------------------------------------

bool IndexMapManager::hasStoredData(std::string const& table) const {
    // An unsafe name gives false here, where storing would throw. Only the data file is checked,
    // not the keys directory.
    if (!isEnabled() || !Morvane::isSafePathComponent(table)) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(indexDirectory) / table / "data", ec);
}

bool IndexMapManager::loadTableParallel(TMTable& table, ThreadManager const& threads) const {
    if (!isEnabled()) return false;
    std::string const& tableName = table.getTableName();
    AbstractTable const* abstractTable = table.getAbstractTable();

    // Cleaning removes only the files; the entries from the scan stay. The load below then finds
    // no tree or data file.
    if (tablesToClean.count(tableName) != 0) {
        Morvane::index::requireSafeComponent(tableName, "table");
        std::error_code ec;
        fs::remove_all(fs::path(indexDirectory) / tableName, ec);
        // A failed removal is only a warning; the load goes on.
        if (ec)
            etllog::log(spdlog::level::warn, "Unable to clean the stored index data of {}: {}", tableName,
                        ec.message());
    }

    auto stored = storedFields.find(tableName);
    // Entries come from the scan and from registrations via addIndexMap.
    if (stored == storedFields.end()) return false;
    std::vector<AbstractField const*> tableFields(abstractTable->getAbstractFields().begin(),
                                                  abstractTable->getAbstractFields().end());
    std::vector<AbstractField const*> fields;
    for (Morvane::TableField const& reference : stored->second) {
        AbstractField const* field = reference.getField(tableFields);
        // A stored field the table lacks stops the load before any index is added. Fields already
        // passed to cacheField stay cached.
        if (field == nullptr) return false;
        fields.push_back(field);
        table.cacheField(field);
    }

    auto maps = indexMaps.find(tableName);
    if (maps == indexMaps.end()) return false;
    bool allTrees = true;
    std::atomic<long> counter{0};
    try {
        std::set<IndexMapConfig> bound;
        // Set elements are const, so each configuration is copied, bound as a copy, and collected
        // into a new set.
        for (IndexMapConfig config : maps->second) {
            // Binding throws NotCorrectTableException or IndexFieldMissingException. Both are
            // caught below and turn into false, with any indices already added left on the table.
            if (!config.isLoaded()) config.loadConfig(abstractTable);
            table.addIndex(config.getKeyIndex());
            std::vector<AbstractField const*> keyFields = config.getKeyIndex().getKeyFieldsInOrder();
            counter.store(0);
            threads.setCurrentState("Loading Index", config.getKeyIndexStr(), &counter);
            // A missing tree clears allTrees, which reaches the data pipeline as its bulkInsert
            // flag. A tree that cannot be read throws a std::string, which is passed on below.
            if (!loadTreeBulk(table, config.getKeyIndex(), keyFields, &counter)) {
                etllog::log(spdlog::level::debug,
                            "IndexMapManager::loadTableParallel: Tree file missing for index '{}', will build during "
                            "data load",
                            config.getKeyIndex().indexAsString());
                allTrees = false;
            }
            bound.insert(std::move(config));
        }
        // Binding changes neither the table nor the key string, so the order of the set holds.
        maps->second = std::move(bound);
    } catch (NotCorrectTableException const& e) {
        threads.clearCurrentState();
        etllog::log(spdlog::level::warn, "{}", e.what());
        return false;
    } catch (IndexFieldMissingException const& e) {
        threads.clearCurrentState();
        etllog::log(spdlog::level::warn, "{}", e.what());
        return false;
    } catch (...) {
        threads.clearCurrentState();
        throw;
    }

    counter.store(0);
    threads.setCurrentState("Loading Data", tableName, &counter);
    try {
        loadDataParallel(table, fields, threads, &counter, allTrees);
    } catch (...) {
        threads.clearCurrentState();
        throw;
    }
    // Indices are frozen only after a data load that succeeded.
    table.freezeIndices();
    threads.clearCurrentState();
    return true;
}

bool IndexMapManager::loadTreeBulk(TMTable& table, KeyIndex const& keyIndex,
                                   std::vector<AbstractField const*> const& keyFields,
                                   std::atomic<long>* counter) const {
    fs::path path = fs::path(indexDirectory) / table.getTableName() / "trees" / keyIndex.indexAsString();
    std::error_code ec;
    // A missing tree is not an error; the caller falls back as described there.
    if (!fs::exists(path, ec)) {
        etllog::log(spdlog::level::debug, "IndexMapManager::loadTreeBulk: Tree file does not exist: {}", path.string());
        return false;
    }
    etllog::log(spdlog::level::debug, "IndexMapManager::loadTreeBulk: Bulk loading tree from {}", path.string());
    auto started = std::chrono::steady_clock::now();
    std::vector<Key> keys;
    // Room for a million keys is reserved up front.
    keys.reserve(1000000);

    std::unique_ptr<CSVTable> reader;
    // Logs the failure and builds the message, which is thrown as a std::string.
    auto failed = [&](std::string const& text) {
        // Reported to the caller rather than ending the process here.
        etllog::log(spdlog::level::critical, "IndexMapManager::loadTreeBulk: Failed to load tree file '{}': {}",
                    path.string(), text);
        return std::string("IndexMapManager::loadTreeBulk: Failed to load tree file '") + path.string() + "': " + text;
    };
    try {
        reader = std::make_unique<CSVTable>(path, keyFields, false, Morvane::csv::Dialect::Written);
    } catch (std::string const& text) {
        throw failed(text);
    } catch (std::exception const& e) {
        throw failed(e.what());
    }
    auto tableLogger = spdlog::get(table.getTableName());
    long read = 0;
    for (;;) {
        Row* row = nullptr;
        try {
            // The reader signals the end with NoMoreRowsException. Other exception types pass
            // through without the message built here.
            row = reader->getRow();
        } catch (NoMoreRowsException const&) {
            break;
        } catch (std::string const& text) {
            throw failed(text);
        }
        // Owning the row frees it even when getKey throws.
        std::unique_ptr<Row> owned(row);
        Key key = row->getKey(keyIndex, true);
        // Invalid keys are skipped but still counted in the progress counter and in read.
        if (key.isValid()) keys.push_back(key);
        owned.reset();
        counter->fetch_add(1, std::memory_order_relaxed);
        // Progress is logged every million rows, to the table's own logger when one is registered.
        if (++read % 1000000 == 0) {
            if (tableLogger)
                tableLogger->info("Read {} keys...", read);
            else
                etllog::log(spdlog::level::info, "Read {} keys...", read);
        }
    }
    auto readMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    etllog::log(spdlog::level::debug, "IndexMapManager::loadTreeBulk: Read {} keys in {}ms", keys.size(),
                readMs.count());
    if (!keys.empty()) {
        // The file is in key order when this system wrote it; a file that is not is sorted here
        // rather than building a tree that lookups cannot search.
        if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
        // Equality is tested through operator< alone. After sorting, runs of equal keys collapse
        // to their first, so 1, 1, 2 becomes 1, 2.
        keys.erase(std::unique(keys.begin(), keys.end(),
                               [](Key const& a, Key const& b) { return !(a < b) && !(b < a); }),
                   keys.end());
        auto bulkStart = std::chrono::steady_clock::now();
        // An empty key list skips the bulk load, but the tree still counts as loaded.
        std::size_t loaded = table.bulkLoadIndex(keyIndex, keys);
        auto bulkMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bulkStart);
        etllog::log(spdlog::level::debug, "IndexMapManager::loadTreeBulk: Built tree with {} keys in {}ms", loaded,
                    bulkMs.count());
    }
    return true;
}

void IndexMapManager::loadDataParallel(TMTable& table, std::vector<AbstractField const*> const& fields,
                                       ThreadManager const& threads, std::atomic<long>* counter,
                                       bool bulkInsert) const {
    fs::path path = fs::path(indexDirectory) / table.getTableName() / "data";
    std::error_code ec;
    // Without a data file the table keeps its indices and gets no rows. This is not reported as a
    // failure.
    if (!fs::exists(path, ec)) {
        etllog::log(spdlog::level::debug, "IndexMapManager: No data file for table {}", table.getTableName());
        return;
    }
    etllog::log(spdlog::level::debug, "IndexMapManager: Loading data for '{}' using parallel pipeline (bulkInsert={})",
                table.getTableName(), bulkInsert);
    // The reader and parser share the context through raw pointers, so it must outlive both tasks.
    auto context = std::make_unique<IndexDataContext>(table.getTableName(), &table, counter, bulkInsert);
    auto reader = std::make_unique<IndexFileReader>(context.get(), path, fields);
    auto parser = std::make_unique<IndexDataParser>(context.get(), 0);
    threads.addTask(reader.get());
    threads.addTask(parser.get());
    // Both tasks are waited for and drained before their failure state is read and they are
    // removed.
    threads.waitForTaskCompletion(reader.get());
    threads.waitForTaskCompletion(parser.get());
    threads.drainTask(reader.get());
    threads.drainTask(parser.get());
    // A task that threw leaves the table partly loaded: that is a failure, never a complete load.
    std::string failure;
    // When both tasks failed, only the reader's message is kept.
    if (reader->hasFailed()) failure = reader->getFailureMessage();
    if (failure.empty() && parser->hasFailed()) failure = parser->getFailureMessage();
    threads.removeTask(parser.get());
    threads.removeTask(reader.get());
    if (context->unreadableDates.load() > 0)
        etllog::log(spdlog::level::warn,
                    "IndexMapManager: {} date value(s) in the data of {} could not be read and were set to NULL",
                    context->unreadableDates.load(), table.getTableName());
    etllog::log(spdlog::level::debug, "IndexMapManager: Loaded {} rows for '{}'", context->rowsLoaded.load(),
                table.getTableName());
    // The tasks are freed before the context they point into.
    parser.reset();
    reader.reset();
    context.reset();
    // The error is thrown only after the tasks are removed and freed; the caller clears the thread
    // state.
    if (!failure.empty())
        throw std::runtime_error("Loading the stored data of " + table.getTableName() + " failed: " + failure);
}

// --- Sequences -------------------------------------------------------------------------------------

void IndexMapManager::storeGlobalSequences() const {
    try {
        // Only std::exception is caught and logged; a std::string thrown here passes through
        // unlogged.
        Morvane::index::storeGlobalSequences(fs::path(indexDirectory), sequenceNames);
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::critical, "Unable to store the global sequences: {}", e.what());
        throw;
    }
}

// Returns the free function's result for the current directory.
bool IndexMapManager::loadGlobalSequences() { return Morvane::index::loadGlobalSequences(indexDirectory); }

// --- InsertResponse --------------------------------------------------------------------------------

void IndexMapManager::insertRowSucceeded(Row const&) const {}

// fetch_add returns the earlier count, so only failures with an earlier count of 0 through 9 are
// logged: the first ten.
void IndexMapManager::insertRowFailed(Row const&, std::string const&) const {
    // A full disk refuses every record: the first few are logged, the store then gives the count.
    if (failedWrites.fetch_add(1, std::memory_order_relaxed) < kLoggedWriteFailures)
        etllog::log(spdlog::level::warn, "Failed to store record in data file for {}", indexDirectory);
}

void IndexMapManager::failStore(fs::path const& temporary, fs::path const& target) const {
    discard(temporary);
    long const failed = failedWrites.load();
    // The total is logged only above ten, since up to ten were already logged one by one. Example:
    // 25 failures give ten warnings and one for 25 records.
    if (failed > kLoggedWriteFailures)
        etllog::log(spdlog::level::warn, "{} records could not be stored for {}", failed, target.string());
    // The error names the target file, although the cause was lost rows, not a permission failure.
    throw FilePermissionError(target);
}

void IndexMapManager::insertRowDone(void const*) const {}
