/*
 * Keeps one chain's rules in order, gathers the dependencies of each rule and of its conditional
 * successors, and runs a compiled plan over a row's slots. Rules are added first. Then compilePlan
 * or compilePlanForSource builds a ChainPlan from the rules and the current `fields`, and only
 * after that can mapValues run. A source-field-map chain owns its SourceTableDependency, and the
 * chain deletes only the rules added as owned. The live-output queries read the main plan's steps
 * to tell which slots still hold values after the last step and which of them a step wrote.
 */
#include "tm/tm_rule_chain.h"

#include <algorithm>
#include <memory>
#include <set>

#include "db/database.h"

#include "tm/block_rules.h"

TMRuleChain::TMRuleChain(CdmTableContext const* table_, std::string const& name)
    : table(table_), field(name), planStatus("compilePlan never called (field-logic chain)") {}

// The dependency is held in a unique_ptr until it has been registered, so it is freed if a call
// before the release throws; after that the destructor deletes it. A null sourceField still makes
// a source-field-map chain, with empty field lists.
TMRuleChain::TMRuleChain(TMSourceTable const* sourceTable, Field const* sourceField, CdmTableContext const* table_,
                         std::string const& name)
    : table(table_), field(name), planStatus("compilePlan never called (source-field-map chain)") {
    auto source = std::make_unique<SourceTableDependency>(sourceTable);
    if (sourceField != nullptr) source->addFieldName(sourceField->getName());
    dependency.addSourceTableDependency(source.get());
    sourceDependency = source.release();
    if (sourceField != nullptr) {
        inputFields.push_back(sourceField);
        fields.push_back(sourceField);
        sourceFields.push_back(sourceField);
    }
}

// The name is added to the dependency on every call, but the field enters sourceFields and fields
// only the first time, so repeating a pointer leaves both lists unchanged.
void TMRuleChain::addSourceField(Field const* sourceField) {
    if (sourceField == nullptr || sourceDependency == nullptr) return;
    sourceDependency->addFieldName(sourceField->getName());
    dependency.addSourceTableDependency(sourceDependency);
    if (std::find(sourceFields.begin(), sourceFields.end(), sourceField) != sourceFields.end()) return;
    sourceFields.push_back(sourceField);
    fields.push_back(sourceField);
}

TMSourceTable const* TMRuleChain::getSourceTable() const {
    return sourceDependency != nullptr ? sourceDependency->getTable() : nullptr;
}

// Rules added with owned false are not deleted here; sourceDependency is null for a field-logic
// chain.
TMRuleChain::~TMRuleChain() {
    delete sourceDependency;
    for (RuleEntry const& entry : rules)
        if (entry.owned) delete entry.rule;
}

// Walking getConditionalRule makes the dependencies and related-field names of the whole
// conditional sequence count for the chain, not only those of its first rule. A null rule is
// stored but adds nothing.
void TMRuleChain::addRule(TMRule const* rule, bool owned, bool producesArray, int outputIndex,
                          std::string const& outputName, bool noInput, std::vector<std::string> inputNames) {
    rules.push_back(RuleEntry{rule, owned, producesArray, outputIndex, outputName, noInput, std::move(inputNames)});
    for (TMRule const* r = rule; r != nullptr; r = r->getConditionalRule()) {
        addDependency(&r->getDependency());
        if (r->hasRelatedFieldDependencies())
            for (std::string const& name : r->getRelatedFieldDependencies()) dependOnRelatedField(name);
    }
}

bool TMRuleChain::hasProducesArrayRule() const {
    for (RuleEntry const& e : rules)
        if (e.producesArray) return true;
    return false;
}

bool TMRuleChain::hasControlFlowRule() const {
    for (RuleEntry const& e : rules)
        if (e.rule != nullptr && e.rule->getControlFlowKind() != 0) return true;
    return false;
}

// dynamic_cast of a null rule gives null, so null entries never count.
bool TMRuleChain::hasBlockGroupRule() const {
    for (RuleEntry const& e : rules)
        if (dynamic_cast<BlockGroupRule const*>(e.rule) != nullptr) return true;
    return false;
}

bool TMRuleChain::hasConditionallyChainedRule() const {
    for (RuleEntry const& e : rules)
        if (e.rule != nullptr && e.rule->isConditionallyChained()) return true;
    return false;
}

