#pragma once
// The transform side of one CDM table of the mapping document. One object is at once:
// - the consumer task that drains the table's job queue and turns every source row into CDM rows;
// - the row cache and key indices that later tables look up;
// - the handler of the table's own logic (table rules);
// - the response that the target writer reports every written row to;
// - the CDM table as the rule core and the rules see it.
//
// Everything about the table's logic (chains, positions, dependencies, table rules) is set on the
// main thread before rows flow and only read afterwards; what changes while rows flow (queue,
// counters, reject sample, zero-concept counts) is atomic or behind its own mutex.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/key.h"
#include "db/row.h"
#include "db/row_slab.h"
#include "drivers/table_collector.h"
#include "parser/parser_result_handler.h"
#include "threads/task.h"
#include "threads/thread_safe_queue.h"
#include "tm/commit_order.h"
#include "tm/cdm_table_context.h"
#include "tm/mapped_value.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_rule_chain.h"
#include "tm/tm_table.h"
#include "tm/tm_table_rule_handler.h"
#include "tm/unreadable_values.h"
#include "util/capped_log.h"

struct LoopOverProblem;

namespace spdlog {
class logger;
}

class AutomationConfiguration;
class Dependency;
class Field;
class RowSlab;
class SourceTableDependency;
class FilterDefinition;
class IndexMapManager;
class JoinRule;
class Table;
class ThreadManager;
class TMFieldRuleHandler;
class TMSourceTable;
class TransformManager;

// One queued input of a CDM table: the dependency the row came through and the row, which the
// job owns. Normally the job and its copy of the row are one piece of the producing thread's row
// slab (row_slab.h), released together by whichever thread ends the job; a row too wide for a
// slab is a heap copy, and the job then a heap object too.
struct Job {
    Dependency const* dependency = nullptr;
    Row const* row = nullptr;
    // The job's place in the order the table's queue gave its jobs out (kept under Normalize).
    std::uint64_t sequence = 0;
    // The slab holding the job and its row; null for a heap job.
    RowSlab* slab = nullptr;
};

// Frees the job and its row, however they were made.
void releaseJob(Job* job) noexcept;
// The same, for one of several jobs released in a row: a slab job's piece goes through `releaser`.
void releaseJob(Job* job, rowslab::Releaser& releaser) noexcept;

// Rows gathered for one hand-over to a CDM table. Each row is copied into its job as it is added,
// so the caller may read its next row at once; TMCdmTable::insertRows then queues them all under
// one queue lock and with one wake-up. Jobs not queued are released with the batch.
class JobBatch {
public:
    explicit JobBatch(Dependency const* dependency) : dependency_(dependency) {}
    JobBatch(JobBatch const&) = delete;
    JobBatch& operator=(JobBatch const&) = delete;
    ~JobBatch() { clear(); }

    // A job over a copy of the row; the caller keeps the row.
    void add(Row const& row);
    // A job over a row the caller hands over: its heap values move into the job and the rest of
    // the row is freed here, on the calling thread. The row must not borrow anything that may go
    // first.
    void addTaken(Row* row);
    // A job over the next row of a streamed source, read straight into the job's room (no row
    // made and then copied). False, with nothing read, when the source cannot be read so or its
    // rows are too wide for the room; NoMoreRowsException at the end of the source.
    bool addRead(TMSourceTable const& source);
    std::size_t size() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }
    // Releases the jobs not queued.
    void clear() noexcept;

private:
    friend class TMCdmTable;
    void roomForOne();
    Dependency const* dependency_;
    std::vector<Job*> jobs_;
};

