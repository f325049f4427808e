/*
 * Runs one join rule as a worker-pool task. Left rows come from an upstream producer's output
 * queue, a filtered cache, a loaded source cache or a streamed source, and are read in batches
 * into a left queue. Each execute joins at most one left row against the right side, by key lookup
 * or by a full scan. Joined rows go straight into the destination CDM table or into the output
 * queue, which the next producer reads. Reading is serialized by leftReadMutex_, in-flight rows
 * are counted under progressMutex_, and the producer finishes once the left side is exhausted, the
 * queue is empty and no row is in flight.
 */
#include "tm/tm_join_producer.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "app/etllog.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/join_rule.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_filtered_table.h"
#include "tm/tm_source_table.h"

namespace {

}  // namespace

// Leaf producer: its left side is the rule's own source or that source's filtered rows.
// setupTables must run before useFilteredTables, because it may flip comparator_ and the right key
// index used to index the filtered rows has to be the flipped one.
TMJoinProducer::TMJoinProducer(JoinRule const* rule, TMCdmTable* destination, Dependency const* dependency,
                               std::string const& name, ThreadManager& threads, TMFilteredTable const* leftFiltered,
                               TMFilteredTable const* rightFiltered)
    : rule_(rule),
      comparator_(rule->getKeyComparator()),
      joinType_(rule->getJoinType()),
      destination_(destination),
      dependency_(dependency),
      name_(name),
      threads_(&threads) {
    outputQueue_.setPushCallback([this] { threads_->notifyWorkAvailable(); });
    setupTables();
    useFilteredTables(leftFiltered, rightFiltered);
    buildHeader();
    logCreated();
}

// Nested producer: left rows are the joined rows the upstream pushed to its output queue, so this
// producer owns them and deletes each one once it is joined.
TMJoinProducer::TMJoinProducer(TMJoinProducer* upstream, JoinRule const* rule, TMCdmTable* destination,
                               Dependency const* dependency, std::string const& name, ThreadManager& threads)
    : rule_(rule),
      comparator_(rule->getKeyComparator()),
      joinType_(rule->getJoinType()),
      upstream_(upstream),
      destination_(destination),
      dependency_(dependency),
      name_(name),
      threads_(&threads),
      ownsLeftRows_(true) {
    outputQueue_.setPushCallback([this] { threads_->notifyWorkAvailable(); });
    setupTables();
    buildHeader();
    logCreated();
}

// Rows still queued at destruction were never taken: output rows are always ours, left rows only
// when owned. Either queue exception ends the drain.
TMJoinProducer::~TMJoinProducer() {
    for (auto* queue : {&outputQueue_, &leftQueue_}) {
        queue->close();
        // Left rows that were never joined are ours only when we own left rows.
        bool const owned = queue == &outputQueue_ || ownsLeftRows_;
        while (true) {
            try {
                Row* row = queue->nw_pop();
                if (owned) delete row;
            } catch (QueueClosed const&) {
                break;
            } catch (NoElement const&) {
                break;
            }
        }
    }
}

// For LEFT_FLIPPED the comparator is flipped so its left key index applies to the rule's right
// side, which is read as the left one. leftSourceTable_ is set only for a leaf producer, and
// rightTable_ only when the probed side is a table.
void TMJoinProducer::setupTables() {
    sidesSwapped_ = joinType_ == JoinRule::LEFT_FLIPPED;
    if (sidesSwapped_) comparator_.flip();
    JoinDependency const* left = sidesSwapped_ ? rule_->getRightSide() : rule_->getLeftSide();
    JoinDependency const* right = sidesSwapped_ ? rule_->getLeftSide() : rule_->getRightSide();
    if (upstream_ == nullptr && left->isSourceTableDependency())
        leftSourceTable_ = left->asSourceTableDependency()->getTable();
    if (right->isTableDependency()) rightTable_ = right->asTableDependency()->getTable();
}

// A filtered left side replaces the source read with a copy of the kept rows. A filtered right
// side is indexed by right key so each probe is one equal_range lookup; without equality keys
// every kept row is a candidate.
void TMJoinProducer::useFilteredTables(TMFilteredTable const* leftFiltered, TMFilteredTable const* rightFiltered) {
    if (leftFiltered != nullptr) {
        leftCache_ = leftFiltered->getCache();
        readingLeftCache_ = true;
        etllog::log(spdlog::level::debug, "TMJoinProducer '{}': Using filtered LEFT cache with {} rows", name_,
                leftCache_.size());
    }
    if (rightFiltered != nullptr) {
        rightFiltered_ = true;
        rightKept_ = rightFiltered->getCache();
        if (comparator_.hasEqualityKeys()) {
            for (Row* row : rightKept_) {
                Key key(row->getKey(comparator_.getRightKeyIndex(), false));
                // As in a table's index: a key with a null value matches nothing.
                if (key.isValid()) rightKeptByKey_.emplace(std::move(key), row);
            }
        }
        etllog::log(spdlog::level::debug, "TMJoinProducer '{}': Using filtered RIGHT cache with {} rows", name_,
                rightKept_.size());
    }
}

