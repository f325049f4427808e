#pragma once
// One data source or target of a run (the source database, the CDM database, the Usagi or the
// CSVMap directory): it hands out table collectors, checks its description against the real
// database, and answers vocabulary lookups through bounded caches shared by all worker threads.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drivers/concept_data.h"
#include "drivers/table_collector.h"

class AbstractDatabase;
class AbstractTable;
class CDMTables;
struct CDM_Constraint;
class AbstractField;
class ThreadManager;

class Driver {
public:
    // The driver of a description, made on first use and kept for that description. Two descriptions
    // of one database (a source and a CDM in one schema) get a driver each. Never null; failures
    // are thrown texts.
    static Driver* getInstance(AbstractDatabase const& database, ThreadManager const& threads);

    explicit Driver(AbstractDatabase const& database);
    virtual ~Driver();
    Driver(Driver const&) = delete;
    Driver& operator=(Driver const&) = delete;

    // An opaque handle to the driver's own database connection; null when it has none.
    virtual void* getContext() const { return nullptr; }
    // Prepares the vocabulary lookups against the CDM.
    virtual void setupOmopCDM() {}
    // Empty when the vocabulary the lookups read is sound; else what of it was refused, which fails
    // the run (the lookups go on without it).
    virtual std::string vocabularyFailure() const { return {}; }
    // The foreign keys of the CDM schema that the target checks on every row as it stores it: the
    // declared keys its catalogue holds at the time of asking (every declared key where the
    // catalogue cannot be read). Empty when it checks none: CSV files, a source, keys taken off.
    virtual std::vector<CDM_Constraint> keysCheckedOnWrite() const;
    virtual TableCollector* newTableCollector(AbstractTable const* table,
                                              std::vector<AbstractField const*> const& fields) const = 0;
    // The uncached lookups; each throws NoConceptData when it finds nothing.
    virtual ConceptData getStandardConcept(std::string const& vocabulary, std::string const& code) const = 0;
    virtual ConceptData getValueConcept(std::string const& vocabulary, std::string const& code) const = 0;
    virtual ConceptData getStandardConceptById(std::int64_t id) const = 0;
    virtual ConceptData getSourceConcept(std::string const& vocabulary, std::string const& code) const = 0;
    virtual bool tableExists(AbstractTable const* table) const = 0;
    // Returns when the field exists and matches; otherwise throws a text describing the problem.
    virtual void fieldExists(AbstractField const* field) const = 0;

    AbstractDatabase const& getDatabase() const { return database; }

    // The collector for this table and exactly this field list, made on first use and kept.
    TableCollector* getTableCollector(AbstractTable const* table, std::vector<AbstractField const*> const& fields) const;
    void clearTableCollectors();

    // Throws one text listing every missing table and every field problem of the tables `checked`
    // accepts (every table when it is empty).
    void validateDatabase(std::function<bool(AbstractTable const&)> const& checked = {}) const;
    // One line for a text validateDatabase threw: its first line, the first problem and how many
    // more the text lists. Any other text: its first line.
    static std::string validationSummary(std::string const& text);

    // Cached lookups. The record handed out stays valid for as long as the caller holds it,
    // whatever the cache drops meanwhile. Not found: NoConceptData.
    ConceptDataPtr getStandardConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const;
    ConceptDataPtr getValueConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const;
    ConceptDataPtr getSourceConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const;
    ConceptDataPtr getStandardConceptFromId(std::int64_t id) const;

    int getConceptCacheSize() const { return conceptCacheSize; }

private:
    // The factory's drivers by (driver name, connection string, description), and their guard. A
    // driver leaves it when it is deleted (forgetInstance, from the destructor).
    struct Instances {
        using Key = std::tuple<std::string, std::string, AbstractDatabase const*>;
        std::mutex mutex;
        std::map<Key, Driver*> drivers;
    };
    static Instances& instances();
    static void forgetInstance(Driver const* driver);

    using CollectorKey = std::pair<AbstractTable const*, std::vector<AbstractField const*>>;
    using FoundMap = std::map<std::string, std::map<std::string, ConceptDataPtr>>;
    using MissingMap = std::map<std::string, std::set<std::string>>;
    using Store = std::deque<ConceptDataPtr>;
    using Slot = ConceptData (Driver::*)(std::string const&, std::string const&) const;

    ConceptDataPtr cachedLookup(std::string const& vocabulary, std::string const& code, FoundMap& found,
                                MissingMap& missing, Store& store, Slot slot, bool indexById) const;
    // Drops the oldest record when the store holds more than conceptCacheSize.
    void trim(Store& store, FoundMap& found, bool indexById) const;
    static ConceptDataPtr findFound(FoundMap const& found, std::string const& vocabulary, std::string const& code);

    AbstractDatabase const& database;
    mutable std::map<CollectorKey, TableCollector*> tableCollectors;
    mutable FoundMap standardConcepts;
    mutable FoundMap valueConcepts;
    mutable FoundMap sourceConcepts;
    mutable std::map<std::int64_t, ConceptDataPtr> conceptsById;
    mutable MissingMap missingStandardConcepts;
    mutable MissingMap missingValueConcepts;
    mutable MissingMap missingSourceConcepts;
    mutable Store standardConceptStore;
    mutable Store valueConceptStore;
    mutable Store sourceConceptStore;
    mutable std::shared_mutex conceptCacheLock;
    int conceptCacheSize;
};
