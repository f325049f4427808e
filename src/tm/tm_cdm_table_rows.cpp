// One job of a CDM table: the two passes of rule chains over the source row, the collapse of the
// results into the CDM row, and the write through Normalize.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "db/compact_row.h"
#include "db/database.h"
#include "tm/dependencies/dependency.h"
#include "tm/rule_errors.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_rule.h"
#include "tm/tm_source_table.h"
#include "tm/trace_text.h"
#include "util/utf8_text.h"

namespace {

void cleanSlots(std::vector<MappedValue>& slots) {
    for (MappedValue& slot : slots) TMRule::cleanMappedValue(slot);
}

void cleanRows(TMRuleChain::SlotRows& rows) {
    for (auto& row : rows) cleanSlots(row);
    rows.clear();
}

// A row of one element that a rule failed on or rejected: it holds failed values only.
bool isFailedRow(std::vector<MappedValue> const& row) {
    return !row.empty() && std::all_of(row.begin(), row.end(), [](MappedValue const& slot) { return slot.skipped; });
}

// Makes the row one failed value, which the row's collapse and the fan-out leave out.
void failRow(std::vector<MappedValue>& row) {
    cleanSlots(row);
    MappedValue failed;
    failed.skipped = true;
    row.assign(1, failed);
}

std::string streamText(Value const* value) {
    if (value == nullptr) return "NULL";
    std::ostringstream out;
    out << *value;
    return out.str();
}

// Per worker thread: the result lists and the slot list of the thread's last job, kept with
// their room so that a job does not allocate them again. A job moves them out and puts them
// back, so a job started while another runs on the thread would only start with empty ones.
// What one arrow's chain gave a field of the row: where its values stand in the field's list, and
// how many rows its Spawn made of further elements.
struct ArrowPart {
    int position;
    std::size_t begin;
    std::size_t count;
    std::size_t spawned;
};

struct SpareLists {
    TMCdmTable::FieldResults results;
    std::vector<MappedValue> slots;
    std::vector<ArrowPart> parts;
};

thread_local SpareLists spareLists;

// The field's logic reads one value per arrow into the field. A row an arrow's Spawn made holds
// that arrow's element only: it is given copies of what the other arrows gave the row, in the
// arrows' order, so that the logic reads each element beside them as it reads the first.
// Whether one arrow's part of the field's values failed there (a rejected first element of a
// Spawn): the row is that element's, and it fails whatever the other arrows gave.
bool anArrowFailed(int position, std::vector<MappedValue> const& values, std::vector<ArrowPart> const& parts) {
    for (ArrowPart const& part : parts) {
        if (part.position != position || part.count == 0 || part.begin + part.count > values.size()) continue;
        if (std::all_of(values.begin() + static_cast<std::ptrdiff_t>(part.begin),
                        values.begin() + static_cast<std::ptrdiff_t>(part.begin + part.count),
                        [](MappedValue const& slot) { return slot.skipped; }))
            return true;
    }
    return false;
}

void besideTheOtherArrows(int position, std::vector<MappedValue> const& primary, TMRuleChain::SlotRows& spawned,
                          std::vector<ArrowPart> const& parts) {
    std::vector<ArrowPart const*> field;
    for (ArrowPart const& part : parts)
        if (part.position == position) field.push_back(&part);
    if (field.size() < 2) return;
    TMRuleChain::SlotRows combined;
    for (ArrowPart const* own : field) {
        for (std::size_t n = 0; n < own->spawned && !spawned.empty(); ++n) {
            std::vector<MappedValue> row = std::move(spawned.front());
            spawned.pop_front();
            // A row that failed on its arrow stays failed.
            if (isFailedRow(row)) {
                combined.push_back(std::move(row));
                continue;
            }
            std::vector<MappedValue> input;
            for (ArrowPart const* part : field) {
                if (part == own) {
                    for (MappedValue& slot : row) input.push_back(slot);
                    continue;
                }
                for (std::size_t i = part->begin; i < part->begin + part->count && i < primary.size(); ++i) {
                    MappedValue copy = primary[i];
                    if (copy.value != nullptr) copy.value = new Value(*copy.value);
                    copy.owned = copy.value != nullptr;
                    input.push_back(copy);
                }
            }
            combined.push_back(std::move(input));
        }
    }
    // Rows no part accounts for (none, as the arrows made them) go on as they are.
    combined.splice(combined.end(), spawned);
    spawned = std::move(combined);
}

}  // namespace

