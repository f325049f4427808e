// Joins: how validation arranges each join rule (which side is probed, which is indexed), and how
// the transform loop makes a join's rows flow through a chain of producers on the worker pool.
#include "tm/tm_join_pipeline.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "app/etllog.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/dependency.h"
#include "tm/dependencies/join_rule.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_filtered_table.h"
#include "tm/tm_join_producer.h"
#include "tm/tm_source_table.h"
#include "tm/transform_manager.h"
#include "util/exception_text.h"

namespace {

TMSourceTable* mutableTable(SourceTableDependency const* source) {
    return const_cast<TMSourceTable*>(source->getTable());
}

// The monitor shows a step's counter until the step ends: every way out of a step that showed it
// hides it before the counter can go. Shown beside the others, so that a table completing (and
// storing its index data) inside the step does not wipe it.
struct ShownStep {
    ShownStep(ThreadManager& threads, std::string const& state, std::string const& table, std::atomic<long>* counter)
        : threads(threads), counter(counter) {
        threads.showProgress(state, table, counter);
    }
    ShownStep(ShownStep const&) = delete;
    ShownStep& operator=(ShownStep const&) = delete;
    ~ShownStep() { threads.hideProgress(counter); }
    ThreadManager& threads;
    std::atomic<long> const* counter;
};

// The source table whose rows a join reads first: the left side of its innermost left rule.
SourceTableDependency const* probeSource(JoinRule const* rule) {
    while (rule->getLeftSide()->isJoinRule()) rule = rule->getLeftSide()->asJoinRule();
    return rule->getLeftSide()->asSourceTableDependency();
}

// The First/Last filters of a source table as the dependency's own record holds them: the records
// of nested rules are copies made before the filters were read.
std::vector<FilterDefinition const*> const* filtersOf(Dependency const* dependency, TMSourceTable const* table) {
    for (SourceTableDependency const* s : dependency->getSourceTableDependencies())
        if (s->getTable() == table && !s->getFilters().empty()) return &s->getFilters();
    return nullptr;
}

// Another side of the join tree reads the same table instance (a self-join).
bool readTwiceInJoin(JoinRule const* rule, SourceTableDependency const* probe) {
    int sides = 0;
    for (JoinRule const* r : rule->getJoinRules())
        for (JoinDependency const* side : {r->getLeftSide(), r->getRightSide()})
            if (side->isSourceTableDependency() && side->asSourceTableDependency()->getTable() == probe->getTable())
                ++sides;
    return sides > 1;
}

}  // namespace

TMJoinProducer* buildJoinPipeline(JoinRule const* rule, TMCdmTable* destination, Dependency const* dependency,
                                  ThreadManager& threads,
                                  std::map<TMSourceTable const*, TMFilteredTable*> const& filtered,
                                  std::vector<std::unique_ptr<TMJoinProducer>>& chain) {
    std::string const name = "Join:" + rule->getJoinName();
    JoinDependency const* left = rule->getLeftSide();
    if (left->isJoinRule()) {
        TMJoinProducer* upstream =
            buildJoinPipeline(left->asJoinRule(), nullptr, dependency, threads, filtered, chain);
        chain.push_back(std::make_unique<TMJoinProducer>(upstream, rule, destination, dependency, name, threads));
        return chain.back().get();
    }
    // The producer reads the sides exchanged when the rule is a left join turned round.
    bool const swapped = rule->getJoinType() == JoinRule::LEFT_FLIPPED;
    JoinDependency const* probed = swapped ? rule->getLeftSide() : rule->getRightSide();
    JoinDependency const* read = swapped ? rule->getRightSide() : left;
    auto filteredFor = [&](JoinDependency const* side) -> TMFilteredTable* {
        if (!side->isSourceTableDependency()) return nullptr;
        auto found = filtered.find(side->asSourceTableDependency()->getTable());
        return found == filtered.end() ? nullptr : found->second;
    };
    TMFilteredTable* leftFiltered = filteredFor(read);
    TMFilteredTable* rightFiltered = filteredFor(probed);
    if (read->isSourceTableDependency()) {
        SourceTableDependency const* source = read->asSourceTableDependency();
        etllog::log(spdlog::level::debug, "buildJoinPipeline: Left side {} has {} filters in JoinRule's SourceTableDependency",
                    read->getName(), source->getFilters().size());
        etllog::log(spdlog::level::debug,
                    "buildJoinPipeline: Looking for filtered table for {} (TMSourceTable={}), filteredTables has {} entries",
                    read->getName(), static_cast<void const*>(source->getTable()), filtered.size());
        if (leftFiltered != nullptr) {
            etllog::log(spdlog::level::debug, "buildJoinPipeline: Found filtered table for {} with {} rows",
                        read->getName(), leftFiltered->getCache().size());
        } else {
            etllog::log(spdlog::level::debug,
                        "buildJoinPipeline: NO filtered table found for {}, will use unfiltered cache with {} rows",
                        read->getName(), source->getTable()->getCache().size());
            for (auto const& [table, entry] : filtered)
                etllog::log(spdlog::level::debug, "  filteredTables entry: {} (TMSourceTable={})", table->getTableName(),
                            static_cast<void const*>(table));
        }
    }
    if (probed->isSourceTableDependency()) {
        etllog::log(spdlog::level::debug,
                    "buildJoinPipeline: Right side {} has {} filters in JoinRule's SourceTableDependency",
                    probed->getName(), probed->asSourceTableDependency()->getFilters().size());
        if (rightFiltered != nullptr)
            etllog::log(spdlog::level::debug, "buildJoinPipeline: Found filtered RIGHT table for {} with {} rows",
                        probed->getName(), rightFiltered->getCache().size());
    }
    chain.push_back(
        std::make_unique<TMJoinProducer>(rule, destination, dependency, name, threads, leftFiltered, rightFiltered));
    return chain.back().get();
}

