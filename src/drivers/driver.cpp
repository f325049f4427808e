/*
 * Serves as the shared base of every driver. A process-wide map of drivers, guarded by its own
 * mutex, lets the factory hand out one driver per description, and each destructor takes its
 * driver back out of that map. Table collectors are made once per exact (table, field list) pair
 * and are owned by the driver until clearTableCollectors. Validation gathers every problem it
 * finds and then throws them as one text, which validationSummary can shorten to a single line.
 * Each kind of concept lookup has its own found map, missing map and first-in-first-out store, all
 * behind one shared mutex; standard lookups also fill an index by id.
 */
#include "drivers/driver.h"

#include <algorithm>
#include <mutex>

#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "app/conf/confparse.h"

// A function-local static, built on the first call and then shared by getInstance and
// forgetInstance for the life of the process.
Driver::Instances& Driver::instances() {
    static Instances cache;
    return cache;
}

// A deleted driver leaves the factory's cache, so that a later request makes a new driver instead
// of handing out the deleted object.
void Driver::forgetInstance(Driver const* driver) {
    // The map is keyed by description, not by driver, so every entry is walked and each one that
    // holds this pointer is erased.
    Instances& cache = instances();
    std::lock_guard<std::mutex> guard(cache.mutex);
    for (auto it = cache.drivers.begin(); it != cache.drivers.end();) {
        if (it->second == driver) it = cache.drivers.erase(it);
        else ++it;
    }
}

// The bound on each lookup store comes from the description; trim reads a negative value as zero.
Driver::Driver(AbstractDatabase const& database_)
    : database(database_), conceptCacheSize(database_.getVocabCacheSize()) {}

Driver::~Driver() {
    // Collectors go first, while the driver is still whole. After that the factory entry is
    // dropped, so a later getInstance builds a new driver.
    clearTableCollectors();
    forgetInstance(this);
}

// The default for sources and CSV targets is that no key is checked.
std::vector<CDM_Constraint> Driver::keysCheckedOnWrite() const { return {}; }

// The key holds the field list in its order, so the same fields in another order get a second
// collector. The driver keeps ownership of every collector it returns.
TableCollector* Driver::getTableCollector(AbstractTable const* table,
                                          std::vector<AbstractField const*> const& fields) const {
    CollectorKey key(table, fields);
    auto it = tableCollectors.find(key);
    if (it != tableCollectors.end()) return it->second;
    TableCollector* collector = newTableCollector(table, fields);
    tableCollectors.emplace(std::move(key), collector);
    return collector;
}

void Driver::clearTableCollectors() {
    // Each collector is deleted once. Any pointer returned earlier by getTableCollector is
    // unusable after this.
    for (auto& [key, collector] : tableCollectors) delete collector;
    tableCollectors.clear();
}

// A missing table adds one line and skips its fields. A field problem arrives as a thrown
// std::string. The collected lines become a single std::string throw that opens with the driver
// name and the connection string with its secrets masked.
void Driver::validateDatabase(std::function<bool(AbstractTable const&)> const& checked) const {
    std::vector<std::string> errors;
    for (AbstractTable const* table : database.getAbstractTables()) {
        if (checked && !checked(*table)) continue;
        if (!tableExists(table)) {
            errors.push_back("Table: " + table->getName() + " is missing");
            continue;
        }
        for (AbstractField const* field : table->getAbstractFields()) {
            try {
                fieldExists(field);
            } catch (std::string const& message) {
                // A fault of the whole file (DOS line ends, say) is met once per field: say it once.
                if (std::find(errors.begin(), errors.end(), message) == errors.end()) errors.push_back(message);
            }
        }
    }
    if (errors.empty()) return;
    std::string text = "Validation error for driver: " + database.getDriver() + "\nConnection string: '" +
                       confparse::maskSecrets(database.getConnectionString()) +
                       "'\nThe following errors were raised:\n";
    for (auto const& e : errors) text += "- " + e + "\n";
    throw text;
}

// For example, a text whose list is "- Table: a is missing" and "- Table: b is missing" gives
// "Validation error for driver: X: Table: a is missing (and 1 more in the log)".
std::string Driver::validationSummary(std::string const& text) {
    std::string const first = text.substr(0, text.find('\n'));
    if (!first.starts_with("Validation error for driver: ")) return first;
    std::string reason;
    std::size_t reasons = 0;
    // Every "\n- " line is counted, but only the first is kept. Its text runs from after the
    // marker to the next newline.
    for (std::size_t at = text.find("\n- "); at != std::string::npos; at = text.find("\n- ", at + 1)) {
        if (reasons++ == 0) reason = text.substr(at + 3, text.find('\n', at + 3) - (at + 3));
    }
    if (reasons == 0) return first;
    return first + ": " + reason + (reasons > 1 ? " (and " + std::to_string(reasons - 1) + " more in the log)" : "");
}

// A miss on either the vocabulary or the code gives null, not an exception.
ConceptDataPtr Driver::findFound(FoundMap const& found, std::string const& vocabulary, std::string const& code) {
    auto v = found.find(vocabulary);
    if (v == found.end()) return nullptr;
    auto c = v->second.find(code);
    return c == v->second.end() ? nullptr : c->second;
}