// The working data of one job. Whatever it still owns when it goes (a rejected row, an error
// leaving the row's processing) is freed here, so no path leaks a value.
struct TMCdmTable::RowWork {
    RowWork(Value** values, bool* owned, std::size_t columns)
        : results(std::move(spareLists.results)),
          slots(std::move(spareLists.slots)),
          parts(std::move(spareLists.parts)),
          values(values),
          owned(owned),
          columns(columns) {
        slots.assign(1, MappedValue());
        for (std::size_t i = 0; i < columns; ++i) {
            values[i] = nullptr;
            owned[i] = false;
        }
    }
    RowWork(RowWork const&) = delete;
    RowWork& operator=(RowWork const&) = delete;
    ~RowWork() {
        release();
        spareLists.results = std::move(results);
        spareLists.slots = std::move(slots);
        spareLists.parts = std::move(parts);
    }

    // One empty list per mapped field (lists left by an earlier job keep their room).
    void resetResults(std::size_t fields) {
        parts.clear();
        results.resize(fields);
        for (auto& list : results) {
            cleanSlots(list);
            list.clear();
        }
    }

    void cleanAdditional() {
        for (auto& [position, rows] : additional) cleanRows(rows);
        additional.clear();
    }
    void clearRelated() {
        related.clear();
        for (auto& list : relatedLists) list.clear();
    }
    // Frees every value the job's data owns, the ones already moved into the row buffers too.
    void release() {
        for (auto& list : results) {
            cleanSlots(list);
            list.clear();
        }
        cleanSlots(slots);
        slots.assign(1, MappedValue());
        cleanAdditional();
        clearRelated();
        for (std::size_t i = 0; i < columns; ++i) {
            if (owned[i] && values[i] != nullptr && values[i] != &Row::nullValue) delete values[i];
            owned[i] = false;
            values[i] = nullptr;
        }
    }

    FieldResults results;
    std::vector<MappedValue> slots;
    // The arrows' parts of the field lists, in the order the arrows ran.
    std::vector<ArrowPart> parts;
    AdditionalResults additional;
    RelatedValues related;
    RelatedValueLists relatedLists;
    ContextCache context;
    Value** values;
    bool* owned;
    std::size_t columns;
    bool rejected = false;
};

bool TMCdmTable::processJob(Job const* job, Value** values, bool* owned) {
    RowWork work(values, owned, fieldIndex_.size());
    try {
        return internalInsertRow(job, work);
    } catch (...) {
        skipFailedRow();
    }
    return false;
}

void TMCdmTable::skipFailedRow() {
    try {
        throw;
    } catch (TableUnconfigured const& e) {
        if (rowWarningAllowed()) logger_->error("{} - skipping row", Morvane::shownText(e.what()));
        captureRejectSample(e.what());
    } catch (std::exception const& e) {
        if (rowWarningAllowed())
            logger_->error("Unexpected error while processing a row: {} - skipping row", Morvane::shownText(e.what()));
        captureRejectSample(e.what());
    } catch (std::string const& text) {
        if (rowWarningAllowed())
            logger_->error("Unexpected error while processing a row: {} - skipping row", Morvane::shownText(text));
        captureRejectSample(text);
    } catch (...) {
        if (rowWarningAllowed()) logger_->error("Unknown error while processing a row - skipping row");
        captureRejectSample("Unknown error while processing a row");
    }
    // The row never reached its last step: it is counted here.
    rejectedRows_.fetch_add(1);
    handledRows_.fetch_add(1);
}

