#include "tm/dependencies/dependency.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "db/database.h"
#include "tm/dependencies/join_rule.h"
#include "tm/tm_source_table.h"
#include "tm/tm_table.h"

// --- TableDependency ----------------------------------------------------------------------------

TableDependency::TableDependency(TMTable const* table) : table_(table) {
    if (table == nullptr || table->getAbstractTable() == nullptr) return;
    for (AbstractField const* field : table->getAbstractTable()->getAbstractFields())
        if (field != nullptr) fieldMap_.emplace(field->getName(), field);
}

TableDependency::~TableDependency() = default;

void TableDependency::addField(AbstractField const* field) {
    fields_.insert(field);
    fieldNames_.insert(field->getName());
}

void TableDependency::addFields(std::set<AbstractField const*> const& fields) {
    for (AbstractField const* field : fields) addField(field);
}

void TableDependency::addFieldName(std::string const& name) {
    fieldNames_.insert(name);
    auto it = fieldMap_.find(name);
    if (it != fieldMap_.end()) fields_.insert(it->second);
}

void TableDependency::addFieldNames(std::set<std::string> const& names) {
    for (std::string const& name : names) addFieldName(name);
}

void TableDependency::addKeyIndex(KeyIndex const& keyIndex) { keyIndices_.insert(keyIndex); }

void TableDependency::addKeyIndices(std::set<KeyIndex> const& keyIndices) {
    for (KeyIndex const& keyIndex : keyIndices) addKeyIndex(keyIndex);
}

std::vector<AbstractField const*> TableDependency::getFieldsSorted() const {
    std::vector<AbstractField const*> sorted;
    for (auto const& [name, field] : fieldMap_)
        if (fieldNames_.count(name) != 0) sorted.push_back(field);
    return sorted;
}

bool td_less::operator()(TableDependency const* a, TableDependency const* b) const {
    if (b == nullptr) return false;
    if (a == nullptr) return true;
    return a->getTable()->getTableName() < b->getTable()->getTableName();
}

// --- SourceTableDependency and CdmTableDependency -----------------------------------------------

SourceTableDependency::SourceTableDependency(TMSourceTable const* table) : TableDependency(table) {}

SourceTableDependency::~SourceTableDependency() = default;

TMSourceTable const* SourceTableDependency::getTable() const {
    return static_cast<TMSourceTable const*>(TableDependency::getTable());
}

void SourceTableDependency::addFilter(FilterDefinition const* filter) {
    filters_.push_back(filter);
    filter->updateSourceTableDependency(this);
}

void SourceTableDependency::addFilters(std::vector<FilterDefinition const*> const& filters) {
    for (FilterDefinition const* filter : filters) addFilter(filter);
}

CdmTableDependency::CdmTableDependency(TMTable const* table) : TableDependency(table) {}

CdmTableDependency::~CdmTableDependency() = default;

// --- FilterDefinition ---------------------------------------------------------------------------

FilterDefinition::FilterDefinition(TMSourceTable const*) {}

void FilterDefinition::updateSourceTableDependency(SourceTableDependency* dependency) const {
    for (AbstractField const* field : groupIndex_.getKeyFields()) dependency->addField(field);
    for (AbstractField const* field : orderIndex_.getKeyFields()) dependency->addField(field);
}

// --- Dependency ---------------------------------------------------------------------------------

std::set<Dependency const*> Dependency::allDependencies;
std::set<JoinRule const*> Dependency::allJoinRules;

Dependency::Dependency() { allDependencies.insert(this); }

