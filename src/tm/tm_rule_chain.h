#pragma once
// The ordered rules that compute one value of a row: a CDM field from its logic, one block of a
// fallback or parallel group ("_block_internal"), or the inner rules of a for-each
// ("_foreach_inner"). Before the first row the chain is compiled into a plan; compilation never
// throws, its failure is kept as the plan status and reported when a row reaches the chain.
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tm/cdm_table_context.h"
#include "tm/chain_plan.h"
#include "tm/tm_rule.h"

class TMRuleChain : public TMRule {
public:
    struct RuleEntry {
        TMRule const* rule = nullptr;
        // The chain deletes the rule.
        bool owned = false;
        // The call's results are gathered into one array.
        bool producesArray = false;
        int outputIndex = 0;
        // The dedicated output of the call; empty when the rule writes in place.
        std::string outputName;
        // The rule gets no input slots.
        bool noInput = false;
        // The preserved variables the call referenced.
        std::vector<std::string> inputNames;
    };
    using SlotRows = std::list<std::vector<MappedValue>>;
    using QueueMap = std::map<int, SlotRows>;

    // A field-logic chain of the CDM table `table` for the field `name`.
    TMRuleChain(CdmTableContext const* table, std::string const& name);
    // A source-field-map chain carrying `sourceField` of `sourceTable` into the CDM field `name`;
    // it depends on that source table and field.
    TMRuleChain(TMSourceTable const* sourceTable, Field const* sourceField, CdmTableContext const* table,
                std::string const& name);
    ~TMRuleChain() override;

    void addRule(TMRule const* rule, bool owned, bool producesArray, int outputIndex, std::string const& outputName,
                 bool noInput, std::vector<std::string> inputNames);

    // A further source field of a source-field-map chain (once); nothing for a field-logic chain.
    void addSourceField(Field const* sourceField);
    std::vector<Field const*> const& getSourceFields() const { return sourceFields; }
    // Null for a field-logic chain.
    TMSourceTable const* getSourceTable() const;

    std::string const& getField() const { return field; }
    CdmTableContext const* getTable() const { return table; }
    // The fields the chain keeps as its input fields.
    std::vector<AbstractField const*>& getInputFields() { return inputFields; }
    // The fields visible at the start of the chain, in row order; slots are numbered from them.
    std::vector<AbstractField const*>& getFields() { return fields; }
    std::vector<AbstractField const*> const& getFields() const { return fields; }
    std::list<RuleEntry> const& getRules() const { return rules; }
    std::size_t ruleCount() const { return rules.size(); }

    void setCollectAsArray(bool collect) { collectAsArray = collect; }
    bool isCollectAsArray() const { return collectAsArray; }
    void setPreservedVarNames(std::vector<std::string> names) { preservedVarNames = std::move(names); }
    std::vector<std::string> const& getPreservedVarNames() const { return preservedVarNames; }
    void setPreservedVarFields(std::vector<AbstractField const*> pvFields) { preservedVarFields = std::move(pvFields); }
    std::vector<AbstractField const*> const& getPreservedVarFields() const { return preservedVarFields; }
    void setPassThroughPreserved(bool passThrough) { passThroughPreserved = passThrough; }
    // A source-field-map chain whose CDM field has no field logic to reduce its values delivers
    // only its result (the plan's output slot), not every slot that holds a value.
    void setDeliversResultOnly(bool only) { deliversResultOnly = only; }
    bool isDeliveringResultOnly() const { return deliversResultOnly; }
    bool isPassThroughPreserved() const { return passThroughPreserved; }
    // A field's logic: the result each arrow into the field hands on (the first of its values) and
    // where it stands among the fields the chain is given. A rule at the start that reads every
    // value reads these, not the arrows' variables.
    struct ArrowResult {
        AbstractField const* field = nullptr;
        std::size_t position = 0;
        // The names of the fields the arrow hands on that its logic left a result in (a column it
        // mapped in place, a variable it named); not a column it only read.
        std::set<std::string> leftIn = {};
    };
    void setArrowResults(std::vector<ArrowResult> results) { arrowResults = std::move(results); }
    // The rules added from here on are a body of logic of their own: the logic of the arrow from
    // `arrowSource` (which runs in its field's chain, after the fields it reads), or, with null,
    // the field's own logic, which works on the arrows' results, that arrow's among them.
    void beginSection(AbstractField const* arrowSource) { sections.push_back({rules.size(), arrowSource}); }
    // An arrow's chain: the field its logic's last statement leaves its result in, as its rules
    // were made (the plan, compiled later, agrees); null when not known.
    void setResultField(AbstractField const* field) { resultField = field; }
    AbstractField const* getResultField() const { return resultField; }

