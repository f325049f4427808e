#pragma once
// Keeps selected CDM tables, and the registered global sequences, from one run to the next in the
// index directory: <dir>/<table>/{keys/<key string>, data, trees/<key string>}, <dir>/globalSeq/<name>.
// It learns the stored tables at start-up, collects the index maps the run asks for, stores a
// table once it is written and reloads a stored table into its row cache and key indices.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/key.h"
#include "drivers/table_collector.h"
#include "index/index_map_config.h"
#include "util/table_field.h"

class AbstractField;
class ThreadManager;
class TMTable;

class IndexMapManager : public InsertResponse {
public:
    // Disabled, with empty maps.
    IndexMapManager();
    virtual ~IndexMapManager();

    // Sets the index directory and scans it (null: no effect). Throws a std::string when the
    // directory is missing, a file cannot be read or a data file lacks a field its index maps
    // name; std::invalid_argument when a stored name is no single safe path component.
    IndexMapManager& operator=(char const* directory);

    bool isEnabled() const { return !indexDirectory.empty(); }
    std::string const& getIndexDirectory() const { return indexDirectory; }

    void addTableToClean(std::string const& table) const;
    // Registers a bound index map; RedefineValidationError for the same table and key with other
    // value fields.
    void addIndexMap(IndexMapConfig const& config) const;
    void addGlobalSequence(std::string const& name) const;

    // Writes the table's data file, index map files and tree files, each replaced atomically.
    // MissingTableError when the table has no index map, ModelNotLoadedException for one never
    // bound in this run, FilePermissionError on a file system failure, std::invalid_argument for
    // an unsafe table or key name. A failed store leaves the previous files in place; it is logged
    // critical here, and the caller ends the run with exit code 1 without logging it again.
    void storeTable(TMTable& table, ThreadManager const& threads) const;
    // A data file of the table lies in the index directory (false when disabled). Index maps that
    // this run registered for a table never stored do not make its data present.
    bool hasStoredData(std::string const& table) const;
    // Reloads a stored table; false when disabled or nothing matching is stored.
    bool loadTableParallel(TMTable& table, ThreadManager const& threads) const;

    // Failures are logged critical and passed on, as for storeTable.
    void storeGlobalSequences() const;
    bool loadGlobalSequences();

    // What the scan and the registrations found, for the owner and for tests.
    std::map<std::string, std::set<IndexMapConfig>> const& getIndexMaps() const { return indexMaps; }
    std::map<std::string, std::set<Morvane::TableField>> const& getStoredFields() const { return storedFields; }
    std::vector<std::string> const& getSequenceNames() const { return sequenceNames; }

    // InsertResponse, for the writers of the manager's files.
    void insertRowSucceeded(Row const& row) const override;
    void insertRowFailed(Row const& row, std::string const& message) const override;
    void insertRowDone(void const* context) const override;

private:
    void storeTableFiles(TMTable& table, ThreadManager const& threads) const;
    // Removes the temporary of a store that lost records and throws FilePermissionError.
    [[noreturn]] void failStore(std::filesystem::path const& temporary, std::filesystem::path const& target) const;
    void scanTableDirectory(std::filesystem::path const& directory);
    void storeData(TMTable& table, std::vector<AbstractField const*> const& fields,
                   std::filesystem::path const& tableDirectory, std::atomic<long>* counter) const;
    void storeTree(TMTable& table, KeyIndex const& keyIndex, std::filesystem::path const& tableDirectory,
                   std::atomic<long>* counter) const;
    bool loadTreeBulk(TMTable& table, KeyIndex const& keyIndex, std::vector<AbstractField const*> const& keyFields,
                      std::atomic<long>* counter) const;
    void loadDataParallel(TMTable& table, std::vector<AbstractField const*> const& fields,
                          ThreadManager const& threads, std::atomic<long>* counter, bool bulkInsert) const;

    std::string indexDirectory;
    mutable std::map<std::string, std::set<IndexMapConfig>> indexMaps;
    mutable std::map<std::string, std::set<Morvane::TableField>> storedFields;
    mutable std::vector<std::string> sequenceNames;
    mutable std::set<std::string> tablesToClean;
    // Rows the manager's writers could not write in the current store.
    mutable std::atomic<long> failedWrites{0};
    static constexpr long kLoggedWriteFailures = 10;
};
