#pragma once
// Loads the tables of a vocabulary zip into the CDM database, each through a zip reader and a line
// parser on the worker threads feeding a batched table writer.
//
// Where the dialect allows it (PostgreSQL, MariaDB), a table's rows are replaced only once its load
// is whole: an empty table is loaded in place, a table with rows beside them, into a holding table
// that takes their place at the end. A table whose load fails keeps the rows it had. Its indexes
// are made with the loaded rows while the next table loads; the vocabulary foreign keys that the
// load touches are taken off before and put back once every table is in place.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cdm/stopped_run_leftovers.h"
#include "drivers/table_collector.h"

class AbstractDatabase;
class CDMTables;
class CDMTasks;
class ThreadManager;
struct CDM_Constraint;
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
    // naming a column the table lacks, loaded rows that could not take the table's place. Database
    // errors (the session, a writer) are thrown.
    bool loadFromZip(std::string const& zipPath);

    // Rows the database stored, and rows it refused, over all tables of the load; the rows of a
    // table that kept its earlier rows are not counted as stored.
    long getTotalRows() const { return totalRows; }
    long getFailedRows() const { return failedRows; }
    // Whether the last load put its vocabulary keys back (it took them off and got to the end).
    bool putKeysBack() const { return keysPutBack; }
    // Blocks waiting in the current table's line queue; 0 between tables.
    std::size_t getTotalInputQueueSize() const;
    // Rows waiting in the current table's writer; 0 between tables.
    std::size_t getTotalOutputQueueSize() const;

    // Checks the zip before anything is emptied: it opens, holds at least one vocabulary table, and
    // every entry that names a CDM table reads whole (its checksum holds) under a header that fits
    // the table (every name a column of it, none twice, no column that may not be empty left out).
    // `tables` receives the tables its entries name. False, with the reason logged, otherwise.
    static bool checkZip(std::string const& zipPath, CDMTables const& definitions, std::set<std::string>& tables);

    // Whether a load of a zip holding `zipTables` takes `fk` off and puts it back: a key of a
    // vocabulary table to or from one of them (every key of a vocabulary table where the tables
    // are emptied before the load).
    static bool putsBackKey(CDMTasks const& tasks, CDM_Constraint const& fk, std::set<std::string> const& zipTables);

    // The table that holds a table's load until it is whole, when the table holds rows.
    static std::string holdingTableName(std::string const& table) { return leftovers::vocabularyHolding(table); }

    struct TablePipeline;

private:
    struct MatchedEntry {
        std::string tableName;
        std::string entryName;
        CDM_Table const* definition;
    };
    // One table of the load: its entries (one, or several naming the same table, loaded one after
    // the other) and where they go.
    struct TableLoad {
        std::string tableName;
        CDM_Table const* definition = nullptr;
        std::vector<MatchedEntry const*> entries;
        std::string holding;
        bool beside = false;
        // Every entry read whole and every row stored.
        bool loaded = true;
        // Rows stored in the table (or its holding table) by this load.
        long rows = 0;
        // A table_error was sent for it.
        bool told = false;
        // Handed to the finisher, and whether the finisher gave it its loaded rows (read once the
        // finisher has been waited for).
        bool handedOver = false;
        bool finished = false;
    };
    class TableFinisher;

    // The entries of the zip that name CDM tables of `definitions`; with readWhole each is read to
    // its end and its header checked. False, with the reason logged, when the zip cannot be opened,
    // holds no entry, or (with readWhole) an entry does not read whole or its header does not fit.
    static bool matchEntries(std::string const& zipPath, CDMTables const& definitions,
                             std::vector<MatchedEntry>& entries, bool readWhole);
    // Each table once, in the order its first entry comes.
    static std::vector<TableLoad> tablesOf(std::vector<MatchedEntry> const& entries);

    // Replaces each table whole (the dialect can). The names of the tables that failed are added.
    void replaceTables(std::string const& zipPath, std::vector<TableLoad>& tables, void* session,
                       std::vector<std::string>& failedTables);
    // Empties and loads in place, the keys of every vocabulary table taken off around the load.
    void loadInPlace(std::string const& zipPath, std::vector<TableLoad>& tables, void* session,
                     std::vector<std::string>& failedTables);
    // Starts the tasks that load one entry into `storedIn` (the table or its holding table).
    std::unique_ptr<TablePipeline> startEntry(std::string const& zipPath, MatchedEntry const& entry,
                                              std::string const& storedIn, void* session);
    // Waits for the entry's tasks and writer, logs its counts and tears it down; false when it failed.
    bool finishEntry(std::unique_ptr<TablePipeline> pipeline, MatchedEntry const& entry, TableLoad& table);
    // Gives the table its loaded rows, or its earlier ones back (saying so); adds its name to
    // `failedTables` when it failed.
    void finishTable(TableLoad& table, void* session, std::vector<std::string>& failedTables);
    // What finishTable says and counts once the table was finished (`finished`: it holds its loaded
    // rows).
    void tableFinished(TableLoad& table, bool finished, void* session, std::vector<std::string>& failedTables);

    AbstractDatabase const& database;
    CDMTasks const& tasks;
    ThreadManager& manager;
    std::atomic<long>* progress;
    int batchSize;
    long totalRows = 0;
    long failedRows = 0;
    bool keysPutBack = false;
    std::atomic<TablePipeline*> currentPipeline{nullptr};
};