    bool hasProducesArrayRule() const;
    bool hasControlFlowRule() const;
    bool hasBlockGroupRule() const;
    bool hasConditionallyChainedRule() const;

    // The fields still present after the chain's last rule; empty without a main plan.
    std::vector<AbstractField const*> getLiveOutputFields() const;
    // Of those, the names of the ones a step of the main plan writes on some path: a column the
    // logic only read (a condition, an operand, a jump's test) is not among them.
    std::set<std::string> getLiveOutputsWritten() const;

    // Compiles the rules into the main plan; false with the reason in the plan status.
    bool compilePlan();
    // Compiles a plan over `fieldsOfTable` and keeps it for rows of that source table.
    bool compilePlanForSource(TMSourceTable const* sourceTable, std::vector<AbstractField const*> fieldsOfTable);
    std::shared_ptr<ChainPlan> const& getPlan() const { return plan; }
    std::map<TMSourceTable const*, std::shared_ptr<ChainPlan>> const& getSourcePlans() const { return sourcePlans; }
    std::string const& getPlanStatus() const { return planStatus; }

    // Runs the chain for one row: `slots` are read and rewritten, further result rows are
    // appended to `additional`. Throws RuntimeMapError, or leaves the row rejected in `cache`.
    void mapValues(std::vector<MappedValue>& slots, SlotRows& additional,
                   std::vector<MappedValue> const& sourceValues,
                   std::vector<std::vector<MappedValue>> const& sourceRows, ContextCache& cache) const;
    void executeViaPlan(std::vector<MappedValue>& slots, SlotRows& additional,
                        std::vector<MappedValue> const& sourceValues,
                        std::vector<std::vector<MappedValue>> const& sourceRows, ContextCache& cache) const;
    void runPlan(ChainPlan const& plan, std::vector<MappedValue>& slots, SlotRows& additional,
                 std::vector<MappedValue> const& sourceValues,
                 std::vector<std::vector<MappedValue>> const& sourceRows, ContextCache& cache, int startStep,
                 QueueMap* queued) const;

private:
    friend class ChainPlanCompiler;
    friend class ChainPlanRun;

    bool isSourceFieldMapChain() const { return sourceDependency != nullptr; }
    // The slots a plan of this chain leaves values in that a reader after it may take, with their
    // fields: a source-field map's result first, then the named slots still live, in slot order.
    std::vector<std::pair<int, AbstractField const*>> deliveredOutputs(ChainPlan const& compiled) const;
    bool newMode() const { return table == nullptr || table->isNewMode(); }

    CdmTableContext const* table;
    std::string field;
    bool collectAsArray = false;
    std::vector<std::string> preservedVarNames;
    std::vector<AbstractField const*> preservedVarFields;
    bool passThroughPreserved = true;
    bool deliversResultOnly = false;
    std::vector<AbstractField const*> inputFields;
    std::vector<AbstractField const*> fields;
    std::vector<ArrowResult> arrowResults;
    struct Section {
        std::size_t firstRule = 0;
        AbstractField const* arrowSource = nullptr;
    };
    std::vector<Section> sections;
    AbstractField const* resultField = nullptr;
    std::vector<Field const*> sourceFields;
    std::list<RuleEntry> rules;
    std::shared_ptr<ChainPlan> plan;
    std::map<TMSourceTable const*, std::shared_ptr<ChainPlan>> sourcePlans;
    SourceTableDependency* sourceDependency = nullptr;
    std::string planStatus;
};