std::string TransformManager::arrangeJoins(TMCdmTable* table, Dependency const* dependency) {
    // Whether another record of the table's dependencies, or the rule's other side (a self-join),
    // reads the same source table.
    auto shared = [table](JoinDependency const* side, JoinDependency const* other) {
        if (!side->isSourceTableDependency()) return false;
        SourceTableDependency const* self = side->asSourceTableDependency();
        if (other->isSourceTableDependency() &&
            other->asSourceTableDependency()->getTable()->getTableName() == self->getTable()->getTableName())
            return true;
        for (Dependency const* d : table->getDependencies())
            for (SourceTableDependency const* s : d->getSourceTableDependencies())
                if (s != self && s->getTable()->getTableName() == self->getTable()->getTableName()) return true;
        return false;
    };
    auto prepareBuildSide = [](JoinRule const* rule, bool wait) {
        SourceTableDependency const* build = rule->getRightSide()->asSourceTableDependency();
        if (wait) build->mustWaitUntilLoaded();
        mutableTable(build)->cacheFields(build->getFields());
        if (rule->getKeyComparator().hasEqualityKeys()) mutableTable(build)->addIndex(rule->getKeyComparator().getRightKeyIndex());
    };
    for (JoinRule const* constRule : dependency->getJoinRule()->getJoinRules()) {
        // Rules are arranged here, on the main thread, before any row flows.
        auto* rule = const_cast<JoinRule*>(constRule);
        if (rule->getJoinType() == JoinRule::LEFT_FLIPPED) rule->flip();
        // A producer reads its left side and probes its right one: a join on the right is turned
        // to the left when the join's meaning allows it.
        if (rule->getRightSide()->isJoinRule()) {
            if (rule->getJoinType() != JoinRule::INNER || rule->getLeftSide()->isJoinRule())
                return "Join `" + rule->getJoinName() + "' takes the join `" + rule->getRightSide()->getName() +
                       "' as its right operand; only an inner join with a source table on its left can do so. "
                       "Name the join as the left operand instead.";
            rule->flip();
        }
        JoinDependency const* left = rule->getLeftSide();
        JoinDependency const* right = rule->getRightSide();
        if (rule->getJoinType() == JoinRule::INNER && right->isSourceTableDependency() && !shared(right, left) &&
            shared(left, right)) {
            rule->flip();
            prepareBuildSide(rule, true);
        } else if (right->isSourceTableDependency()) {
            prepareBuildSide(rule, shared(right, left));
        }
        left = rule->getLeftSide();
        if (left->isSourceTableDependency()) {
            OrderedKeyIndex const& keys = rule->getKeyComparator().getLeftKeyIndex();
            std::set<AbstractField const*> const fields(keys.getOrderedKeyFields().begin(),
                                                        keys.getOrderedKeyFields().end());
            mutableTable(left->asSourceTableDependency())->alwaysPresentFields(fields);
        } else {
            // A nested join consumed by this one is read through it. Only this table's own entries
            // can be that join: another table may have a join of the same generated name.
            std::string const& nested = left->getName();
            auto found = std::find_if(workList_.begin(), workList_.end(), [&](WorkEntry const& e) {
                return e.second == table && e.first->getJoinRule() != nullptr &&
                       e.first->getJoinRule()->getJoinName() == nested;
            });
            if (found != workList_.end()) {
                deferredList_.push_back(*found);
                workList_.erase(found);
            }
        }
    }
    return {};
}