// Header of the joined rows, built once and used by every emit.
void TMJoinProducer::buildHeader() {
    for (AbstractField const* field : rule_->getFields()) header_.addHeader(field);
    // The rule listed its sides' fields when it was parsed; fields a side's record gained later
    // (field maps read after the Join) are carried too, or the CDM table would miss them.
    for (JoinRule const* rule : rule_->getJoinRules()) {
        for (JoinDependency const* side : {rule->getLeftSide(), rule->getRightSide()})
            if (side->isSourceTableDependency())
                for (AbstractField const* field : side->getFields()) header_.addHeader(field);
    }
}

void TMJoinProducer::logCreated() const {
    std::string const right = rightTable_ != nullptr ? rightTable_->getTableName() : "null";
    char const* dest = destination_ != nullptr ? "set" : "null";
    if (upstream_ != nullptr) {
        etllog::log(spdlog::level::trace,
                    "TMJoinProducer '{}': Created NESTED producer, upstream='{}', rightTable={}, dest={}", name_,
                    upstream_->name_, right, dest);
        return;
    }
    // Only for the log line: the row count the leaf will read at creation time.
    std::size_t const size = readingLeftCache_           ? leftCache_.size()
                             : leftSourceTable_ != nullptr ? leftSourceTable_->getCache().size()
                                                           : 0;
    etllog::log(spdlog::level::trace,
            "TMJoinProducer '{}': Created LEAF producer, leftSourceTable={}, cacheSize={}, rightTable={}, dest={}",
            name_, leftSourceTable_ != nullptr ? leftSourceTable_->getTableName() : "null", size, right, dest);
}

// Empty and closed both give null, so a caller cannot tell a finished upstream from a slow one;
// getNextLeftRow asks upstreamDone for that.
Row* TMJoinProducer::tryGetRow() {
    try {
        return outputQueue_.nw_pop();
    } catch (NoElement const&) {
        return nullptr;
    } catch (QueueClosed const&) {
        return nullptr;
    }
}

Row* TMJoinProducer::getRow() { return outputQueue_.pop(); }

// Abandoning goes down the whole chain, so every producer feeding this one stops; the wake-up lets
// idle workers run execute, which drains the queued left rows.
void TMJoinProducer::abandon() {
    abandoned_.store(true);
    if (upstream_ != nullptr) upstream_->abandon();
    threads_->notifyWorkAvailable();
}

// Only called when upstream_ is set.
bool TMJoinProducer::upstreamDone() const {
    // A failed upstream delivers nothing more; what it queued is still joined.
    return upstream_->isFinished() || upstream_->hasFailed();
}

// Callers hold leftReadMutex_, so the cursor, the cache position and the streamed source are read
// by one thread at a time. The first read chooses the mode: a loaded source is walked through its
// cache (rows stay the table's), otherwise it is streamed and each row is cloned and owned.
Row* TMJoinProducer::getNextLeftRow() {
    if (upstream_ != nullptr) {
        Row* row = upstream_->tryGetRow();
        // Rows pushed just before the upstream finished.
        if (row == nullptr && upstreamDone()) row = upstream_->tryGetRow();
        return row;
    }
    if (readingLeftCache_) return leftCachePosition_ < leftCache_.size() ? leftCache_[leftCachePosition_++] : nullptr;
    if (leftSourceTable_ == nullptr) return nullptr;
    if (!leftSourceOpened_) {
        leftSourceOpened_ = true;
        if (leftSourceTable_->isLoaded()) {
            leftCursor_ = RowIterator(leftSourceTable_->getCache());
        } else {
            streamingLeft_ = true;
            ownsLeftRows_ = true;
            etllog::log(spdlog::level::debug, "TMJoinProducer '{}': streaming probe source '{}'", name_,
                        leftSourceTable_->getTableName());
        }
    }
    if (streamingLeft_) {
        try {
            // The source's row lives only until its next read.
            return leftSourceTable_->getRow()->clone(Value::valueMemoryPool);
        } catch (NoMoreRowsException const&) {
            return nullptr;
        }
    }
    // A default RowIterator marks the end of the cache.
    if (leftCursor_ == RowIterator()) return nullptr;
    Row* row = *leftCursor_;
    ++leftCursor_;
    return row;
}