std::vector<AbstractField const*> TMRuleChain::getLiveOutputFields() const {
    if (!plan) return {};
    // A source-field-map plan's delivered fields are used as the compiler stored them; otherwise
    // deliveredOutputs works them out from the steps and the slot numbers are dropped.
    if (plan->sourceFieldMap) return plan->deliveredFields;
    std::vector<AbstractField const*> result;
    for (auto const& [slot, field] : deliveredOutputs(*plan)) result.push_back(field);
    return result;
}

// Example: if a RuleStep writes slot 2 and slots 0 and 2 are delivered, only slot 2's field is
// named, unless a mapsEachValue step adds the initial values and slot 0 is among them.
std::set<std::string> TMRuleChain::getLiveOutputsWritten() const {
    std::set<std::string> names;
    if (!plan) return names;
    std::set<int> written;
    for (ChainStep const& step : plan->steps) {
        // Steps of any other kind give -1 and add no slot.
        int const slot = step.kind == RuleStep || step.kind == SettleStep ? step.outputSlot
                         : step.kind == ForEachStep                       ? step.forEachOutputSlot
                         : step.kind == FallbackStep                      ? step.fallbackOutputSlot
                         : step.kind == ParallelStep                      ? step.parallelOutputSlot
                                                                          : -1;
        if (slot >= 0) written.insert(slot);
        // A rule that maps each value the row's path left in its slot: those are slots written
        // before, or the values the logic starts from.
        if (step.mapsEachValue) written.insert(plan->initialValues.begin(), plan->initialValues.end());
    }
    std::vector<std::pair<int, AbstractField const*>> delivered;
    if (plan->sourceFieldMap) {
        // Slots and fields are paired by index up to the shorter list, so an unmatched tail of
        // either is ignored.
        for (std::size_t i = 0; i < plan->deliveredSlots.size() && i < plan->deliveredFields.size(); ++i)
            delivered.emplace_back(plan->deliveredSlots[i], plan->deliveredFields[i]);
    } else {
        delivered = deliveredOutputs(*plan);
    }
    for (auto const& [slot, field] : delivered)
        if (field != nullptr && !field->isAnonymous() && written.count(slot) != 0) names.insert(field->getName());
    return names;
}

// Live starts from the non-negative entries of inputSlotMap, or one slot per field when that map
// is empty. Each step then adds the slot it writes and removes its deleteSlots except its own
// output. Example: fields [a, b] and a step writing slot 2 while deleting slots 0 and 2 leave live
// {1, 2}.
std::vector<std::pair<int, AbstractField const*>> TMRuleChain::deliveredOutputs(ChainPlan const& compiled) const {
    std::vector<std::pair<int, AbstractField const*>> result;
    std::set<int> live;
    if (!compiled.inputSlotMap.empty()) {
        for (int s : compiled.inputSlotMap)
            if (s >= 0) live.insert(s);
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) live.insert(static_cast<int>(i));
    }
    for (ChainStep const& step : compiled.steps) {
        // Every step that leaves a value leaves it live: a group's result and a rewritten array too.
        int const written = step.kind == RuleStep       ? step.outputSlot
                            : step.kind == ForEachStep  ? step.forEachOutputSlot
                            : step.kind == FallbackStep ? step.fallbackOutputSlot
                            : step.kind == ParallelStep ? step.parallelOutputSlot
                                                        : -1;
        if (written >= 0) live.insert(written);
        for (int s : step.deleteSlots)
            if (s != step.outputSlot) live.erase(s);
    }
    std::map<int, std::string> slotNames;
    // When two names share a slot, the one visited last wins.
    for (auto const& [name, slot] : compiled.nameToSlot) slotNames[slot] = name;
    // A preserved-variable field is preferred over a chain field of the same name; an unnamed slot
    // yields no field.
    auto fieldIn = [&](int s) -> AbstractField const* {
        auto named = slotNames.find(s);
        if (named == slotNames.end()) return nullptr;
        for (auto const* f : preservedVarFields)
            if (f != nullptr && f->getName() == named->second) return f;
        for (auto const* f : fields)
            if (f != nullptr && f->getName() == named->second) return f;
        return nullptr;
    };
    // A source-field map hands on its result first (the executor puts it there): the field that
    // the last step writing the result slot made.
    int const out = compiled.outputSlot;
    if (isSourceFieldMapChain() && compiled.ownResultField) {
        result.emplace_back(out, compiled.ownResultField.get());
    } else if (isSourceFieldMapChain() && live.count(out) != 0) {
        AbstractField const* made = nullptr;
        // Each matching step overwrites `made`, so the field comes from the last step writing the
        // output slot. A RuleStep without an outputField falls back to its rule's first output
        // field.
        for (ChainStep const& step : compiled.steps) {
            if (step.kind == RuleStep && step.outputSlot == out && step.rule != nullptr) {
                made = step.outputField;
                if (made == nullptr && !step.rule->getOutputFields().empty()) made = step.rule->getOutputFields().front();
            } else if (step.kind == ForEachStep && step.forEachOutputSlot == out && step.outputField != nullptr) {
                made = step.outputField;
            } else if ((step.kind == FallbackStep && step.fallbackOutputSlot == out) ||
                       (step.kind == ParallelStep && step.parallelOutputSlot == out)) {
                // A group's result carries its block's field: known by the group's name.
                made = step.outputField;
            }
        }
        if (made == nullptr) made = fieldIn(out);
        if (made != nullptr) result.emplace_back(out, made);
        // Erased so the loop below does not deliver the result slot a second time.
        live.erase(out);
    }
    // Slots come out in ascending order because live is a std::set; slots with no matching field
    // are left out.
    for (int s : live)
        if (AbstractField const* found = fieldIn(s)) result.emplace_back(s, found);
    return result;
}

