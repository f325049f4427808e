#pragma once
// Runs one join rule as a producer task of the scheduler. It takes the rows of its left side one at
// a time (a loaded source table's cache, the rows its First/Last filters keep, a source table
// streamed row by row, or the joined rows of the producer of a nested left join), probes the right
// side (a loaded source table through its index on the right key when the rule has equality keys,
// or the rows its filters keep) and emits one joined row per match, plus
// one row with null right columns for an unmatched left row of an outer join. The producer of the
// top rule hands its rows to the CDM table; every other one queues them for the producer above.
//
// Several workers may run execute() at once: reading ahead is serialised, joining runs in
// parallel, and only the execution that leaves the producer idle with nothing left to read may
// finish it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/key.h"
#include "db/row.h"
#include "db/row_iterator.h"
#include "threads/task.h"
#include "threads/thread_safe_queue.h"

class Dependency;
class JoinRule;
class TMCdmTable;
class TMFilteredTable;
class TMSourceTable;
class TMTable;
class ThreadManager;

class TMJoinProducer : public Producer {
public:
    // A leaf producer: its left side is a source table. A side with First/Last filters takes part
    // with the rows its filtered table keeps (not owned; it must outlive the producer).
    TMJoinProducer(JoinRule const* rule, TMCdmTable* destination, Dependency const* dependency,
                   std::string const& name, ThreadManager& threads, TMFilteredTable const* leftFiltered = nullptr,
                   TMFilteredTable const* rightFiltered = nullptr);
    // A nested producer: its left rows are the joined rows of `upstream` (not owned).
    TMJoinProducer(TMJoinProducer* upstream, JoinRule const* rule, TMCdmTable* destination,
                   Dependency const* dependency, std::string const& name, ThreadManager& threads);
    ~TMJoinProducer() override;

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    char const* getName() const override { return name_.c_str(); }
    // An abandoned producer's queued rows will never be taken; they go with the producer.
    bool isComplete() const override { return complete_.load() && (outputQueue_.empty() || abandoned_.load()); }
    void cleanup() override {}
    std::size_t getOutputQueueSize() const override { return outputQueue_.size(); }
    std::size_t getHighWaterMark() const override { return 500; }
    std::size_t getLowWaterMark() const override { return 200; }
    int32_t getCurrentMode() const override { return 1; }

    // A joined row from the output queue (the caller owns it), or null when none is there now.
    Row* tryGetRow();
    // Waits for a joined row; throws QueueClosed once the producer finished and the queue is empty.
    Row* getRow();
    bool isFinished() const { return finished_.load(); }
    // The producer above failed: nobody takes this producer's rows any more, so it stops reading
    // and finishes at its next execution (and so do its upstreams).
    void abandon();
    // The source table of the effective left side, for a leaf producer; else null.
    TMSourceTable const* getLeftSourceTable() const { return leftSourceTable_; }
    TMTable const* getRightTable() const { return rightTable_; }
    bool sidesSwapped() const { return sidesSwapped_; }

private:
    void setupTables();
    void useFilteredTables(TMFilteredTable const* leftFiltered, TMFilteredTable const* rightFiltered);
    // The fields of every rule in the tree, with the fields each source side delivers now.
    void buildHeader();
    // Reads up to `count` left rows into the left queue; false when it stopped early.
    bool readNextLeftRows(int count);
    Row* getNextLeftRow();
    void processLeftRow(Row* left);
    void emit(Row* left, Row* right);
    void finish(bool joinedOne);
    // A left row from the left queue, counted as being joined; null when the queue is empty.
    Row* takeLeftRow();
    // Uncounts a finished join when `leavingJoin`; then finishes the producer when no row is being
    // joined, none is queued and none will come.
    void finishIfDone(bool joinedOne, bool leavingJoin);
    bool upstreamDone() const;
    void logCreated() const;

    JoinRule const* rule_;
    HeaderDefinition header_;
    KeyComparator comparator_;
    std::int32_t joinType_;
    TMSourceTable const* leftSourceTable_ = nullptr;
    TMJoinProducer* upstream_ = nullptr;
    RowIterator leftCursor_;
    // The kept rows of the left side's filtered table, read instead of its source table.
    std::vector<Row*> leftCache_;
    bool readingLeftCache_ = false;
    std::size_t leftCachePosition_ = 0;
    bool leftSourceOpened_ = false;
    bool streamingLeft_ = false;
    ThreadSafeQueue<Row*, 1000> leftQueue_;
    std::atomic<bool> leftExhausted_{false};
    TMTable const* rightTable_ = nullptr;
    // The kept rows of the right side's filtered table, probed instead of the right table: all of
    // them, and by the join's right key. They are indexed by that key here, not by the filter's
    // group, which need not be the join key. Built before the producer runs; read-only after.
    bool rightFiltered_ = false;
    std::vector<Row*> rightKept_;
    std::multimap<Key, Row*> rightKeptByKey_;
    ThreadSafeQueue<Row*, 1000> outputQueue_;
    TMCdmTable* destination_;
    Dependency const* dependency_;
    std::mutex leftReadMutex_;
    // Taking a left row and counting it, and uncounting it and deciding to finish, are each one
    // step under this mutex: a row is always queued, counted or not yet read, so the producer
    // cannot finish while a row is still being joined.
    std::mutex progressMutex_;
    int activeJoins_ = 0;
    std::atomic<bool> finished_{false};
    std::atomic<bool> complete_{false};
    std::atomic<bool> abandoned_{false};
    std::string name_;
    ThreadManager* threads_;
    bool ownsLeftRows_ = false;
    bool sidesSwapped_ = false;
};