// A finished row of a Normalize table waiting for the rows of earlier jobs; it owns its values,
// so it outlives its job and the buffers of the worker that made it.
struct TMCdmTable::ParkedRow : CommitOrder::Step {
    ParkedRow(TMCdmTable& table, std::unique_ptr<Row> row, bool trace)
        : table(table), row(std::move(row)), trace(trace) {}
    void run() noexcept override {
        try {
            try {
                if (trace) table.logger_->info("[TRACE] Inserting primary record");
                table.normalizedInsert(row.get(), trace);
                table.handledRows_.fetch_add(1);
            } catch (...) {
                table.skipFailedRow();
            }
        } catch (...) {
            // Logging the failure failed as well; the turn must still move on.
        }
        row.reset();
    }
    TMCdmTable& table;
    std::unique_ptr<Row> row;
    bool trace;
};

// Clears the row buffers once the row that borrowed them has gone.
struct TMCdmTable::BorrowedBuffers {
    RowWork& work;
    ~BorrowedBuffers() {
        for (std::size_t i = 0; i < work.columns; ++i) {
            work.owned[i] = false;
            work.values[i] = nullptr;
        }
    }
};

std::unique_ptr<Row> TMCdmTable::ownedRow(RowWork& work) const {
    // The copy holds most values in one block with the row's arrays; the values the buffers own
    // leave with the borrowing row.
    BorrowedBuffers clearBuffers{work};
    Row const row(fieldIndex_, work.values, work.owned, false, false, Value::valueMemoryPool);
    return std::unique_ptr<Row>(compactClone(row, Value::valueMemoryPool));
}

void TMCdmTable::logTrace(RowWork const& work, Job const* job) const {
    if (!work.context.trace) return;
    std::string text;
    for (auto const& [field, column] : job->row->getHeaders())
        text += field->getName() + "=" + traceText(job->row->getValue(column)) + " ";
    logger_->info("[TRACE] Processing record: {}", text);
}