// The table's fields stand in for the chain's fields during the compile, so the plan's slots are
// numbered from them, and plan is cleared so the compile starts fresh. On success the new plan is
// stored for the source table and also remains the main plan, shared through the shared_ptr. On
// failure the earlier main plan is put back. fields is restored in both cases.
bool TMRuleChain::compilePlanForSource(TMSourceTable const* sourceTable,
                                       std::vector<AbstractField const*> fieldsOfTable) {
    std::vector<AbstractField const*> savedFields = std::move(fields);
    fields = std::move(fieldsOfTable);
    std::shared_ptr<ChainPlan> savedPlan = std::move(plan);
    plan.reset();
    bool const compiled = compilePlan();
    if (compiled) sourcePlans[sourceTable] = plan;
    fields = std::move(savedFields);
    if (!compiled) plan = std::move(savedPlan);
    return compiled;
}

void TMRuleChain::mapValues(std::vector<MappedValue>& slots, SlotRows& additional,
                            std::vector<MappedValue> const& sourceValues,
                            std::vector<std::vector<MappedValue>> const& sourceRows, ContextCache& cache) const {
    // A per-source plan alone is enough to run. With no plan at all the row fails, reporting the
    // stored status or "(unknown)" when it is empty.
    if (plan || !sourcePlans.empty()) {
        executeViaPlan(slots, additional, sourceValues, sourceRows, cache);
        return;
    }
    throw RuntimeMapError("Chain has no compiled plan for field '" + field +
                          "': " + (planStatus.empty() ? std::string("(unknown)") : planStatus));
}

void TMRuleChain::executeViaPlan(std::vector<MappedValue>& slots, SlotRows& additional,
                                 std::vector<MappedValue> const& sourceValues,
                                 std::vector<std::vector<MappedValue>> const& sourceRows, ContextCache& cache) const {
    ChainPlan const* chosen = plan.get();
    // The plan for the row's current source table takes precedence; a table without its own plan
    // falls back to the main plan.
    if (!sourcePlans.empty() && cache.currentSourceTable != nullptr) {
        auto found = sourcePlans.find(cache.currentSourceTable);
        if (found != sourcePlans.end()) chosen = found->second.get();
    }
    // With no main plan and no matching source plan, the row is left untouched.
    if (chosen == nullptr) return;
    // resultCount is reset to 1 before every run, which starts at step 0 with no queued rows.
    cache.resultCount = 1;
    runPlan(*chosen, slots, additional, sourceValues, sourceRows, cache, 0, nullptr);
}