// Returns false once nothing more can be read for now. The upstream state is taken before the
// read: if it was still running and the read found nothing, more rows may come later, so
// exhaustion is set only when it had already finished.
bool TMJoinProducer::readNextLeftRows(int count) {
    std::lock_guard<std::mutex> lock(leftReadMutex_);
    for (int i = 0; i < count; ++i) {
        if (leftExhausted_.load()) return false;
        // Before the read: an upstream that finished after a null read may still have queued rows.
        bool const upstreamFinished = upstream_ == nullptr || upstreamDone();
        Row* row = getNextLeftRow();
        if (row == nullptr) {
            if (upstreamFinished) leftExhausted_.store(true);
            return false;
        }
        // A refused owned row is freed before the throw; execute catches the throw to abandon the
        // upstream.
        if (!leftQueue_.push(row)) {
            if (ownsLeftRows_) delete row;
            throw std::string("TMJoinProducer '" + name_ + "': the left queue refused a row");
        }
    }
    return true;
}

// right is null for an unmatched left row of an outer join.
void TMJoinProducer::emit(Row* left, Row* right) {
    if (destination_ != nullptr) {
        std::unique_ptr<Row> joined(left->getSuperset(header_, right, false, false));
        destination_->insertRow(dependency_, joined.get());
        return;
    }
    // A queued row outlives the left row it came from (an owned left row is deleted right after
    // joining), so it owns copies of the left values; the right values belong to a loaded table.
    std::unique_ptr<Row> joined;
    if (ownsLeftRows_) {
        std::unique_ptr<Row> copy(left->clone(Value::valueMemoryPool));
        joined.reset(copy->getSuperset(header_, right, true, false));
    } else {
        joined.reset(left->getSuperset(header_, right, false, false));
    }
    // Ownership passes to the queue only after a successful push, so a refused row is freed by the
    // unique_ptr.
    if (!outputQueue_.push(joined.get()))
        throw std::string("TMJoinProducer '" + name_ + "': the output queue refused a joined row");
    joined.release();
}

// An owned left row is deleted on every way out, exceptions included, once all its joined rows are
// built.
void TMJoinProducer::processLeftRow(Row* left) {
    std::unique_ptr<Row> owned(ownsLeftRows_ ? left : nullptr);
    bool emitted = false;
    // Range predicates are checked after the key match; a candidate passing them is emitted.
    auto consider = [&](Row* candidate) {
        if (comparator_.hasRangePredicates() && !comparator_.rangePredicatesMatch(left, candidate, true)) return;
        emit(left, candidate);
        emitted = true;
    };
    if (rightFiltered_) {
        if (comparator_.hasEqualityKeys()) {
            Key const key = left->getKey(comparator_.getLeftKeyIndex(), false);
            Key const probe = comparator_.convert(key);
            auto [first, last] = rightKeptByKey_.equal_range(probe);
            for (auto it = first; it != last; ++it) consider(it->second);
        } else {
            for (Row* row : rightKept_) consider(row);
        }
    } else if (rightTable_ != nullptr) {
        if (comparator_.hasEqualityKeys()) {
            Key const key = left->getKey(comparator_.getLeftKeyIndex(), false);
            Key const probe = comparator_.convert(key);
            for (RowIterator it = rightTable_->getFromCache(probe); it != RowIterator(); ++it) consider(*it);
        } else {
            for (RowIterator it(rightTable_->getCache()); it != RowIterator(); ++it) consider(*it);
        }
    }
    // sidesSwapped_ is set exactly when the type is LEFT_FLIPPED, so that case is always outer. An
    // unmatched left row of an outer join is emitted once with no right row; an inner join drops
    // it.
    bool const outer = joinType_ == JoinRule::LEFT || joinType_ == JoinRule::KEYLESS ||
                       (joinType_ == JoinRule::LEFT_FLIPPED && sidesSwapped_);
    if (!emitted && outer) emit(left, nullptr);
}

// Closing the output queue tells the downstream producer that no more rows come.
void TMJoinProducer::finish(bool joinedOne) {
    if (joinedOne)
        etllog::log(spdlog::level::debug, "TMJoinProducer '{}': marking finished (after processing)", name_);
    else
        etllog::log(spdlog::level::debug, "TMJoinProducer '{}': marking finished (no work)", name_);
    finished_.store(true);
    complete_.store(true);
    outputQueue_.close();
    threads_->notifyWorkAvailable();
}