bool TMCdmTable::internalInsertRow(Job const* job, RowWork& work) {
    ContextCache& context = work.context;
    // Tracing: the first header field of the traced name decides.
    if (!traceField_.empty()) {
        for (auto const& [field, column] : job->row->getHeaders()) {
            if (field->getName() != traceField_) continue;
            Value const* value = job->row->getValue(column);
            if (value != nullptr) {
                std::string text;
                if (value->getType() == ValueType::String)
                    text = std::string(value->as_view());
                else
                    text = streamText(value);
                if (traceValues_.count(text) != 0) context.trace = true;
            }
            break;
        }
        logTrace(work, job);
    }

    auto takeOverRejection = [&] {
        if (rowWarningAllowed()) logger_->warn("{} - skipping row", Morvane::shownText(context.rejectReason));
        captureRejectSample(context.rejectReason);
        context.rejected = false;
        context.rejectReason.clear();
        work.rejected = true;
    };
    auto rejectWith = [&](std::string const& logged, std::string const& sample) {
        if (rowWarningAllowed()) logger_->warn("{}", Morvane::shownText(logged));
        captureRejectSample(sample);
        work.rejected = true;
    };

    work.resetResults(mappedFieldIndex_.size());
    try {
        handleFieldToFieldMappingRules(job, work);
    } catch (RuntimeMapError const& e) {
        rejectWith(std::string(e.what()) + " - skipping row", e.what());
    } catch (std::out_of_range const&) {
        rejectWith("Unindexed field in field-to-field mapping - skipping row",
                   "Unindexed field in field-to-field mapping");
    }
    if (context.rejected) takeOverRejection();

    if (!work.rejected) feedBlockGroups(work);
    if (!work.rejected) {
        try {
            handleFieldRules(work);
        } catch (RuntimeMapError const& e) {
            rejectWith(std::string(e.what()) + " - skipping row", e.what());
        } catch (BadInput const& e) {
            rejectWith(std::string(e.what()) + " - skipping row", e.what());
        } catch (std::out_of_range const&) {
            rejectWith("Unindexed field in field rules - skipping row", "Unindexed field in field rules");
        }
        if (context.rejected) takeOverRejection();
    }

    // LoopOver fields: arrays become additional values, and the groups must pair up.
    if (!work.rejected && !prepareLoopOver(work.results, work.additional)) work.rejected = true;

    bool primaryFailed = false;
    std::set<int> failedColumns;
    if (!work.rejected) {
        std::size_t const columns = work.columns;
        for (std::size_t i = 0; i < work.results.size(); ++i) {
            auto& list = work.results[i];
            if (i >= columns) {
                cleanSlots(list);
                list.clear();
                continue;
            }
            std::size_t const before = list.size();
            std::erase_if(list, [](MappedValue& element) {
                if (!element.skipped) return false;
                TMRule::cleanMappedValue(element);
                return true;
            });
            if (list.size() != before) {
                primaryFailed = true;
                failedColumns.insert(static_cast<int>(i));
            }
            if (list.size() == 1) {
                work.values[i] = list[0].value != nullptr ? list[0].value : &Row::nullValue;
                work.owned[i] = list[0].owned && list[0].value != nullptr;
                list[0].owned = false;
            } else if (list.empty()) {
                work.values[i] = &Row::nullValue;
                work.owned[i] = false;
            } else {
                if (rowWarningAllowed())
                    logger_->warn("Got multiple inputs for field {} - skipping row", mappedFieldNames_[i]);
                if (logger_->should_log(spdlog::level::trace)) {
                    for (MappedValue const& element : list)
                        logger_->trace(
                            "- Field input: {} = {}", element.field != nullptr ? element.field->getName() : "(null)",
                            shownPrintedValue(element.value));
                }
                work.rejected = true;
                break;
            }
        }
        if (primaryFailed && rowWarningAllowed())
            logger_->warn(
                "The primary result for LoopOver block failed - skipping row but will attempt to insert additional "
                "results");
    }

    if (work.rejected) {
        work.release();
        rejectedRows_.fetch_add(1);
        if (context.trace) logger_->info("[TRACE] Row skipped");
        handledRows_.fetch_add(1);
        return false;
    }

    if (getCollector() == nullptr) throw TableUnconfigured(name_);
    // Normalize keeps the first row of a key: the rows of earlier jobs go first. A lone row out of
    // turn is parked for the job in turn to write, so this worker goes on with the next job (a
    // worker woken per row costs more than the row); a row with additional rows, which are built
    // from the job's lists as they are written, waits for its turn.
    if (normalizeKey_.getFieldCount() > 0 && !normalizeOrder_.inTurn(job->sequence)) {
        if (work.additional.empty()) {
            if (primaryFailed) {
                if (context.trace) logger_->info("[TRACE] Primary record has errors - not inserted");
                rejectedRows_.fetch_add(1);
                work.release();
                handledRows_.fetch_add(1);
                return false;
            }
            std::unique_ptr<CommitOrder::Step> parked =
                normalizeOrder_.park(job->sequence, std::make_unique<ParkedRow>(*this, ownedRow(work), context.trace));
            work.release();
            if (parked == nullptr) return true;
            normalizeOrder_.waitTurn(job->sequence);
            parked->run();
            return false;
        }
        normalizeOrder_.waitTurn(job->sequence);
    }
    {
        // The row borrows the buffers; the values it owns leave with it or move into the cache.
        // It lives on the stack: once it is gone the buffers are cleared for the next job.
        BorrowedBuffers clearBuffers{work};
        Row row(fieldIndex_, work.values, work.owned, false, false, Value::valueMemoryPool);
        // The additional rows of a job go before its primary row.
        if (!work.additional.empty()) {
            insertAdditionalRows(&row, work.additional, context, failedColumns);
            work.cleanAdditional();
        }
        if (!primaryFailed) {
            if (context.trace) logger_->info("[TRACE] Inserting primary record");
            normalizedInsert(&row, context);
        } else {
            // A row a rule failed on or rejected is counted as skipped, whichever element it holds.
            rejectedRows_.fetch_add(1);
            if (context.trace) logger_->info("[TRACE] Primary record has errors - not inserted");
        }
    }
    work.release();
    handledRows_.fetch_add(1);
    return false;
}

