#include "tm/transform_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/etllog.h"
#include "app/structured_log.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "drivers/driver.h"
#include "drivers/driver_manager.h"
#include "index/index_map_manager.h"
#include "threads/thread_manager.h"
#include "cdm/cdm_tables.h"
#include "tm/dependencies/dependency.h"
#include "tm/dependencies/key_order.h"
#include "tm/dependencies/join_rule.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_filtered_table.h"
#include "tm/tm_lookup_tables.h"
#include "tm/tm_reader_task.h"
#include "tm/tm_source_table.h"
#include "tm/rules/AutoGenId.h"
#include "util/exception_text.h"

namespace {

// Rows the main thread hands a table at once from a source table it has loaded.
constexpr std::size_t kRowsPerHandOver = 50;

bool traceEnabled() {
    auto* logger = etllog::raw();
    return logger != nullptr && logger->should_log(spdlog::level::trace);
}

}  // namespace

// --- construction -------------------------------------------------------------------------------

TransformManager::TransformManager(Database const& cdmDatabase, std::string const& logDirectory,
                                   DriverManager const& drivers, AutomationConfiguration const& automation,
                                   IndexMapManager const& indexMaps, ThreadManager& threads,
                                   EnvironmentDatabase const& environment, bool newMode)
    : cdmDatabase_(cdmDatabase),
      logDirectory_(logDirectory),
      drivers_(drivers),
      automation_(automation),
      indexMaps_(indexMaps),
      threads_(threads),
      environment_(environment),
      newMode_(newMode) {
    try {
        etllog::log(spdlog::level::debug, "Validating tables");
        populateValidatedTables();
        etllog::log(spdlog::level::debug, "Tables validated");
        etllog::log(spdlog::level::debug, "Creating rules");
        createRules();
        etllog::log(spdlog::level::debug, "Rules created");
        etllog::log(spdlog::level::debug, "Organizing dependencies");
        validateDependencies();
        etllog::log(spdlog::level::debug, "Dependencies organized");
    } catch (...) {
        // Nothing of a run that could not be prepared remains.
        cleanUp();
        throw;
    }
}

TransformManager::~TransformManager() { cleanUp(); }

void TransformManager::cleanUp() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    keyWaits_.clear();
    for (TMCdmTable* table : validatedTables_) delete table;
    validatedTables_.clear();
    cdmTables_.clear();
    for (auto& [table, source] : sourceTables_) delete source;
    sourceTables_.clear();
    for (auto& [table, usagi] : usagiTables_) delete usagi;
    usagiTables_.clear();
    for (auto& [key, csvMap] : csvMapTables_) delete csvMap;
    csvMapTables_.clear();
    workList_.clear();
    deferredList_.clear();
}

void TransformManager::tableFailed(TMCdmTable const* table, std::string const& reason) {
    failedTables_.emplace_back(table->getTableNameText(), reason);
}

void TransformManager::populateValidatedTables() {
    for (Table* table : cdmDatabase_.getTables()) {
        // A table outside the limited load list is not checked, run or reported; only one with
        // index data from an earlier run takes part, to serve the look-ups of the others.
        bool const wanted = cdmDatabase_.shouldTableLoad(table->getName());
        if (!wanted && !indexMaps_.hasStoredData(table->getName())) {
            etllog::log(spdlog::level::debug, "Leaving out table `{}': it is not in the limited load list",
                        table->getName());
            continue;
        }
        std::unique_ptr<TMCdmTable> cdm;
        try {
            cdm = std::make_unique<TMCdmTable>(table, drivers_.getCdmDriver(), logDirectory_, automation_, indexMaps_,
                                               threads_, newMode_);
        } catch (std::string const& text) {
            // A table whose name cannot name its log file takes no part; the others go on.
            etllog::log(spdlog::level::err, "{}", text);
            structured_log::emit_table_error(table->getName(), "config", text);
            failedTables_.emplace_back(table->getName(), "config: " + text);
            continue;
        }
        bool const indexed = cdm->indexDataIsPresent();
        bool const mapped = cdm->areRequiredFieldsMapped();
        // The document asks for the table and it cannot be filled: the run fails naming it.
        if (wanted && !cdm->missingRequiredFields().empty()) {
            std::string fields;
            for (std::string const& name : cdm->missingRequiredFields()) fields += (fields.empty() ? "" : ", ") + name;
            tableFailed(cdm.get(), "missing_required_field: the required field(s) " + fields +
                                       " have no arrow and no logic");
        }
        if (indexed || (wanted && mapped)) validatedTables_.push_back(cdm.release());
    }
}

