#pragma once
// Loads the tables of a vocabulary zip into the CDM database: one table after the other, each
// through a zip reader and a line parser on the worker threads feeding a batched table writer, with
// the vocabulary foreign keys and indexes taken off before and put back after.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drivers/table_collector.h"

class AbstractDatabase;
class CDMTables;
class CDMTasks;
class ThreadManager;
struct CDM_Table;

// Counts the outcome of every row written to one vocabulary table. Only the first failures are
// logged one by one: a vocabulary whose every row fails would otherwise write a log many times its
// own size.
class VocabInsertResponse : public InsertResponse {
public:
    static constexpr long kLoggedFailures = 10;

    explicit VocabInsertResponse(std::string tableName) : tableName(std::move(tableName)) {}
    void insertRowSucceeded(Row const& row) const override;
    void insertRowFailed(Row const& row, std::string const& error) const override;
    void insertRowDone(void const* context) const override;
    // Logs how many failures were not logged one by one, if any.
    void logUnloggedFailures() const;

    std::string tableName;
    mutable std::atomic<long> failed{0};
    mutable std::atomic<long> succeeded{0};
};

class VocabularyLoader {
public:
    // `progress` (may be null) is raised once per parsed row.
    VocabularyLoader(AbstractDatabase const& database, CDMTasks const& tasks, ThreadManager& manager,
                     std::atomic<long>* progress, int batchSize);
    ~VocabularyLoader();
    VocabularyLoader(VocabularyLoader const&) = delete;
    VocabularyLoader& operator=(VocabularyLoader const&) = delete;

    // Loads every entry that names a CDM table of the version. False when the zip cannot be opened
    // or holds no entry, and when any table failed: rows refused, an entry not read whole, a header
    // naming a column the table lacks. Database errors (the session, a writer) are thrown.
    bool loadFromZip(std::string const& zipPath);

    // Rows the database stored, and rows it refused, over all tables of the load.
    long getTotalRows() const { return totalRows; }
    long getFailedRows() const { return failedRows; }
    // Blocks waiting in the current table's line queue; 0 between tables.
    std::size_t getTotalInputQueueSize() const;
    // Rows waiting in the current table's writer; 0 between tables.
    std::size_t getTotalOutputQueueSize() const;

    // Checks the zip before anything is emptied: it opens, holds at least one vocabulary table, and
    // every entry that names a CDM table reads whole (its checksum holds). `tables` receives the
    // tables its entries name. False, with the reason logged, otherwise.
    static bool checkZip(std::string const& zipPath, CDMTables const& definitions, std::set<std::string>& tables);

    struct TablePipeline;

private:
    struct MatchedEntry {
        std::string tableName;
        std::string entryName;
        CDM_Table const* definition;
    };

    // The entries of the zip that name CDM tables of `definitions`; with readWhole each is read to
    // its end. False, with the reason logged, when the zip cannot be opened, holds no entry, or (with
    // readWhole) an entry does not read whole.
    static bool matchEntries(std::string const& zipPath, CDMTables const& definitions,
                             std::vector<MatchedEntry>& entries, bool readWhole);
    // False when the table failed.
    bool loadTable(std::string const& zipPath, MatchedEntry const& entry, void* session);

    AbstractDatabase const& database;
    CDMTasks const& tasks;
    ThreadManager& manager;
    std::atomic<long>* progress;
    int batchSize;
    long totalRows = 0;
    long failedRows = 0;
    std::atomic<TablePipeline*> currentPipeline{nullptr};
};