void TMCdmTable::handleFieldToFieldMappingRules(Job const* job, RowWork& work) {
    ContextCache& context = work.context;
    std::vector<MappedValue>& slots = work.slots;
    std::vector<SourceFeed> unplanned;
    for (SourceTableDependency const* source : job->dependency->getSourceTableDependencies()) {
        std::string const& tableName = source->getTable()->getTable()->getName();
        // Planned once the rules were parsed; a feed made later is worked out here, row by row.
        auto planned = sourceFeeds_.find(source);
        if (planned == sourceFeeds_.end()) {
            unplanned.clear();
            auto byTable = sourceFieldChains_.find(tableName);
            if (byTable == sourceFieldChains_.end()) continue;
            for (AbstractField const* field : source->getFieldsSorted()) {
                auto byField = byTable->second.find(field->getName());
                if (byField != byTable->second.end()) unplanned.push_back({field, &byField->second});
            }
            inColumnOrder(unplanned);
        }
        for (SourceFeed const& feed : planned != sourceFeeds_.end() ? planned->second : unplanned) {
            AbstractField const* field = feed.field;
            for (TMRuleChain* chain : *feed.chains) {
                auto valueOf = [&](AbstractField const* f) -> Value* {
                    try {
                        return job->row->getValue(f, false);
                    } catch (std::string const& missing) {
                        throw RuntimeMapError(
                            "The source column `" + f->getName() + "' is referenced by the logic mapping into the CDM field `" +
                            chain->getField() + "', but the row read from `" + tableName + "' does not carry it (" +
                            missing + "). Reference a field this chain binds, or map `" + f->getName() + "' into `" +
                            chain->getField() + "'.");
                    }
                };
                cleanSlots(slots);
                slots.clear();
                TMRuleChain::SlotRows extra;
                try {
                    if (chain->getSourceFields().empty()) {
                        slots.emplace_back(field, false, valueOf(field), true);
                    } else {
                        for (Field const* sourceField : chain->getSourceFields())
                            slots.emplace_back(sourceField, false, valueOf(sourceField), true);
                    }
                    context.currentSourceTable = source->getTable();
                    try {
                        chain->mapValues(slots, extra, work.related, work.relatedLists, context);
                    } catch (...) {
                        cleanRows(extra);
                        throw;
                    }
                } catch (...) {
                    cleanSlots(slots);
                    slots.assign(1, MappedValue());
                    throw;
                }
                if (context.rejected) {
                    cleanRows(extra);
                    cleanSlots(slots);
                    slots.assign(1, MappedValue());
                    return;
                }
                auto position = mappedFieldIndex_.find(chain->getField());
                if (slots.empty() || position == mappedFieldIndex_.end()) {
                    // Nothing delivered, or a chain feeding no column of this table (a virtual
                    // field of another chain).
                    cleanRows(extra);
                    cleanSlots(slots);
                    slots.assign(1, MappedValue());
                    continue;
                }
                auto& results = work.results[static_cast<std::size_t>(position->second)];
                work.parts.push_back({position->second, results.size(), slots.size(), extra.size()});
                for (MappedValue const& slot : slots) results.push_back(slot);
                slots.assign(1, MappedValue());
                // Further results (a Spawn on the arrow) are rows of their own, as those of
                // field logic are: the field's logic, if any, still runs on each of them.
                if (!extra.empty()) {
                    auto& target = work.additional[position->second];
                    target.splice(target.end(), extra);
                }
            }
        }
    }
}