// The in-flight count rises under the same lock finishIfDone checks, so a row that is taken but
// not yet joined is never missed as an empty queue.
Row* TMJoinProducer::takeLeftRow() {
    std::lock_guard<std::mutex> lock(progressMutex_);
    try {
        Row* row = leftQueue_.nw_pop();
        ++activeJoins_;
        return row;
    } catch (NoElement const&) {
        return nullptr;
    } catch (QueueClosed const&) {
        return nullptr;
    }
}

// Example: worker A takes the last left row (one in flight); worker B finds the queue empty and
// calls this with leavingJoin false, but the count is 1 so nothing finishes. When A leaves its
// join the count drops to 0 and A finishes. finished_ keeps finish to a single call.
void TMJoinProducer::finishIfDone(bool joinedOne, bool leavingJoin) {
    std::lock_guard<std::mutex> lock(progressMutex_);
    if (leavingJoin) --activeJoins_;
    if (activeJoins_ == 0 && !finished_.load() && leftExhausted_.load() && leftQueue_.empty()) finish(joinedOne);
}

// One step per call: join at most one left row, reading a batch of up to ten first when the left
// queue is empty.
void TMJoinProducer::execute() {
    if (finished_.load()) return;
    etllog::log(spdlog::level::trace, "TMJoinProducer '{}': execute() called, leftExhausted={}, queueSize={}", name_,
                leftExhausted_.load(), leftQueue_.size());
    if (abandoned_.load()) {
        // Nobody takes our rows: stop reading and let the queued left rows go.
        std::lock_guard<std::mutex> lock(leftReadMutex_);
        leftExhausted_.store(true);
        while (Row* row = takeLeftRow()) {
            if (ownsLeftRows_) delete row;
            finishIfDone(false, true);
        }
    }
    Row* left = takeLeftRow();
    if (left == nullptr && !leftExhausted_.load()) {
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': calling readNextLeftRows", name_);
        try {
            readNextLeftRows(10);
        } catch (...) {
            if (upstream_ != nullptr) upstream_->abandon();
            throw;
        }
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': after readNextLeftRows, leftExhausted={}, queueSize={}",
                    name_, leftExhausted_.load(), leftQueue_.size());
        left = takeLeftRow();
        if (left == nullptr) etllog::log(spdlog::level::trace, "TMJoinProducer '{}': still empty after read", name_);
    }
    if (left == nullptr) {
        finishIfDone(false, false);
        return;
    }
    // On failure the in-flight count is still lowered before the exception goes to the pool, so
    // the producer can still finish.
    try {
        processLeftRow(left);
    } catch (...) {
        // The rows above us will never come: the producers below stop too.
        if (upstream_ != nullptr) upstream_->abandon();
        finishIfDone(true, true);
        throw;
    }
    finishIfDone(true, true);
}

// The checks are ordered: a finished producer never runs; an abandoned one runs so it can drain;
// an output queue over 500 rows holds it back; queued left rows or exhaustion let it run toward
// finishing; a leaf or a finished upstream lets it read; otherwise it runs only when the upstream
// has rows waiting.
bool TMJoinProducer::hasWork() const {
    if (finished_.load()) {
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': hasWork=false (finished)", name_);
        return false;
    }
    if (abandoned_.load()) return true;
    if (outputQueue_.isSpillingOver() || outputQueue_.size() > 500) {
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': hasWork=false (backpressure - output queue full)",
                    name_);
        return false;
    }
    if (!leftQueue_.empty()) {
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': hasWork=true (queue not empty)", name_);
        return true;
    }
    if (leftExhausted_.load()) {
        etllog::log(spdlog::level::trace,
                    "TMJoinProducer '{}': hasWork=true (exhausted but not finished, need final execute)", name_);
        return true;
    }
    if (upstream_ == nullptr || upstreamDone()) {
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': hasWork=true (can read more)", name_);
        return true;
    }
    std::size_t const waiting = upstream_->getOutputQueueSize();
    if (waiting == 0) {
        etllog::log(spdlog::level::trace, "TMJoinProducer '{}': hasWork=false (yielding to upstream)", name_);
        return false;
    }
    etllog::log(spdlog::level::trace, "TMJoinProducer '{}': hasWork=true (upstream has {} rows to consume)", name_,
                waiting);
    return true;
}

// Matches hasWork's limit: up to 500 queued rows is High, 501 to 800 is Low (650 gives Low), above
// 800 is Idle.
TaskPriority TMJoinProducer::getPriority() const {
    std::size_t const size = outputQueue_.size();
    if (size > 800) return TaskPriority::Idle;
    if (size <= 500) return TaskPriority::High;
    return TaskPriority::Low;
}
