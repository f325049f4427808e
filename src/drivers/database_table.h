#pragma once
// One table of an SQL database, read and written through SOCI.
//
// Reading streams the requested columns on a session of the table's own, so that a source table
// of any size never sits in client memory and the driver's session stays free for lookups:
// PostgreSQL (natively or through ODBC) pages through a server-side cursor, MariaDB reads
// unbuffered, and SQL Server and other ODBC sources read one plain SELECT, which their drivers
// stream.
//
// Writing is asynchronous: insertRow queues the row, and the table, registered as a Consumer task
// of the ThreadManager, writes the queue in multi-row INSERT batches of up to 10,000 rows, one
// transaction per batch, on pooled sessions; on PostgreSQL a batch goes first as one COPY, and
// through the INSERT only when the COPY fails. A refused batch is written again in parts, down to
// single rows with the batch's INSERT for one row, so each row gets its own outcome (see
// writeRefusedRecords). finishWriting blocks
// until everything queued before it has been written and reported.
//
// The read streams are in database_streams.cpp; the writer and its task in
// database_table_writer.cpp.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/row.h"
#include "drivers/column_hold.h"
#include "drivers/database_streams.h"
#include "drivers/sql_dialect.h"
#include "drivers/table_collector.h"
#include "threads/task.h"
#include "threads/thread_manager.h"
#include "threads/thread_safe_queue.h"

class AbstractDatabase;
class AbstractTable;
class AbstractField;

namespace soci {
class session;
class soci_error;
}  // namespace soci

// A deadlock or serialisation failure, told by the back end's own error code (SQLSTATE 40001 or
// 40P01, MariaDB error 1213), not by the message text: the writer tries such a write again.
bool isSerializationConflict(soci::soci_error const& error);

class DatabaseTable : public Consumer, public TableCollector {
public:
    static constexpr std::size_t kQueueCapacity = 30000;
    static constexpr std::size_t kNearFullMark = 29000;
    static constexpr std::size_t kBatchRows = 10000;
    using WriteQueue = ThreadSafeQueue<InsertData*, kQueueCapacity>;

    // Counts the table's rows on `session` (an error there propagates) and opens the manager's
    // session pool when it is not open yet. An empty field list throws the text "Requesting empty
    // result set from table <name>". `session`, `database`, `table` and `manager` must outlive
    // the table.
    DatabaseTable(soci::session& session, AbstractDatabase const& database, AbstractTable const* table,
                  std::vector<AbstractField const*> const& fields, ThreadManager const& manager);
    // Writes what is queued (finishWriting), unregisters the task, and reports as failed any row
    // that could not be written because the workers were gone.
    ~DatabaseTable() override;

    // ---- Task ----
    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    const char* getName() const override;
    bool isComplete() const override;
    void cleanup() override {}
    int32_t getMaxThreads() const override;
    std::size_t monitoringOutputQueueSize() const override { return getInputQueueSize(); }
    std::size_t getInputQueueSize() const override;
    float calculateGrowthRate() const override;
    std::size_t getRequestThreshold() const override;

    // ---- TableCollector ----
    Row* getRow() override;
    // The values that could not be read as dates or booleans and were read as NULL, the rows that could
    // not be read, and the texts the driver gave only in part.
    ReadProblems readProblems() const override;
    void insertRow(InsertResponse const* response, Row const* row, void const* context,
                   MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) override;
    void finishWriting() override;
    bool isQueueNearFull() const override;
    // The queue has passed its 30,000 and spills into its overflow list.
    bool isWriteQueueSpillingOver() const;

    // Holds every value written to what its CDM column can hold (columnhold::decide), as the CSV
    // target does: a row with a value its column cannot hold is refused before it is queued, and a
    // value the column holds in another kind (an ISO date text, a whole float in an integer column,
    // a boolean in a text column) is sent as that. The columns are `definition`'s by name; without
    // a definition (a table of the site's own) each field's type says what it holds. A CDM column
    // the target's catalogue describes holds what it says (columnhold::onTarget): the length of a
    // VARCHAR widened by `guarantee_length' or by hand, the digits of a DECIMAL. Set before the
    // first row.
    void setColumnHolds(CDM_Table const* definition, std::vector<columnhold::TargetColumn> const& catalogue = {});

    // Opens the read; getRow does so on its first call.
    void loadReadTable();
    // The quoted column list of the header's fields (see sqldialect::columnList).
    std::string buildColumnList(bool forSelect) const;