bool TransformManager::fulfillComplexDependency(WorkEntry& entry) {
    Dependency const* dependency = entry.first;
    TMCdmTable* table = entry.second;
    auto releaseSources = [dependency] {
        for (SourceTableDependency const* s : dependency->getSourceTableDependencies())
            mutableTable(s)->dependencyResolved();
    };
    JoinRule const* rule = dependency->getJoinRule();
    if (rule == nullptr) {
        releaseSources();
        table->dependencyAbandoned(dependency, "dependency_check",
                                   "Rows of several source tables come without a Join to combine them");
        return true;
    }

    SourceTableDependency const* probe = probeSource(rule);
    // A filtered probe source is loaded whole and filtered first.
    bool stream = probe != nullptr && filtersOf(dependency, probe->getTable()) == nullptr &&
                  !probe->getTable()->isLoaded() && !readTwiceInJoin(rule, probe);
    if (stream) {
        for (WorkEntry const& waiting : workList_)
            for (SourceTableDependency const* s : waiting.first->getSourceTableDependencies())
                if (s->getTable() == probe->getTable()) stream = false;
    }

    for (SourceTableDependency const* source : dependency->getSourceTableDependencies()) {
        TMSourceTable* sourceTable = mutableTable(source);
        if (stream && source->getTable() == probe->getTable()) {
            etllog::log(spdlog::level::debug, "Streaming probe source `{}' (skipping pre-load)",
                        sourceTable->getTableName());
            continue;
        }
        if (sourceTable->isLoaded()) continue;
        if (source->waitForLoad()) return false;
        sourceTable->cacheFields(source->getFields());
        std::atomic<long> loaded{0};
        try {
            ShownStep step(threads_, "Loading", sourceTable->getTableName(), &loaded);
            while (true) {
                try {
                    sourceTable->getRow();
                } catch (NoMoreRowsException const&) {
                    break;
                }
                loaded.fetch_add(1);
            }
        } catch (...) {
            std::string const why = Morvane::currentExceptionText();
            releaseSources();
            table->dependencyAbandoned(dependency, "source_read",
                                       "Loading source table `" + sourceTable->getTableName() + "' failed: " + why);
            return true;
        }
    }

    // The rows of the sources with First/Last filters that take part; they belong to the sources'
    // caches, so they go before the sources are released.
    std::map<TMSourceTable const*, std::unique_ptr<TMFilteredTable>> filteredTables;
    std::map<TMSourceTable const*, TMFilteredTable*> filtered;
    for (SourceTableDependency const* source : dependency->getSourceTableDependencies()) {
        TMSourceTable const* sourceTable = source->getTable();
        etllog::log(spdlog::level::debug, "Checking source table {} for filters: {} filters found",
                    sourceTable->getTableName(), source->getFilters().size());
        if (source->getFilters().empty()) continue;
        std::atomic<long> offered{0};
        try {
            ShownStep step(threads_, "Filtering", sourceTable->getTableName(), &offered);
            filteredTables[sourceTable] = std::make_unique<TMFilteredTable>(
                sourceTable, table->getTableNameText(), source->getFilters(), &offered);
        } catch (...) {
            std::string const why = Morvane::currentExceptionText();
            filteredTables.clear();
            releaseSources();
            table->dependencyAbandoned(dependency, "source_read",
                                       "Filtering source table `" + sourceTable->getTableName() + "' failed: " + why);
            return true;
        }
        filtered[sourceTable] = filteredTables[sourceTable].get();
        etllog::log(spdlog::level::info, "Created filtered table for {} with {} rows (from {} source rows)",
                    sourceTable->getTableName(), filteredTables[sourceTable]->getCache().size(),
                    sourceTable->getCache().size());
    }

    TMSourceTable* streamed = stream ? mutableTable(probe) : nullptr;
    bool const wasStreaming = streamed != nullptr && streamed->isStreaming();
    std::vector<std::unique_ptr<TMJoinProducer>> chain;
    std::string failure;
    {
        // However this ends, no task of the chain stays registered once the chain is gone, and the
        // probe source reads as before.
        struct Unwind {
            ThreadManager& threads;
            std::vector<std::unique_ptr<TMJoinProducer>>& chain;
            TMSourceTable* streamed;
            bool wasStreaming;
            ~Unwind() {
                for (auto& producer : chain) {
                    threads.drainTask(producer.get());
                    threads.removeTask(producer.get());
                }
                if (streamed != nullptr) streamed->setStreaming(wasStreaming);
            }
        } unwind{threads_, chain, streamed, wasStreaming};
        if (streamed != nullptr) streamed->setStreaming(true);

        buildJoinPipeline(rule, table, dependency, threads_, filtered, chain);
        etllog::log(spdlog::level::debug, "Using TMJoinProducer for {}", table->getTableNameText());
        ShownStep step(threads_, "Joining", table->getTableNameText(), table->handledCounter());
        for (auto& producer : chain) threads_.addTask(producer.get());
        for (auto& producer : chain) threads_.waitForTaskCompletion(producer.get());
        table->stopThreads();
        for (auto& producer : chain) {
            if (!failure.empty()) break;
            if (producer->hasFailed())
                failure = std::string(producer->getName()) + " failed: " + producer->getFailureMessage();
            else if (!producer->isComplete())
                failure = std::string(producer->getName()) + " did not complete: the worker threads stopped";
        }
    }
    chain.clear();
    filteredTables.clear();
    releaseSources();
    if (!failure.empty()) table->dependencyAbandoned(dependency, "join", failure);
    else table->dependencyMet(dependency);
    return true;
}
