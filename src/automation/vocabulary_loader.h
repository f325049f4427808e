#pragma once
// Loads the tables of a vocabulary zip into the CDM database: one table after the other, each
// through a zip reader and a line parser on the worker threads feeding a batched table writer, with
// the vocabulary foreign keys and indexes taken off before and put back after.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "drivers/table_collector.h"

class AbstractDatabase;
class CDMTasks;
class ThreadManager;
struct CDM_Table;

// Counts the outcome of every row written to one vocabulary table.
class VocabInsertResponse : public InsertResponse {
public:
    explicit VocabInsertResponse(std::string tableName) : tableName(std::move(tableName)) {}
    void insertRowSucceeded(Row const& row) const override;
    void insertRowFailed(Row const& row, std::string const& error) const override;
    void insertRowDone(void const* context) const override;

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

    // Loads every entry that names a CDM table of the version. False only when the zip cannot be
    // opened or holds no entry; database errors (the session, a writer) are thrown.
    bool loadFromZip(std::string const& zipPath);

    long getTotalRows() const { return totalRows; }
    // Blocks waiting in the current table's line queue; 0 between tables.
    std::size_t getTotalInputQueueSize() const;
    // Rows waiting in the current table's writer; 0 between tables.
    std::size_t getTotalOutputQueueSize() const;

    struct TablePipeline;

private:
    struct MatchedEntry {
        std::string tableName;
        std::string entryName;
        CDM_Table const* definition;
    };

    void loadTable(std::string const& zipPath, MatchedEntry const& entry, void* session);

    AbstractDatabase const& database;
    CDMTasks const& tasks;
    ThreadManager& manager;
    std::atomic<long>* progress;
    int batchSize;
    long totalRows = 0;
    std::atomic<TablePipeline*> currentPipeline{nullptr};
};