// A hit or a known miss is answered under the shared lock. Otherwise the exclusive lock is taken
// and both checks run again, because another thread may have filled the entry in between. The
// uncached query runs under the exclusive lock, so uncached lookups happen one at a time.
ConceptDataPtr Driver::cachedLookup(std::string const& vocabulary, std::string const& code, FoundMap& found,
                                    MissingMap& missing, Store& store, Slot slot, bool indexById) const {
    {
        std::shared_lock<std::shared_mutex> shared(conceptCacheLock);
        if (auto hit = findFound(found, vocabulary, code)) return hit;
        auto m = missing.find(vocabulary);
        if (m != missing.end() && m->second.count(code)) throw NoConceptData(vocabulary, code);
    }
    std::unique_lock<std::shared_mutex> exclusive(conceptCacheLock);
    if (auto hit = findFound(found, vocabulary, code)) return hit;
    // This creates an empty set for a new vocabulary, so that a later miss can be recorded in
    // place.
    auto& missingCodes = missing[vocabulary];
    if (missingCodes.count(code)) throw NoConceptData(vocabulary, code);
    ConceptDataPtr record;
    try {
        record = std::make_shared<const ConceptData>((this->*slot)(vocabulary, code));
    } catch (ConceptLookupError const& e) {
        // Not an answer, only a failure to get one: ask again next time.
        throw NoConceptData(e);
    } catch (NoConceptData const& e) {
        // Only a real "not found" is remembered, and later calls for this code throw without
        // querying.
        missingCodes.insert(code);
        throw NoConceptData(e);
    }
    store.push_back(record);
    found[vocabulary][code] = record;
    // Both ids lead to the record. When they are equal, one entry is written.
    if (indexById) {
        conceptsById[record->getConceptId()] = record;
        conceptsById[record->getStandardId()] = record;
    }
    trim(store, found, indexById);
    return record;
}

void Driver::trim(Store& store, FoundMap& found, bool indexById) const {
    // One record leaves per call, and each cachedLookup adds one, so the store stays at the bound.
    // With a bound of 2, the third insert drops the first record.
    if (store.size() <= static_cast<std::size_t>(std::max(conceptCacheSize, 0))) return;
    ConceptDataPtr oldest = std::move(store.front());
    store.pop_front();
    // Erase only the entries that still lead to this record: a record looked up by id is not
    // under its vocabulary and code, and a later record may have taken over an id.
    auto v = found.find(oldest->getVocabulary());
    if (v != found.end()) {
        auto c = v->second.find(oldest->getConceptCode());
        if (c != v->second.end() && c->second == oldest) v->second.erase(c);
        if (v->second.empty()) found.erase(v);
    }
    if (indexById) {
        // Each id is erased only if it still points to the dropped record. A newer record that
        // shares an id keeps its entry.
        for (std::int64_t id : {oldest->getStandardId(), oldest->getConceptId()}) {
            auto it = conceptsById.find(id);
            if (it != conceptsById.end() && it->second == oldest) conceptsById.erase(it);
        }
    }
    // The record itself goes when its last holder lets it go.
}

ConceptDataPtr Driver::getStandardConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const {
    // Only the standard lookup indexes by id, so that getStandardConceptFromId can answer from
    // records found by vocabulary and code.
    return cachedLookup(vocabulary, code, standardConcepts, missingStandardConcepts, standardConceptStore,
                        &Driver::getStandardConcept, true);
}

ConceptDataPtr Driver::getValueConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const {
    return cachedLookup(vocabulary, code, valueConcepts, missingValueConcepts, valueConceptStore,
                        &Driver::getValueConcept, false);
}

ConceptDataPtr Driver::getSourceConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const {
    return cachedLookup(vocabulary, code, sourceConcepts, missingSourceConcepts, sourceConceptStore,
                        &Driver::getSourceConcept, false);
}

// This uses the same shared-then-exclusive check as cachedLookup, and a miss is not recorded.
ConceptDataPtr Driver::getStandardConceptFromId(std::int64_t id) const {
    {
        std::shared_lock<std::shared_mutex> shared(conceptCacheLock);
        auto it = conceptsById.find(id);
        if (it != conceptsById.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> exclusive(conceptCacheLock);
    auto it = conceptsById.find(id);
    if (it != conceptsById.end()) return it->second;
    ConceptDataPtr record;
    try {
        record = std::make_shared<const ConceptData>(getStandardConceptById(id));
    } catch (NoConceptData const& e) {
        throw NoConceptData(e);
    }
    // Cached by id only: the record is the concept itself, which may be non-standard, so it must
    // not answer a later standard lookup by its vocabulary and code.
    standardConceptStore.push_back(record);
    conceptsById[record->getConceptId()] = record;
    conceptsById[record->getStandardId()] = record;
    // Passing standardConcepts is harmless here: trim erases a found entry only when it points to
    // the dropped record, and this record has none.
    trim(standardConceptStore, standardConcepts, true);
    return record;
}