namespace {

// What the last sweep saw: how many rules were registered and which dependency held which rule.
// Until that changes every registered rule is still reached, so the death of a dependency without
// a rule of its own has nothing to reclaim and need not walk every living dependency: a long rule
// chain in a mapping with join rules then dies in linear time. A holder recorded here is alive:
// its death always sweeps (it holds its rule, or no longer holds the recorded one).
struct LastSweep {
    std::size_t rules = 0;
    std::vector<std::pair<Dependency const*, JoinRule const*>> holders;
};

LastSweep& lastSweep() {
    // Never destroyed: dependencies may die during static destruction.
    static auto* last = new LastSweep;
    return *last;
}

// Whether a rule may have become unreached since the last sweep: the dying dependency held one,
// a rule was registered since, or a recorded holder let go of its rule or took another.
bool sweepDue(Dependency const* dying) {
    LastSweep const& last = lastSweep();
    if (dying->getJoinRule() != nullptr) return true;
    if (Dependency::allJoinRules.size() != last.rules) return true;
    return std::any_of(last.holders.begin(), last.holders.end(),
                       [](auto const& held) { return held.first->getJoinRule() != held.second; });
}

}  // namespace

Dependency::~Dependency() {
    for (SourceTableDependency const* record : sourceTables_) delete record;
    for (CdmTableDependency const* record : cdmTables_) delete record;
    allDependencies.erase(this);
    // Without any registered rule there is nothing to reclaim.
    if (!allJoinRules.empty() && sweepDue(this)) clearJoinRules();
}

void Dependency::addSourceTableDependency(SourceTableDependency const* dependency) {
    auto it = sourceTables_.find(dependency);
    SourceTableDependency* record;
    if (it == sourceTables_.end()) {
        record = new SourceTableDependency(dependency->getTable());
        sourceTables_.insert(record);
    } else {
        // The records are this dependency's own, made here.
        record = const_cast<SourceTableDependency*>(*it);
    }
    record->addFields(dependency->getFields());
    record->addKeyIndices(dependency->getKeyIndices());
    record->addFilters(dependency->getFilters());
}

void Dependency::addCdmTableDependency(CdmTableDependency const* dependency) {
    auto it = cdmTables_.find(dependency);
    CdmTableDependency* record;
    if (it == cdmTables_.end()) {
        record = new CdmTableDependency(dependency->TableDependency::getTable());
        cdmTables_.insert(record);
    } else {
        record = const_cast<CdmTableDependency*>(*it);
    }
    record->addFields(dependency->getFields());
    record->addKeyIndices(dependency->getKeyIndices());
}

void Dependency::addCdmTableDependencies(CdmSet const& dependencies) {
    for (CdmTableDependency const* dependency : dependencies) addCdmTableDependency(dependency);
}

void Dependency::addDependency(Dependency const* other) {
    for (SourceTableDependency const* dependency : other->sourceTables_) addSourceTableDependency(dependency);
    for (CdmTableDependency const* dependency : other->cdmTables_) addCdmTableDependency(dependency);
}

SourceTableDependency const* Dependency::getSourceTableDependency(std::string const& name) const {
    for (SourceTableDependency const* record : sourceTables_)
        if (record->TableDependency::getTable()->getTableName() == name) return record;
    return nullptr;
}

namespace {

// Marks the rule and every rule nested in its operands.
void markReachable(JoinRule const* rule) {
    rule->setReclamationMark(true);
    if (rule->getLeftSide()->isJoinRule()) markReachable(rule->getLeftSide()->asJoinRule());
    if (rule->getRightSide()->isJoinRule()) markReachable(rule->getRightSide()->asJoinRule());
}

}  // namespace

void Dependency::clearJoinRules() {
    LastSweep& last = lastSweep();
    last.holders.clear();
    for (JoinRule const* rule : allJoinRules) rule->setReclamationMark(false);
    for (Dependency const* dependency : allDependencies) {
        if (dependency->joinRule_ == nullptr) continue;
        markReachable(dependency->joinRule_);
        last.holders.emplace_back(dependency, dependency->joinRule_);
    }
    std::vector<JoinRule const*> unreached;
    for (JoinRule const* rule : allJoinRules)
        if (!rule->getReclamationMark()) unreached.push_back(rule);
    for (JoinRule const* rule : unreached) {
        allJoinRules.erase(rule);
        delete rule;
    }
    last.rules = allJoinRules.size();
}