void TransformManager::createRules() {
    for (TMCdmTable* table : validatedTables_) cdmTables_[table->getTable()] = table;
    for (std::size_t i = 0; i < validatedTables_.size();) {
        TMCdmTable* table = validatedTables_[i];
        bool parsed = false;
        try {
            parsed = table->parseRules(*this);
        } catch (std::exception const& e) {
            // An error of another kind (a rule reading a parameter of the wrong JSON kind) fails
            // this table only.
            table->recordError("parse_rules", std::string("Unexpected error while parsing the table's rules: ") + e.what());
        } catch (...) {
            table->recordError("parse_rules", "Unexpected error while parsing the table's rules");
        }
        if (parsed) {
            ++i;
            continue;
        }
        std::string kind = table->getErrorKind();
        std::string message = table->getErrorMessage();
        if (kind.empty()) kind = "config";
        if (message.empty()) message = "Rule parsing or dependency validation failed; see table log for details";
        etllog::log(spdlog::level::warn, "Parsing rules for table `{}' failed - skipping table",
                    table->getTableNameText());
        structured_log::emit_table_error(table->getTableNameText(), kind, message);
        tableFailed(table, kind + ": " + message);
        cdmTables_.erase(table->getTable());
        delete table;
        validatedTables_.erase(validatedTables_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// --- lookups ------------------------------------------------------------------------------------

TMCdmTable* TransformManager::getCdmTableInstance(Table const* table) {
    auto found = cdmTables_.find(table);
    if (found == cdmTables_.end()) throw std::out_of_range("No such CDM table is present");
    return found->second;
}

TMCdmTable* TransformManager::getCdmTableInstance(Table const* table) const {
    auto found = cdmTables_.find(table);
    if (found == cdmTables_.end()) throw std::out_of_range("No such CDM table is present");
    return found->second;
}

TMCdmTable* TransformManager::getCdmTableInstance(std::string const& name) const {
    for (auto const& [table, cdm] : cdmTables_)
        if (Morvane::equalsIgnoreCase(cdm->getTableNameText(), name)) return cdm;
    throw std::out_of_range("No such CDM table is present");
}

bool TransformManager::leftOutByLoadList(std::string const& name) const {
    for (Table const* table : cdmDatabase_.getTables())
        if (Morvane::equalsIgnoreCase(table->getName(), name))
            return !cdmDatabase_.shouldTableLoad(table->getName()) && cdmTables_.count(table) == 0;
    return false;
}

TMSourceTable* TransformManager::getSourceTableInstance(Table const* table) {
    auto found = sourceTables_.find(table);
    if (found != sourceTables_.end()) return found->second;
    auto* source = new TMSourceTable(table, drivers_.getSourceDriver());
    sourceTables_[table] = source;
    return source;
}

TMSourceTable* TransformManager::getSourceTableInstance(Table const* table) const {
    auto found = sourceTables_.find(table);
    if (found == sourceTables_.end())
        throw std::string("No source table for `") + (table != nullptr ? table->getName() : "") + "' available";
    return found->second;
}

TMUsagiTable* TransformManager::getUsagiTableInstance(AbstractTable const* table) const {
    Driver const* driver = drivers_.getUsagiDriver();
    if (driver == nullptr) throw "UsagiDriver: An usagi directory has not been configured";
    std::lock_guard<std::mutex> lock(usagiMutex_);
    auto found = usagiTables_.find(table);
    if (found != usagiTables_.end()) return found->second;
    auto built = std::make_unique<TMUsagiTable>(table, driver);
    usagiTables_[table] = built.get();
    return built.release();
}

TMUsagiTable* TransformManager::getUsagiTableInstance(AbstractTable const* table) {
    return static_cast<TransformManager const*>(this)->getUsagiTableInstance(table);
}

TMUsagiTable* TransformManager::getUsagiTableInstance(std::string const& name) const {
    if (Driver const* driver = drivers_.getUsagiDriver()) {
        for (AbstractTable const* table : driver->getDatabase().getAbstractTables())
            if (Morvane::equalsIgnoreCase(table->getName(), name)) return getUsagiTableInstance(table);
    }
    throw std::out_of_range("No such Usagi table is present");
}

TMCSVMapTable* TransformManager::getCSVMapTableInstance(std::string const& table, std::string const& keyField,
                                                        std::string const& destinationField) const {
    Driver const* driver = drivers_.getCSVMapDriver();
    if (driver == nullptr) throw "CSVMapDriver: A csvmap directory has not been configured";
    std::string const key = table + ":" + keyField + ":" + destinationField;
    std::lock_guard<std::mutex> lock(csvMapMutex_);
    auto found = csvMapTables_.find(key);
    if (found != csvMapTables_.end()) return found->second;
    for (AbstractTable const* candidate : driver->getDatabase().getAbstractTables()) {
        if (!Morvane::equalsIgnoreCase(candidate->getName(), table)) continue;
        auto built = std::make_unique<TMCSVMapTable>(candidate, driver, keyField, destinationField);
        csvMapTables_[key] = built.get();
        return built.release();
    }
    throw std::out_of_range("No such CSVMap table `" + table + "' is present");
}

ConceptData TransformManager::getStandardConceptFromVocabulary(std::string const& vocabulary,
                                                               std::string const& code) const {
    return drivers_.getCdmDriver()->getStandardConcept(vocabulary, code);
}

ConceptData TransformManager::getValueConceptFromVocabulary(std::string const& vocabulary,
                                                            std::string const& code) const {
    return drivers_.getCdmDriver()->getValueConcept(vocabulary, code);
}

ConceptData TransformManager::getSourceConceptFromVocabulary(std::string const& vocabulary,
                                                             std::string const& code) const {
    return drivers_.getCdmDriver()->getSourceConcept(vocabulary, code);
}

ConceptData TransformManager::getStandardConceptFromId(long long id) const {
    return drivers_.getCdmDriver()->getStandardConceptById(id);
}

// --- dependency validation and ordering ---------------------------------------------------------

void TransformManager::validateDependencies() {
    auto isValidated = [this](TMTable const* table) {
        return std::any_of(validatedTables_.begin(), validatedTables_.end(),
                           [&](TMCdmTable* t) { return static_cast<TMTable const*>(t) == table; });
    };
    // Drops every table that looks up a table no longer taking part, until none does; their
    // work-list entries go with them.
    auto cascade = [&] {
        bool dropped = true;
        while (dropped) {
            dropped = false;
            for (std::size_t i = 0; i < validatedTables_.size() && !dropped; ++i) {
                TMCdmTable* table = validatedTables_[i];
                for (Dependency const* dependency : table->getDependencies()) {
                    for (CdmTableDependency const* cdm : dependency->getCdmTableDependencies()) {
                        if (isValidated(cdm->TableDependency::getTable())) continue;
                        etllog::log(spdlog::level::warn, "Dependency check for table `{}' failed - skipping table",
                                    table->getTableNameText());
                        structured_log::emit_table_error(table->getTableNameText(), "dependency_check",
                                                         "A CDM table this table depends on does not take part in the run");
                        tableFailed(table, "dependency_check: a CDM table it depends on does not take part in the run");
                        auto named = [table](WorkEntry const& e) { return e.second == table; };
                        for (WorkEntry const& entry : workList_) {
                            if (entry.second != table) continue;
                            for (SourceTableDependency const* s : entry.first->getSourceTableDependencies())
                                const_cast<TMSourceTable*>(s->getTable())->dependencyResolved();
                        }
                        std::erase_if(workList_, named);
                        std::erase_if(deferredList_, named);
                        cdmTables_.erase(table->getTable());
                        delete table;
                        validatedTables_.erase(validatedTables_.begin() + static_cast<std::ptrdiff_t>(i));
                        dropped = true;
                        break;
                    }
                    if (dropped) break;
                }
            }
        }
    };

    cascade();
    cdmTables_.clear();
    for (TMCdmTable* table : validatedTables_) cdmTables_[table->getTable()] = table;

    // Tables whose joins cannot run, with the reason.
    std::vector<std::pair<TMCdmTable*, std::string>> unjoinable;
    for (TMCdmTable* table : validatedTables_) {
        etllog::log(spdlog::level::debug, "Resolving dependencies for CDM table: {}", table->getTableNameText());
        for (Dependency const* dependency : table->getDependencies()) {
            for (CdmTableDependency const* cdm : dependency->getCdmTableDependencies()) {
                auto* target = const_cast<TMTable*>(cdm->TableDependency::getTable());
                if (traceEnabled()) {
                    etllog::log(spdlog::level::trace, "Caching CDM fields:");
                    for (std::string const& name : cdm->getFieldNames())
                        etllog::log(spdlog::level::trace, "  - {}", name);
                    etllog::log(spdlog::level::trace, "Setting CDM key indices:");
                    for (KeyIndex const& key : cdm->getKeyIndices()) {
                        etllog::log(spdlog::level::trace, "  - Key:");
                        for (AbstractField const* f : key.getKeyFieldsInOrder())
                            etllog::log(spdlog::level::trace, "    - {}", f->getName());
                    }
                }
                target->cacheFields(cdm->getFieldNames());
                target->addIndices(cdm->getKeyIndices());
            }
            for (SourceTableDependency const* source : dependency->getSourceTableDependencies()) {
                auto* sourceTable = const_cast<TMSourceTable*>(source->getTable());
                if (traceEnabled()) {
                    etllog::log(spdlog::level::trace, "Depending on source table: {}", sourceTable->getTableName());
                    for (std::string const& name : source->getFieldNames())
                        etllog::log(spdlog::level::trace, "  - Require field: {}", name);
                }
                sourceTable->requireFields(source->getFieldNames());
                sourceTable->increaseDependencyCount();
            }
            if (dependency->getJoinRule() != nullptr) {
                std::string const problem = arrangeJoins(table, dependency);
                if (!problem.empty() && (unjoinable.empty() || unjoinable.back().first != table))
                    unjoinable.emplace_back(table, problem);
            }
            workList_.emplace_back(dependency, table);
        }
    }
    for (auto const& [table, problem] : unjoinable) {
        etllog::log(spdlog::level::warn, "Dependency check for table `{}' failed - skipping table",
                    table->getTableNameText());
        etllog::log(spdlog::level::err, "{}", problem);
        structured_log::emit_table_error(table->getTableNameText(), "dependency_check", problem);
        tableFailed(table, "dependency_check: " + problem);
        auto named = [table](WorkEntry const& e) { return e.second == table; };
        for (std::deque<WorkEntry>* list : {&workList_, &deferredList_})
            for (WorkEntry const& entry : *list)
                if (entry.second == table)
                    for (SourceTableDependency const* s : entry.first->getSourceTableDependencies())
                        const_cast<TMSourceTable*>(s->getTable())->dependencyResolved();
        std::erase_if(workList_, named);
        std::erase_if(deferredList_, named);
        cdmTables_.erase(table->getTable());
        validatedTables_.erase(std::find(validatedTables_.begin(), validatedTables_.end(), table));
        delete table;
    }
    if (!unjoinable.empty()) cascade();

    // Tables that need nothing are dropped; tables that looked them up go with them.
    for (std::size_t i = 0; i < validatedTables_.size();) {
        TMCdmTable* table = validatedTables_[i];
        if (!table->getRequiredHeaders().empty()) {
            ++i;
            continue;
        }
        etllog::log(spdlog::level::warn,
                    "After dependency resolution, no dependencies are remaining for CDM Table: `{}' - skipping table",
                    table->getTableNameText());
        auto named = [table](WorkEntry const& e) { return e.second == table; };
        std::erase_if(workList_, named);
        std::erase_if(deferredList_, named);
        cdmTables_.erase(table->getTable());
        delete table;
        validatedTables_.erase(validatedTables_.begin() + static_cast<std::ptrdiff_t>(i));
        cascade();
        i = 0;
    }
    for (TMCdmTable* table : validatedTables_) table->tableConfigured();

    for (auto it = sourceTables_.begin(); it != sourceTables_.end();) {
        TMSourceTable* source = it->second;
        if (!source->getRequiredHeaders().empty()) {
            // Opening the source counts its rows; a source that cannot be counted (a view whose
            // query fails, a table dropped since it was validated) fails the tables that read it,
            // and the others run.
            try {
                source->tableConfigured();
            } catch (...) {
                abandonUnreadableSource(source, Morvane::currentExceptionText());
            }
            ++it;
            continue;
        }
        etllog::log(
            spdlog::level::warn,
            "After dependency resolution, no dependencies are remaining for Source Table: `{}' - skipping table",
            source->getTableName());
        // An entry that would read the dropped source can never be fulfilled.
        for (auto entry = workList_.begin(); entry != workList_.end();) {
            bool reads = false;
            for (SourceTableDependency const* s : entry->first->getSourceTableDependencies())
                if (s->getTable() == source) reads = true;
            if (!reads) {
                ++entry;
                continue;
            }
            entry->second->dependencyAbandoned(entry->first, "dependency_check",
                                               "Source table `" + source->getTableName() +
                                                   "' delivers no field this table needs");
            entry = workList_.erase(entry);
        }
        delete source;
        it = sourceTables_.erase(it);
    }
    orderByKeys();
}

void TransformManager::orderByKeys() {
    std::vector<CDM_Constraint> const keys = drivers_.getCdmDriver()->keysCheckedOnWrite();
    if (keys.empty()) return;
    // The keys' spelling of a table's name; a table no key names keeps its own.
    auto spelled = [&keys](std::string const& name) {
        for (CDM_Constraint const& key : keys) {
            if (Morvane::equalsIgnoreCase(key.table, name)) return key.table;
            if (Morvane::equalsIgnoreCase(key.refTable, name)) return key.refTable;
        }
        return name;
    };
    // Only a table whose rows this loop writes is waited for: one left out of the limited load list
    // serves look-ups from index data, and one without a feed completes after the loop.
    std::map<std::string, TMCdmTable const*> byName;
    std::vector<std::string> loading;
    for (TMCdmTable const* table : validatedTables_) {
        bool const fed = std::any_of(workList_.begin(), workList_.end(),
                                     [table](WorkEntry const& entry) { return entry.second == table; });
        if (!fed || !cdmDatabase_.shouldTableLoad(table->getTableNameText())) continue;
        std::string const name = spelled(table->getTableNameText());
        byName.emplace(name, table);
        loading.push_back(name);
    }
    // What the loading tables wait for already: the loading tables they look up.
    std::map<std::string, std::set<std::string>> needs;
    for (auto const& [name, table] : byName)
        for (Dependency const* dependency : table->getDependencies())
            for (CdmTableDependency const* cdm : dependency->getCdmTableDependencies())
                if (std::string const needed = spelled(cdm->getTable()->getTableNameText()); byName.contains(needed))
                    needs[name].insert(needed);
    for (auto const& [name, named] : keyWaits(loading, needs, keys)) {
        auto& waits = keyWaits_[byName.at(name)];
        for (std::string const& other : named) {
            etllog::log(spdlog::level::debug, "Table `{}' waits for `{}': its foreign keys name it", name, other);
            waits.push_back(byName.at(other));
        }
    }
    // A key of a table on itself orders nothing: its writer tries the rows it refused again at the end.
    for (auto const& [name, table] : byName) {
        auto const columns = ownKeyColumns(name, keys);
        if (columns.empty() || table->getCollector() == nullptr) continue;
        etllog::log(spdlog::level::debug, "Table `{}' names rows of its own: rows its key refuses are tried again "
                                          "once its other rows are stored",
                    name);
        table->getCollector()->retryOwnKeyRefusals(columns);
    }
}

bool TransformManager::keyedTablesStored(TMCdmTable const* table) const {
    auto const found = keyWaits_.find(table);
    if (found == keyWaits_.end()) return true;
    return std::all_of(found->second.begin(), found->second.end(),
                       [](TMCdmTable const* other) { return other->isCompleted(); });
}

void TransformManager::abandonUnreadableSource(TMSourceTable* source, std::string const& why) {
    std::string const reason = "Reading source table `" + source->getTableName() + "' failed: " + why;
    etllog::log(spdlog::level::err, "{}", reason);
    // The source stays, unopened, until the end of the run: the tables that gave it up keep its
    // address among the sources they read.
    for (std::deque<WorkEntry>* list : {&workList_, &deferredList_}) {
        for (auto entry = list->begin(); entry != list->end();) {
            bool reads = false;
            for (SourceTableDependency const* s : entry->first->getSourceTableDependencies())
                if (s->getTable() == source) reads = true;
            if (!reads) {
                ++entry;
                continue;
            }
            for (SourceTableDependency const* s : entry->first->getSourceTableDependencies())
                if (s->getTable() != source) const_cast<TMSourceTable*>(s->getTable())->dependencyResolved();
            WorkEntry const abandoned = *entry;
            entry = list->erase(entry);
            abandoned.second->dependencyAbandoned(abandoned.first, "source_read", reason);
        }
    }
}

void TransformManager::printDependencies() const {
    std::cout << "Let's have a look at the dependencies - exciting ain't it?" << std::endl;
    for (TMCdmTable const* table : validatedTables_) printCdmDependencies(table);
}

// --- the transform loop -------------------------------------------------------------------------

bool TransformManager::areCdmTableDependenciesMet(std::set<CdmTableDependency const*, td_less> const& dependencies) const {
    for (CdmTableDependency const* cdm : dependencies) {
        TMCdmTable const* other = cdm->getTable();
        // A table outside the limited load list is not run; its index data serves the lookups.
        if (other->dependenciesAreMet()) continue;
        if (!cdmDatabase_.shouldTableLoad(other->getTableNameText()) && other->indexDataIsPresent()) continue;
        return false;
    }
    return true;
}

TMCdmTable const* TransformManager::failedCdmTableDependency(
    std::set<CdmTableDependency const*, td_less> const& dependencies) const {
    for (CdmTableDependency const* cdm : dependencies)
        if (cdm->getTable()->failedToLoad()) return cdm->getTable();
    return nullptr;
}

bool TransformManager::standAloneDependency(WorkEntry const& entry) const {
    return std::count_if(workList_.begin(), workList_.end(),
                         [&](WorkEntry const& e) { return e.second == entry.second; }) == 1;
}

void TransformManager::reportUnresolved() {
    etllog::log(spdlog::level::err, "There were unfulfilled dependencies:");
    for (WorkEntry const& entry : workList_)
        etllog::log(spdlog::level::info, "- {} was unresolved", entry.second->getTableNameText());
    // Every waiting table still completes, so its writer is finished and what it wrote is
    // reported; the run fails naming it.
    while (!workList_.empty()) {
        WorkEntry entry = workList_.front();
        workList_.pop_front();
        TMCdmTable* table = entry.second;
        bool const first = std::none_of(failedTables_.begin(), failedTables_.end(), [&](auto const& failed) {
            return failed.first == table->getTableNameText();
        });
        std::string const reason = "Its dependencies could not be met (a CDM table it needs never completes)";
        if (first) tableFailed(table, "dependency_check: " + reason);
        for (SourceTableDependency const* s : entry.first->getSourceTableDependencies())
            const_cast<TMSourceTable*>(s->getTable())->dependencyResolved();
        // The table completes with its table_error once its last dependency is given up.
        table->dependencyAbandoned(entry.first, "dependency_check", reason);
    }
    while (!deferredList_.empty()) {
        WorkEntry entry = deferredList_.front();
        deferredList_.pop_front();
        entry.second->dependencyAbandoned(entry.first, "dependency_check", "Its dependencies could not be met");
    }
}

// The rows of one single-source dependency on their way to its CDM table. However it is dropped,
// its reader task leaves the scheduler before the task and its row source go.
struct TransformManager::Delivery {
    Delivery(ThreadManager& threads_, WorkEntry const& entry_) : threads(threads_), entry(entry_) {}
    Delivery(Delivery const&) = delete;
    Delivery& operator=(Delivery const&) = delete;
    ~Delivery() {
        // Before the counters can go: every way out of a delivery ends with its destruction.
        hideShown();
        if (task == nullptr) return;
        try {
            threads.removeTask(task.get());
        } catch (...) {
            // Unwinding already: the scheduler is stopped before anything else goes.
        }
    }

    // Every row has reached the table and the table has worked through them (or nobody will).
    bool delivered() const {
        if (!failure.empty()) return true;
        bool const workersGone = !threads.isRunning();
        if (task != nullptr && !task->isComplete() && !task->hasFailed() && !workersGone) return false;
        TMCdmTable const* table = entry.second;
        return table->getInputQueueSize() == 0 || table->hasFailed() || workersGone;
    }

    ThreadManager& threads;
    WorkEntry entry;
    TMSourceTable* reader = nullptr;
    // The monitor's counter while the filtered table is built.
    std::atomic<long> filteredRows{0};
    // The counters the monitor shows for this delivery, beside those of the others running.
    std::vector<std::atomic<long>*> shown;
    void show(std::string const& state, std::string const& name, std::atomic<long>* counter) {
        shown.reserve(2);
        threads.showProgress(state, name, counter);
        shown.push_back(counter);
    }
    // Before the table completes: no report names a table after its table_loaded or table_error.
    void hideShown() {
        for (std::atomic<long> const* counter : shown) threads.hideProgress(counter);
        shown.clear();
    }
    std::unique_ptr<TMFilteredTable> filtered;
    std::unique_ptr<TMReaderTask> task;
    // Why the rows could not be read; no row was delivered then.
    std::string failure;
};

bool TransformManager::overlaps(WorkEntry const& entry, std::vector<std::unique_ptr<Delivery>> const& running) {
    for (auto const& delivery : running) {
        WorkEntry const& other = delivery->entry;
        if (other.second == entry.second) return true;
        for (SourceTableDependency const* mine : entry.first->getSourceTableDependencies())
            for (SourceTableDependency const* theirs : other.first->getSourceTableDependencies())
                if (mine->getTable()->getTableName() == theirs->getTable()->getTableName()) return true;
    }
    return false;
}

bool TransformManager::tablesShareGlobalSequence() const {
    std::map<std::string, std::string> users;
    for (TMCdmTable const* table : validatedTables_) {
        for (std::string const& name : AutoGenId::globalSequencesOf(table)) {
            auto const [first, added] = users.emplace(name, table->getTableNameText());
            if (added) continue;
            etllog::log(spdlog::level::debug,
                        "Tables `{}' and `{}' draw ids from the global sequence `{}' - the tables run one after another",
                        first->second, table->getTableNameText(), name);
            return true;
        }
    }
    return false;
}

void TransformManager::transform() {
    // Several workers: every entry of one source table whose lookups are complete starts as soon
    // as nothing running stands in its way, and the tables fill side by side. With one worker
    // nothing could overlap, so the entries run one after another. So they do when two tables draw
    // ids from one global sequence: each table gets the ids it would get in that order.
    bool const together = threads_.getWorkers() > 1 && !tablesShareGlobalSequence();
    std::vector<std::unique_ptr<Delivery>> running;
    std::size_t idle = 0;
    std::size_t failedJoins = 0;
    // Tables wait for the tables their keys name, but never into a stall: when nothing else can go
    // on, the next entry held only by its keys goes on (its rows are checked as they come) rather
    // than failing tables that could load.
    bool waiveKeys = false;
    // A table that completed with rows refused by the target, or with a failed writer, failed.
    auto checkCompleted = [this](TMCdmTable* table) {
        if (!table->isCompleted()) return;
        if (!table->getFailure().empty()) {
            if (std::none_of(failedTables_.begin(), failedTables_.end(),
                             [&](auto const& f) { return f.first == table->getTableNameText(); }))
                tableFailed(table, table->getFailure());
        } else if (table->failedRows() > 0) {
            tableFailed(table, std::to_string(table->failedRows()) + " record(s) refused by the target");
        }
    };
    // Meets the dependencies whose rows have all been processed, in the order they started; with
    // `wait`, waits for the first of them. True when one was met.
    auto finishDelivered = [&](bool wait) {
        bool finished = false;
        while (!running.empty()) {
            for (auto it = running.begin(); it != running.end();) {
                if (!(*it)->delivered()) {
                    ++it;
                    continue;
                }
                std::unique_ptr<Delivery> done = std::move(*it);
                it = running.erase(it);
                finishBasicDependency(*done);
                checkCompleted(done->entry.second);
                finished = true;
            }
            if (finished || !wait) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return finished;
    };

    while (!workList_.empty() || !running.empty()) {
        if (finishDelivered(false)) {
            idle = 0;
            failedJoins = 0;
        }
        // Nothing left to start, or everything left waits for a table still loading.
        if (!running.empty() && (workList_.empty() || idle >= workList_.size())) {
            if (finishDelivered(true)) {
                idle = 0;
                failedJoins = 0;
            }
            continue;
        }
        if (workList_.empty()) break;
        std::size_t const size = workList_.size();
        if (idle >= size && failedJoins == 0) {
            if (!keyWaits_.empty() && !waiveKeys) {
                etllog::log(spdlog::level::debug,
                            "Every table left waits: the next one that waits only for the tables its foreign keys "
                            "name goes on");
                waiveKeys = true;
                idle = 0;
                continue;
            }
            reportUnresolved();
            break;
        }
        WorkEntry entry = workList_.front();
        Dependency const* dependency = entry.first;
        TMCdmTable* table = entry.second;

        // Tables that cannot load were taken out before the loop. One outside the list that is
        // left has its index data loaded: it serves lookups and is neither read nor written again.
        if (!cdmDatabase_.shouldTableLoad(table->getTableNameText())) {
            etllog::log(spdlog::level::debug, "Skipping table `{}' due to limited load list",
                        table->getTableNameText());
            for (SourceTableDependency const* s : dependency->getSourceTableDependencies())
                const_cast<TMSourceTable*>(s->getTable())->dependencyResolved();
            workList_.pop_front();
            continue;
        }
        bool skipped = false;
        for (CdmTableDependency const* cdm : dependency->getCdmTableDependencies()) {
            TMCdmTable const* other = cdm->getTable();
            if (!cdmDatabase_.shouldTableLoad(other->getTableNameText()) && !other->indexDataIsPresent()) {
                etllog::log(spdlog::level::debug, "Skipping table `{}' due to dependency not in limited load list",
                            other->getTableNameText());
                workList_.pop_front();
                skipped = true;
                break;
            }
        }
        if (skipped) continue;

        // A table it needs failed, however far it got: its rows or look-ups would be partial, so
        // the entry is given up as one whose dependency failed while the run was prepared.
        if (TMCdmTable const* failed = failedCdmTableDependency(dependency->getCdmTableDependencies())) {
            workList_.pop_front();
            for (SourceTableDependency const* s : dependency->getSourceTableDependencies())
                const_cast<TMSourceTable*>(s->getTable())->dependencyResolved();
            table->dependencyAbandoned(dependency, "dependency_check",
                                       "The CDM table `" + failed->getTableNameText() + "' it depends on failed");
            idle = 0;
            failedJoins = 0;
            checkCompleted(table);
            continue;
        }

        if (idle == size) {
            for (WorkEntry const& waiting : workList_)
                for (SourceTableDependency const* s : waiting.first->getSourceTableDependencies()) s->clearWait();
            idle = 0;
            failedJoins = 0;
        }

        bool const keysStored = keyedTablesStored(table);
        bool const met = areCdmTableDependenciesMet(dependency->getCdmTableDependencies()) && (keysStored || waiveKeys);
        std::size_t const sources = dependency->getSourceTableDependencies().size();
        bool const isStatic = dependency->hasStaticRecords() && standAloneDependency(entry);
        bool const basic = sources == 1 && dependency->getJoinRule() == nullptr;
        workList_.pop_front();

        // A static-records entry waits until it is its table's last entry, so the table's
        // InsertRecord rows are written once, right before it completes.
        if (!met || (sources == 0 && dependency->hasStaticRecords() && !isStatic) || overlaps(entry, running)) {
            etllog::log(spdlog::level::debug, "Postpone table fulfillment ({})", table->getTableNameText());
            workList_.push_back(entry);
            ++idle;
            continue;
        }
        if (!keysStored) waiveKeys = false;
        // A join finds its sources as a run of one table after another would leave them.
        if (!basic && sources >= 1)
            while (!running.empty()) finishDelivered(true);
        etllog::log(spdlog::level::debug, "cdmsFulfilled - setting up cache for {} if necessary",
                    table->getTableNameText());
        for (SourceTableDependency const* s : dependency->getSourceTableDependencies()) {
            for (WorkEntry const& waiting : workList_) {
                for (SourceTableDependency const* x : waiting.first->getSourceTableDependencies()) {
                    if (x->getTable()->getTableName() != s->getTable()->getTableName()) continue;
                    getSourceTableInstance(s->getTable()->getTable())->cacheFields(x->getFields());
                    etllog::log(spdlog::level::trace, " - {} needs caching", s->getTable()->getTableName());
                }
            }
        }
        // A join of a table with itself reads one source table and is a join all the same.
        if (basic) {
            etllog::log(spdlog::level::debug, "cdmsFulfilled and standAloneSource ({})", table->getTableNameText());
            if (together) running.push_back(startBasicDependency(entry));
            else fulfillBasicDependency(entry);
            idle = 0;
            failedJoins = 0;
        } else if (sources >= 1) {
            etllog::log(spdlog::level::debug, "cdmsFulfilled and complexSource ({})", table->getTableNameText());
            if (fulfillComplexDependency(entry)) {
                idle = 0;
                failedJoins = 0;
            } else {
                workList_.push_back(entry);
                ++idle;
                ++failedJoins;
            }
        } else if (isStatic) {
            etllog::log(spdlog::level::debug, "Adding static records ({})", table->getTableNameText());
            table->addStaticRecords();
            table->dependencyMet(dependency);
            idle = 0;
        } else {
            // Neither rows nor static records: nothing to deliver.
            table->dependencyMet(dependency);
            idle = 0;
        }
        checkCompleted(table);
    }

    if (workList_.empty()) {
        while (!deferredList_.empty()) {
            WorkEntry entry = deferredList_.front();
            deferredList_.pop_front();
            entry.second->dependencyMet(entry.first);
        }
        etllog::log(spdlog::level::info, "All dependencies met!");
    }
    // A table that took part but was given no feed (its fields come from logic alone) still
    // completes: its writer is finished and its count reported.
    for (TMCdmTable* table : validatedTables_)
        if (!table->isCompleted() && !table->isSkipped() && table->dependenciesAreMet()) table->dependencyMet(nullptr);
    etllog::log(spdlog::level::debug, "Waiting for all worker threads to complete...");
    threads_.waitForCompletion();
    etllog::log(spdlog::level::debug, "All worker threads completed successfully");
    for (TMCdmTable* table : validatedTables_) checkCompleted(table);
    // A table may be named once per reason it failed; keep the first.
    std::vector<std::pair<std::string, std::string>> unique;
    for (auto const& failed : failedTables_)
        if (std::none_of(unique.begin(), unique.end(), [&](auto const& u) { return u.first == failed.first; }))
            unique.push_back(failed);
    failedTables_ = std::move(unique);
}

void TransformManager::fulfillBasicDependency(WorkEntry& entry) {
    std::unique_ptr<Delivery> delivery = startBasicDependency(entry);
    finishBasicDependency(*delivery);
}

std::unique_ptr<TransformManager::Delivery> TransformManager::startBasicDependency(WorkEntry const& entry) {
    Dependency const* dependency = entry.first;
    TMCdmTable* table = entry.second;
    SourceTableDependency const* source = *dependency->getSourceTableDependencies().begin();
    auto delivery = std::make_unique<Delivery>(threads_, entry);
    TMSourceTable* reader = getSourceTableInstance(source->getTable()->getTable());
    delivery->reader = reader;

    // Each table filling is reported with its own count until its delivery ends, whoever else fills.
    if (!source->getFilters().empty()) {
        delivery->show("Filtering", reader->getTableName(), &delivery->filteredRows);
        // Filtering reads the whole source table first: a source that cannot be read fails this
        // table alone, as a reader task's failure does.
        try {
            delivery->filtered = std::make_unique<TMFilteredTable>(reader, table->getTableNameText(),
                                                                   source->getFilters(), &delivery->filteredRows);
        } catch (...) {
            delivery->failure = "Reading source table `" + reader->getTableName() +
                                "' failed: " + Morvane::currentExceptionText();
            return delivery;
        }
    }
    delivery->show("Mapping", table->getTableNameText(), table->handledCounter());

    if (delivery->filtered == nullptr && reader->isLoaded()) {
        reader->resetRows();
        // In hand-overs of half the bounded queue: the main thread waits, and is woken, once per
        // hand-over rather than once per row.
        JobBatch rows(dependency);
        while (true) {
            Row const* row = nullptr;
            try {
                row = reader->getRow();
            } catch (NoMoreRowsException const&) {
                break;
            }
            rows.add(*row);
            if (rows.size() == kRowsPerHandOver) table->blockingInsertRows(rows);
        }
        table->blockingInsertRows(rows);
    } else {
        RowCreator const* rows =
            delivery->filtered != nullptr ? static_cast<RowCreator const*>(delivery->filtered.get()) : reader;
        delivery->task = std::make_unique<TMReaderTask>(rows, table, dependency,
                                                        "Reader:" + table->getTableNameText(), threads_);
        threads_.addTask(delivery->task.get());
    }
    return delivery;
}

void TransformManager::finishBasicDependency(Delivery& delivery) {
    Dependency const* dependency = delivery.entry.first;
    TMCdmTable* table = delivery.entry.second;
    TMSourceTable* reader = delivery.reader;

    if (!delivery.failure.empty()) {
        reader->dependencyResolved();
        delivery.hideShown();
        table->dependencyAbandoned(dependency, "source_read", delivery.failure);
        return;
    }
    if (TMReaderTask* task = delivery.task.get()) {
        threads_.waitForTaskCompletion(task);
        threads_.drainTask(task);
        threads_.removeTask(task);
        // The kept rows belong to the source table's cache, which may go with the last user.
        delivery.filtered.reset();
        if (task->hasFailed()) {
            reader->dependencyResolved();
            delivery.hideShown();
            table->dependencyAbandoned(dependency, "source_read",
                                       "Reading source table `" + reader->getTableName() +
                                           "' failed: " + task->getFailureMessage());
            return;
        }
    } else {
        table->stopThreads();
    }
    reader->dependencyResolved();
    delivery.hideShown();
    table->dependencyMet(dependency);
}