    int getMaxRowsPerInsert() const { return maxRowsPerInsert; }
    // The write statements sent so far (a COPY, each statement of a multi-row INSERT, a single-row
    // INSERT, whatever their outcome): what a refused batch costs.
    std::uint64_t writeStatementCount() const { return statementsSent.load(std::memory_order_relaxed); }
    HeaderDefinition const& getHeader() const { return header; }

private:
    void loadWriteTable();
    void registerTask();
    // What a batch's COPY has learnt of its rows: which rows have no COPY text (they go through the
    // INSERT), so that a part of the batch written again does not start a COPY it must abandon.
    // The text itself is made row by row as it is sent, never held whole.
    struct CopyPlan {
        InsertData* const* first = nullptr;
        std::vector<bool> withoutText;
    };
    // Records of one batch in one go: COPY on PostgreSQL (given the batch's plan), else (or when a
    // value goes better as a literal, or the COPY met a serialization conflict) the multi-row
    // INSERT. A COPY the server refused is not tried again as an INSERT: both read every value the
    // same way. `refusedRow`, when given, receives the row (from 0) that a refused COPY names.
    bool writeBatch(std::span<InsertData* const> batch, soci::session& session, CopyPlan* copy,
                    std::optional<std::size_t>* refusedRow);
    enum class CopyOutcome { Written, Refused, NotTried };
    CopyOutcome insertBatchWithCopy(std::span<InsertData* const> batch, soci::session& session, CopyPlan& copy,
                                    std::optional<std::size_t>* refusedRow);
    bool insertBatchWithMultiValueInsert(std::span<InsertData* const> batch, soci::session& session);
    // Writes records whose batch the server refused (`refusedRow`: the row its COPY named, if any),
    // without recursion, in batch order, each record getting the outcome it would get on its own.
    // A refused part is halved until its refused row stands alone; a row a COPY names is tried
    // alone and the rows before it as one part. Past a refused row the next part is sized by the
    // refusals met so far (and is a single row right after two refused rows in a row), and grows
    // twofold with each part stored. So r refused rows among n cost about r·log(n/r) statements, a
    // fully refused batch no more than its rows one at a time (plus the halving down to its first
    // row where the server names none), and no part is sent again whole once per refused row.
    // May replace a lost session of the guard.
    void writeRefusedRecords(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard,
                             CopyPlan* copy, std::optional<std::size_t> refusedRow);
    // One try of records as one batch: stored (two or more records, reported), or refused with
    // the row the server named, if any.
    struct Attempt {
        bool stored = false;
        std::optional<std::size_t> refusedRow;
    };
    Attempt writeTogether(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard, CopyPlan* copy);
    // Writes one record as the multi-row INSERT would write it alone, and reports it; true when
    // the server stored it.
    bool insertSingleRecord(InsertData* record, ThreadManager::SessionGuard& guard);
    // Drops the guard's session as lost and borrows another (none in a shutdown).
    void renewSession(ThreadManager::SessionGuard& guard);
    // Renews the guard's session when it is no longer connected.
    void keepConnected(ThreadManager::SessionGuard& guard);
    // The refusal of a row holding a value that has no SQL text: its first such field in
    // af_less order, in the binding error's words.
    std::string unwritableValueError(Row const& row) const;
    void endCheck(char const* finishedText, char const* requeueText);
    // Reports the record as failed with `message`, frees it and reports it done.
    static void failRecord(InsertData* record, std::string const& message);
    static void succeedRecord(InsertData* record);
    // Fails every record still queued (the workers are gone); returns how many.
    std::size_t failQueuedRecords(std::string const& message);
    std::unique_ptr<SourceStream> openStream();
    void noteUnreadableCell(std::size_t column);
    // Puts the row's values in the kinds their columns hold them in; the refusal of the first value
    // a column cannot hold, or empty.
    std::string holdValues(Row& row) const;
    void noteCutText(std::size_t column);
    // Counts one write statement sent.
    void noteStatementSent() { statementsSent.fetch_add(1, std::memory_order_relaxed); }

    WriteQueue writeQueue;
    AbstractTable const* table;
    AbstractDatabase const& database;
    sqldialect::Dialect dialect;
    std::string tableName;
    // "COPY t (cols) FROM STDIN" on PostgreSQL, built on the first write; else empty.
    std::string copyStatement;
    soci::session& session;

    // Reading.
    std::unique_ptr<soci::session> readSession;
    std::unique_ptr<SourceStream> stream;
    bool readLoaded = false;
    bool readExhausted = false;
    std::vector<std::uint64_t> unreadableCells;  // per field: dates or booleans read as NULL
    std::vector<std::uint64_t> cutTexts;
    std::uint64_t rowsUnread = 0;

    // Writing.
    std::atomic<bool> writeLoaded{false};
    std::atomic<bool> registeredWithThreadManager{false};
    std::atomic<bool> finishedWriting{false};
    std::atomic<bool> writerDraining{false};
    std::atomic<int32_t> activeWorkers{0};
    HeaderDefinition header;
    std::string insertColumns;
    // Positions of the header's fields in af_less order: the order in which a row's binding
    // errors are looked for.
    std::vector<std::size_t> bindingOrder;
    // Per header field (in header order): what its column holds; empty when nothing is held.
    std::vector<columnhold::Hold> columnHolds;
    // Tells this table from any other in the threads' caches of row columns.
    std::uint64_t const holdsId;
    ThreadManager const& manager;
    int maxRowsPerInsert = 10000;
    std::atomic<std::uint64_t> statementsSent{0};
    std::mutex responseMutex;
    std::mutex loadMutex;
    std::mutex collectMutex;
};