class TMCdmTable : public Consumer,
                   public TMTable,
                   public ParserResultHandler,
                   public InsertResponse,
                   public CdmTableContext {
public:
    // Per row: one list of results per position, and the further value lists by position that
    // become additional rows.
    using FieldResults = std::vector<std::vector<MappedValue>>;
    using AdditionalResults = TMRuleChain::QueueMap;
    using RelatedValues = std::vector<MappedValue>;
    using RelatedValueLists = std::vector<std::vector<MappedValue>>;

    TMCdmTable(Table const* table, Driver const* driver, std::string const& logDir,
               AutomationConfiguration const& automation, IndexMapManager const& indexMaps,
               ThreadManager const& threads, bool newMode);
    ~TMCdmTable() override;

    // --- Task ---------------------------------------------------------------------------------
    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    char const* getName() const override;
    bool isComplete() const override;
    void cleanup() override {}
    int32_t getMaxThreads() const override { return traceField_.empty() ? -1 : 1; }
    // Read without the queue's lock: the scheduler asks for it while it holds its own, for every
    // table at every pick; a count a push or take behind is good enough there.
    std::size_t getInputQueueSize() const override { return jobQueue_.itemCount(); }
    std::size_t itemsEachWorkerInTurnTakes() const override;
    bool isLoaded() const override { return isComplete(); }

    // --- CdmTableContext ----------------------------------------------------------------------
    bool isNewMode() const override { return newMode_; }
    spdlog::logger* ruleLogger() const override { return logger_; }
    Table* getTable() const override { return const_cast<Table*>(table_); }
    std::vector<AbstractField const*> tableFields() const override;
    bool configureVirtualField(AbstractField const* input, AbstractField const* target, std::string const& logic,
                               TransformLookups const& lookups) const override;

    // --- ParserResultHandler: the table rules ------------------------------------------------
    void handleRule(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                    FieldInputMapper const& inputs, FieldOutputMapper const& outputs,
                    std::vector<int> const& resultSizes) override;
    // Block groups of the table logic (new mode): a fallback (||) or parallel (++) group computes
    // a value per row under its own name, fed from the CDM field whose logic reads that name.
    void handleFallbackBegin(std::string const& name) override { handleBlockGroupBegin(name, false); }
    void handleParallelBegin(std::string const& name) override { handleBlockGroupBegin(name, true); }
    void handleFallbackEnd() override { handleBlockGroupEnd(false); }
    void handleParallelEnd() override { handleBlockGroupEnd(true); }
    void handleBlockNext() override;
    // The parser shapes a group's statements before any of them reaches the table: it must know
    // the field rules' kinds as field logic does. No table rule is a field rule, so table
    // statements are shaped as before.
    bool isRuleAggregating(std::string const& ruleName) override;
    bool isRuleNoInput(std::string const& ruleName) override;
    bool isRuleMappingInPlace(std::string const& ruleName) override;
    void handleBlockGroupBegin(std::string const& name, bool parallel);
    void handleBlockGroupEnd(bool parallel);

    // --- InsertResponse -----------------------------------------------------------------------
    void insertRowSucceeded(Row const& row) const override;
    void insertRowFailed(Row const& row, std::string const& message) const override;
    void insertRowDone(void const* context) const override;

    // --- TMTable ------------------------------------------------------------------------------
    // Opens the target writer over the required fields and numbers the result positions.
    void tableConfigured() override;

    // --- Preparation (main thread) ------------------------------------------------------------
    bool indexDataIsPresent() const;
    bool indexDataWasLoaded() const override { return indexDataLoaded_; }
    UnreadableValues* unreadableValues(std::string const& rule, std::string const& problem,
                                       std::string const& outcome = "were left without a value") const override;
    bool areRequiredFieldsMapped();
    // The mapping document draws an arrow into the table or into one of its fields.
    bool hasArrows() const;
    bool parseRules(TransformManager& tm);
    // Throws BadInput when the field's logic closes a circle of related fields.
    void validateRelatedDependenciesFor(std::string const& name, std::set<std::string>& path,
                                        std::set<std::string>& visited) const;

    std::string const& getTableNameText() const { return name_; }
    std::list<Dependency*> const& getDependencies() const { return dependencies_; }
    bool dependenciesAreMet() const;
    bool mustStoreIndexMaps() const { return storeIndexMaps_; }
    std::string const& getErrorKind() const { return errorKind_; }
    std::string const& getErrorMessage() const { return errorMessage_; }
    // Records the first error of the table's preparation; later ones are ignored.
    void recordError(std::string const& kind, std::string const& message);

    // --- Rows ---------------------------------------------------------------------------------
    // Queues a job over a copy of the row without waiting; the caller keeps the row.
    void insertRow(Dependency const* dependency, Row const* row);
    // The jobs of the batch, queued in order in one hand-over; the batch is empty afterwards.
    // insertRows never waits (as insertRow). blockingInsertRows waits while the bounded part of the
    // queue is full, and is woken once that has drained to half, not at every job taken. A job
    // the queue refuses is released and the refusal thrown.
    void insertRows(JobBatch& batch);
    void blockingInsertRows(JobBatch& batch);
    void startThreads();
    void stopThreads();
    // One dependency delivered all its rows; the last one completes the table (once).
    void dependencyMet(Dependency const* dependency);
    void addStaticRecords();
    // A dependency that can never be met: it is dropped and the table still completes, so its
    // writer is finished and its rows are reported; the table counts as failed and completes with
    // a table_error event of the first abandonment's kind and reason instead of table_loaded.
    void dependencyAbandoned(Dependency const* dependency, std::string const& kind, std::string const& reason);
    void captureRejectSample(std::string const& message) const;

    // The counter the progress monitor shows while the table maps rows.
    std::atomic<long>* handledCounter() { return &handledRows_; }
    std::uint64_t handledRows() const { return static_cast<std::uint64_t>(handledRows_.load()); }
    std::uint64_t insertedRows() const { return insertedRows_.load(); }
    std::uint64_t rejectedRows() const { return rejectedRows_.load(); }
    std::uint64_t failedRows() const { return failedRows_.total(); }
    std::uint64_t deduplicatedRows() const { return deduplicatedRows_.load(); }
    bool isCompleted() const { return completed_; }
    // The table completed without all its rows: a dependency was given up, its own task failed or
    // its writer could not finish. Tables that need it cannot be filled from it.
    bool failedToLoad() const { return completed_ && (abandoned_ || writerFailed_); }
    // The table lacks required fields: it writes nothing and only serves lookups from index data.
    bool isSkipped() const { return skipEtl_; }
    // The required fields the document leaves without an input in a table it maps: the table was
    // asked for and cannot be filled. Empty for a table the document does not map.
    std::vector<std::string> const& missingRequiredFields() const { return missingRequiredFields_; }
    // Why the table's rows did not all arrive (abandoned dependencies, a failed writer); empty
    // when nothing went wrong beyond single rows.
    std::string const& getFailure() const { return failure_; }

    HeaderMap const& getFieldIndex() const { return fieldIndex_; }
    std::map<std::string, int> const& getMappedFieldIndex() const { return mappedFieldIndex_; }

private:
    struct RowWork;

    // Field maps and field logic.
    bool addFieldMap(Field* cdmField, Field* sourceField, bool mapPresent, std::string const& logic,
                     TransformManager& tm);
    bool addFieldLogic(Field const* field, TransformManager& tm);
    void checkFieldLogicSourceCoverage(Field const* field, std::vector<TMRule const*> const& rules) const;
    void checkChainCompiled(TMRuleChain const* chain, bool& result);
    // Warns when a join reads one table on both of its sides.
    void warnSelfJoin(JoinRule const* join) const;
    // The field has a field-logic chain, or is the source of a block group of the table logic.
    bool feedsFieldLogic(std::string const& field) const;
    // Logs a failure of the table's logic on its log and records it as the table's parse error.
    void parseFailure(std::string const& logged, std::string const& recorded);
    TMRuleChain* fieldLogicChainFor(std::string const& name);
    void addDependOnTables(Dependency* dependency, TransformManager& tm, bool& result);
    // Registers every block-group name of the table logic as a virtual field with an empty chain,
    // so that field logic can read it before the group itself is parsed.
    void preScanBlockGroups();
    void buildRunOrder();
    void compileRemainingPlans();
    void compilePreservedPlans();
    std::vector<TMRuleChain*> feedingChains(std::string const& field, bool& mixed) const;
    void warnNormalizeOutsideLoopOver() const;

    // Rows.
    void queueJobs(JobBatch& batch, bool blocking);
    // Releases every queued job unmapped (the queue of a failed task).
    void dropQueuedJobs() noexcept;
    // Without a Normalize key: runs up to a share of the queued jobs in one call.
    void executeJobs();
    // Whether the job handed its Normalize turn over with its parked row (see internalInsertRow);
    // otherwise the caller reports the job finished.
    bool processJob(Job const* job, Value** values, bool* owned);
    bool internalInsertRow(Job const* job, RowWork& work);
    // Logs and counts the row whose processing left with the exception being handled.
    void skipFailedRow();
    // A copy of the row in the job's buffers that owns all its values, to outlive the job.
    std::unique_ptr<Row> ownedRow(RowWork& work) const;
    struct ParkedRow;
    struct BorrowedBuffers;
    void handleFieldToFieldMappingRules(Job const* job, RowWork& work);
    void feedBlockGroups(RowWork& work) const;
    void handleFieldRules(RowWork& work);
    void mapSpawnedRows(TMRuleChain const* chain, TMRuleChain::SlotRows& spawned, TMRuleChain::SlotRows& into,
                        RowWork& work) const;
    void prepareRelatedValues(TMRuleChain const* chain, RowWork& work);
    void normalizedInsert(Row* row, ContextCache& context) { normalizedInsert(row, context.trace); }
    void normalizedInsert(Row* row, bool trace);
    // Additional rows: LoopOver groups (by combination) or Spawn (fields paired by position).
    struct LoopOverAll;
    using Combination = std::map<int, MappedValue>;
    void handleLoopOverRule(boost::json::array const& params);
    bool expandLoopOverArray(AbstractField const* field, FieldResults& results, AdditionalResults& additional) const;
    bool prepareLoopOver(FieldResults& results, AdditionalResults& additional) const;
    // Logs why a row's LoopOver groups cannot be used, within the cap of the per-row warnings.
    void logLoopOverProblem(LoopOverProblem const& problem) const;
    // `failedColumns`: the columns whose primary value failed (the primary row is not written).
    void insertAdditionalRows(Row const* primary, AdditionalResults& additional, ContextCache& context,
                              std::set<int> const& failedColumns);
    void insertAdditionalFieldRow(unsigned long g, Row const* primary, LoopOverAll& all, Combination& combination,
                                  AdditionalResults& additional, ContextCache& context, bool primaryError,
                                  bool includePrimary);
    void writeCombination(Row const* primary, LoopOverAll& all, Combination& combination, ContextCache& context,
                          bool primaryVariant);
    // Columns whose further results are spawned elements, paired by position.
    using SpawnLists = std::vector<std::pair<int, TMRuleChain::SlotRows*>>;
    // Hands `write` a copy of the primary row per position of the lists.
    void insertSpawnRows(Row const* primary, SpawnLists const& lists, ContextCache& context,
                         std::function<void(Row*)> const& write);
    void completeTable();
    void logTrace(RowWork const& work, Job const* job) const;
    bool addTableFieldToIndex(KeyIndex& index, boost::json::array const& fields, std::string const& ruleName) const;
    void registerTask();

    // Table logic and rule chains.
    TMTableRuleHandler tableRuleHandler_;
    std::map<std::string, std::map<std::string, std::vector<TMRuleChain*>>> sourceFieldChains_;
    std::map<std::string, std::vector<TMRuleChain*>> fieldMapChains_;
    // Per source table of a dependency, once the rules are parsed: its fields that feed chains, in
    // the order the rows are mapped (ascending name), with their chains. Read by every job.
    struct SourceFeed {
        AbstractField const* field;
        std::vector<TMRuleChain*> const* chains;
    };
    std::map<SourceTableDependency const*, std::vector<SourceFeed>> sourceFeeds_;
    void buildSourceFeeds();
    // Puts a source's feeds in the order of their columns in the source table: the arrows run, and
    // hand their values to the field's logic, in the arrows' order (chainBefore).
    static void inColumnOrder(std::vector<SourceFeed>& feeds);
    std::map<std::string, TMRuleChain*> fieldLogicChains_;
    std::list<Dependency*> dependencies_;
    // The source tables of the dependencies met so far, by name, for the summary of what their
    // reading left out.
    std::map<std::string, TMTable const*> sourcesRead_;
    HeaderMap fieldIndex_;
    std::map<std::string, int> mappedFieldIndex_;
    std::vector<std::string> mappedFieldNames_;
    std::list<std::pair<std::string, TMRuleChain*>> fieldLogicOrder_;
    std::vector<FilterDefinition*> filters_;

    bool storeIndexMaps_ = false;
    mutable bool indexDataLoaded_ = false;
    bool skipEtl_ = false;
    std::vector<std::string> missingRequiredFields_;
    // The table rules of the table's logic were refused (a LoopOver, Join or InsertRecord): the
    // table fails when its rules are built.
    bool tableRulesRefused_ = false;
    std::string errorKind_;
    std::string errorMessage_;

    mutable std::atomic<long> handledRows_{0};
    mutable std::atomic<std::uint64_t> insertedRows_{0};
    mutable std::atomic<std::uint64_t> rejectedRows_{0};
    mutable Morvane::CappedLog failedRows_{kFailedRowLogLimit};
    // Rows dropped by Normalize as duplicates of a row already written.
    std::atomic<std::uint64_t> deduplicatedRows_{0};
    mutable std::atomic<bool> rejectSampleCaptured_{false};
    mutable std::mutex rejectSampleMutex_;
    mutable std::string rejectSample_;
    std::atomic<bool> yielding_{false};
    std::atomic<std::uint64_t> yieldCount_{0};
    std::chrono::steady_clock::time_point yieldStart_;

    Table const* table_;
    std::string name_;
    spdlog::logger* logger_ = nullptr;

    KeyIndex normalizeKey_;
    KeyIndex loopOverAll_;
    std::vector<KeyIndex> loopOverGroups_;
    bool newMode_;

    // Block groups: group name -> the CDM field whose values feed it; the open group while the
    // table logic is parsed.
    std::map<std::string, std::string> blockGroupSources_;
    bool inBlockGroupCDM_ = false;
    std::string blockGroupName_;
    std::vector<AbstractField const*> blockGroupInputFields_;
    std::unique_ptr<TMFieldRuleHandler> virtualFRH_;

    TransformManager* tmRef_ = nullptr;
    std::list<TMFieldImpl> virtualFields_;
    std::map<std::string, std::vector<AbstractField const*>> mappedInputFields_;
    // The variables each arrow into a field named, the arrows in their order: where two name one
    // alike, the field's logic is typed over the later arrow's.
    std::map<std::string, std::vector<std::vector<AbstractField const*>>> arrowVariablesByArrow_;
    std::string traceField_;
    std::set<std::string> traceValues_;

    AutomationConfiguration const* automation_;
    IndexMapManager const* indexMaps_;
    ThreadManager const* threads_;

    ThreadSafeQueue<Job*, 100> jobQueue_;
    mutable std::mutex virtualFieldMutex_;
    // The thread inside configureVirtualField, to refuse a nested call instead of deadlocking.
    mutable std::atomic<std::thread::id> virtualFieldOwner_{};
    std::mutex normalizeMutex_;
    // Under Normalize the first of two duplicates in queue order must be the one kept, however the
    // workers are timed: jobs are numbered as they are taken and write in that order.
    std::mutex takeJobMutex_;
    CommitOrder normalizeOrder_;
    mutable std::mutex insertFailMutex_;
    mutable std::map<std::string, std::uint64_t> zeroConceptCounts_;
    mutable std::mutex zeroConceptMutex_;
    // One counter per rule that asked for one while the logic was built (a deque: counters stay put).
    mutable std::deque<UnreadableValues> unreadableValues_;
    mutable std::mutex unreadableValuesMutex_;
    std::atomic<bool> started_{false};
    // The size of dependencies_, for the scheduler's threads (the list changes on the main thread).
    std::atomic<std::size_t> pendingDependencies_{0};
    // Completion runs once, however often a dependency is reported met.
    bool completed_ = false;
    std::string failure_;
    // The table_error kind of an abandoned table.
    std::string failureKind_;
    // A dependency was given up: the table did not get its rows and is reported by its error, not
    // as loaded.
    bool abandoned_ = false;
    bool writerFailed_ = false;
    // Set, and the job queue closed, when execute() threw: rows for the table are dropped from then.
    std::atomic<bool> taskFailed_{false};
    // Per-row warnings are capped; the count of the rest is logged at completion.
    static constexpr std::uint64_t kRowWarningLimit = 1000;
    mutable Morvane::CappedLog rowWarnings_{kRowWarningLimit};
    // True while the row warning may still be logged (counts every call).
    bool rowWarningAllowed() const { return rowWarnings_.logThis(); }
    // Rows the target refused are logged with their row (several lines each) up to this number.
    static constexpr std::uint64_t kFailedRowLogLimit = 10;
};

// Why a LoopOver group cannot be used for a row; an error, or else a line at info level.
struct LoopOverProblem {
    bool error = false;
    std::string text;
};

// The number of additional values every field of a LoopOver group has, or -1 when the group cannot
// be used for the row, with `problem` saying why. The caller logs it: it comes once per row.
std::int64_t validateLoopOverKeyIndex(KeyIndex const& group, HeaderMap const& fieldIndex,
                                      TMCdmTable::AdditionalResults const& additional, LoopOverProblem& problem);
