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
// transaction per batch, on pooled sessions; on PostgreSQL a batch goes as one COPY (as the INSERT
// when one of its values has no COPY text, or the COPY cannot be made). A refused batch is written
// again in parts, down to single rows with the batch's INSERT for one row, so each row gets its own
// outcome (see writeRefusedRecords and batch_retry.h). finishWriting blocks until everything queued
// before it has been written and reported.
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
#include "drivers/batch_retry.h"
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
// A row refused by a foreign key: SQLSTATE 23503, MariaDB errors 1216 and 1452 (whose SQLSTATE
// 23000 a duplicate key shares), SQL Server error 547.
bool isForeignKeyViolation(soci::soci_error const& error);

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
    // Once everything queued is written, the rows held for a key of the table on itself are tried
    // again (see retryOwnKeyRefusals).
    void finishWriting() override;
    void retryOwnKeyRefusals(std::vector<std::pair<std::string, std::string>> const& keys) override;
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
    // The rows those statements carried: a refused batch's rows sent again show here.
    std::uint64_t writeRowsSentCount() const { return rowsSent.load(std::memory_order_relaxed); }
    HeaderDefinition const& getHeader() const { return header; }

private:
    void loadWriteTable();
    void registerTask();
    // What a batch's rows lack, known before anything is sent: a row holding a value without SQL
    // text is refused without a statement, and on PostgreSQL a part holding a value without COPY
    // text goes as an INSERT rather than starting a COPY it would have to abandon.
    struct BatchPlan {
        InsertData* const* first = nullptr;
        std::vector<bool> withoutSqlText;
        std::vector<bool> withoutCopyText;  // empty where no COPY is made
    };
    BatchPlan planBatch(std::span<InsertData* const> batch) const;
    // Records of one batch (or a part of it, within the plan's batch) in one go: COPY on PostgreSQL,
    // else (or when a row of the part has no COPY text, or the COPY could not be made or met a
    // serialization conflict) the multi-row INSERT. A COPY the server refused is not tried again as
    // an INSERT: both read every value the same way. A part holding a row without SQL text is
    // refused at that row without a statement. A refused outcome says what is known of the refused
    // row: the row a COPY names, the row MariaDB names, or the statement that failed.
    // `connectionInDoubt` is set when the error was not the server's refusal of the data.
    BatchRetry::Outcome writeBatch(std::span<InsertData* const> part, soci::session& session, BatchPlan const& plan,
                                   bool& connectionInDoubt);
    enum class CopyOutcome { Written, Refused, NotTried };
    // `refused` receives the row a refused COPY names, if any. The rows' text is made as it is sent,
    // and no more is sent once the server has answered (it has refused a row).
    CopyOutcome insertBatchWithCopy(std::span<InsertData* const> batch, soci::session& session,
                                    BatchRetry::Outcome& refused);
    // A part that fits one statement is sent alone, as a transaction of its own; a longer part's
    // statements share one transaction.
    BatchRetry::Outcome insertBatchWithMultiValueInsert(std::span<InsertData* const> batch, soci::session& session,
                                                        bool& connectionInDoubt);
    // The row (from 1) of the last statement that MariaDB names as refused (ROW_NUMBER); none on
    // other servers, or when the statement names none.
    std::optional<std::size_t> refusedRowNumber(soci::session& session);
    // Writes records in parts, as `retry` names them (after the server refused their batch, or
    // from the start where the table's last batch held refused rows), without recursion, in batch
    // order, each record getting the outcome it would get on its own: one step tries the part
    // and settles its outcome there. May replace a lost session of the guard.
    void writeRefusedRecords(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard,
                             BatchPlan const& plan, BatchRetry& retry);
    // What a statement costs, in rows sent, for sizing the parts.
    std::size_t retryStatementRows() const;
    // The refused rows the table's last written batch met, for the next batch to start from.
    BatchRetry::Prior lastBatchRefusals() const;
    void noteBatchRefusals(BatchRetry::Prior const& prior);
    // One try of records: a single record alone (insertSingleRecord), several as one batch (stored
    // records are reported).
    BatchRetry::Outcome writePart(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard,
                                  BatchPlan const& plan);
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
    // A row the server refused alone, by a foreign key or a conflict with another session, that
    // names a row of its own table: held for writeHeldRecords rather than refused.
    bool holdsForLater(InsertData* record, soci::soci_error const& error, std::string const& message);
    // Tries the held records again as one batch (in parts where refused), pass after pass while a
    // pass stores rows, for a row may name one held with it; refuses the rest with their refusal.
    void writeHeldRecords();
    // The held records with each one after the held records it names, as far as they do not name
    // one another in a circle: a server that checks each row of a statement as it comes (MariaDB)
    // then stores a chain of them in one pass.
    void orderHeldRecords(std::vector<std::pair<InsertData*, std::string>>& records) const;
    // One pass of writeHeldRecords over `records`; every record gets its outcome or is held again.
    void writeAgain(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard);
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
    // Counts one write statement sent, with its rows.
    void noteStatementSent(std::size_t rows) {
        statementsSent.fetch_add(1, std::memory_order_relaxed);
        rowsSent.fetch_add(rows, std::memory_order_relaxed);
    }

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
    std::atomic<std::uint64_t> rowsSent{0};
    // Cleared once the server has no ROW_NUMBER to name a refused row.
    std::atomic<bool> askRowNumber{true};
    mutable std::mutex refusalsMutex;
    BatchRetry::Prior refusals;
    // Positions in the header of the columns by which the table names rows of its own, each with
    // the position of the column it names (none when that is not written).
    std::vector<std::pair<std::size_t, std::optional<std::size_t>>> ownKeyFields;
    // The rows held for the end of the table's writing, with the refusal each met.
    std::mutex heldMutex;
    std::vector<std::pair<InsertData*, std::string>> held;
    // Cleared once a COPY stopped early for a server that had only a notice to say.
    std::atomic<bool> stopCopyEarly{true};
    std::mutex responseMutex;
    std::mutex loadMutex;
    std::mutex collectMutex;
};