// Each block group reads the values its source field's maps produced. They are borrowed: the
// source field's list keeps them.
void TMCdmTable::feedBlockGroups(RowWork& work) const {
    for (auto const& [group, source] : blockGroupSources_) {
        auto groupAt = mappedFieldIndex_.find(group);
        auto sourceAt = mappedFieldIndex_.find(source);
        if (groupAt == mappedFieldIndex_.end() || sourceAt == mappedFieldIndex_.end()) continue;
        auto const from = static_cast<std::size_t>(sourceAt->second);
        auto const to = static_cast<std::size_t>(groupAt->second);
        if (from >= work.results.size() || to >= work.results.size() || work.results[from].empty()) continue;
        auto& list = work.results[to];
        cleanSlots(list);
        list.clear();
        for (MappedValue const& element : work.results[from]) list.emplace_back(element.field, false, element.value, true);
    }
}

void TMCdmTable::handleFieldRules(RowWork& work) {
    ContextCache& context = work.context;
    for (auto const& [name, chain] : fieldLogicOrder_) {
        std::size_t const position = static_cast<std::size_t>(mappedFieldIndex_.at(chain->getField()));
        bool const related = chain->hasRelatedFieldDependencies();
        // Rows an arrow into this field spawned pass through the field's logic as its own value does.
        TMRuleChain::SlotRows spawned;
        if (auto arrowRows = work.additional.find(static_cast<int>(position)); arrowRows != work.additional.end()) {
            spawned.splice(spawned.end(), arrowRows->second);
            work.additional.erase(arrowRows);
        }
        TMRuleChain::SlotRows extra;
        auto& primary = work.results[position];
        try {
            if (!spawned.empty()) besideTheOtherArrows(static_cast<int>(position), primary, spawned, work.parts);
            if (!isFailedRow(primary) && anArrowFailed(static_cast<int>(position), primary, work.parts)) failRow(primary);
            if (related) prepareRelatedValues(chain, work);
            // A primary element that failed on the arrow stays failed; the spawned ones still run.
            if (!isFailedRow(primary)) {
                if (spawned.empty()) {
                    chain->mapValues(primary, extra, work.related, work.relatedLists, context);
                } else {
                    try {
                        chain->mapValues(primary, extra, work.related, work.relatedLists, context);
                    } catch (RuntimeMapError const& e) {
                        cleanRows(extra);
                        failRow(primary);
                        if (rowWarningAllowed())
                            logger_->warn("{} - skipping additional row", Morvane::shownText(e.what()));
                    }
                    // The primary value is the first element: a rule rejecting it ends that
                    // element's row only.
                    if (context.rejected) {
                        if (rowWarningAllowed())
                            logger_->warn("{} - skipping additional row", Morvane::shownText(context.rejectReason));
                        context.rejected = false;
                        context.rejectReason.clear();
                        cleanRows(extra);
                        failRow(primary);
                    }
                }
            }
            if (!context.rejected) mapSpawnedRows(chain, spawned, extra, work);
        } catch (...) {
            cleanRows(spawned);
            cleanRows(extra);
            work.clearRelated();
            throw;
        }
        if (context.rejected) {
            cleanRows(spawned);
            cleanRows(extra);
            work.clearRelated();
            return;
        }
        if (related) work.clearRelated();
        if (!extra.empty()) {
            auto& target = work.additional[static_cast<int>(position)];
            target.splice(target.end(), extra);
        }
    }
}

