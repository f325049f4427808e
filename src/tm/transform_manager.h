#pragma once
// One transformation run: a CDM table object per CDM table that can be filled, their rules parsed,
// their dependencies ordered into a work list, and the loop that moves the rows. Built in the
// "analyzing" phase, run in the "executing_etl" phase, then destroyed on a thread of its own while
// the derived tables are built, once its tables are off the scheduler. Construction and
// transform() run on the main thread; rules call the const lookups from any worker thread.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tm/tm_cdm_table.h"
#include "tm/transform_lookups.h"

class AbstractTable;
class AutomationConfiguration;
class Database;
class Dependency;
class CdmTableDependency;
class DriverManager;
class EnvironmentDatabase;
class IndexMapManager;
class Table;
class ThreadManager;
class TMCdmTable;
class TMCSVMapTable;
class TMSourceTable;
class TMUsagiTable;
struct td_less;

class TransformManager : public TransformLookups {
public:
    using WorkEntry = std::pair<Dependency const*, TMCdmTable*>;

    TransformManager(Database const& cdmDatabase, std::string const& logDirectory, DriverManager const& drivers,
                     AutomationConfiguration const& automation, IndexMapManager const& indexMaps,
                     ThreadManager& threads, EnvironmentDatabase const& environment, bool newMode);
    TransformManager(TransformManager const&) = delete;
    TransformManager& operator=(TransformManager const&) = delete;
    ~TransformManager() override;

    // Moves the data. Afterwards failedTables() names every table whose work did not complete.
    void transform();

    // Tables whose work failed (rules that did not parse, dependencies never met, rows refused by
    // the target, a writer that failed), each with the reason, in the order they failed.
    std::vector<std::pair<std::string, std::string>> const& failedTables() const { return failedTables_; }

    TMCdmTable* getCdmTableInstance(Table const* table);
    TMCdmTable* getCdmTableInstance(Table const* table) const;
    TMCdmTable* getCdmTableInstance(std::string const& name) const override;
    // True when the document has a CDM table of that name (ignoring case) that takes no part in the
    // run because the limited load list leaves it out and no index data of an earlier run serves it.
    bool leftOutByLoadList(std::string const& name) const;
    TMSourceTable* getSourceTableInstance(Table const* table);
    TMSourceTable* getSourceTableInstance(Table const* table) const;
    TMUsagiTable* getUsagiTableInstance(AbstractTable const* table);
    TMUsagiTable* getUsagiTableInstance(AbstractTable const* table) const;
    TMUsagiTable* getUsagiTableInstance(std::string const& name) const override;
    TMCSVMapTable* getCSVMapTableInstance(std::string const& table, std::string const& keyField,
                                          std::string const& destinationField) const override;
    ConceptData getStandardConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getValueConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getSourceConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getStandardConceptFromId(long long id) const override;
    EnvironmentDatabase const& getEnvironmentDatabase() const override { return environment_; }

    std::vector<TMCdmTable*> const& getValidatedTables() const { return validatedTables_; }
    std::deque<WorkEntry> const& getWorkList() const { return workList_; }

    // The tables of the set all complete (true for an empty set).
    bool areCdmTableDependenciesMet(std::set<CdmTableDependency const*, td_less> const& dependencies) const;
    // The first CDM table of the set that completed without all its rows, or null.
    TMCdmTable const* failedCdmTableDependency(std::set<CdmTableDependency const*, td_less> const& dependencies) const;
    // Exactly one work-list entry names the pair's CDM table.
    bool standAloneDependency(WorkEntry const& entry) const;
    void printDependencies() const;

private:
    void populateValidatedTables();
    void createRules();
    void validateDependencies();
    // A source table that cannot be opened: every entry that reads it is given up with
    // `source_read`, so its table fails alone.
    void abandonUnreadableSource(TMSourceTable* source, std::string const& why);
    void cleanUp();
    // The rows of one single-source dependency on their way to its table (reader task or hand-over).
    struct Delivery;
    void fulfillBasicDependency(WorkEntry& entry);
    // Starts the delivery: hands the rows of a loaded source over on the main thread, or starts a
    // reader task. The table's dependency is met by finishBasicDependency.
    std::unique_ptr<Delivery> startBasicDependency(WorkEntry const& entry);
    // Waits until every row has been delivered and processed, then meets (or abandons) the dependency.
    void finishBasicDependency(Delivery& delivery);
    // The entry may not start while these deliveries run: it fills a table one of them fills, or
    // reads a source table one of them reads.
    static bool overlaps(WorkEntry const& entry, std::vector<std::unique_ptr<Delivery>> const& running);
    // Two tables draw ids from one global sequence: which ids each gets depends on their order.
    bool tablesShareGlobalSequence() const;
    bool fulfillComplexDependency(WorkEntry& entry);
    // Arranges the join rules of a dependency: flips, build sides, deferred nested joins. Returns
    // why the table cannot run the join, or an empty text.
    std::string arrangeJoins(TMCdmTable* table, Dependency const* dependency);
    void tableFailed(TMCdmTable const* table, std::string const& reason);
    // On a target that checks foreign keys as rows arrive: which loading tables each table waits for
    // so that the rows its keys name are stored before its own.
    void orderByKeys();
    // Every table the table waits for by its keys has completed (its rows committed).
    bool keyedTablesStored(TMCdmTable const* table) const;
    void reportUnresolved();

    Database const& cdmDatabase_;
    std::deque<WorkEntry> workList_;
    std::deque<WorkEntry> deferredList_;
    std::map<Table const*, TMSourceTable*> sourceTables_;
    std::map<Table const*, TMCdmTable*> cdmTables_;
    std::vector<TMCdmTable*> validatedTables_;
    std::map<TMCdmTable const*, std::vector<TMCdmTable const*>> keyWaits_;
    mutable std::map<AbstractTable const*, TMUsagiTable*> usagiTables_;
    mutable std::map<std::string, TMCSVMapTable*> csvMapTables_;
    std::string const& logDirectory_;
    DriverManager const& drivers_;
    AutomationConfiguration const& automation_;
    IndexMapManager const& indexMaps_;
    ThreadManager& threads_;
    EnvironmentDatabase const& environment_;
    bool newMode_;
    mutable std::mutex usagiMutex_;
    mutable std::mutex csvMapMutex_;
    bool cleanedUp_ = false;
    std::vector<std::pair<std::string, std::string>> failedTables_;
};