// Runs a field's logic over each row an arrow spawned into the field, moving the rows and what
// the logic makes of them to `into`. An element the logic fails on or rejects is kept as a failed
// row, which the fan-out leaves out with a warning, as it does for a failed element of the field's
// own logic; a row that failed on the arrow stays failed.
void TMCdmTable::mapSpawnedRows(TMRuleChain const* chain, TMRuleChain::SlotRows& spawned,
                                TMRuleChain::SlotRows& into, RowWork& work) const {
    ContextCache& context = work.context;
    while (!spawned.empty()) {
        std::vector<MappedValue> row = std::move(spawned.front());
        spawned.pop_front();
        if (isFailedRow(row)) {
            into.push_back(std::move(row));
            continue;
        }
        TMRuleChain::SlotRows further;
        std::string failure;
        try {
            chain->mapValues(row, further, work.related, work.relatedLists, context);
        } catch (RuntimeMapError const& e) {
            failure = e.what();
        } catch (...) {
            cleanRows(further);
            cleanSlots(row);
            throw;
        }
        if (failure.empty() && context.rejected) {
            failure = std::move(context.rejectReason);
            context.rejected = false;
            context.rejectReason.clear();
        }
        if (!failure.empty()) {
            cleanRows(further);
            failRow(row);
            if (rowWarningAllowed()) logger_->warn("{} - skipping additional row", failure);
            into.push_back(std::move(row));
            continue;
        }
        into.push_back(std::move(row));
        into.splice(into.end(), further);
    }
}

void TMCdmTable::prepareRelatedValues(TMRuleChain const* chain, RowWork& work) {
    auto fieldNamed = [this](std::string const& name, AbstractField const* fallback) {
        if (table_ != nullptr)
            for (AbstractField const* field : table_->getAbstractFields())
                if (field->getName() == name) return field;
        return fallback;
    };
    auto listAt = [&work](std::size_t k) -> std::vector<MappedValue>& {
        while (work.relatedLists.size() <= k) work.relatedLists.emplace_back();
        return work.relatedLists[k];
    };
    std::size_t k = 0;
    for (std::string const& name : chain->getRelatedFieldDependencies()) {
        std::size_t const q = static_cast<std::size_t>(mappedFieldIndex_.at(name));
        AbstractField const* field = fieldNamed(name, nullptr);
        auto const& results = work.results.at(q);
        bool appended = false;
        if (results.size() == 1 && results[0].value != nullptr && !results[0].skipped) {
            MappedValue copy = results[0];
            copy.owned = false;
            if (field != nullptr) copy.field = field;
            work.related.push_back(copy);
            appended = true;
        }
        auto further = work.additional.find(static_cast<int>(q));
        if (further != work.additional.end()) {
            auto& list = listAt(k);
            for (auto const& values : further->second) {
                if (values.empty()) continue;
                MappedValue copy = values.front();
                copy.owned = false;
                if (field != nullptr) copy.field = field;
                list.push_back(copy);
            }
            ++k;
            continue;
        }
        for (MappedValue const& element : results) {
            if (element.value == nullptr || element.value->getType() != ValueType::Array) continue;
            ValueArray const* array = element.value->get_array();
            if (array == nullptr || array->count == 0)
                throw RuntimeMapError("Empty ARRAY in dependency field '" + name + "' - skipping row");
            MappedValue first(fieldNamed(name, element.field), false, (*array)[0], true);
            if (appended)
                work.related.back() = first;
            else
                work.related.push_back(first);
            if (array->count > 1) {
                auto& list = listAt(k);
                for (std::uint32_t i = 1; i < array->count; ++i)
                    list.emplace_back(fieldNamed(name, element.field), false, (*array)[i], true);
                ++k;
            }
            break;
        }
    }
}

void TMCdmTable::normalizedInsert(Row* row, bool trace) {
    std::unique_lock<std::mutex> lock(normalizeMutex_, std::defer_lock);
    if (normalizeKey_.getFieldCount() > 0) {
        lock.lock();
        Key const key = row->getKey(normalizeKey_);
        RowIterator cached = getFromCache(key);
        if (cached != RowIterator()) {
            addKeyToIndices(row, const_cast<Row*>(*cached));
            deduplicatedRows_.fetch_add(1);
            if (trace) logger_->info("[TRACE] Row deduplicated by normalization - not inserted");
            return;
        }
    }
    getCollector()->insertRow(this, row, nullptr, Value::valueMemoryPool, false);
    addRowToCache(row);
}
